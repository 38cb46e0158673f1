/*
 * Opens the details dialog for an installed or a market module and carries out what the user does
 * in it. For a market entry, remoteDetails downloads and parses the text, then hands the module
 * and the raw reply to details, which shows the dialog and waits until it is gone. Inside the
 * dialog _shown and _remote are the state: switchTo replaces them, and refresh derives the flags
 * from them and rebuilds title, body and buttons. Work that waits is bracketed by setWorking, and
 * switchTo, primary and withdraw return at once while it is on. Page and dialog can be destroyed
 * during a co_await, so the coroutines check QPointers before touching them again.
 */
#include "app/ui/agent/agent_module_details.h"

#include "app/core/agent/agent_module_catalog.h"
#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_module_avatar.h"
#include "app/ui/agent/agent_module_market.h"
#include "app/ui/agent/agent_modules.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

namespace veko {

namespace {

// The highest version a module may have.
constexpr int kMostVersion = 1000;

// Lets an id be compared as text whether the server sent a string or a number. Seventeen digits
// matter: with Qt's default of six, 1234567 would become "1.23457e+06" and match no account. Other
// JSON types give a null string.
QString textOf(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
  return {};
}

// Plain text is forced because names, summaries and rules come from module authors; QLabel's
// automatic detection would otherwise render markup found in them. The object name is also what
// refresh uses to find a control again after a rebuild.
QLabel* bodyText(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// A yes/no question above the dialog; only the explicit yes counts.
QCoro::Task<bool> ask(QWidget* context, QString title, QString message, QString yes) {
  // Without a navigator the question cannot be shown, and that counts as no, so the caller stops
  // instead of acting unconfirmed.
  ui::Navigator* nav = ui::Navigator::of(context);
  if (!nav) co_return false;
  auto* card = new ui::DialogCard(title, ui::DialogCard::message(message));
  card->addAction(veko::tr(context, utf8Text("取消")), QStringLiteral("text"), QVariant(false));
  card->addAction(yes, QStringLiteral("filled"), QVariant(true));
  auto asking = nav->showDialog(card);
  const std::optional<QVariant> answer = co_await asking;
  // The type is checked first because QVariant::toBool also turns other values, such as a
  // non-empty string, into true. A missing answer counts as no.
  co_return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

}  // namespace

// ---- the page's side ---------------------------------------------------------------------------------

QCoro::Task<void> AgentModuleScreen::details(AgentModule module, std::optional<QJsonObject> remote) {
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  // The dialog compares the publisher with the account this page works for.
  capture();
  auto* dialog = new ModuleDetailsDialog(this, std::move(module), std::move(remote));
  _details = dialog;
  auto showing = nav->showDialog(dialog);
  // Ends when the dialog's route does, so a caller that awaits details resumes only then. Nothing
  // of the page is used after this point, since it may be gone.
  co_await showing;
}

// Loads the full entry from the server before a dialog exists; the page shows its opening state
// meanwhile. A failed request or parse is passed on to the caller, and no dialog appears.
QCoro::Task<void> AgentModuleScreen::remoteDetails(QJsonObject entry) {
  QPointer<AgentModuleScreen> alive(this);
  setOpening(true);
  std::optional<AgentModule> module;
  QJsonObject reply;
  std::exception_ptr failure;
  try {
    auto requesting = call(moduleDetailPath(MarketEntry::from(entry).id));
    reply = co_await requesting;
    module =
        AgentModule::parse(reply.value(utf8Text("content")).toString(), reply.value(utf8Text("sha256")).toString());
  } catch (...) {
    // Kept rather than handled here, so that success and failure both pass through the reset of
    // the opening state below before the exception goes on.
    failure = std::current_exception();
  }
  if (alive) setOpening(false);
  if (failure) std::rethrow_exception(failure);
  // The page may have been destroyed while the request ran; details is a member and must not be
  // called then.
  if (!alive || !module) co_return;
  // The whole reply goes along as the remote part: the dialog reads its "versions" list and its
  // "module" object.
  auto showing = details(*module, reply);
  co_await showing;
}

// Fetches one version and returns it with an updated copy of the market data. It changes no
// member, so the dialog can drop the result if it has closed, and keeps its old state if this
// throws.
QCoro::Task<std::pair<AgentModule, QJsonObject>> AgentModuleScreen::readRemote(QString id, int version,
                                                                               QJsonObject remote) {
  auto requesting = call(moduleVersionPath(id, version, true));
  const QJsonObject reply = co_await requesting;
  AgentModule module =
      AgentModule::parse(reply.value(utf8Text("content")).toString(), reply.value(utf8Text("sha256")).toString());
  // Only "module" is replaced; other keys, such as "versions", stay as the first reply gave them.
  remote.insert(utf8Text("module"), reply.value(utf8Text("module")));
  co_return std::make_pair(module, remote);
}

// Asks first, then uploads the module text and checks the receipt. Errors are thrown to the
// awaiting caller; the toast appears only on success and only if the page still exists.
QCoro::Task<void> AgentModuleScreen::publish(AgentModule module) {
  QPointer<AgentModuleScreen> alive(this);
  // Watched separately from the page because the module store is used again after the question, to
  // read the avatar.
  QPointer<AgentModules> modules(_modules);
  const QString version = QString::number(module.version());
  auto asking = ask(this, veko::tr(this, utf8Text("发布到模块广场")),
                    veko::tr(this, utf8Text("「{0}」v{1}"), {module.name(), version}) + utf8Text("\n\n") +
                        veko::tr(this, utf8Text("所有登录用户都可以查看并下载这一版的头像、规则、示例和验收条件。")),
                    veko::tr(this, utf8Text("发布")));
  const bool yes = co_await asking;
  if (!yes || !alive || !modules) co_return;
  QJsonObject body{{utf8Text("content"), module.text()}};
  // The key is left out altogether when the module has no avatar, rather than sent empty.
  if (const std::optional<QString> avatar = modules->avatar(module)) body.insert(utf8Text("avatar"), *avatar);
  auto sending = call(moduleVersionPath(module.id(), module.version(), false), utf8Text("PUT"), body);
  const QJsonObject reply = co_await sending;
  // The server's receipt must name exactly the text that was sent.
  if (reply.value(utf8Text("sha256")).toString() != module.hash()) throw ApiException(kReceiptText, 0);
  if (alive) toast(this, veko::tr(this, utf8Text("已发布 {0} v{1}"), {module.name(), version}));
}

// ---- the dialog --------------------------------------------------------------------------------------

ModuleDetailsDialog::ModuleDetailsDialog(AgentModuleScreen* page, AgentModule module, std::optional<QJsonObject> remote)
    : ModulePreviewDialog(nullptr, nullptr, {}), _page(page), _shown(std::move(module)), _remote(std::move(remote)) {
  setObjectName(QStringLiteral("module-details-dialog"));
  // A market module lists the versions named in the reply; a local one lists the installed
  // versions with the same id. The list is built once here, and switching versions does not change
  // it.
  if (_remote) {
    // A version is 1 to 1,000: others are dropped, and each is kept once, in one pass over the reply.
    std::vector<bool> seen(kMostVersion + 1, false);
    for (const QJsonValue& entry : _remote->value(QStringLiteral("versions")).toArray()) {
      const QJsonValue number = entry.toObject().value(QStringLiteral("version"));
      // toInt gives 0 for a number that is not a whole int, so 2.5 compares as 2.5 against 0 and
      // is dropped, while 3.0 compares equal and stays.
      if (!number.isDouble() || number.toDouble() != double(number.toInt())) continue;
      const int version = number.toInt();
      // The range test must come before the lookup, as the version is the index into seen. From 3,
      // 1, 3, 0 and 1001 only 3 and 1 are kept.
      if (version < 1 || version > kMostVersion || seen[size_t(version)]) continue;
      seen[size_t(version)] = true;
      _versions << version;
    }
  } else if (AgentModules* modules = page->modules()) {
    for (const auto& installed : modules->versions())
      if (installed.id() == _shown.id()) _versions << installed.version();
  }
  // Newest first, so the selector offers the highest version at the top.
  std::sort(_versions.begin(), _versions.end(), std::greater<int>());
  // Installing, removing or restyling a module elsewhere can change the flags and the title, so
  // each change signal rebuilds the dialog. With the dialog as context object, the connection ends
  // when it is destroyed.
  if (AgentModules* modules = page->modules()) connect(modules, &AgentModules::changed, this, [this] { refresh(); });
  refresh();
}

// Gives an empty object for a local module, so callers can look up fields without a check: strings
// come back empty and "official" falls back to false.
QJsonObject ModuleDetailsDialog::marketModule() const {
  return _remote ? _remote->value(QStringLiteral("module")).toObject() : QJsonObject();
}

// Pops this dialog's own route without an answer. Button handlers copy what they still need before
// calling it, as members should not be relied on afterwards.
void ModuleDetailsDialog::close() {
  if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
}

// The rebuild is what makes the flag visible: new controls are made disabled or enabled from
// _working, and the progress bar exists only while it is set.
void ModuleDetailsDialog::setWorking(bool working) {
  _working = working;
  refresh();
}

// Works out the flags again from the module store and then replaces title, body and buttons. The
// flags come first because makeActions chooses the buttons by them. Pointers to earlier controls
// must not be kept across a call.
void ModuleDetailsDialog::refresh() {
  AgentModules* modules = _page ? _page->modules() : nullptr;
  _installed = false;
  _chosen = false;
  _owned = false;
  if (modules) {
    // Key and hash must both match. A stored module with the same key but other text does not
    // count as installed, and the primary button then offers to install the shown one.
    for (const auto& version : modules->versions())
      if (version.key() == _shown.key() && version.hash() == _shown.hash()) _installed = true;
    for (const auto& chosen : modules->selected(_page->sessionId()))
      if (chosen.key() == _shown.key()) _chosen = true;
    _owned = modules->owned(_shown);
  }
  const QString name = modules ? modules->displayName(_shown) : _shown.name();
  // An avatar from the local store wins; the market's picture is used only when the store has
  // none.
  std::optional<QString> avatar = modules ? modules->avatar(_shown) : std::nullopt;
  if (!avatar && marketModule().value(QStringLiteral("avatar")).isString())
    avatar = marketModule().value(QStringLiteral("avatar")).toString();

  auto* title = new QWidget();
  auto* titleRow = new QHBoxLayout(title);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(12);
  auto* avatarView = new AgentModuleAvatar(name, avatar, 36, title);
  avatarView->setObjectName(QStringLiteral("module-details-avatar"));
  titleRow->addWidget(avatarView);
  auto* heading = bodyText(name, QStringLiteral("module-details-title"), title);
  heading->setProperty("role", "title-large");
  titleRow->addWidget(heading, 1);
  setTitleRow(title, name);

  // Every control is made again: the keyboard moves to the new control of the same name, or, while
  // that one is disabled (working), waits for the rebuild that enables it.
  QWidget* focused = QApplication::focusWidget();
  // Read before setBody and setActions replace the controls, because afterwards the old focus can
  // no longer be found.
  const bool inside = focused && isAncestorOf(focused);
  // A name still waiting is not overwritten. Example: the keyboard is on the version selector and
  // switchTo starts; the new selector is disabled, so the name stays pending. When work ends the
  // focus is no longer inside, yet the kept name lets the next selector take it.
  if (!_refocusPending) _refocus = inside ? focused->objectName() : QString();
  QWidget* body = makeBody();
  const QList<QPushButton*> buttons = makeActions();
  setBody(body);
  setActions(buttons);
  // If the keyboard was elsewhere and nothing is pending, the rebuild must not pull the focus into
  // the dialog.
  if (_refocus.isEmpty() || !(inside || _refocusPending)) return;
  QWidget* target = nullptr;
  for (QPushButton* b : buttons)
    if (b->objectName() == _refocus) target = b;
  // The buttons are searched through their list above, as they are not children of the body;
  // controls such as the version selector are found here.
  if (!target) target = body->findChild<QWidget*>(_refocus);
  // A confirmation above the dialog keeps the keyboard.
  if (auto* nav = ui::Navigator::of(this); nav && nav->top() != this) target = nullptr;
  if (target && target->isEnabled() && target->focusPolicy() != Qt::NoFocus) {
    target->setFocus(Qt::OtherFocusReason);
    _refocusPending = false;
  } else {
    // Stays pending only if a successor exists but cannot take focus yet. If the control has
    // vanished, or another route is on top, the wait is given up.
    _refocusPending = target != nullptr;
  }
}

// Builds a fresh body from _shown, _remote and _working and points _selector at the new combo box.
// It reads no old widget, so it can run before the previous body is replaced.
QWidget* ModuleDetailsDialog::makeBody() {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  const ui::VekoPalette palette = ui::VekoPalette::of(_page);
  // The dialog is made before it has a parent: the page's language is the window's.
  const QObject* language = _page;
  column->addWidget(
      bodyText(veko::tr(language, moduleCategoryLabel(_shown.category())) + QStringLiteral(" · ") + _shown.summary(),
               QStringLiteral("module-details-summary"), body));
  if (_remote) {
    const QJsonObject market = marketModule();
    QString author = veko::tr(language, QStringLiteral("作者 {0}"),
                              {isolatedName(market.value(QStringLiteral("author")).toString())});
    if (market.value(QStringLiteral("official")).toBool(false))
      author += veko::tr(language, QStringLiteral(" · 官方预设"));
    auto* authorLabel = bodyText(author, QStringLiteral("module-details-author"), body);
    authorLabel->setProperty("role", "muted");
    column->addWidget(authorLabel);
  }
  auto* versionRow = new QHBoxLayout();
  versionRow->setSpacing(10);
  auto* versionLabel = new QLabel(veko::tr(language, QStringLiteral("版本")), body);
  versionLabel->setProperty("role", "label");
  versionRow->addWidget(versionLabel);
  _selector = new QComboBox(body);
  _selector->setObjectName(QStringLiteral("module-details-version"));
  _selector->setAccessibleName(veko::tr(language, QStringLiteral("版本")));
  versionLabel->setBuddy(_selector);
  for (int version : _versions) _selector->addItem(QStringLiteral("v") + QString::number(version), version);
  const int at = _selector->findData(_shown.version());
  // The shown version can be absent from the list, for instance if the reply did not name it. With
  // versions 3 and 1 and version 2 shown, v2 is added at the end and selected at index 2.
  if (at < 0) _selector->addItem(QStringLiteral("v") + QString::number(_shown.version()), _shown.version());
  _selector->setCurrentIndex(std::max(0, _selector->findData(_shown.version())));
  _selector->setEnabled(!_working);
  // activated is emitted for a choice by the user, not for setCurrentIndex, so rebuilding the
  // selector does not start another switch. Choosing the current version again does emit it and
  // reads that version once more.
  connect(_selector, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || !_selector) return;
    spawn(switchTo(_selector->itemData(index).toInt()));
  });
  versionRow->addWidget(_selector);
  versionRow->addStretch(1);
  column->addLayout(versionRow);
  if (_working) {
    auto* bar = new QProgressBar(body);
    bar->setObjectName(QStringLiteral("module-details-working"));
    // A range of 0 to 0 makes Qt draw a busy indicator without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(3);
    column->addWidget(bar);
  }
  const QStringList models = _shown.models();
  column->addWidget(bodyText(models.isEmpty() ? veko::tr(language, QStringLiteral("适用于所有模型"))
                                              : veko::tr(language, QStringLiteral("适用模型关键词 {0}"),
                                                         {models.join(veko::tr(language, QStringLiteral("、")))}),
                             QStringLiteral("module-details-models"), body));
  const QStringList tools = _shown.tools();
  if (!tools.isEmpty()) {
    QStringList names;
    for (const QString& tool : tools) {
      // The raw id is the fallback, so a tool that this program's catalog does not list is still
      // shown to the user.
      QString shown = tool;
      for (const auto& info : moduleToolCatalog())
        if (info.id == tool) shown = veko::tr(language, info.name);
      names << shown;
    }
    column->addWidget(bodyText(veko::tr(language, QStringLiteral("附带工具：{0}。沿用当前权限。"),
                                        {names.join(veko::tr(language, QStringLiteral("、")))}),
                               QStringLiteral("module-details-tools"), body));
  }
  const std::pair<QString, QString> sections[] = {{veko::tr(language, QStringLiteral("工作规则")), _shown.rules()},
                                                  {veko::tr(language, QStringLiteral("示例")), _shown.examples()},
                                                  {veko::tr(language, QStringLiteral("验收条件")), _shown.checks()}};
  for (const auto& [heading, text] : sections) {
    if (text.isEmpty()) continue;
    auto* head = new QLabel(heading, body);
    head->setProperty("role", "title-medium");
    column->addWidget(head);
    auto* label = bodyText(text, QStringLiteral("module-details-section"), body);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setStyleSheet(QStringLiteral("color:%1;").arg(palette.text().name()));
    column->addWidget(label);
  }
  column->addStretch(1);
  return body;
}

// Chooses the buttons from the flags set by refresh and from the market data. A market module that
// is not installed gets no edit, publish or try button; the primary and close buttons are there in
// every state.
QList<QPushButton*> ModuleDetailsDialog::makeActions() {
  QList<QPushButton*> buttons;
  // Made before the dialog has a parent: the page's language is the window's.
  auto button = [&](const QString& text, const QString& name, const QString& variant, auto onClick) {
    auto* b = new QPushButton(veko::tr(_page, text));
    b->setObjectName(name);
    b->setProperty("variant", variant);
    b->setCursor(Qt::PointingHandCursor);
    connect(b, &QPushButton::clicked, this, onClick);
    buttons << b;
    return b;
  };
  const QJsonObject market = marketModule();
  const std::optional<QString> account = _page ? _page->account() : std::nullopt;
  const bool official = market.value(QStringLiteral("official")).toBool(false);
  // The owner id may be a JSON number or a string, hence the comparison as text. Without an
  // account, or for a local module, this is false.
  const bool ownPublication = _remote && account && textOf(market.value(QStringLiteral("ownerId"))) == *account;
  QPointer<ModuleDetailsDialog> self(this);
  if (_remote && !official && ownPublication &&
      market.value(QStringLiteral("state")).toString() == QLatin1String("published")) {
    button(QStringLiteral("撤回广场发布"), QStringLiteral("module-details-withdraw"), QStringLiteral("text"),
           [this] { spawn(withdraw()); });
  }
  // The report form belongs to another family; without it there is nothing to report through.
  if (_remote && _page && _page->actions().openReport) {
    button(QStringLiteral("举报"), QStringLiteral("module-details-report"), QStringLiteral("text"), [this] {
      // Page and key are copied first because close may end the dialog, and with it _page and
      // _shown, before the report form opens.
      QPointer<AgentModuleScreen> page = _page;
      const QString key = _shown.key();
      close();
      if (page && page->actions().openReport) {
        spawn(page->actions().openReport(page, QStringLiteral("agent-module"), key));
      }
    });
  }
  if (_installed) {
    button(QStringLiteral("头像与名称"), QStringLiteral("module-details-customize"), QStringLiteral("text"), [this] {
      QPointer<AgentModuleScreen> page = _page;
      const AgentModule module = _shown;
      close();
      if (page && page->modules()) {
        spawn(customizeAgentModule(page, page->modules(), module, page->actions().pickImage));
      }
    });
    button(_owned ? QStringLiteral("编辑下一版") : QStringLiteral("另存为我的模块"),
           QStringLiteral("module-details-edit"), QStringLiteral("text"), [this] {
             // The follow-up must be set before close: the page runs it once the dialog has
             // closed. Publish and try below keep the same order.
             if (_page) _page->setFollowUp(AgentModuleScreen::FollowUp::edit, _shown);
             close();
           });
    if (_owned) {
      button(QStringLiteral("发布"), QStringLiteral("module-details-publish"), QStringLiteral("text"), [this] {
        if (_page) _page->setFollowUp(AgentModuleScreen::FollowUp::publish, _shown);
        close();
      });
    }
    button(QStringLiteral("在新任务中试用"), QStringLiteral("module-details-try"), QStringLiteral("text"), [this] {
      if (_page) _page->setFollowUp(AgentModuleScreen::FollowUp::tryModule, _shown);
      close();
    });
  }
  // Not installed gives install; installed and chosen for the session gives disable; installed but
  // not chosen gives enable. primary follows the same _installed flag.
  const QString primaryText =
      _installed ? (_chosen ? QStringLiteral("停用") : QStringLiteral("启用此版本")) : QStringLiteral("安装此版本");
  button(primaryText, QStringLiteral("module-details-primary"), QStringLiteral("filled"), [this] { spawn(primary()); });
  // Runs before the close button is added, so close stays enabled while the others are blocked and
  // the user can leave during a slow request.
  for (QPushButton* b : buttons) b->setEnabled(!_working);
  button(QStringLiteral("关闭"), QStringLiteral("module-details-close"), QStringLiteral("text"), [this] { close(); });
  return buttons;
}

// Shows another version in the same dialog. A local module is found in the store without waiting;
// a market module is downloaded through the page. _shown and _remote change together, after the
// download has succeeded.
QCoro::Task<void> ModuleDetailsDialog::switchTo(int version) {
  if (_working || !_page) co_return;
  QPointer<ModuleDetailsDialog> alive(this);
  ++_switches;
  setWorking(true);
  try {
    if (!_remote) {
      if (AgentModules* modules = _page->modules()) {
        for (const auto& installed : modules->versions())
          if (installed.id() == _shown.id() && installed.version() == version) _shown = installed;
      }
    } else {
      auto reading = _page->readRemote(_shown.id(), version, *_remote);
      const std::pair<AgentModule, QJsonObject> result = co_await reading;
      if (alive) {
        _shown = result.first;
        _remote = result.second;
      }
    }
  } catch (...) {
    // _shown is untouched after a failure, so the rebuild below sets the selector back to the
    // version that is really displayed.
    if (alive) toast(this, errorText(std::current_exception()));
  }
  if (alive) setWorking(false);
}

// Installs the shown version, or passes an installed one to the page's choose, which serves both
// enabling and disabling. Success closes the dialog; failure keeps it open with a message and
// working controls.
QCoro::Task<void> ModuleDetailsDialog::primary() {
  if (_working || !_page) co_return;
  QPointer<ModuleDetailsDialog> alive(this);
  QPointer<AgentModuleScreen> page = _page;
  QPointer<AgentModules> modules = page->modules();
  if (!modules) co_return;
  // Module and flag are copied before the first wait, since a change signal from the store can run
  // refresh and recompute _installed while this is suspended.
  const AgentModule module = _shown;
  const bool installed = _installed;
  const QJsonObject market = marketModule();
  const std::optional<QString> account = page->account();
  // Tells the store whether the module was published by the current account. Official modules
  // never count as the user's own, even if the owner id matches.
  const bool mine = _remote && account && textOf(market.value(utf8Text("ownerId"))) == *account &&
                    market.value(utf8Text("official")) != QJsonValue(true);
  std::optional<QString> avatar;
  if (market.value(utf8Text("avatar")).isString()) avatar = market.value(utf8Text("avatar")).toString();
  setWorking(true);
  try {
    if (installed) {
      auto choosing = page->choose(module);
      co_await choosing;
    } else {
      auto installing = modules->install(module, mine, avatar);
      co_await installing;
    }
    if (alive) close();
  } catch (...) {
    if (alive) {
      toast(this, errorText(std::current_exception()));
      setWorking(false);
    }
  }
}

// Withdraws the publication after a confirmation, then has the page load its market list again.
// Installed copies are not touched here.
QCoro::Task<void> ModuleDetailsDialog::withdraw() {
  if (_working || !_page) co_return;
  QPointer<ModuleDetailsDialog> alive(this);
  QPointer<AgentModuleScreen> page = _page;
  auto asking = ask(this, veko::tr(page, utf8Text("撤回广场模块")),
                    veko::tr(page, utf8Text("撤回后广场不再提供下载，已安装的副本会保留。之后可以发布新版本。")),
                    veko::tr(page, utf8Text("撤回")));
  const bool yes = co_await asking;
  // The question can stay open for long; dialog and page are both checked again before any member
  // is used.
  if (!yes || !alive || !page) co_return;
  setWorking(true);
  try {
    auto removing = page->call(moduleWithdrawPath(_shown.id()), utf8Text("DELETE"));
    co_await removing;
    if (alive) close();
    // The list is reloaded even if the user closed the dialog during the request, because the
    // withdrawal has taken effect by then.
    if (page) {
      auto listing = page->browse(false);
      co_await listing;
    }
  } catch (...) {
    if (alive) {
      toast(this, errorText(std::current_exception()));
      setWorking(false);
    } else if (page) {
      // With the dialog gone, the page is the place left to report the error.
      toast(page, errorText(std::current_exception()));
    }
  }
}

}  // namespace veko
