/*
 * Drives the module page: it builds the frame, keeps two lists up to date and runs the
 * asynchronous work behind them. Library and market state sit in members that the coroutines
 * change and then show through updateRows or updateMarket. Market requests go through call(),
 * which ties them to the account captured first, while _generation decides which listing may still
 * write. User actions go through run(), which lets one action at a time hold _busy. A choice made
 * in the details dialog is stored and carried out after that action has ended. Coroutines recheck
 * their QPointers after waiting, since the page or the library may be gone by then.
 */
#include "app/ui/agent/agent_modules.h"

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/agent/agent_module_details.h"
#include "app/ui/agent/agent_module_editor.h"
#include "app/ui/agent/agent_module_market.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

AgentModuleScreen::AgentModuleScreen(Session* session, AgentModules* modules, std::optional<QString> sessionId,
                                     std::optional<QString> model, AgentModulePageActions actions, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _modules(modules),
      _sessionId(std::move(sessionId)),
      _model(std::move(model)),
      _actions(std::move(actions)) {
  setObjectName(QStringLiteral("agent-module-screen"));
  // The editor belongs to this family: without another editor the page pushes its own.
  if (!_actions.openEditor) _actions.openEditor = editAgentModule;
  // The frame must exist before retranslate(), which finds the title and back button by object
  // name and writes to both lists directly. _language starts as "?", so this first pass is not
  // skipped as unchanged.
  buildFrame();
  retranslate();
  if (_modules) connect(_modules, &AgentModules::changed, this, [this] { updateRows(); });
  spawn(load());
}

AgentModuleScreen::~AgentModuleScreen() {
  // Late listing replies find another generation and change nothing.
  ++_generation;
}

void AgentModuleScreen::buildFrame() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QWidget(this);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(12, 8, 24, 0);
  barRow->setSpacing(8);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("agent-modules-back"));
  back->setIconSize(QSize(22, 22));
  back->setAutoRaise(true);
  back->setFixedSize(44, 44);
  back->setCursor(Qt::PointingHandCursor);
  connect(back, &QToolButton::clicked, this, [this] {
    // The navigator is looked up on click, because the page is built before it is pushed and may
    // have no navigator above it yet.
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
  });
  barRow->addWidget(back);
  auto* title = new QLabel(bar);
  title->setObjectName(QStringLiteral("agent-modules-title"));
  title->setProperty("role", "title-large");
  barRow->addWidget(title, 1);
  column->addWidget(bar);

  _tabs = new ui::SwipePageTabs(
      {QStringLiteral("我的模块"), QStringLiteral("模块广场")}, 0, [this](int index) { setTab(index); },
      QStringLiteral("agent-modules"), this);
  _tabs->setSelectedWord(veko::tr(this, QStringLiteral("已选择")));
  _tabs->setOpaque(false);
  column->addWidget(_tabs);
  _openingBar = new QProgressBar(this);
  _openingBar->setObjectName(QStringLiteral("agent-modules-opening"));
  // An equal minimum and maximum make QProgressBar show a moving busy bar instead of a percentage,
  // since the length of the wait is unknown.
  _openingBar->setRange(0, 0);
  _openingBar->setTextVisible(false);
  _openingBar->setFixedHeight(3);
  _openingBar->hide();
  column->addWidget(_openingBar);

  _libraryList = new ui::LazyList([this](const QString& key) { return libraryRow(key); });
  _libraryList->setObjectName(QStringLiteral("agent-modules-library"));
  _libraryList->setEstimatedRowHeight(180);
  _libraryList->setPadding(0, 32);
  _marketList = new ui::LazyList([this](const QString& key) { return marketRow(key); });
  _marketList->setObjectName(QStringLiteral("agent-modules-market"));
  _marketList->setEstimatedRowHeight(180);
  _marketList->setPadding(0, 32);
  for (ui::LazyList* list : {_libraryList, _marketList}) {
    list->setFrameShape(QFrame::NoFrame);
    // The viewports leave their background unpainted so that the page colour filled in paintEvent
    // shows between the rows.
    list->viewport()->setAutoFillBackground(false);
  }
  _panes = new ui::RetainedTabView({_libraryList, _marketList}, this);
  _panes->setIndex(0);
  column->addWidget(_panes, 1);
}

void AgentModuleScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ui::VekoPalette::of(this).dark() ? QColor(0x0F, 0x12, 0x16) : QColor(0xF5, 0xF7, 0xFA));
}

