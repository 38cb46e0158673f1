#pragma once
// The Agent tab: the only screen of the local agent. It owns, for the signed-in account, the agent
// controller (and through it the agent host), the module library and the agent profile, and
// disposes all three when it goes: the shell makes a new tab for every account.
//
//   AgentWorkspace::Options options;
//   options.openAiProviders = routes.openAiProviders;   // the shell's provider list
//   auto* tab = new AgentWorkspace(session, facts, std::move(options));
//
// Until the controller is connected the tab shows the setup view; then the history sidebar, the
// transcript with its approval cards, the composer and the steps-and-files panel. The tab redraws
// at most once a frame and updates its widgets in place by the records' keys.
//
// One class, several files: agent_workspace.cpp (state, lifecycle, header, layout),
// agent_workspace_setup.cpp (setup view), agent_workspace_panels.cpp (sidebar, empty state,
// approval cards, steps-and-files panel) and agent_workspace_actions.cpp (what the user starts).

#include "app/core/agent/agent_controller.h"
#include "app/core/agent/agent_modules.h"
#include "app/platform/file_dialogs.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTextDocument;
class QToolButton;
class QVBoxLayout;
class QScrollArea;
class QPlainTextEdit;

namespace veko {

namespace ui {
class LazyList;
}

class AgentComposer;
class AgentProfile;
class AgentTranscript;
struct AgentTranscriptEntry;
class Session;
class ShellFacts;

// The three task limits as the limits dialog reads them; nothing when a field is empty, not a
// whole decimal number, negative or too big for its counter (minutes also for the minute timer).
struct AgentLimits {
  int steps = 0;
  int minutes = 0;
  qint64 tokens = 0;
};
std::optional<AgentLimits> parseAgentLimits(const QString& steps, const QString& minutes, const QString& tokens);

class AgentWorkspace : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Where the controller keeps its data and finds the agent host; tests point it at their folders.
    AgentControllerOptions controller;
    // The file dialogs (tests script them); none: the desktop's.
    std::shared_ptr<platform::FileDialogs> dialogs;
    // The AI provider list, a page of another family: the shell fills it (empty: nothing happens).
    std::function<void()> openAiProviders;
    // The module report form of the market (empty: nothing happens).
    std::function<QCoro::Task<void>(QWidget* context, QString type, QString targetId)> openReport;
  };

  static constexpr int kWideWidth = 1050;
  static constexpr int kSidebarWidth = 240;
  // The width a module's name may take in the sidebar: its width less the margins, avatar and menu button.
  static constexpr int kModuleNameRoom = 120;
  // The width of a history entry's text: the sidebar's width less the margins and the entry's icon.
  static constexpr int kConversationTextRoom = 164;
  static constexpr int kDetailsWidth = 300;
  static constexpr int kDrawerWidth = 280;
  static const QString kAttachmentsPrompt;

  AgentWorkspace(Session* session, ShellFacts* facts, Options options, QWidget* parent = nullptr);
  ~AgentWorkspace() override;

  AgentController* controller() const { return _agent; }
  AgentModules* modules() const { return _modules; }
  AgentProfile* profile() const { return _profile; }
  Session* session() const { return _session; }
  QTextDocument* input() const;
  AgentComposer* composer() const { return _composerView; }
  const QList<AgentAttachment>& attachments() const { return _attachments; }
  bool sending() const { return _sending; }
  bool addingFiles() const { return _addingFiles; }
  bool sidebarOpen() const { return _sidebarOpen; }
  bool detailsOpen() const { return _detailsOpen; }
  bool wide() const;
  const std::optional<QString>& setupProviderId() const { return _setupProviderId; }
  const QString& setupFormat() const { return _setupFormat; }
  AgentTranscript* transcript() const { return _transcript; }
  int redraws() const { return _redraws; }
  // How many of the controller's calls the redraws looked at to list the open conversation's steps (for
  // measuring, as rowsMade).
  qint64 stepsWalked() const { return _stepsWalked; }

  // The tab's actions (also what its controls call).
  QCoro::Task<bool> send();
  QCoro::Task<void> addFiles();
  QCoro::Task<void> folder();
  QCoro::Task<void> chooseModel(AiProvider provider);
  QCoro::Task<void> permission(AgentPermissionMode mode);
  QCoro::Task<void> budget();
  QCoro::Task<void> skills();
  QCoro::Task<void> localSkills();
  QCoro::Task<void> runRecords();
  QCoro::Task<void> openHistory(AgentController::ConversationPtr conversation);
  // The module trial of the module screen: fails with an ApiException the screen shows.
  QCoro::Task<void> tryModule(AgentModule module, std::function<void()> closeModulePage);
  void setSidebarOpen(bool open);
  void setDetailsOpen(bool open);
  void removeAttachment(int index);
  void focusInput();
  // Redraws now instead of at the next frame (tests and grabs).
  void redrawNow();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class AgentWorkspacePanels;
  void changed();
  void redraw();
  void buildHeader();
  void redrawHeader();
  void redrawBanner();
  void buildSetup();
  void redrawSetup();
  void buildConnected();
  void redrawConnected();
  void placeDrawer();
  QWidget* buildComposer();
  std::shared_ptr<platform::FileDialogs> dialogs() const;
  void redrawComposer();
  void redrawSidebar();
  QWidget* buildConversationRow(const QString& key);
  size_t conversationRevision(const QString& key) const;
  void redrawModules();
  void redrawReviews();
  // Under a card's box whose text was cut: says so, and offers the whole text in a view that scrolls.
  void addWholeTextButton(QVBoxLayout* column, QWidget* card, const QString& name, const QString& note,
                          const QString& title, const QString& text);
  void redrawDetails();
  // Brings the open conversation's steps up to the controller's calls, walking only the calls that came since
  // the last redraw (all of them again only when calls left the list or another conversation opened).
  void readSteps();
  // A row of the steps-and-files panel, made when it comes into view from the record its key names, and what
  // that record shows now (a made row that showed something else is made again).
  QWidget* buildDetailRow(const QString& key);
  size_t detailRevision(const QString& key) const;
  void redrawEmpty();
  QWidget* buildEntry(const AgentTranscriptEntry& entry);
  bool updateEntry(QWidget* row, const AgentTranscriptEntry& entry);
  QCoro::Task<void> connectChosen();
  QCoro::Task<void> newConversation(bool fromDrawer);
  bool locked() const;
  bool anyChangeUnderWay() const;
  std::optional<QString> chosenFormat() const;
  // Runs an action of the tab; it checks after each wait that the tab is still there.
  void launch(std::function<QCoro::Task<void>()> action);

  Session* _session;
  QPointer<ShellFacts> _facts;
  Options _options;
  AgentProfile* _profile = nullptr;
  AgentModules* _modules = nullptr;
  AgentController* _agent = nullptr;
  bool _detailsOpen = false;
  bool _sidebarOpen = false;
  bool _sending = false;
  bool _addingFiles = false;
  QList<AgentAttachment> _attachments;
  std::optional<QString> _setupProviderId;
  QString _setupFormat = QStringLiteral("auto");
  bool _redrawQueued = false;
  int _redraws = 0;

  // The view.
  QVBoxLayout* _column = nullptr;
  QWidget* _header = nullptr;
  QToolButton* _avatarButton = nullptr;
  QWidget* _avatar = nullptr;
  QString _avatarKey;
  QLabel* _name = nullptr;
  QToolButton* _workspaceButton = nullptr;
  QWidget* _headerSpacer = nullptr;
  QToolButton* _limitsButton = nullptr;
  QToolButton* _recordsButton = nullptr;
  QToolButton* _modulesButton = nullptr;
  QToolButton* _historyToggle = nullptr;
  QToolButton* _panelToggle = nullptr;
  QWidget* _banner = nullptr;
  QLabel* _bannerText = nullptr;
  QStackedWidget* _content = nullptr;
  // Setup view.
  QWidget* _setup = nullptr;
  QComboBox* _providerBox = nullptr;
  QComboBox* _formatBox = nullptr;
  QPushButton* _connectButton = nullptr;
  QList<AiProvider> _shownProviders;
  // Connected layout.
  QWidget* _connected = nullptr;
  QWidget* _sidebar = nullptr;
  QWidget* _sidebarDivider = nullptr;
  QWidget* _main = nullptr;
  QWidget* _detailsDivider = nullptr;
  QWidget* _details = nullptr;
  QWidget* _drawerLayer = nullptr;
  QWidget* _drawerBarrier = nullptr;
  QWidget* _drawer = nullptr;
  QPushButton* _newTask = nullptr;
  // The task history: a row per conversation, made as it comes into view; a redraw remakes only the made rows
  // whose conversation shows something else.
  ui::LazyList* _conversationRows = nullptr;
  QHash<QString, AgentController::ConversationPtr> _conversationsByKey;
  QHash<QString, size_t> _conversationShown;  // by row key: what the made row shows
  QString _conversationLook;                  // the theme and language the rows were made in
  QLabel* _moduleHeader = nullptr;
  QWidget* _moduleListHost = nullptr;
  QVBoxLayout* _moduleList = nullptr;
  QStackedWidget* _transcriptStack = nullptr;
  AgentTranscript* _transcript = nullptr;
  QScrollArea* _empty = nullptr;
  QLabel* _emptyLine = nullptr;
  QWidget* _reviewHost = nullptr;
  QVBoxLayout* _reviews = nullptr;
  QHash<QString, QPointer<QWidget>> _reviewCards;
  QWidget* _busyLine = nullptr;
  QLabel* _busyText = nullptr;
  QPushButton* _resume = nullptr;
  // Composer.
  AgentComposer* _composerView = nullptr;
  // Steps-and-files panel: a row per tool call of the conversation and per saved file, as many as the model
  // made, so rows are made only as they come into view and a redraw remakes only the made rows whose record
  // changed.
  ui::LazyList* _detailRows = nullptr;
  QLabel* _detailEmpty = nullptr;
  QHash<QString, AgentController::ActivityPtr> _detailSteps;  // by row key
  // The open conversation's steps as the redraws read them: their row keys in order, and how far into which
  // epoch of the controller's calls for which conversation.
  QStringList _stepKeys;
  std::optional<QString> _stepsSession;
  quint64 _stepsEpoch = 0;
  qsizetype _stepsRead = -1;
  quint64 _stepKeysVersion = 0;  // changes whenever _stepKeys does
  qint64 _stepsWalked = 0;
  // What the panel's keys were made from: the steps' version and the saved files.
  quint64 _detailStepsVersion = 0;
  qsizetype _detailChangeCount = -1;
  QHash<QString, int> _detailChanges;   // by row key: the change's place in the list
  QHash<QString, size_t> _detailShown;  // by row key: what the made row shows
  QString _detailLook;                  // the theme and language the rows were made in
  QHash<QString, bool> _stepOpen;       // by row key: the user's open state
  QLabel* _usage = nullptr;
  QString _selectedKey;
};

}  // namespace veko
