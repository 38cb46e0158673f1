/*
 * Shows the details of one group chat and decides which details page or sheet a chat opens. The
 * group page draws everything from one record, _chat: load() and the actions talk to the server,
 * the answer or a reload replaces the record, and rebuild() passes it on to the sections. Answers
 * written into the record carry a ticket from one shared gate, so an older answer cannot overwrite
 * a newer one. The page belongs to the backend and account present when it was made; after a
 * switch it drops the record and shows a notice. Operations are coroutines and check after waiting
 * that the page still exists.
 */
#include "app/ui/chats/group_details.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chat_links.h"
#include "app/ui/chats/contact_details.h"
#include "app/ui/chats/friend_choices.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// The role taken for a record that names none, and the one setRole() sends when an admin is turned
// back into an ordinary member.
const QString kMember = QStringLiteral("member");
// Only a real boolean true counts. A missing key, the number 1 or the text "true" all give false,
// so a malformed permission or flag reads as not granted.
bool isTrue(const QVariant& value) { return value.typeId() == QMetaType::Bool && value.toBool(); }
// A missing key gives an empty string, the same as an empty value; where the difference matters,
// as in isOwner() and myRole(), the key is looked for first.
QString text(const QVariantMap& map, const char* key) { return map.value(QString::fromLatin1(key)).toString(); }

}  // namespace

// A role other than the two tested, an empty or unknown one included, is shown as an ordinary
// member.
QString roleLabel(const QObject* context, const QString& role) {
  if (role == QLatin1String("owner")) return veko::tr(context, QStringLiteral("群主"));
  if (role == QLatin1String("admin")) return veko::tr(context, QStringLiteral("管理员"));
  return veko::tr(context, QStringLiteral("成员"));
}

// The record handed in goes to both _opened and _chat. Later answers replace _chat, while _opened
// stays behind as the member list to fall back on in members().
GroupScreen::GroupScreen(Session* session, const QVariantMap& chat, DetailsLinks links, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _links(std::move(links)),
      _chatId(text(chat, "id")),
      _opened(chat),
      _loads(session) {
  setObjectName(QStringLiteral("group-details"));
  // Filled in here so that the security code row made in showTop() has something to open when the
  // caller gave no link of its own.
  if (!_links.showChatSafety) _links.showChatSafety = safetyDialogOf(session);
  _chat = chat;
  // Bound at opening: every later answer is checked against this backend and account.
  _initialBackend = session->backend();
  _initialAccount = session->userId();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The bar sits in the outer layout, outside the scroll area made from _body, so the title and
  // the settings button stay in view while the sections scroll.
  _bar = new QWidget(this);
  auto* barRow = new QHBoxLayout(_bar);
  barRow->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(_bar);
  _body = new QWidget();
  _body->setObjectName(QStringLiteral("group-details-body"));
  _column = new QVBoxLayout(_body);
  _column->setContentsMargins(20, 12, 20, 20);
  _column->setSpacing(12);
  outer->addWidget(detailsScroll(this, _body), 1);
  _titleBar = std::make_unique<ui::StripColumn>(barRow, 1);
  _sections = std::make_unique<ui::StripColumn>(_column, sectionCount);
  // Takes up the spare height, so a short page keeps its cards together at the top instead of
  // spreading them out.
  _column->addStretch(1);
  connect(session, &Session::changed, this, &GroupScreen::sessionChanged);
  // The desktop's stand-in for pulling the list down: the refresh key loads the group again.
  auto* refresh = new QShortcut(QKeySequence::Refresh, this);
  connect(refresh, &QShortcut::activated, this, [this] { run(&GroupScreen::load); });
  // Draws the record handed in at once, without waiting for the server; load() starts only when
  // the page is first shown. This has to come after both strip columns exist, because rebuild()
  // uses them.
  rebuild();
}

GroupScreen::~GroupScreen() = default;

// Notes who is asking at the moment a request starts. The backend is held weakly, so a request
// still waiting does not keep a replaced backend alive.
GroupScreen::Capture GroupScreen::capture() const { return {_session->backend(), _session->userId()}; }

// A backend that has been destroyed fails lock() and counts as changed, so a new one that happens
// to get the same address is not mistaken for it. Two signed-out states compare as equal here;
// current() is the check that also demands an account.
bool GroupScreen::same(const Capture& captured) const {
  auto backend = captured.backend.lock();
  return backend && backend == _session->backend() && captured.user == _session->userId();
}

// Compares with the moment the page was opened, not with the start of a request. A page opened
// without an account is never current and shows the notice from the start.
bool GroupScreen::current() const {
  auto backend = _initialBackend.lock();
  return backend && backend == _session->backend() && _initialAccount && _session->userId() == _initialAccount;
}

bool GroupScreen::canManage() const { return isTrue(_chat.value(QStringLiteral("canManage"))); }
// Whoever manages the group may invite whatever the member permission says; for others that
// permission decides.
bool GroupScreen::canInvite() const { return canManage() || isTrue(permissions().value(QStringLiteral("invite"))); }
// Compares ids and does not look at the role text. The publisher card goes by this, while the
// leaving section and the transfer entry go by myRole(), so a record needs both ownerId and role
// for the two to agree.
bool GroupScreen::isOwner() const {
  const auto user = _session->userId();
  return user && _chat.contains(QStringLiteral("ownerId")) && text(_chat, "ownerId") == *user;
}
QString GroupScreen::myRole() const { return _chat.contains(QStringLiteral("role")) ? text(_chat, "role") : kMember; }
QVariantMap GroupScreen::permissions() const { return _chat.value(QStringLiteral("permissions")).toMap(); }
// A group record may arrive without its members, and the list from opening is then used. The test
// is for the key, so a list that is present but empty is taken as it is.
QVariantList GroupScreen::members() const {
  if (_chat.contains(QStringLiteral("members"))) return _chat.value(QStringLiteral("members")).toList();
  return _opened.value(QStringLiteral("members")).toList();
}
// Anything but a map, a missing value included, means the group has no publisher, and
// showPublisher() then leaves its card out.
std::optional<QVariantMap> GroupScreen::publisher() const {
  const QVariant value = _chat.value(QStringLiteral("publisher"));
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  return value.toMap();
}

// Turns the manager's id into something readable, trying the owner first, then the listed members,
// then the id itself. With ownerId "u1" and managerId "u7", a listed member "u7" gives that
// member's name; if "u7" is not in the list, the text is "u7". Without a publisher or a manager
// the result is empty.
QString GroupScreen::managerLabel() const {
  const auto shown = publisher();
  if (!shown) return {};
  const QVariant manager = shown->value(QStringLiteral("managerId"));
  if (manager.isNull() || !manager.isValid()) return {};
  const QString id = manager.toString();
  if (id.isEmpty()) return {};
  if (id == text(_chat, "ownerId")) return veko::tr(this, QStringLiteral("群主"));
  for (const QVariant& row : members()) {
    const QVariantMap member = row.toMap();
    if (text(member, "id") == id) return shownName(text(member, "name"));
  }
  return id;
}

// The entries are untranslated source texts, because memberRow() both translates them for display
// and compares them to choose the action. The owner's row gets no menu, whoever looks at it. For
// an ordinary member, an admin who can manage gets two entries, appoint and remove; the owner gets
// the transfer between them as a third.
QStringList GroupScreen::menuFor(const QVariantMap& member) const {
  const QString id = text(member, "id");
  QString role = text(member, "role");
  if (!member.contains(QStringLiteral("role"))) role = id == text(_chat, "ownerId") ? QStringLiteral("owner") : kMember;
  if (!canManage() || role == QLatin1String("owner")) return {};
  QStringList entries;
  entries << (role == QLatin1String("admin") ? QStringLiteral("取消管理员") : QStringLiteral("设为管理员"));
  if (myRole() == QLatin1String("owner")) entries << QStringLiteral("转让群主");
  entries << QStringLiteral("移出群组");
  return entries;
}

// Chat "g1" and user "u2" give /chats/g1/members/u2. A DELETE on it removes that member, which
// leave() also uses with the account's own id, and setRole() adds /role to it.
QString GroupScreen::memberPath(const QString& userId) const {
  return QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/members/") +
         encodePathSegment(userId);
}

void GroupScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Only the first showing loads the group. Coming back from a page opened on top does not ask
// again; the refresh key does.
void GroupScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_started) return;
  _started = true;
  spawn(load());
}

