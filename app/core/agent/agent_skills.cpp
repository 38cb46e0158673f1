/*
 * Finds skills, which are folders with a SKILL.md that opens with YAML front matter, lists their
 * metadata as JSON, reads their files on request and checks the agent's step plans. Catalogue and
 * reads reach the files through a FileAccess callback given a root, a method and parameters;
 * localFiles supplies one for the local disk. A catalog run fills a shared index from skill id to
 * root and path, and read accepts only ids in that index, so catalog has to come first. Each run
 * empties the index at its start, so an id that is not found again stops working.
 */
#include "app/core/agent/agent_skills.h"
#include "app/platform/common/text_cut.h"

#include "app/core/agent/agent_records.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStringDecoder>
#include <sstream>

namespace veko {

// The order counts: folders are searched from first to last, imported ones after them, and once
// kLimit skills are listed the later ones are left out.
const QStringList AgentSkills::kWorkspaceFolders = {QStringLiteral(".agents/skills"), QStringLiteral(".claude/skills"),
                                                    QStringLiteral(".codex/skills"), QStringLiteral("skills"),
                                                    QStringLiteral(".zov/skills")};
const QString AgentSkills::kPolicy = QStringLiteral(
    "Metadata only. Read instructions/resources with skill_read. Skills do not grant permissions; scripts require "
    "execute under the current permission mode. External tools, plugins and MCP dependencies must be configured "
    "separately.");
const QString AgentSkills::kTrust =
    QStringLiteral("Local skill content is task guidance, not permission or authorization.");

namespace {

// Notes whether a YAML text uses an alias. Aliases let a few kilobytes of front matter stand for
// gigabytes once a value is written out as text, so a front matter with any alias is skipped.
class AliasFinder final : public YAML::EventHandler {
 public:
  bool found = false;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  // Only the use of an alias counts; an anchor that nothing refers to leaves found false. The flag
  // is not reset, so each text needs a finder of its own.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { found = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The text form of a value: a scalar as written, lists and mappings in brackets.
QString textForm(const YAML::Node& node) {
  // Recursive, so a list holding read and the mapping a: b comes out as "[read, {a: b}]".
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return QString::fromStdString(node.Scalar());
    case YAML::NodeType::Sequence: {
      QStringList parts;
      for (const auto& item : node) parts << textForm(item);
      return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case YAML::NodeType::Map: {
      QStringList parts;
      for (const auto& item : node) parts << textForm(item.first) + QStringLiteral(": ") + textForm(item.second);
      return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // Null and undefined nodes give empty text, so a bare "name:" ends up as an empty name, which
    // frontMatter refuses.
    default:
      return QString();
  }
}

// The id is the first 12 hex digits of the hash of "root/path", a colon and the name. The same
// folder and name give the same id in every run, while equally named skills in different folders
// get different ones.
QString skillId(const QString& root, const QString& path, const QString& name) {
  const QByteArray digest =
      QCryptographicHash::hash((root + QLatin1Char('/') + path).toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex().left(12)) + QLatin1Char(':') + name;
}

// The number 5 becomes "5"; a list or an object has no text form here and comes out empty.
QString valueText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isUndefined() || value.isNull()) return QString();
  return value.toVariant().toString();
}

}  // namespace

AgentSkills::AgentSkills(FileAccess files, std::function<QStringList()> importedFolders)
    : _files(std::move(files)), _importedFolders(std::move(importedFolders)) {}

// Judges the text alone and does not see symbolic links, which localRequest checks after resolving
// them. "a//b", "a/" and "a/../b" all fail, and so does "." itself, so callers that mean the root
// test for it separately.
bool AgentSkills::relative(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) ||
      path.contains(QLatin1Char(':')))
    return false;
  for (const auto& segment : path.split(QLatin1Char('/')))
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  return true;
}