// Also the callback of the tab strip, so _tab, the strip and the panes are changed together here.
// An index other than 0 or 1 is ignored.
void AgentModuleScreen::setTab(int index) {
  if (index < 0 || index > 1) return;
  _tab = index;
  _tabs->setIndex(index);
  _panes->setIndex(index);
  // The market is first contacted when its tab is first shown.
  if (_tab == 1 && !_marketRequested && !_loading) {
    spawn(browse(false));
  }
}

void AgentModuleScreen::retranslate() {
  // Texts follow the language of the window the page is shown in, which it only knows once pushed.
  const QString language = VekoStrings::languageOf(this);
  // Showing the page again in the same language stops here and keeps its rows. A caller that needs
  // the texts set again must first change _language, as changeEvent does.
  if (language == _language) return;
  _language = language;
  if (auto* title = findChild<QLabel*>(QStringLiteral("agent-modules-title")))
    title->setText(veko::tr(this, QStringLiteral("Agent 模块")));
  if (auto* back = findChild<QToolButton*>(QStringLiteral("agent-modules-back"))) {
    back->setToolTip(veko::tr(this, QStringLiteral("返回")));
    back->setAccessibleName(back->toolTip());
  }
  const QString tabs[] = {QStringLiteral("我的模块"), QStringLiteral("模块广场")};
  for (int i = 0; i < 2; ++i)
    if (auto* tab = _tabs->findChild<QPushButton*>(QStringLiteral("agent-modules-tab-") + QString::number(i)))
      tab->setText(veko::tr(this, tabs[i]));
  // The lists take the keyboard (it scrolls them); each says which list it is when reached.
  _libraryList->setAccessibleName(veko::tr(this, tabs[0]));
  _marketList->setAccessibleName(veko::tr(this, tabs[1]));
  // Rows hold translated texts of their own, so they are forgotten first; otherwise the update
  // would keep those whose data had not changed.
  forgetRows();
  updateRows();
}

void AgentModuleScreen::restyle() {
  if (auto* back = findChild<QToolButton*>(QStringLiteral("agent-modules-back")))
    back->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 22, ui::VekoPalette::of(this).text()));
}

void AgentModuleScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  restyle();
  retranslate();
  // Rows made before the page sat in its window took the default palette.
  if (ui::VekoPalette::of(this).dark() != _builtDark) {
    // This is separate from retranslate(), which returns early when the language is unchanged and
    // would then leave rows in the wrong colours.
    forgetRows();
    updateRows();
  }
}

void AgentModuleScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Packs both layout facts into one number to compare: 2 columns with a margin of 24 give 224,
  // and 1 column with the same margin gives 124. The parts stay distinct while the margin is below
  // 100. Resizing within one layout therefore makes no rows again.
  const int mode = columns() * 100 + sideMargin();
  if (mode != _layoutMode) {
    forgetRows();
    updateRows();
  }
}

void AgentModuleScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // Resets the remembered language so that retranslate() cannot take its early return.
    _language = QStringLiteral("?");
    retranslate();
  } else if (event->type() == QEvent::PaletteChange) {
    // The back icon is drawn in the palette's text colour, so it has to be made again along with
    // the rows.
    restyle();
    forgetRows();
    updateRows();
  }
}

void AgentModuleScreen::setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  // Only the controls change, in place.
  updateLibrary();
  updateMarket();
}

void AgentModuleScreen::setOpening(bool opening) {
  _opening = opening;
  _openingBar->setVisible(opening);
}

// ---- account guard -----------------------------------------------------------------------------------

void AgentModuleScreen::capture() {
  if (_captured) return;
  // Set before the session is checked, so the capture happens once even when there is no session.
  // Such a page keeps an empty account, current() stays false and call() refuses with the sign-in
  // text.
  _captured = true;
  if (!_session) return;
  _backend = _session->backend();
  _account = _session->userId();
}

std::optional<QString> AgentModuleScreen::account() {
  capture();
  return _account;
}

// False without a session or a captured user id, so two missing ids never count as a match.
// Backend and user are both compared, because either one can change while the page is open.
bool AgentModuleScreen::current() const {
  return _session && _account && _session->backend() == _backend && _session->userId() == _account;
}

QCoro::Task<QJsonObject> AgentModuleScreen::call(QString path, QString method, QJsonValue data) {
  capture();
  // The cast gives null for a backend that is not remote, which is refused like a missing sign-in.
  // The local shared pointer also keeps the backend alive while the reply is awaited, even if the
  // session drops it.
  auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend);
  if (!current() || !remote || (_session && _session->demo())) throw ApiException(kSignInText, 0);
  QPointer<AgentModuleScreen> alive(this);
  auto calling = remote->call(path, method, data);
  const QJsonObject reply = co_await calling;
  // Another account's reply must not land in this page, nor this page's action in its data.
  if (!alive || !current()) throw ApiException(kSwitchedText, 0);
  co_return reply;
}