// The values handed to the strips say nothing about language or colours, so a plain rebuild would
// find them unchanged and keep widgets with the old texts and icons. Both columns therefore forget
// what they hold first.
void GroupScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    _titleBar->forget();
    _sections->forget();
    rebuild();
  }
}

// The session reports many kinds of change, and those that leave the account and backend alone
// need no redraw here. After a switch the record is emptied first, so nothing of the former
// account's group is left in it to draw.
void GroupScreen::sessionChanged() {
  if (current()) return;
  _chat.clear();
  rebuild();
}

// Replaces the record whole and merges nothing: a key missing from the new record is gone
// afterwards. Only the member list has a fallback, in members().
void GroupScreen::apply(const QVariantMap& chat) {
  _chat = chat;
  rebuild();
}

void GroupScreen::applyReply(const QJsonObject& reply) {
  // An answer without a group record (a control the encryption accepted and reported only as done)
  // must not blank the page: the next load brings the record.
  if (reply.value(QLatin1String("chat")).isObject())
    apply(reply.value(QLatin1String("chat")).toObject().toVariantMap());
}

// Starts an operation without arguments from a click or key handler, which cannot wait for a
// coroutine itself.
void GroupScreen::run(QCoro::Task<void> (GroupScreen::*operation)()) { spawn((this->*operation)()); }

// ---- operations ----

QCoro::Task<void> GroupScreen::load() {
  // The chat id came from the account the page was opened with, so nothing is asked in the name of
  // another one.
  if (!current()) co_return;
  // The page can be closed while the request is on its way. This pointer then turns null, and it
  // has to be tested after a wait before a member is touched.
  QPointer<GroupScreen> self(this);
  Session* session = _session;
  const Capture captured = capture();
  // A reload after an action may pass an earlier one still on its way: only the newest lands.
  const AnswerGate::Ticket asked = _loads.ask();
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId);
  // The captures of a coroutine lambda live in the closure and not in the coroutine's frame, so
  // the closure must exist until the body has finished. As a local of this coroutine, body lasts
  // across the wait below. The other operations follow the same pattern.
  auto body = [self, session, captured, asked, path]() -> QCoro::Task<void> {
    auto asking1 = session->api(path);
    const QJsonObject reply = co_await asking1;
    // The page is tested first, since the other tests read its members. current() compares with
    // the opening, same() with the moment of asking, and the ticket fails once a later request has
    // taken one: if a reload is followed by a role change, the reload's answer is dropped even
    // when it comes in last.
    if (!self || !self->current() || !self->same(captured) || !asked.lands()) co_return;
    self->applyReply(reply);
  };
  auto guarding = guarded(this, body);
  co_await guarding;
  if (!self) co_return;
  // Also reached when the answer was dropped, so the bar does not stay behind after an overtaken
  // reload. A later load does not set the flag again, which makes the bar and the locked mute
  // switch a matter of the first load.
  _loading = false;
  rebuild();
}