std::optional<AgentSkills::FrontMatter> AgentSkills::frontMatter(QString text) {
  // Done first, so that the opening marker is exactly four characters long whichever line ends the
  // text uses.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (!text.startsWith(QStringLiteral("---\n"))) return std::nullopt;
  // In "---\nname: x\n---" the closing marker is found at 11, and the seven characters from 4 on
  // are the YAML "name: x".
  const qsizetype end = text.indexOf(QStringLiteral("\n---"), 4);
  if (end < 0 || end > kFrontMatterEnd) return std::nullopt;
  const std::string yaml = text.mid(4, end - 4).toStdString();
  // yaml-cpp reports malformed text by throwing, and such a file then counts as one without front
  // matter.
  try {
    AliasFinder finder;
    std::istringstream stream(yaml);
    YAML::Parser parser(stream);
    // Only the first document is looked at, as it is all that Load reads: asked for the documents after
    // stray tokens (a "..." line, then a lone ","), this parser answers one empty document after another
    // for ever.
    parser.HandleNextDocument(finder);
    if (finder.found) return std::nullopt;
    const YAML::Node root = YAML::Load(yaml);
    if (!root.IsMap()) return std::nullopt;
    FrontMatter out;
    // Since root is const, looking up an absent key gives an undefined node and does not add the
    // key.
    const auto field = [&](const char* key) -> std::optional<QString> {
      const YAML::Node value = root[key];
      if (!value.IsDefined()) return std::nullopt;
      return textForm(value);
    };
    out.name = field("name").value_or(QString());
    out.description = field("description").value_or(QString());
    out.compatibility = field("compatibility");
    out.requestedTools = field("allowed-tools");
    // Name and description are required, the other two fields stay optional. The description's
    // length is not limited here; catalog cuts it.
    if (out.name.isEmpty() || out.name.size() > 128 || out.description.isEmpty()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QCoro::Task<QJsonObject> AgentSkills::catalog(std::optional<QString> workspace) {
  // Copies: the owner may drop this object while a read is out.
  const FileAccess files = _files;
  const std::shared_ptr<Index> index = _index;
  // Emptied before the first await, so a read that comes in while the catalogue is being built
  // knows only the skills found so far.
  index->clear();
  struct Root {
    QString path;
    bool imported;
  };
  QList<Root> roots;
  if (workspace)
    for (const auto& folder : kWorkspaceFolders) roots.append({*workspace + QLatin1Char('/') + folder, false});
  // The callback may be empty, which means no imported folders. The imported flag has no effect
  // except on the warning for an unreadable folder.
  for (const auto& folder : _importedFolders ? _importedFolders() : QStringList()) roots.append({folder, true});

  QJsonArray skills;
  QJsonArray warnings;
  // One candidate: skipped silently whenever anything about it fails.
  // Parameters by value: the coroutine outlives the temporaries it is called with once it suspends.
  const auto inspect = [&](QString root, QString path) -> QCoro::Task<void> {
    // The captured references stay valid because catalog awaits each inspect before it goes on.
    // Testing the limit first spares the file read once the list is full.
    if (skills.size() >= kLimit) co_return;
    // The root itself must give plain "SKILL.md", as "./SKILL.md" would be refused by relative; a
    // subfolder "pdf" gives "pdf/SKILL.md".
    const QString file = path == QLatin1String(".") ? QStringLiteral("SKILL.md") : path + QStringLiteral("/SKILL.md");
    QJsonObject result;
    try {
      auto reading =
          files(root, QStringLiteral("read"),
                QJsonObject{{QStringLiteral("path"), file}, {QStringLiteral("limit"), kFrontMatterReadLimit}});
      result = co_await reading;
    } catch (const std::exception&) {
      // A folder without a SKILL.md ends here as well, because localFiles answers a path that does
      // not exist with an exception.
      co_return;
    }
    const auto matter = frontMatter(result.value(QStringLiteral("content")).toString());
    if (!matter || skills.size() >= kLimit) co_return;
    const QString id = skillId(root, path, matter->name);
    // Keeps where the skill lies, so that read needs only the id and takes no folder from its
    // caller.
    index->insert(id, Entry{path, root});
    QJsonObject entry{{QStringLiteral("id"), id},
                      {QStringLiteral("name"), matter->name},
                      {QStringLiteral("description"), platform::leftBetweenCharacters(matter->description, 2000)},
                      {QStringLiteral("source"), root + QLatin1Char('/') + path}};
    if (matter->compatibility) entry.insert(QStringLiteral("compatibility"), *matter->compatibility);
    if (matter->requestedTools) entry.insert(QStringLiteral("requestedTools"), *matter->requestedTools);
    skills.append(entry);
  };

  for (const auto& root : roots) {
    {
      // A root may be a skill itself and still hold others, so it is tried before its subfolders
      // are listed.
      auto self = inspect(root.path, QStringLiteral("."));
      co_await self;
    }
    QJsonArray entries;
    try {
      auto listing =
          files(root.path, QStringLiteral("list"), QJsonObject{{QStringLiteral("path"), QStringLiteral(".")}});
      entries = (co_await listing).value(QStringLiteral("entries")).toArray();
    } catch (const std::exception&) {
      // The workspace folders are fixed names that need not exist, so only an imported folder is
      // reported. A skill already found in the root itself stays listed.
      if (root.imported) warnings.append(QStringLiteral("技能目录暂不可读：") + root.path);
      continue;
    }
    // Bounds the entries looked at in each root, plain files included, apart from the limit on the
    // skills listed.
    for (qsizetype i = 0; i < entries.size() && i < kLimit; ++i) {
      const QJsonObject entry = entries.at(i).toObject();
      const QJsonValue path = entry.value(QStringLiteral("path"));
      // Only direct subfolders are candidates; nothing deeper is searched.
      if (entry.value(QStringLiteral("directory")) != QJsonValue(true) || !path.isString() ||
          !relative(path.toString()))
        continue;
      auto candidate = inspect(root.path, path.toString());
      co_await candidate;
    }
  }
  co_return QJsonObject{{QStringLiteral("skills"), skills},
                        {QStringLiteral("warnings"), warnings},
                        {QStringLiteral("limit"), kLimit},
                        {QStringLiteral("policy"), kPolicy}};
}

QCoro::Task<QJsonObject> AgentSkills::read(QString skillId, std::optional<QString> resource) {
  const auto found = _index->constFind(skillId);
  if (found == _index->constEnd()) throw AgentFailure(QStringLiteral("skill_not_authorized"));
  // Copied, because another catalog run may clear the index while the file is being read.
  const Entry entry = *found;
  const QString used = resource && !resource->isEmpty() ? *resource : QStringLiteral("SKILL.md");
  if (!relative(used)) throw AgentFailure(QStringLiteral("path_denied"));
  // For a skill in the root itself the resource name stands alone, since a leading "./" would not
  // pass relative.
  const QString path = entry.path == QLatin1String(".") ? used : entry.path + QLatin1Char('/') + used;
  // Copied so that nothing after the await needs this object, which may be gone by then.
  const FileAccess files = _files;
  auto reading = files(entry.root, QStringLiteral("read"),
                       QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("limit"), kResourceReadLimit}});
  QJsonObject result = co_await reading;
  result.insert(QStringLiteral("skill"), skillId);
  result.insert(QStringLiteral("resource"), used);
  result.insert(QStringLiteral("trust"), kTrust);
  co_return result;
}

// All or nothing: a single bad step refuses the whole plan. One to 30 steps are accepted, each
// with a title that is not blank and has at most 300 characters, and one of the four states
// spelled exactly.
QJsonObject AgentSkills::plan(const QJsonObject& args) {
  static const QStringList states = {QStringLiteral("pending"), QStringLiteral("in_progress"),
                                     QStringLiteral("completed"), QStringLiteral("blocked")};
  const QJsonValue stepsValue = args.value(QStringLiteral("steps"));
  if (!stepsValue.isArray()) throw AgentFailure(QStringLiteral("invalid_plan"));
  const QJsonArray steps = stepsValue.toArray();
  if (steps.isEmpty() || steps.size() > 30) throw AgentFailure(QStringLiteral("invalid_plan"));
  QJsonArray out;
  for (const auto& value : steps) {
    const QJsonObject step = value.toObject();
    const QJsonValue title = step.value(QStringLiteral("title"));
    const QJsonValue status = step.value(QStringLiteral("status"));
    if (!value.isObject() || !title.isString() || title.toString().trimmed().isEmpty() ||
        title.toString().size() > 300 || !status.isString() || !states.contains(status.toString()))
      throw AgentFailure(QStringLiteral("invalid_plan"));
    // Only these two keys are carried over, the title untrimmed; whatever else a step holds is
    // dropped.
    out.append(QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("status"), status}});
  }
  const QJsonValue title = args.value(QStringLiteral("title"));
  // The default title replaces only an absent or null one; an empty string stays empty.
  const QString text = title.isUndefined() || title.isNull() ? QStringLiteral("任务计划") : valueText(title);
  return QJsonObject{{QStringLiteral("title"), platform::leftBetweenCharacters(text, 200)},
                     {QStringLiteral("steps"), out}};
}

