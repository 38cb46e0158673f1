#pragma once
// The module page of the Agent tab: "我的模块", the modules installed for this account, chosen per
// agent conversation for its next turn; and "模块广场", the server's module market, searched, filtered
// and paged. A module's details, versions and actions open in the details dialog
// (agent_module_details.h), which works on this page's state.
//
// The page talks to the market itself, through `call`: the session's backend and account are fixed at
// the first request, and a request that finds them changed, before or after it ran, fails instead of
// touching another account's data. The Agent tab opens it:
//
//   AgentModulePageActions actions;
//   actions.openSkills = [this] { showSkills(); };
//   actions.tryModule = [this](AgentModule m) { return tryInNewConversation(m); };
//   actions.openReport = shellRoutes.openReport;        // the report form lives in another family
//   // openEditor may stay empty: the page then pushes AgentModuleEditor itself (editAgentModule).
//   co_await openAgentModules(this, session, modules, sessionId, model, actions);

#include "app/core/agent/agent_modules.h"
#include "app/ui/agent/agent_module_avatar.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QProgressBar;

namespace veko {

class Backend;
class Session;
class ModuleDetailsDialog;

namespace ui {
class LazyList;
class RetainedTabView;
class SwipePageTabs;
}  // namespace ui

struct AgentModulePageActions {
  // Opens the Agent tab's skills dialog.
  std::function<void()> openSkills;
  // Starts a new agent conversation using the module and closes the module page; may fail.
  std::function<QCoro::Task<void>(AgentModule module)> tryModule;
  // Opens the report form for a target and completes when it closes.
  std::function<QCoro::Task<void>(QWidget* context, QString type, QString targetId)> openReport;
  // Opens the module editor for `source` (none: a new module), keeping `moduleId` (none: a new id) at
  // `version`; completes with the saved module, or none when the editor was left. Empty: editAgentModule.
  std::function<QCoro::Task<std::optional<AgentModule>>(QWidget* context, std::optional<AgentModule> source,
                                                        std::optional<QString> moduleId, int version)>
      openEditor;
  // The picture source of the customisation dialog; empty: the desktop's photo picker.
  ModuleImagePicker pickImage;
};

class AgentModuleScreen : public QWidget {
  Q_OBJECT
 public:
  static inline const QString kSignInText = QStringLiteral("请登录后打开模块广场");
  static inline const QString kSwitchedText = QStringLiteral("账号已切换，请重新打开模块页");
  static inline const QString kReceiptText = QStringLiteral("发布回执校验失败");

  // Where the keyboard was in a list while its row was made again or its control disabled: the row, the
  // control's name and which of that name it was; pending until that control can take it back.
  struct ListFocus {
    QString key;
    QString name;
    int index = -1;
    bool pending = false;
  };

  AgentModuleScreen(Session* session, AgentModules* modules, std::optional<QString> sessionId,
                    std::optional<QString> model, AgentModulePageActions actions, QWidget* parent = nullptr);
  ~AgentModuleScreen() override;

  // ---- inputs and state, as the details dialog and tests read them ----
  Session* session() const;
  AgentModules* modules() const { return _modules; }
  const std::optional<QString>& sessionId() const { return _sessionId; }
  const std::optional<QString>& model() const { return _model; }
  const AgentModulePageActions& actions() const { return _actions; }
  // The signed-in user's id as captured at the page's first need of it (captures it now if not yet).
  std::optional<QString> account();
  int tab() const { return _tab; }
  void setTab(int index);
  const QList<QJsonObject>& entries() const { return _entries; }
  bool hasMore() const { return _hasMore; }
  bool loadingMarket() const { return _loading; }
  bool marketRequested() const { return _marketRequested; }
  const std::optional<QString>& marketError() const { return _marketError; }
  bool loaded() const { return _loaded; }
  const std::optional<QString>& libraryError() const { return _libraryError; }
  bool busy() const { return _busy; }
  bool opening() const { return _opening; }
  int generation() const { return _generation; }
  const QString& query() const { return _query; }
  const QString& category() const { return _category; }
  QLineEdit* searchField() const;
  ui::LazyList* libraryList() const { return _libraryList; }
  ui::LazyList* marketList() const { return _marketList; }
  // The details dialog open now, if any.
  ModuleDetailsDialog* detailsDialog() const;