// Runs in a fixed order: question, DELETE, session refresh, closing the page. If the request
// throws, the steps after it are skipped and the page stays open.
QCoro::Task<void> GroupScreen::removeGroup() {
  QPointer<GroupScreen> self(this);
  const QString title = veko::tr(this, QStringLiteral("删除群组"));
  const QString message = veko::tr(this, QStringLiteral("群组、成员关系和群消息都会删除，且无法恢复。"));
  const bool confirmed = co_await confirm(this, title, message);
  // A question answered after an account switch would act for the account signed in now.
  if (!confirmed || !self || !current()) co_return;
  // Taken as a pointer of its own because the refresh has to run even if the page was closed
  // during the request, when self is null and _session can no longer be read.
  Session* session = _session;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId);
  auto body = [self, session, path]() -> QCoro::Task<void> {
    auto asking2 = session->api(path, QStringLiteral("DELETE"));
    co_await asking2;
    co_await session->refresh();
    // The user may have closed the page meanwhile, or it may sit outside a navigator; either way
    // there is nothing to pop.
    if (self)
      if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  };
  auto guarding = guarded(this, body);
  co_await guarding;
}

// Leaving is the removal of one's own membership, the same request removeMember() sends for
// somebody else. showLeaving() offers it only to those whose role is not owner.
QCoro::Task<void> GroupScreen::leave() {
  QPointer<GroupScreen> self(this);
  const QString title = veko::tr(this, QStringLiteral("退出群组"));
  const QString message = veko::tr(this, QStringLiteral("退出后需要重新被邀请才能回到本群。"));
  const bool confirmed = co_await confirm(this, title, message);
  // A question answered after an account switch would act for the account signed in now.
  if (!confirmed || !self || !current()) co_return;
  Session* session = _session;
  // The check of current() just above guarantees an account id here, so the empty fallback is
  // never used.
  const QString path = memberPath(_session->userId().value_or(QString()));
  auto body = [self, session, path]() -> QCoro::Task<void> {
    auto asking3 = session->api(path, QStringLiteral("DELETE"));
    co_await asking3;
    co_await session->refresh();
    if (self)
      if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  };
  auto guarding = guarded(this, body);
  co_await guarding;
}

// The id and name are taken by value, since the coroutine goes on after the menu action that
// started it has returned.
QCoro::Task<void> GroupScreen::removeMember(QString userId, QString name) {
  QPointer<GroupScreen> self(this);
  const QString title = veko::tr(this, QStringLiteral("移出成员"));
  const QString message =
      veko::tr(this, QStringLiteral("{0} 将无法继续读取本群消息。"), QVariantList{isolatedName(name)});
  const bool confirmed = co_await confirm(this, title, message);
  // A question answered after an account switch would act for the account signed in now.
  if (!confirmed || !self || !current()) co_return;
  Session* session = _session;
  const QString path = memberPath(userId);
  auto body = [self, session, path]() -> QCoro::Task<void> {
    auto asking4 = session->api(path, QStringLiteral("DELETE"));
    co_await asking4;
    co_await session->refresh();
    // The answer to the DELETE is not read, so the new member list has to come from a reload.
    // load() takes its own ticket and checks the account again.
    if (self) co_await self->load();
  };
  auto guarding = guarded(this, body);
  co_await guarding;
}

// The ticket is taken after the question is answered. Taken before it, any reload started while
// the dialog stood open would count as newer, and the answer with the new owner would be dropped.
// Taking it also outdates a reload already on its way, which may still describe the old owner.
QCoro::Task<void> GroupScreen::transferOwner(QString userId, QString name) {
  QPointer<GroupScreen> self(this);
  const QString title = veko::tr(this, QStringLiteral("转让群主"));
  const QString message =
      veko::tr(this, QStringLiteral("转让后你将变为管理员，{0} 成为群主。"), QVariantList{isolatedName(name)});
  const bool confirmed = co_await confirm(this, title, message);
  // A question answered after an account switch would act for the account signed in now.
  if (!confirmed || !self || !current()) co_return;
  Session* session = _session;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/owner");
  // The group it answers with is the newest only while no reload was asked after it.
  const AnswerGate::Ticket asked = _loads.ask();
  auto body = [self, session, path, userId, asked]() -> QCoro::Task<void> {
    const QJsonObject request = QJsonObject{{QStringLiteral("userId"), userId}};
    auto asking5 = session->api(path, QStringLiteral("POST"), request);
    const QJsonObject reply = co_await asking5;
    if (self && self->current() && asked.lands()) self->applyReply(reply);
    // Runs whether or not the answer was applied: the server has made the change by now, and the
    // session's own data must follow even if this page is gone.
    co_await session->refresh();
  };
  auto guarding = guarded(this, body);
  co_await guarding;
}

// Asks no question first; the opposite entry in the same menu undoes the change. The role is
// "admin" or kMember, as chosen in memberRow(). The page is updated from the answer itself,
// without a reload.
QCoro::Task<void> GroupScreen::setRole(QString userId, QString role) {
  QPointer<GroupScreen> self(this);
  Session* session = _session;
  const QString path = memberPath(userId) + QStringLiteral("/role");
  // The group it answers with is the newest only while no reload was asked after it.
  const AnswerGate::Ticket asked = _loads.ask();
  auto body = [self, session, path, role, asked]() -> QCoro::Task<void> {
    const QJsonObject request = QJsonObject{{QStringLiteral("role"), role}};
    auto asking6 = session->api(path, QStringLiteral("POST"), request);
    const QJsonObject reply = co_await asking6;
    if (self && self->current() && asked.lands()) self->applyReply(reply);
    co_await session->refresh();
  };
  auto guarding = guarded(this, body);
  co_await guarding;
}

