/*
 * Builds the tab's frame and keeps it in step with the agent's state. The constructor makes the
 * profile and the module library first, because the controller asks both for a task's persona and
 * modules through callbacks. Their change signals all end in changed(), which queues one redraw;
 * redraw() reads the state afresh and updates the header, the error banner and either the setup or
 * the connected page. Clicks that start longer work go through launch(), which runs them as
 * coroutines. The destructor first cuts the signals, then disposes the three objects.
 */
#include "app/ui/agent/agent_workspace.h"

#include "app/core/agent/agent_profile.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_errors.h"
#include "app/ui/agent/agent_module_avatar.h"
#include "app/ui/agent/agent_profile.h"
#include "app/ui/agent/agent_tab_icons.h"
#include "app/ui/agent/agent_transcript.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/kit.h"
#include "app/ui/shell_facts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

namespace {

// The parameters are taken by value because a coroutine copies them into its frame, where they
// outlast the caller. A library that is gone gives nullopt, which stays distinct from an empty
// list of modules.
QCoro::Task<std::optional<QStringList>> chosenModules(QPointer<AgentModules> modules, QString sessionId,
                                                      std::optional<QString> model) {
  if (!modules) co_return std::nullopt;
  QStringList texts = co_await modules->taskModules(sessionId, model);
  co_return texts;
}

QCoro::Task<std::optional<QJsonObject>> chosenPersona(QPointer<AgentProfile> profile) {
  if (!profile) co_return std::nullopt;
  std::optional<QJsonObject> persona = co_await profile->taskPersona();
  co_return persona;
}

// Reports the failure of a load as a notice; the tab stays usable with what it has.
QCoro::Task<void> loadWithNotice(QPointer<QWidget> tab, std::function<QCoro::Task<void>()> load) {
  try {
    // The closure lives in this coroutine's frame until the load ends. The loads passed in are
    // lambda coroutines that read their captures through the closure, so it must not go before
    // they finish.
    co_await load();
  } catch (...) {
    const QString text = errorText(std::current_exception());
    // The tab can be deleted while the load is suspended, so its guarded pointer is tested here,
    // after the wait.
    if (tab) toast(tab, text);
  }
}

// A tap on the dimming barrier closes the drawer.
class Barrier : public QWidget {
 public:
  Barrier(std::function<void()> tap, QWidget* parent) : QWidget(parent), _tap(std::move(tap)) {
    setObjectName(QStringLiteral("agent-drawer-barrier"));
    // A QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("background: rgba(0,0,0,66);"));
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && _tap) _tap();
  }

 private:
  std::function<void()> _tap;
};

// Gives the common look only; icons and tips are set at redraw because they depend on theme and
// language. The 40 by 40 size is fixed in both directions, so a caller that wants another shape
// has to undo it.
QToolButton* headerButton(QWidget* parent, const QString& name) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setAutoRaise(true);
  button->setFixedSize(40, 40);
  button->setIconSize(QSize(22, 22));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// These buttons mostly show only an icon, so the tip doubles as the name a screen reader speaks.
void setTip(QAbstractButton* button, const QString& tip) {
  button->setToolTip(tip);
  button->setAccessibleName(tip);
}

}  // namespace

const QString AgentWorkspace::kAttachmentsPrompt = QStringLiteral("请阅读这些附件并概括主要内容。");

