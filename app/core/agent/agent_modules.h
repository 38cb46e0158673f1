#pragma once
// Modules: versioned instruction packs for the local agent. A module is one JSON object written as
// text, and that exact text is its identity: its hash, the installed copy and the text sent with a
// prompt are the bytes that were parsed, never a re-encoding. AgentModules is the per-account library
// of installed versions, the user's own modules, the choice per agent session and local names and
// avatars, kept as one sealed ChatStore snapshot and changed one step at a time.

#include "app/core/agent/agent_module_catalog.h"
#include "app/core/base/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace veko {

class ChatStore;

struct ModuleCategory {
  QString key;
  QString label;
  QString english;
};
// In display order.
const QList<ModuleCategory>& moduleCategories();
// The label of a category key; unknown or missing keys show as the general category.
QString moduleCategoryLabel(const QString& key);

// The one avatar check of the agent features: none passes; else base64 PNG text of at most 65,536
// characters whose header names a width and a height of 1..128. ApiException on failure.
void validateModuleAvatar(const std::optional<QString>& avatar);

struct AgentModuleDraft {
  QString category;
  QString checks;
  QString examples;
  std::optional<QString> id;
  QStringList models;
  QString name;
  QString rules;
  QString summary;
  QStringList tools;
  int version = 1;
};

class AgentModule {
 public:
  static constexpr int kMaxUtf8Bytes = 64000;

  // Validates the text (and, when given, that its SHA-256 is exactly `expectedHash`). Fails with
  // ApiException, AgentFailure "module_tools_unsupported", or std::invalid_argument when the text is
  // not JSON at all.
  static AgentModule parse(const QString& text, const std::optional<QString>& expectedHash = std::nullopt);
  // Writes a new module text compactly in the format's key order and parses it, so every bound applies.
  static AgentModule create(const AgentModuleDraft& draft);

  const QString& text() const { return _text; }
  const QJsonObject& object() const { return _object; }
  int schema() const;
  QString id() const;
  int version() const;
  QString name() const;
  QString summary() const;
  QString category() const;
  QStringList models() const;
  QString rules() const;
  QString examples() const;
  QString checks() const;
  QStringList tools() const;
  // id@version
  QString key() const;
  QString hash() const;
  bool supports(const std::optional<QString>& model) const;

 private:
  AgentModule(QString text, QJsonObject object) : _text(std::move(text)), _object(std::move(object)) {}
  QString _text;
  QJsonObject _object;
};

class AgentModules : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kSnapshotKind = "agent-modules-v1";
  static constexpr int kMaxVersions = 300;
  static constexpr int kMaxChosen = 3;
  static constexpr int kMaxChosenUnits = 32000;

  AgentModules(std::shared_ptr<ChatStore> store, QString accountScope, QObject* parent = nullptr);
  ~AgentModules() override;

  QCoro::Task<void> load();

  // Readers of the current snapshot; callers load first. The installed versions are parsed once per change of
  // the library, not at each look: a page redrawn once a frame looks at every one of them.
  QList<AgentModule> versions() const;
  QList<AgentModule> latest() const;
  // How many module texts the library parsed for versions() and latest() (for measuring, not for behaviour).
  qint64 textsParsed() const;
  QList<AgentModule> selected(const std::optional<QString>& sessionId) const;
  bool owned(const AgentModule& module) const;
  std::optional<QString> avatar(const AgentModule& module) const;
  QString displayName(const AgentModule& module) const;
  QJsonObject snapshot() const;

  // Changes, applied one after another; each completes when saved.
  QCoro::Task<void> toggle(std::optional<QString> sessionId, AgentModule module, std::optional<QString> model);
  QCoro::Task<void> choose(std::optional<QString> sessionId, QList<AgentModule> modules);
  QCoro::Task<void> install(AgentModule module, bool mine, std::optional<QString> avatar = std::nullopt);
  QCoro::Task<void> customize(AgentModule module, QString name, std::optional<QString> avatar = std::nullopt,
                              bool reset = false);

  // The chosen modules' texts for a new prompt, in choice order.
  QCoro::Task<QStringList> taskModules(std::optional<QString> sessionId, std::optional<QString> model);

  void dispose();
  bool disposed() const;

 signals:
  void changed();

 private:
  struct State;
  QCoro::Task<void> _change(std::function<void(QJsonObject&)> apply);
  std::shared_ptr<State> _state;
};

}  // namespace veko