// Offers the people the session calls invitable who are not in the group yet, sends the ticked ids
// in one request, then reloads the group and reports how many were added. When nobody is left to
// invite, a toast takes the place of the dialog.
QCoro::Task<void> GroupScreen::invite() {
  QPointer<GroupScreen> self(this);
  // Looked up once per friend: a list of the group's members would be read whole for each one, thousands of
  // friends times thousands of members on one tap.
  QSet<QString> memberIds;
  // A list of ids on the record is preferred, and an empty one counts as given. Otherwise the ids
  // come from members(), which may still be the list from opening.
  const QVariant listed = _chat.value(QStringLiteral("memberIds"));
  if (listed.typeId() == QMetaType::QVariantList) {
    for (const QVariant& id : listed.toList()) memberIds.insert(id.toString());
  } else {
    for (const QVariant& row : members()) memberIds.insert(text(row.toMap(), "id"));
  }
  QList<QJsonObject> candidates;
  // Ids are compared as text on both sides, so an id sent as the number 42 in one record matches
  // "42" in the other.
  for (const QJsonObject& person : _session->invitablePeople())
    if (!memberIds.contains(person.value(QLatin1String("id")).toVariant().toString())) candidates.append(person);
  if (candidates.isEmpty()) {
    toast(this, QStringLiteral("没有可邀请的好友，先添加好友再试"));
    co_return;
  }
  // Looked up before any widget is made: the dialog's content has no parent, and without a
  // navigator nothing would take it over.
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  const QString title = veko::tr(this, QStringLiteral("邀请好友入群"));
  // As many friends as the server lists: a row is made as it scrolls into view, the ticks kept in the list.
  auto* choices = new FriendChoices(candidates, QStringLiteral("invite-"), title, content);
  column->addWidget(choices);
  auto* card = new ui::DialogCard(title, content);
  card->setObjectName(QStringLiteral("invite-dialog"));
  // Cancel carries no value and the other button carries true. The test after the wait goes on
  // only for true, so closing the dialog without an answer counts as cancelling.
  card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  QPushButton* ok = card->addAction(veko::tr(this, QStringLiteral("邀请")), QStringLiteral("filled"), QVariant(true));
  ok->setObjectName(QStringLiteral("invite-confirm"));
  // Nothing is ticked at the start and no signal has come yet, so the button is locked by hand;
  // from then on the list's signal decides.
  ok->setEnabled(false);
  QObject::connect(choices, &FriendChoices::chosenChanged, ok,
                   [choices, ok] { ok->setEnabled(!choices->chosen().isEmpty()); });
  // The ticks outlive the dialog's widgets: they are read once it has closed.
  auto ticked = std::make_shared<QStringList>();
  QObject::connect(choices, &FriendChoices::chosenChanged, ok, [choices, ticked] { *ticked = choices->chosen(); });
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  // The dialog can stand open for a long time, so the page and the account are checked again. The
  // test of the ticks keeps an empty list of ids from being sent.
  if (!answer || !answer->toBool() || !self || !current() || ticked->isEmpty()) co_return;
  Session* session = _session;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/members");
  const QStringList ids = *ticked;
  auto body = [self, session, path, ids]() -> QCoro::Task<void> {
    const QJsonObject request{{QStringLiteral("userIds"), QJsonArray::fromStringList(ids)}};
    auto asking7 = session->api(path, QStringLiteral("POST"), request);
    const QJsonObject reply = co_await asking7;
    co_await session->refresh();
    if (self) co_await self->load();
    // The server's count is shown, not the number of ticks: five ticked and "added": 3 gives a
    // toast with 3. An answer without that number gives 0.
    const int added = reply.value(QLatin1String("added")).toInt(0);
    if (self) toast(self, veko::tr(self, QStringLiteral("已邀请 {0} 位好友"), QVariantList{added}));
  };
  auto guarding = guarded(this, body);
  co_await guarding;
}

// One change at a time: a call made while another is on its way is dropped. The first rebuild()
// locks the switch. The record changes only when an answer lands, so after a failed request the
// switch still shows the old state.
QCoro::Task<void> GroupScreen::setMuted(bool value) {
  if (_muting) co_return;
  QPointer<GroupScreen> self(this);
  _muting = true;
  rebuild();
  Session* session = _session;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/preferences");
  // The state it answers with is the newest only while no reload was asked after it.
  const AnswerGate::Ticket asked = _loads.ask();
  auto body = [self, session, path, value, asked]() -> QCoro::Task<void> {
    const QJsonObject request = QJsonObject{{QStringLiteral("muted"), value}};
    auto asking8 = session->api(path, QStringLiteral("PATCH"), request);
    // The record takes what the server answers, not what was asked for. Only a JSON true under
    // preferences.muted counts as muted; if either key is missing, the result is false.
    const QJsonObject reply = co_await asking8;
    // Another account's page keeps no record of this one's group.
    if (self && self->current() && asked.lands())
      self->_chat.insert(
          QStringLiteral("muted"),
          reply.value(QLatin1String("preferences")).toObject().value(QLatin1String("muted")) == QJsonValue(true));
    co_await session->refresh();
  };
  auto guarding = guarded(this, body);
  co_await guarding;
  if (!self) co_return;
  // Has to be reset on each way out that still has a page. Left on, it would make the test at the
  // top drop every later click, and the switch would stay locked.
  _muting = false;
  rebuild();
}

// ---- page ----

void GroupScreen::rebuild() {
  // Walks through the sections in full after each change. A section hands over the values its
  // widgets were built from, and while these are equal the widgets stay. Anything new that a
  // builder reads must therefore be added to its section's values, or the page will go on showing
  // the old state.
  const bool live = current();
  showTitleBar(live);
  if (!live) {
    // Everything built for the former account goes before the notice appears, so the notice stands
    // alone on the page.
    _sections->clear();
    _sections->show(switchedSection, true, [this] {
      auto* notice = new Notice(QStringLiteral("账号已切换，请重新打开此页面"), true, _body);
      notice->setObjectName(QStringLiteral("group-switched"));
      return notice;
    });
    return;
  }
  // A section without a builder holds no widget; the notice is taken away here while the page
  // belongs to the current account.
  _sections->show(switchedSection, {}, nullptr);
  showTop();
  showSummary();
  showPublisher();
  showTools();
  showMembers();
  showLeaving();
}