AgentWorkspace::AgentWorkspace(Session* session, ShellFacts* facts, Options options, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _options(std::move(options)) {
  setObjectName(QStringLiteral("agent-workspace"));
  setAttribute(Qt::WA_StyledBackground);
  // The scope combines server and user, so the same user id on two servers does not share data; a
  // session without a user id uses the text "null".
  const QString scope =
      AgentController::accountScope(session->serverUrl(), session->userId().value_or(QStringLiteral("null")));
  _profile = new AgentProfile(session->store(), scope, this);
  _modules = new AgentModules(session->store(), scope, this);
  // The controller's callbacks hold guarded pointers, so a call that comes after either object is
  // deleted yields nullopt instead of reaching freed memory.
  QPointer<AgentModules> modules(_modules);
  QPointer<AgentProfile> profile(_profile);
  _agent = new AgentController(
      scope, [modules](QString id, std::optional<QString> model) { return chosenModules(modules, id, model); },
      [profile] { return chosenPersona(profile); }, _options.controller, this);

  connect(_agent, &AgentController::changed, this, &AgentWorkspace::changed);
  connect(_modules, &AgentModules::changed, this, &AgentWorkspace::changed);
  connect(_profile, &AgentProfile::changed, this, &AgentWorkspace::changed);
  if (session->aiProviders())
    connect(session->aiProviders(), &AiProviderStore::changed, this, &AgentWorkspace::changed);

  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  buildHeader();
  auto* divider = new QFrame(this);
  divider->setProperty("role", "divider");
  divider->setFixedHeight(1);
  _column->addWidget(divider);
  _banner = new QWidget(this);
  _banner->setObjectName(QStringLiteral("agent-error-banner"));
  _banner->setAttribute(Qt::WA_StyledBackground);
  auto* bannerRow = new QHBoxLayout(_banner);
  bannerRow->setContentsMargins(16, 8, 8, 8);
  _bannerText = new QLabel(_banner);
  _bannerText->setObjectName(QStringLiteral("agent-error-text"));
  // By default QLabel guesses the format and would render text that looks like HTML as markup.
  _bannerText->setTextFormat(Qt::PlainText);
  _bannerText->setWordWrap(true);
  bannerRow->addWidget(_bannerText, 1);
  auto* dismiss = headerButton(_banner, QStringLiteral("agent-error-close"));
  connect(dismiss, &QToolButton::clicked, this, [this] { _agent->dismissError(); });
  bannerRow->addWidget(dismiss);
  _column->addWidget(_banner);
  _content = new QStackedWidget(this);
  _column->addWidget(_content, 1);
  // Both pages are built up front because redraw() switches between them and expects either to
  // exist.
  buildSetup();
  buildConnected();

  // No connection starts here: every new tab passes through the setup view.
  spawn(loadWithNotice(this,
                       [profile]() -> QCoro::Task<void> {
                         if (profile) co_await profile->load();
                       }),
        this);
  spawn(loadWithNotice(this,
                       [modules]() -> QCoro::Task<void> {
                         if (modules) co_await modules->load();
                       }),
        this);
  // Draws the first state directly, without the delay of the queued redraw; later changes come
  // through changed().
  redraw();
}

AgentWorkspace::~AgentWorkspace() {
  // Nothing emitted during disposal, or later when ~QWidget deletes these children, may reach a
  // tab whose own members are already gone. The session is a plain pointer used here, so it must
  // outlive the tab.
  disconnect(_agent, nullptr, this, nullptr);
  disconnect(_modules, nullptr, this, nullptr);
  disconnect(_profile, nullptr, this, nullptr);
  if (_session && _session->aiProviders()) disconnect(_session->aiProviders(), nullptr, this, nullptr);
  // The controller goes last: disposing it closes the tools and ends the agent host.
  _modules->dispose();
  _profile->dispose();
  _agent->dispose();
}

namespace {
// Holds the action by value, so its captures stay alive until it finishes. The tab is tested only
// before the start, and nothing of it is touched after the wait.
QCoro::Task<void> runAction(QPointer<AgentWorkspace> self, std::function<QCoro::Task<void>()> action) {
  if (!self) co_return;
  co_await action();
}
}  // namespace

void AgentWorkspace::launch(std::function<QCoro::Task<void>()> action) { spawn(runAction(this, std::move(action))); }

bool AgentWorkspace::anyChangeUnderWay() const {
  return _agent->switching() || _agent->changingPermission() || _agent->selecting();
}

// Adds the tab's own sending and file-adding to the controller's changes: while files are being
// added this is true even though anyChangeUnderWay() is false.
bool AgentWorkspace::locked() const { return _sending || anyChangeUnderWay() || _addingFiles; }

// Maps "auto", the field's initial value, to no value; any other format key passes through
// unchanged.
std::optional<QString> AgentWorkspace::chosenFormat() const {
  if (_setupFormat == QLatin1String("auto")) return std::nullopt;
  return _setupFormat;
}

bool AgentWorkspace::wide() const {
  // Large text needs the room of the narrow layout.
  const AppearancePreferences* appearance = AppearanceScope::maybeOf(this);
  const double scale = appearance ? appearance->fontSize() : 1.0;
  // Both conditions must hold. At 1050 pixels a scale of 1.5 gives 21 and stays wide, while 1.6
  // gives 22.4 and turns narrow. Without an appearance scope the scale counts as 1.0.
  return width() >= kWideWidth && 14 * scale < 22;
}

void AgentWorkspace::changed() {
  if (_redrawQueued) return;
  _redrawQueued = true;
  // One redraw per frame, however many notifications arrive within it.
  QTimer::singleShot(16, this, [this] {
    // A direct redraw in the meantime clears the flag and leaves this timer nothing to do. For
    // example, with changes at 0 and 8 ms and a direct redraw at 5 ms, the timer at 16 ms draws
    // the second change and the one at 24 ms does nothing.
    if (_redrawQueued) redraw();
  });
}

void AgentWorkspace::redrawNow() { redraw(); }

void AgentWorkspace::redraw() {
  // Cleared before drawing, so that a change signalled during the redraw queues another one
  // instead of being lost.
  _redrawQueued = false;
  ++_redraws;
  const bool dark = ui::VekoPalette::of(this).dark();
  const QColor canvas = AppearanceScope::canvas(this, dark ? QColor(0x0B, 0x0D, 0x10) : QColor(Qt::white));
  // Style sheets restyle the whole subtree: set them only when they change.
  const QString sheet = QStringLiteral("#agent-workspace{background:%1;}").arg(canvas.name(QColor::HexArgb));
  // The comparison also ends a loop: setting the sheet raises StyleChange, which changeEvent()
  // answers with another redraw. That one finds the same sheet and stops.
  if (styleSheet() != sheet) setStyleSheet(sheet);
  redrawHeader();
  redrawBanner();
  // Only the visible page is brought up to date; the hidden one may be stale, since it is redrawn
  // in the same pass that shows it.
  if (_agent->connected()) {
    _content->setCurrentWidget(_connected);
    redrawConnected();
  } else {
    _content->setCurrentWidget(_setup);
    redrawSetup();
  }
}

// Creates the widgets once and wires their clicks. Icons, tips, folder text and visibility are
// left to redrawHeader(), so the header is incomplete until the first redraw.
void AgentWorkspace::buildHeader() {
  _header = new QWidget(this);
  _header->setObjectName(QStringLiteral("agent-header"));
  auto* row = new QHBoxLayout(_header);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(4);
  _avatarButton = headerButton(_header, QStringLiteral("agent-settings"));
  // Leaves a 2 pixel rim around the 32 pixel avatar that redrawHeader() places inside.
  _avatarButton->setFixedSize(36, 36);
  connect(_avatarButton, &QToolButton::clicked, this, [this] {
    ui::Navigator* nav = ui::Navigator::of(this);
    if (!nav) return;
    spawn(nav->push(new AgentProfileScreen(_profile)));
  });
  row->addWidget(_avatarButton);
  _name = new QLabel(_header);
  _name->setObjectName(QStringLiteral("agent-name"));
  _name->setTextFormat(Qt::PlainText);
  QFont bold = _name->font();
  bold.setBold(true);
  bold.setPointSize(20);
  _name->setFont(bold);
  _name->setMaximumWidth(200);
  row->addWidget(_name);
  _workspaceButton = headerButton(_header, QStringLiteral("agent-workspace-folder"));
  _workspaceButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // headerButton() fixed the width at 40; minimum and maximum must both be released before the
  // expanding policy can take effect.
  _workspaceButton->setMinimumWidth(0);
  _workspaceButton->setMaximumWidth(QWIDGETSIZE_MAX);
  _workspaceButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _workspaceButton->setFixedHeight(40);
  connect(_workspaceButton, &QToolButton::clicked, this, [this] { launch([this] { return folder(); }); });
  row->addWidget(_workspaceButton, 1);
  // Takes over the stretch while the folder button is hidden, which keeps the remaining buttons at
  // the right edge. redrawHeader() shows exactly one of the two.
  _headerSpacer = new QWidget(_header);
  _headerSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  row->addWidget(_headerSpacer, 1);
  _limitsButton = headerButton(_header, QStringLiteral("agent-limits"));
  connect(_limitsButton, &QToolButton::clicked, this, [this] { launch([this] { return budget(); }); });
  row->addWidget(_limitsButton);
  _recordsButton = headerButton(_header, QStringLiteral("agent-run-records"));
  connect(_recordsButton, &QToolButton::clicked, this, [this] { launch([this] { return runRecords(); }); });
  row->addWidget(_recordsButton);
  _modulesButton = headerButton(_header, QStringLiteral("agent-modules"));
  connect(_modulesButton, &QToolButton::clicked, this, [this] { launch([this] { return skills(); }); });
  row->addWidget(_modulesButton);
  _historyToggle = headerButton(_header, QStringLiteral("agent-history-toggle"));
  connect(_historyToggle, &QToolButton::clicked, this, [this] { setSidebarOpen(!_sidebarOpen); });
  row->addWidget(_historyToggle);
  _panelToggle = headerButton(_header, QStringLiteral("agent-details-toggle"));
  connect(_panelToggle, &QToolButton::clicked, this, [this] { setDetailsOpen(!_detailsOpen); });
  row->addWidget(_panelToggle);
  _column->addWidget(_header);
}

void AgentWorkspace::redrawHeader() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const QColor ink = palette.text();
  const bool connected = _agent->connected();
  const QString name = _profile->displayName();
  const std::optional<QString> avatar = _profile->avatar();
  // Identifies what the avatar shows, so it is made again only when the name or picture changes
  // and not at every redraw. A missing picture and an empty one give the same key.
  const QString avatarKey = name + QLatin1Char('\n') + avatar.value_or(QString());
  if (!_avatar || avatarKey != _avatarKey) {
    delete _avatar;
    _avatarKey = avatarKey;
    _avatar = new AgentModuleAvatar(name, avatar, 32, _avatarButton);
    // Lets clicks fall through to the button beneath, which opens the settings.
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    _avatar->setGeometry(2, 2, 32, 32);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    _avatar->show();
  }
  setTip(_avatarButton, veko::tr(this, QStringLiteral("Agent 设置")));
  _name->setVisible(_header->width() >= 800);
  // The 200 matches the label's maximum width from buildHeader(); the full name stays available in
  // the tip.
  _name->setText(_name->fontMetrics().elidedText(name, Qt::ElideRight, 200));
  _name->setToolTip(name);

  _workspaceButton->setVisible(connected);
  _headerSpacer->setVisible(!connected);
  const std::optional<QString>& path = _agent->workspacePath();
  _workspaceButton->setIcon(agentTabIcon(AgentTabIcon::folder, 22, ink));
  const QString folderText = path ? *path : veko::tr(this, QStringLiteral("默认工作区"));
  // Keeps 40 pixels for what surrounds the text and never goes below 40: a 240 pixel button leaves
  // 200 for the path, a 60 pixel one still gets 40. The width is the current one, so a resize
  // needs a new redraw to cut the path again.
  const int room = std::max(40, _workspaceButton->width() - 40);
  _workspaceButton->setText(
      literalButtonText(_workspaceButton->fontMetrics().elidedText(folderText, Qt::ElideRight, room)));
  _workspaceButton->setToolTip(path ? *path : veko::tr(this, QStringLiteral("发送时创建默认工作区")));
  // Assistive tools get the whole path even when the visible text is cut.
  _workspaceButton->setAccessibleName(folderText);
  _workspaceButton->setEnabled(!_agent->anyBusy() && !_agent->selecting() && !_sending);

  _limitsButton->setIcon(agentTabIcon(AgentTabIcon::speed, 22, ink));
  setTip(_limitsButton, veko::tr(this, QStringLiteral("任务限制与用量")));
  _recordsButton->setIcon(agentTabIcon(AgentTabIcon::checklist, 22, ink));
  setTip(_recordsButton, veko::tr(this, QStringLiteral("查看运行配置与验收记录")));
  _recordsButton->setVisible(connected && _agent->selected());
  _modulesButton->setIcon(agentTabIcon(AgentTabIcon::puzzle, 22, ink));
  setTip(_modulesButton, veko::tr(this, QStringLiteral("模块与广场")));
  _historyToggle->setVisible(connected);
  _historyToggle->setIcon(agentTabIcon(_sidebarOpen ? AgentTabIcon::menuOpen : AgentTabIcon::menu, 22, ink));
  setTip(_historyToggle,
         veko::tr(this, _sidebarOpen ? QStringLiteral("隐藏任务历史") : QStringLiteral("显示任务历史")));
  _panelToggle->setVisible(connected);
  _panelToggle->setIcon(agentTabIcon(_detailsOpen ? AgentTabIcon::panelOpen : AgentTabIcon::panel, 22, ink));
  setTip(_panelToggle,
         veko::tr(this, _detailsOpen ? QStringLiteral("收起步骤与文件") : QStringLiteral("显示步骤与文件")));
}