  // ---- operations ----
  // A market request under the page's account guard.
  QCoro::Task<QJsonObject> call(QString path, QString method = QStringLiteral("GET"),
                                QJsonValue data = QJsonValue(QJsonValue::Undefined));
  // Runs `action` unless busy; a failure becomes a toast.
  QCoro::Task<void> run(std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> load();
  QCoro::Task<void> browse(bool append = false);
  // Sets the query from the search field's trimmed text and lists from the start.
  void search();
  void selectCategory(const QString& key);
  QCoro::Task<void> choose(AgentModule module);
  QCoro::Task<void> edit(std::optional<AgentModule> source);
  // The details dialog of a module (and, for a market module, its detail reply); completes when it closes.
  QCoro::Task<void> details(AgentModule module, std::optional<QJsonObject> remote = std::nullopt);
  QCoro::Task<void> remoteDetails(QJsonObject entry);
  // Downloads version `version` of a market module: the module, and `remote` with that version's "module".
  QCoro::Task<std::pair<AgentModule, QJsonObject>> readRemote(QString id, int version, QJsonObject remote);
  QCoro::Task<void> publish(AgentModule module);
  // Opening a card's details under the busy guard, then the follow-up the dialog handed over.
  QCoro::Task<void> openDetails(AgentModule module);
  QCoro::Task<void> openRemoteDetails(QJsonObject entry);

  // What the details dialog leaves to the page once it has closed.
  enum class FollowUp { none, tryModule, edit, publish };
  void setFollowUp(FollowUp kind, const AgentModule& module);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  friend class ModuleDetailsDialog;
  void buildFrame();
  void retranslate();
  void restyle();
  void setBusy(bool busy);
  void setOpening(bool opening);
  // Reads the library and updates both lists. A row is made again only when what it shows changed; the
  // busy state changes the rows' controls in place.
  void updateRows();
  void updateLibrary();
  void updateMarket();
  // Theme, language or layout changed: every row is made again on the next update.
  void forgetRows();
  void enableControls(ui::LazyList* list);
  void settleFocus(ui::LazyList* list, ListFocus& focus);
  QWidget* libraryRow(const QString& key);
  QWidget* marketRow(const QString& key);
  QWidget* marketSearch();
  QWidget* marketChips();
  QWidget* marketCards(const QString& key);
  void capture();
  bool current() const;
  QCoro::Task<void> runFollowUp();
  int columns() const;
  int sideMargin() const;
  // Facts read once per update: the library's readers parse every stored text on each call.
  struct LibraryFacts;
  std::shared_ptr<LibraryFacts> _facts;

  QPointer<Session> _session;
  QPointer<AgentModules> _modules;
  std::optional<QString> _sessionId;
  std::optional<QString> _model;
  AgentModulePageActions _actions;

  bool _captured = false;
  std::shared_ptr<Backend> _backend;
  std::optional<QString> _account;
  int _tab = 0;
  QString _language = QStringLiteral("?");
  QString _searchText;
  QString _query;
  QString _category;
  // Where the category chips were scrolled to: the strip is made again when the category changes.
  int _chipScroll = 0;
  bool _restoringChips = false;
  QList<QJsonObject> _entries;
  bool _hasMore = false;
  bool _loading = false;
  bool _marketRequested = false;
  std::optional<QString> _marketError;
  bool _loaded = false;
  std::optional<QString> _libraryError;
  bool _busy = false;
  bool _opening = false;
  int _generation = 0;
  int _layoutMode = 0;
  bool _builtDark = false;
  FollowUp _followUp = FollowUp::none;
  std::optional<AgentModule> _followModule;
  QPointer<ModuleDetailsDialog> _details;

  ui::SwipePageTabs* _tabs = nullptr;
  ui::RetainedTabView* _panes = nullptr;
  QProgressBar* _openingBar = nullptr;
  ui::LazyList* _libraryList = nullptr;
  ui::LazyList* _marketList = nullptr;
  QPointer<QLineEdit> _search;
  ListFocus _libraryFocus;
  ListFocus _marketFocus;
  // What each row showed when last placed, by key.
  QHash<QString, QVariant> _libraryShown;
  QHash<QString, QVariant> _marketShown;
};

// Pushes the module page and completes when it closes.
QCoro::Task<void> openAgentModules(QWidget* context, Session* session, AgentModules* modules,
                                   std::optional<QString> sessionId, std::optional<QString> model,
                                   AgentModulePageActions actions);

}  // namespace veko