// After a switch the name is empty and the settings button is left out, so the bar falls back to
// the general word for a group. Name and button together form the value that decides whether the
// bar is made again.
void GroupScreen::showTitleBar(bool live) {
  const QString name = live ? shownName(_chat.value(QStringLiteral("name")).toString()) : QString();
  const bool gear = live && canManage();
  _titleBar->show(0, QVariantList{name, gear}, [this, name, gear] {
    QWidget* bar = detailsTitleBar(this, QStringLiteral("group-details"),
                                   name.isEmpty() ? veko::tr(this, QStringLiteral("群组")) : name);
    if (!gear) return bar;
    QPointer<GroupScreen> self(this);
    auto* button = new QToolButton(bar);
    button->setObjectName(QStringLiteral("group-settings-button"));
    button->setAutoRaise(true);
    const QString tip = veko::tr(this, QStringLiteral("群设置"));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setIcon(ui::glyphIcon(ui::Glyph::settings, 22, VekoPalette::of(this).text()));
    button->setIconSize(QSize(22, 22));
    button->setMinimumSize(44, 44);
    connect(button, &QToolButton::clicked, this, [self] {
      if (self) self->run(&GroupScreen::settings);
    });
    bar->layout()->addWidget(button);
    return bar;
  });
}

// The right to manage decides whether the avatar row can be tapped, and the demo flag disables the
// security code row. GroupAvatar reads _chat only when it is built, so its name and picture are
// part of the section's value as well.
void GroupScreen::showTop() {
  const bool manage = canManage();
  const bool demo = _session->demo();
  // The avatar shows the group's name and picture.
  const QVariantMap avatar{{QStringLiteral("name"), _chat.value(QStringLiteral("name"))},
                           {QStringLiteral("avatarImageId"), _chat.value(QStringLiteral("avatarImageId"))},
                           {QStringLiteral("pictured"), _chat.contains(QStringLiteral("avatarImageId"))}};
  _sections->show(topSection, QVariantList{manage, demo, avatar}, [this, manage, demo] {
    QPointer<GroupScreen> self(this);
    QVBoxLayout* top = nullptr;
    QWidget* card = detailsCard(_body, &top);
    auto* avatarRow = new OptionRow(QStringLiteral("group-avatar"), veko::tr(this, QStringLiteral("群头像")),
                                    veko::tr(this, QStringLiteral("群主和管理员可修改")), manage,
                                    manage ? std::function<void()>([self] {
                                      if (self) self->run(&GroupScreen::changeAvatar);
                                    })
                                           : std::function<void()>());
    avatarRow->setTrailing(new GroupAvatar(_chat, _links.facts, 20));
    top->addWidget(avatarRow);
    top->addWidget(detailsDivider(_body));
    const QString chatId = _chatId;
    auto* safety = new OptionRow(QStringLiteral("group-safety"), veko::tr(this, QStringLiteral("群聊安全码")), {}, true,
                                 [self, chatId] {
                                   if (self && self->_links.showChatSafety) self->_links.showChatSafety(self, chatId);
                                 });
    safety->setEnabled(!demo);
    top->addWidget(safety);
    return card;
  });
}

void GroupScreen::showSummary() {
  const QString typeLabel = _chat.value(QStringLiteral("typeLabel")).toString();
  const QVariant count = _chat.value(QStringLiteral("memberCount"));
  // The server's count goes before the length of the list: memberCount 250 with 20 listed members
  // shows 250, and without a memberCount the line shows 20.
  const qint64 people = count.isValid() && !count.isNull() ? jsonCount(count) : qint64(members().size());
  const QString role = myRole();
  const QVariantMap rights = permissions();
  // The builder captures locals by reference, so it must run within this call; kept for later, it
  // would read variables that no longer exist.
  _sections->show(summarySection, QVariantList{typeLabel, people, role, rights}, [&] {
    auto* summary = new QWidget(_body);
    summary->setObjectName(QStringLiteral("group-summary"));
    auto* summaryColumn = new QVBoxLayout(summary);
    summaryColumn->setContentsMargins(16, 8, 16, 8);
    // The server names the type: bounded as a name, whatever it sends.
    auto* type =
        new QLabel(shownName(veko::tr(this, typeLabel.isEmpty() ? QStringLiteral("基础群组") : typeLabel)), summary);
    type->setObjectName(QStringLiteral("group-type"));
    type->setTextFormat(Qt::PlainText);
    ui::setScaledStyleSheet(type, QStringLiteral("font-size:16px;font-weight:700;"));
    summaryColumn->addWidget(type);
    auto* roleText = new QLabel(
        veko::tr(this, QStringLiteral("我的身份：{0} · 共 {1} 人"), {roleLabel(this, role), people}), summary);
    roleText->setObjectName(QStringLiteral("group-role"));
    summaryColumn->addWidget(roleText);
    // A permission that is missing or not a real boolean reads as reserved for admins, the same
    // rule canInvite() follows for the invite button.
    auto allowed = [this](const QVariant& v) {
      return veko::tr(this, isTrue(v) ? QStringLiteral("允许") : QStringLiteral("仅管理员"));
    };
    auto* rightsLabel = new QLabel(
        veko::tr(this, QStringLiteral("成员可邀请：{0} · 成员可发言：{1}"),
                 {allowed(rights.value(QStringLiteral("invite"))), allowed(rights.value(QStringLiteral("post")))}),
        summary);
    rightsLabel->setObjectName(QStringLiteral("group-permissions"));
    ui::setScaledStyleSheet(rightsLabel,
                            QStringLiteral("font-size:12px;color:%1;").arg(css(VekoPalette::of(this).mutedText())));
    summaryColumn->addWidget(rightsLabel);
    QVBoxLayout* summaryCard = nullptr;
    QWidget* card = detailsCard(_body, &summaryCard);
    summaryCard->addWidget(summary);
    return card;
  });
}