// A call made while busy is dropped, not queued. `action` is taken by value because a lambda
// coroutine reads its captures from the closure object, which must outlive the wait; the copy in
// this frame does that. Failures end here as a toast, so the caller continues normally after
// either outcome.
QCoro::Task<void> AgentModuleScreen::run(std::function<QCoro::Task<void>()> action) {
  if (_busy) co_return;
  QPointer<AgentModuleScreen> alive(this);
  setBusy(true);
  try {
    auto running = action();
    co_await running;
  } catch (...) {
    if (alive) toast(this, errorText(std::current_exception()));
  }
  if (alive) setBusy(false);
}

// ---- library -----------------------------------------------------------------------------------------

QCoro::Task<void> AgentModuleScreen::load() {
  QPointer<AgentModuleScreen> alive(this);
  QPointer<AgentModules> modules(_modules);
  if (!modules) co_return;
  try {
    auto loading = modules->load();
    co_await loading;
    if (alive) {
      // Set on success alone: a failed reload leaves _loaded as it was and records the error
      // beside it.
      _loaded = true;
      _libraryError.reset();
    }
  } catch (...) {
    if (alive) _libraryError = errorText(std::current_exception());
  }
  if (alive) updateRows();
}

// Errors are not caught here; they pass to the caller, for example run(), which shows them.
QCoro::Task<void> AgentModuleScreen::choose(AgentModule module) {
  QPointer<AgentModules> modules(_modules);
  if (!modules) co_return;
  auto toggling = modules->toggle(_sessionId, module, _model);
  co_await toggling;
}

QCoro::Task<void> AgentModuleScreen::edit(std::optional<AgentModule> source) {
  QPointer<AgentModules> modules(_modules);
  if (!modules || !_actions.openEditor) co_return;
  // Ownership decides between a next version and a new module. Without a source, or with someone
  // else's module, the editor gets no id and version 1, so the result becomes a separate module.
  const bool owned = source && modules->owned(*source);
  int version = 1;
  if (owned) {
    // The next number follows the highest installed version of this id, not the version being
    // shown: with 1 and 3 installed, editing 1 yields 4. If none is installed, the highest stays 0
    // and the result is 1.
    int highest = 0;
    for (const auto& installed : modules->versions())
      if (installed.id() == source->id()) highest = std::max(highest, installed.version());
    version = highest + 1;
  }
  const std::optional<QString> id = owned ? std::optional<QString>(source->id()) : std::nullopt;
  auto editing = _actions.openEditor(this, source, id, version);
  const std::optional<AgentModule> result = co_await editing;
  // The library is checked again because it may have been destroyed while the editor was open.
  // Leaving the editor gives no result and installs nothing.
  if (!result || !modules) co_return;
  auto installing = modules->install(*result, true);
  co_await installing;
}

// ---- market ------------------------------------------------------------------------------------------

QCoro::Task<void> AgentModuleScreen::browse(bool append) {
  // A second "加载更多" waits for nothing: appends never overlap. A fresh listing always goes ahead.
  if (append && _loading) co_return;
  // Each listing takes its own number. If listing 5 is waiting when a search starts 6, the reply
  // or error of 5 finds another number and changes neither the entries nor _loading, which now
  // belongs to 6.
  const int generation = ++_generation;
  _loading = true;
  _marketRequested = true;
  _marketError.reset();
  if (!append) {
    _entries.clear();
    _hasMore = false;
  }
  std::optional<QString> before;
  // The next page is asked for by the id of the last entry held. A numeric id is written with up
  // to 17 significant digits, so 1234567 stays "1234567" instead of turning into the rounded
  // exponent form of the default precision. With no entries there is no cursor, and the append
  // asks for the first page.
  if (append && !_entries.isEmpty()) {
    const QJsonValue last = _entries.last().value(QStringLiteral("id"));
    before = last.isDouble() ? QString::number(last.toDouble(), 'g', 17) : last.toString();
  }
  const QString path = moduleListPath(_query, _category, before);
  updateMarket();
  QPointer<AgentModuleScreen> alive(this);
  try {
    // The demo has no market to ask: its store reads as one with nothing in it, as the demo's other
    // lists do. What needs the market (details, installing, publishing) still refuses through call().
    capture();
    const bool demoMarket = current() && _session->demo();
    QJsonObject reply;
    if (!demoMarket) {
      auto listing = call(path);
      reply = co_await listing;
    }
    if (alive && generation == _generation) {
      if (!append) _entries.clear();
      // A missing or wrongly typed "modules" reads as an empty array, and elements that are not
      // objects are skipped.
      for (const QJsonValue& entry : reply.value(QStringLiteral("modules")).toArray())
        if (entry.isObject()) _entries.append(entry.toObject());
      // Only a JSON true counts; a missing value, a number or the text "true" means there are no
      // further pages.
      _hasMore = reply.value(QStringLiteral("hasMore")) == QJsonValue(true);
    }
  } catch (...) {
    if (alive && generation == _generation) _marketError = errorText(std::current_exception());
  }
  // Success and failure both arrive here, so a failed listing also clears _loading and a later
  // append is not blocked.
  if (alive && generation == _generation) {
    _loading = false;
    updateMarket();
  }
}

