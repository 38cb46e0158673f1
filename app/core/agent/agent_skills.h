#pragma once
// Skills: folders of task guidance, each with a SKILL.md whose YAML front matter names and describes it.
// AgentSkills finds them in the workspace's skill folders and in folders the user imported, lists them
// for the agent and the skills dialog, reads a listed skill's files for the agent, and checks task
// plans. Skills are guidance only; they grant nothing, and every result says so.
//
// Every file access goes through the owner's files helper, given here as one call per request: this
// class never opens a file itself. localFiles() is a plain reader with the same answers for owners that
// have no helper program.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class AgentSkills {
 public:
  // One request to the files helper at a root folder: "list" with {"path": "."} answers {"entries":
  // [{"path", "directory"}]}; "read" with {"path", "limit"} answers {"content", ...}. Fails with
  // AgentFailure.
  using FileAccess = std::function<QCoro::Task<QJsonObject>(QString root, QString method, QJsonObject params)>;

  static constexpr int kLimit = 128;
  static constexpr int kFrontMatterReadLimit = 16384;
  static constexpr int kFrontMatterEnd = 16380;
  static constexpr int kResourceReadLimit = 100000;
  static const QStringList kWorkspaceFolders;
  static const QString kPolicy;
  static const QString kTrust;

  // `importedFolders` answers the owner's current list of imported skill folders; it is only read here.
  AgentSkills(FileAccess files, std::function<QStringList()> importedFolders);

  QCoro::Task<QJsonObject> catalog(std::optional<QString> workspace);
  QCoro::Task<QJsonObject> read(QString skillId, std::optional<QString> resource);
  // Failures: AgentFailure "invalid_plan".
  static QJsonObject plan(const QJsonObject& args);
  // A path of plain segments: not empty, not absolute, no backslash or colon, no empty, "." or ".."
  // segment.
  static bool relative(const QString& path);

  // Reads the front matter of a SKILL.md text: the mapping it holds, or none when the candidate is to be
  // skipped (no front matter, not YAML, not a mapping, or one that uses aliases).
  struct FrontMatter {
    QString name;
    QString description;
    std::optional<QString> compatibility;
    std::optional<QString> requestedTools;
  };
  static std::optional<FrontMatter> frontMatter(QString text);

  // Files read straight from the disk with the helper's answers: paths stay inside the root, and no
  // root inside a denied root is served ("path_denied").
  static FileAccess localFiles(QStringList deniedRoots);

 private:
  struct Entry {
    QString path;
    QString root;
  };
  using Index = QHash<QString, Entry>;

  FileAccess _files;
  std::function<QStringList()> _importedFolders;
  // Filled by the latest catalog run; only ids in it can be read.
  std::shared_ptr<Index> _index = std::make_shared<Index>();
};

}  // namespace veko