void GroupScreen::showPublisher() {
  const auto account = publisher();
  if (!account) {
    _sections->show(publisherSection, {}, nullptr);
    return;
  }
  const QVariantMap shown = *account;
  const bool owner = isOwner();
  // Worked out before the section is shown and made part of its value, so the card is redrawn when
  // the manager is renamed, even though the publisher's own record has not changed.
  const QString manager = managerLabel();
  const QString ownerId = text(_chat, "ownerId");
  // The builder may use references because it runs at once. The click handlers inside it run long
  // after this method has returned, so they copy the guarded page pointer and the publisher's
  // record.
  _sections->show(publisherSection, QVariantList{shown, owner, manager, ownerId}, [&] {
    QPointer<GroupScreen> self(this);
    QVBoxLayout* pub = nullptr;
    QWidget* card = detailsCard(_body, &pub);
    const QString subtitle =
        QStringLiteral("@") + isolatedName(text(shown, "accountNumber")) + QStringLiteral(" · ") +
        veko::tr(this, isTrue(shown.value(QStringLiteral("canPost"))) ? QStringLiteral("可发布")
                                                                      : QStringLiteral("暂停发布"));
    auto* publisherRow =
        new OptionRow(QStringLiteral("group-publisher"), veko::tr(this, QStringLiteral("群组对外账号")), subtitle,
                      static_cast<bool>(_links.social.openPublisherProfile), [self, shown] {
                        if (!self || !self->_links.social.openPublisherProfile) return;
                        spawn(self->_links.social.openPublisherProfile(self, text(shown, "id"), shown));
                      });
    // The account's name and state stay in view; only its profile page needs the feed family.
    publisherRow->setEnabled(static_cast<bool>(_links.social.openPublisherProfile));
    pub->addWidget(publisherRow);
    pub->addWidget(detailsDivider(_body));
    auto* managerRow = new OptionRow(QStringLiteral("group-manager"), veko::tr(this, QStringLiteral("动态负责人")),
                                     manager, false, {});
    if (owner) {
      auto* appoint = new QPushButton(veko::tr(this, QStringLiteral("指定")));
      appoint->setObjectName(QStringLiteral("group-appoint"));
      appoint->setProperty("variant", "text");
      connect(appoint, &QPushButton::clicked, this, [self] {
        if (self) self->run(&GroupScreen::appointPublisher);
      });
      managerRow->setTrailing(appoint);
    }
    pub->addWidget(managerRow);
    // Offered only to the owner, and only while the owner is not the manager already: with ownerId
    // "u1", managerId "u7" brings the row and "u1" does not.
    if (owner && text(shown, "managerId") != ownerId) {
      pub->addWidget(detailsDivider(_body));
      pub->addWidget(new OptionRow(QStringLiteral("group-revoke"), veko::tr(this, QStringLiteral("收回负责人给自己")),
                                   {}, false, [self] {
                                     if (self) self->run(&GroupScreen::revokePublisher);
                                   }));
    }
    return card;
  });
}

void GroupScreen::showTools() {
  // The tools card shows the same rows all along; only its mute switch follows the group.
  _sections->show(toolsSection, true, [this] { return makeTools(); });
  if (_muteSwitch) {
    // setChecked() does not emit clicked(), the signal makeTools() listens to, so bringing the
    // switch in line with the record sends no request.
    _muteSwitch->setChecked(isTrue(_chat.value(QStringLiteral("muted"))));
    // Locked during the first load and while a change is on its way. Qt moves the keyboard off a
    // widget that gets disabled, so this goes through _held instead of a plain setEnabled().
    _held.setEnabled(_muteSwitch, !_loading && !_muting);
  }
}

// Runs once and again only after the strips were cleared or told to forget, so a row for a link
// appears only if that link was set by then. The handlers read _chat when clicked and therefore
// pass on the newest record, not the one from building.
QWidget* GroupScreen::makeTools() {
  QPointer<GroupScreen> self(this);
  QVBoxLayout* tools = nullptr;
  QWidget* card = detailsCard(_body, &tools);
  if (_links.social.openCommunity) {
    tools->addWidget(new OptionRow(QStringLiteral("group-community"), veko::tr(this, QStringLiteral("群组管理")),
                                   veko::tr(this, QStringLiteral("公告、活动、投票、部门与入群审批")), true, [self] {
                                     if (self && self->_links.social.openCommunity)
                                       self->_links.social.openCommunity(self, self->_chat);
                                   }));
    tools->addWidget(detailsDivider(_body));
  }
  auto* mute = new OptionRow(QStringLiteral("group-mute"), veko::tr(this, QStringLiteral("消息免打扰")),
                             veko::tr(this, QStringLiteral("关闭本群通知，消息与未读仍保留")), false, {});
  auto* toggle = new QCheckBox();
  toggle->setObjectName(QStringLiteral("group-mute-switch"));
  toggle->setAccessibleName(veko::tr(this, QStringLiteral("消息免打扰")));
  connect(toggle, &QCheckBox::clicked, this, [self, toggle](bool on) {
    if (!self) return;
    // The click has already flipped the box, so it is put back to the recorded state until the
    // server answers. With the record at false, a click gives on = true, the box returns to off,
    // and it turns on when setMuted() has stored the answer and rebuilt the page.
    toggle->setChecked(isTrue(self->_chat.value(QStringLiteral("muted"))));
    spawn(self->setMuted(on));
  });
  mute->setTrailing(toggle);
  // Remembered so that showTools() can update the switch in place while the card itself stays.
  _muteSwitch = toggle;
  tools->addWidget(mute);
  if (_links.social.openCommunityMembers) {
    tools->addWidget(detailsDivider(_body));
    tools->addWidget(new OptionRow(QStringLiteral("group-all-members"), veko::tr(this, QStringLiteral("查看全部成员")),
                                   veko::tr(this, QStringLiteral("搜索成员、群昵称与批量分组")), true, [self] {
                                     if (self && self->_links.social.openCommunityMembers)
                                       self->_links.social.openCommunityMembers(self, self->_chat);
                                   }));
  }
  return card;
}