void AgentWorkspace::redrawBanner() {
  const std::optional<QString>& code = _agent->errorCode();
  _banner->setVisible(code.has_value());
  if (!code) return;
  // A failure the controller kept its own text for shows that text; a bare code goes through the table.
  const std::optional<QString>& detail = _agent->errorDetail();
  // An empty detail counts as none and falls back to the text for the code.
  _bannerText->setText(detail && !detail->isEmpty() ? *detail : veko::tr(this, agentError(*code)));
  const bool dark = ui::VekoPalette::of(this).dark();
  const QString sheet = QStringLiteral("#agent-error-banner{background:%1;} #agent-error-text{color:%2;}")
                            .arg(dark ? QStringLiteral("#93000A") : QStringLiteral("#FFDAD6"),
                                 dark ? QStringLiteral("#FFDAD6") : QStringLiteral("#410002"));
  if (_banner->styleSheet() != sheet) _banner->setStyleSheet(sheet);
  // Found by the object name the constructor gave it and used without a null test, so the two
  // names must stay equal.
  auto* close = _banner->findChild<QToolButton*>(QStringLiteral("agent-error-close"));
  close->setIcon(agentTabIcon(AgentTabIcon::close, 20, dark ? QColor(0xFF, 0xDA, 0xD6) : QColor(0x41, 0x00, 0x02)));
  setTip(close, veko::tr(this, QStringLiteral("关闭提示")));
}

// Redraws at once, not through changed(), so the new state is visible when the call returns; a
// redraw already queued then has nothing left to do.
void AgentWorkspace::setSidebarOpen(bool open) {
  _sidebarOpen = open;
  redraw();
}

void AgentWorkspace::setDetailsOpen(bool open) {
  _detailsOpen = open;
  redraw();
}

// Needs the composer to exist, unlike focusInput(), which does nothing without it.
QTextDocument* AgentWorkspace::input() const { return _composerView->input()->document(); }

std::shared_ptr<platform::FileDialogs> AgentWorkspace::dialogs() const {
  return _options.dialogs ? _options.dialogs : platform::FileDialogs::system();
}

void AgentWorkspace::focusInput() {
  if (_composerView) _composerView->focusInput();
}

void AgentWorkspace::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  changed();
  // The drawer follows the new size immediately, while width-dependent parts such as the shortened
  // path and the name's visibility wait for the queued redraw.
  placeDrawer();
}

void AgentWorkspace::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Icons are painted in fixed colours and texts are translated at redraw time, so neither follows
  // a new theme or language without another redraw.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::StyleChange)
    changed();
}

}  // namespace veko