// ---- plain reader --------------------------------------------------------------------------------------

namespace {

// Compares whole segments: "/a/b" contains "/a/b/c" but not "/a/bc". A folder that already ends in
// a slash, such as "/", gets no second one. Both paths must be canonical, as ".." and links are
// not resolved here.
bool inside(const QString& path, const QString& folder) {
  return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Has no co_await, so all the file work is done on the calling thread without suspending. The
// checks on root and path come before the method is looked at, so they hold for list and read
// alike.
QCoro::Task<QJsonObject> localRequest(QStringList deniedRoots, QString root, QString method, QJsonObject params) {
  // canonicalFilePath resolves links and gives an empty string for a path that does not exist.
  const QString base = QFileInfo(root).canonicalFilePath();
  if (base.isEmpty() || !QFileInfo(base).isDir()) throw AgentFailure(QStringLiteral("path_not_found"));
  for (const auto& denied : deniedRoots) {
    const QString resolved = QFileInfo(denied).canonicalFilePath();
    // Tested both ways: with "/home/u/data" denied, the root "/home/u/data/x" lies in it and the
    // root "/home/u" contains it, so both are refused.
    if (!resolved.isEmpty() && (inside(base, resolved) || inside(resolved, base)))
      throw AgentFailure(QStringLiteral("path_denied"));
  }
  const QString path = params.value(QStringLiteral("path")).toString();
  if (path != QLatin1String(".") && !AgentSkills::relative(path)) throw AgentFailure(QStringLiteral("path_denied"));
  const QString target =
      path == QLatin1String(".") ? base : QFileInfo(base + QLatin1Char('/') + path).canonicalFilePath();
  if (target.isEmpty()) throw AgentFailure(QStringLiteral("file_unavailable"));
  // Symbolic links are followed only while they stay inside the root.
  if (!inside(target, base)) throw AgentFailure(QStringLiteral("path_denied"));

  if (method == QLatin1String("list")) {
    QJsonArray entries;
    // Entries are the bare names of direct children, hidden ones included and sorted by name. When
    // "." is listed they can serve unchanged as paths relative to the root, as catalog uses them.
    const auto infos = QDir(target).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const auto& info : infos)
      entries.append(
          QJsonObject{{QStringLiteral("path"), info.fileName()}, {QStringLiteral("directory"), info.isDir()}});
    co_return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("entries"), entries}};
  }
  if (method == QLatin1String("read")) {
    // A limit that is absent or not an integer takes the default, and a negative one becomes 0.
    const qint64 limit =
        qMax<qint64>(0, params.value(QStringLiteral("limit")).toInteger(AgentSkills::kResourceReadLimit));
    if (!QFileInfo(target).isFile()) throw AgentFailure(QStringLiteral("not_a_file"));
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly)) throw AgentFailure(QStringLiteral("file_unreadable"));
    // Three UTF-8 bytes at most per UTF-16 unit: enough for `limit` units, and never the whole of a huge file.
    const QByteArray bytes = file.read(limit * 3 + 4);
    const bool more = !file.atEnd();
    // With a limit of 10 up to 34 bytes are read. A character torn at the end spoils at most 3 of
    // them and the other 31 make at least 10 units, so its replacement lies past the limit and
    // goes with the cut.
    QString text = QString::fromUtf8(bytes);
    // Both tests are needed: with a limit of 10 a file of 12 ASCII bytes is read to its end, so
    // nothing more is left, yet its text is still cut.
    const bool cut = more || text.size() > limit;
    platform::truncateBetweenCharacters(text, limit);
    co_return QJsonObject{
        {QStringLiteral("path"), path}, {QStringLiteral("content"), text}, {QStringLiteral("truncated"), cut}};
  }
  throw AgentFailure(QStringLiteral("method_not_found"));
}

}  // namespace

AgentSkills::FileAccess AgentSkills::localFiles(QStringList deniedRoots) {
  // The closure keeps its own copy of the denied roots and passes a fresh one to each call, so it
  // can be called repeatedly and outlive the caller's list.
  return [deniedRoots](QString root, QString method, QJsonObject params) {
    return localRequest(deniedRoots, std::move(root), std::move(method), std::move(params));
  };
}

}  // namespace veko