// Fills three sections: the heading with the invite button, the loading bar, and the card with the
// rows. The heading depends only on the right to invite, so it stays untouched when members come
// and go.
void GroupScreen::showMembers() {
  const bool invite = canInvite();
  _sections->show(membersHeadSection, invite, [this, invite] {
    auto* header = new QWidget(_body);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(4, 8, 4, 0);
    auto* heading = new QLabel(veko::tr(this, QStringLiteral("成员")), header);
    ui::setScaledStyleSheet(heading, QStringLiteral("font-size:16px;font-weight:700;"));
    headerRow->addWidget(heading, 1);
    if (invite) {
      QPointer<GroupScreen> self(this);
      auto* inviteButton = new QPushButton(veko::tr(this, QStringLiteral("邀请好友")), header);
      inviteButton->setObjectName(QStringLiteral("group-invite"));
      inviteButton->setProperty("variant", "text");
      connect(inviteButton, &QPushButton::clicked, this, [self] {
        if (self) self->run(&GroupScreen::invite);
      });
      headerRow->addWidget(inviteButton);
    }
    return header;
  });
  // Stays empty once the group has loaded. The section's value is the same either way; the missing
  // builder is what takes the bar away.
  std::function<QWidget*()> loadingBar;
  if (_loading) {
    loadingBar = [this] {
      auto* bar = new QProgressBar(_body);
      bar->setObjectName(QStringLiteral("group-loading"));
      // A range from 0 to 0 makes Qt draw a moving busy bar, as there is no progress to measure.
      bar->setRange(0, 0);
      bar->setFixedHeight(2);
      bar->setTextVisible(false);
      return bar;
    };
  }
  _sections->show(loadingSection, true, loadingBar);
  _sections->show(membersSection, true, [this] {
    QVBoxLayout* list = nullptr;
    QWidget* card = detailsCard(_body, &list);
    // Works on the layout of this card, so it is made anew together with the card. As long as the
    // card stays, later calls only update its rows.
    _memberRows = std::make_unique<ui::KeyedColumn>(list);
    return card;
  });
  // A row is kept while its member, the owner and the menu this account gets for it are unchanged, so
  // a member's menu button keeps the keyboard when others join, leave or change.
  const QString owner = text(_chat, "ownerId");
  const QVariantList all = members();
  for (qsizetype i = 0; i < std::min<qsizetype>(all.size(), kShownMembers); ++i) {
    const QVariantMap member = all.at(i).toMap();
    _memberRows->add(QStringLiteral("member-") + text(member, "id"), QVariantList{member, owner, menuFor(member)},
                     [&] { return memberRow(member); });
  }
  // Counts the listed members beyond the limit, not memberCount: a list three longer than
  // kShownMembers ends with a row saying 3 more. That row is a button if the caller gave a page
  // for all members, and plain text otherwise.
  if (all.size() > kShownMembers) {
    const qsizetype more = all.size() - kShownMembers;
    const bool route = static_cast<bool>(_links.social.openCommunityMembers);
    _memberRows->add(QStringLiteral("members-more"), QVariantList{more, route}, [this, more, route]() -> QWidget* {
      const QString label = veko::tr(this, QStringLiteral("还有 {0} 位成员"), {QString::number(more)});
      if (!route) {
        auto* note = new QLabel(label, _body);
        note->setObjectName(QStringLiteral("group-members-more"));
        note->setContentsMargins(14, 8, 14, 8);
        note->setProperty("role", "muted");
        return note;
      }
      QPointer<GroupScreen> self(this);
      auto* button = new QPushButton(label, _body);
      button->setObjectName(QStringLiteral("group-members-more"));
      button->setProperty("variant", "text");
      connect(button, &QPushButton::clicked, this, [self] {
        if (self && self->_links.social.openCommunityMembers)
          self->_links.social.openCommunityMembers(self, self->_chat);
      });
      return button;
    });
  }
  // Must follow the last add(): only when all rows have been named is it known which old ones,
  // such as those of members who left, are no longer wanted.
  _memberRows->end();
}

// The owner gets a note and the delete button, everyone else the leave button. When a transfer's
// answer changes this account's role from "owner" to "admin", the next rebuild() drops the note
// and swaps the button.
void GroupScreen::showLeaving() {
  const bool owner = myRole() == QLatin1String("owner");
  QPointer<GroupScreen> self(this);
  std::function<QWidget*()> note;
  if (owner) {
    note = [this] {
      auto* notice =
          new Notice(QStringLiteral("群主不能直接退出。可以先把群主转让给其他成员，或直接删除群组。"), false, _body);
      notice->setObjectName(QStringLiteral("group-owner-note"));
      return notice;
    };
  }
  // Works like the loading bar: the value does not change, and the note is there only while a
  // builder is given.
  _sections->show(ownerNoteSection, true, note);
  _sections->show(leavingSection, owner, [this, self, owner]() -> QWidget* {
    if (owner) {
      auto* remove = new QPushButton(veko::tr(this, QStringLiteral("删除群组")), _body);
      remove->setObjectName(QStringLiteral("group-delete"));
      remove->setProperty("variant", "outlined");
      connect(remove, &QPushButton::clicked, this, [self] {
        if (self) self->run(&GroupScreen::removeGroup);
      });
      return remove;
    }
    auto* leaveButton = new QPushButton(veko::tr(this, QStringLiteral("退出群组")), _body);
    leaveButton->setObjectName(QStringLiteral("group-leave"));
    leaveButton->setProperty("variant", "outlined");
    connect(leaveButton, &QPushButton::clicked, this, [self] {
      if (self) self->run(&GroupScreen::leave);
    });
    return leaveButton;
  });
}