void AgentModuleScreen::search() {
  // The field may not exist at the moment; the text last read is then used. The untrimmed text is
  // kept apart from the query, so " pdf " stays in _searchText while "pdf" is sent.
  if (_search) _searchText = _search->text();
  _query = _searchText.trimmed();
  spawn(browse(false));
}

// The current query is kept, so the category narrows the same search, listed from its start.
void AgentModuleScreen::selectCategory(const QString& key) {
  _category = key;
  spawn(browse(false));
}

// ---- details and what follows them -------------------------------------------------------------------

Session* AgentModuleScreen::session() const { return _session.data(); }

QLineEdit* AgentModuleScreen::searchField() const { return _search.data(); }

ModuleDetailsDialog* AgentModuleScreen::detailsDialog() const { return _details.data(); }

// Only records the choice; a second call replaces the first. runFollowUp() acts on it once the
// details action has released _busy.
void AgentModuleScreen::setFollowUp(FollowUp kind, const AgentModule& module) {
  _followUp = kind;
  _followModule = module;
}

QCoro::Task<void> AgentModuleScreen::runFollowUp() {
  // Both members are emptied before anything is awaited, so one choice runs at most once and
  // cannot return after a later dialog.
  const FollowUp kind = std::exchange(_followUp, FollowUp::none);
  const std::optional<AgentModule> module = std::exchange(_followModule, std::nullopt);
  if (kind == FollowUp::none || !module) co_return;
  QPointer<AgentModuleScreen> alive(this);
  const AgentModule target = *module;
  std::function<QCoro::Task<void>()> work;
  if (kind == FollowUp::edit) {
    work = [alive, target]() -> QCoro::Task<void> {
      if (alive) co_await alive->edit(target);
    };
  } else if (kind == FollowUp::publish) {
    work = [alive, target]() -> QCoro::Task<void> {
      if (alive) co_await alive->publish(target);
    };
  } else {
    // The callback is copied into the lambda, so the trial does not depend on this page, which may
    // be closed while it runs.
    auto trial = _actions.tryModule;
    if (!trial) co_return;
    work = [trial, target]() -> QCoro::Task<void> { co_await trial(target); };
  }
  auto running = run(work);
  co_await running;
}

QCoro::Task<void> AgentModuleScreen::openDetails(AgentModule module) {
  QPointer<AgentModuleScreen> alive(this);
  std::function<QCoro::Task<void>()> opening = [alive, module]() -> QCoro::Task<void> {
    if (alive) co_await alive->details(module);
  };
  auto running = run(opening);
  co_await running;
  if (!alive) co_return;
  // The follow-up must come after the first run() has finished. It calls run() itself, and inside
  // the details action it would find _busy set and be dropped without a message.
  auto following = runFollowUp();
  co_await following;
}

// Follows the same two steps as openDetails(), but starts from a market entry. The entry is copied
// into the lambda, so a new listing may replace _entries meanwhile.
QCoro::Task<void> AgentModuleScreen::openRemoteDetails(QJsonObject entry) {
  QPointer<AgentModuleScreen> alive(this);
  std::function<QCoro::Task<void>()> opening = [alive, entry]() -> QCoro::Task<void> {
    if (alive) co_await alive->remoteDetails(entry);
  };
  auto running = run(opening);
  co_await running;
  if (!alive) co_return;
  auto following = runFollowUp();
  co_await following;
}

QCoro::Task<void> openAgentModules(QWidget* context, Session* session, AgentModules* modules,
                                   std::optional<QString> sessionId, std::optional<QString> model,
                                   AgentModulePageActions actions) {
  ui::Navigator* nav = ui::Navigator::of(context);
  // Without a navigator the call completes at once and no page is created.
  if (!nav) co_return;
  auto* page = new AgentModuleScreen(session, modules, std::move(sessionId), std::move(model), std::move(actions));
  auto pushing = nav->push(page);
  co_await pushing;
}

}  // namespace veko