QWidget* GroupScreen::memberRow(const QVariantMap& member) {
  const QString id = text(member, "id");
  const QString name = text(member, "name");
  QString role = text(member, "role");
  // The same fallback as in menuFor(), and the two must stay alike: a record without a role whose
  // id equals ownerId is labelled as owner here and gets no menu there.
  if (!member.contains(QStringLiteral("role"))) role = id == text(_chat, "ownerId") ? QStringLiteral("owner") : kMember;
  auto* row = new QWidget(_body);
  row->setObjectName(QStringLiteral("member-") + id);
  row->setAccessibleName(isolatedName(name) + spokenComma(this) + roleLabel(this, role));
  // A stop of its own: the keyboard reads each member, not only those whose menu it can open.
  ui::makeListItem(row);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(14, 6, 8, 6);
  layout->addWidget(new PersonAvatar(member, 18, _links.facts, row));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  auto* nameText = new QLabel(shownName(name), row);
  nameText->setObjectName(QStringLiteral("member-name"));
  nameText->setTextFormat(Qt::PlainText);  // members' names are their own text, never markup
  texts->addWidget(nameText);
  auto* roleText = new QLabel(roleLabel(this, role), row);
  roleText->setObjectName(QStringLiteral("member-role"));
  const VekoPalette palette = VekoPalette::of(this);
  ui::setScaledStyleSheet(roleText,
                          QStringLiteral("font-size:12px;color:%1;")
                              .arg(css(role == QLatin1String("owner") ? palette.accent() : palette.mutedText())));
  texts->addWidget(roleText);
  layout->addLayout(texts, 1);
  const QStringList entries = menuFor(member);
  if (!entries.isEmpty()) {
    auto* button = new QToolButton(row);
    button->setObjectName(QStringLiteral("member-menu-") + id);
    button->setAutoRaise(true);
    const QString tip = veko::tr(this, QStringLiteral("成员操作"));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    ui::actsOn(button, shownName(name));
    button->setIcon(ui::glyphIcon(ui::Glyph::moreVert, 20, palette.text()));
    // A child of the button, so it is deleted with the row when the row is made again.
    auto* menu = new QMenu(button);
    QPointer<GroupScreen> self(this);
    for (const QString& entry : entries) {
      QAction* action = menu->addAction(veko::tr(this, entry));
      action->setData(entry);
      // The comparison uses the untranslated entry, so it works in any display language. The last
      // branch takes whatever the others did not match and removes the member, so an entry added
      // to menuFor() needs a test of its own before it.
      connect(action, &QAction::triggered, this, [self, entry, id, name] {
        if (!self) return;
        spawn(entry == QStringLiteral("设为管理员")   ? self->setRole(id, QStringLiteral("admin"))
              : entry == QStringLiteral("取消管理员") ? self->setRole(id, kMember)
              : entry == QStringLiteral("转让群主")   ? self->transferOwner(id, name)
                                                      : self->removeMember(id, name),
              self.data());
      });
    }
    ui::attachMenu(button, menu);
    layout->addWidget(button);
  }
  return row;
}

// ---- entries ----

QCoro::Task<void> showDemoMembers(QWidget* context, QVariantMap chat, ShellFacts* facts) {
  // Lists the members straight from the record handed in. Unlike the group page it has no row
  // limit, no roles and no menus, and it asks the session for nothing.
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return;
  auto* sheet = new QWidget();
  sheet->setObjectName(QStringLiteral("demo-members"));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(20, 12, 20, 20);
  auto* title = new QLabel(shownName(chat.value(QStringLiteral("name")).toString()), sheet);
  title->setTextFormat(Qt::PlainText);
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:20pt;font-weight:700;"));
  column->addWidget(title);
  for (const QVariant& row : chat.value(QStringLiteral("members")).toList()) {
    const QVariantMap member = row.toMap();
    auto* line = new QWidget(sheet);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(new PersonAvatar(member, 20, facts, line));
    auto* memberName = new QLabel(shownName(member.value(QStringLiteral("name")).toString()), line);
    memberName->setTextFormat(Qt::PlainText);
    layout->addWidget(memberName, 1);
    // Each member is a stop the keyboard reads, so the sheet's keyboard lands on the first of them.
    line->setObjectName(QStringLiteral("demo-member"));
    line->setAccessibleName(isolatedName(member.value(QStringLiteral("name")).toString()));
    ui::makeListItem(line);
    column->addWidget(line);
  }
  co_await nav->showSheet(sheet);
}

// A chat whose kind is not "group", a missing kind included, opens the contact page. This is
// tested before the demo flag, so a private chat in the demo gets its normal page and only a demo
// group gets the plain member sheet. The chat and links are taken by value because the coroutine
// can outlast its caller's variables.
QCoro::Task<void> openChatDetails(QWidget* context, Session* session, QVariantMap chat, DetailsLinks links) {
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return;
  if (chat.value(QStringLiteral("kind")).toString() != QLatin1String("group")) {
    const QVariantMap person = privateChatPerson(chat, session);
    co_await nav->push(new ContactDetailsScreen(session, chat, person, std::move(links)));
    co_return;
  }
  if (session->demo()) {
    co_await showDemoMembers(context, chat, links.facts);
    co_return;
  }
  co_await nav->push(new GroupScreen(session, chat, std::move(links)));
}

}  // namespace veko
