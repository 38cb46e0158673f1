/*
 * Holds three pages of the signed-in account: saved posts and messages, blocked users, and the
 * personal status above the account's own posts. Each captures the backend and account when it is
 * built and checks them again after its waits, so a reply that arrives after a switch is not
 * stored. A load() fills the members, and refreshView() turns them into ordered keys and a map of
 * records, from which the lazy list has makeRow() build widgets. A generation counter lets just
 * the newest load write. Removing a bookmark or unblocking a person runs through guarded() and
 * then reads the list again.
 */
#include "app/ui/feed/people/social_management.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/people/people_parts.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/swipe_view.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"
#include "app/ui/search_field.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// A missing key or a value that is not a string gives an empty string, so callers need no test of
// their own.
QString text(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// A page's column: centred, at most 760 wide.
QHBoxLayout* centred(QWidget* child) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  // The weight of 1000 against 1 on each side lets the child fill a narrow page. On a page 1000
  // wide the child stops at 760 and the two stretches take 120 each.
  row->addWidget(child, 1000);
  row->addStretch(1);
  child->setMaximumWidth(760);
  return row;
}

// A free coroutine with the pointer as a parameter, so that the pointer lives in the coroutine's
// frame and not in the callback that started it. The same holds for reloadStatus() below.
QCoro::Task<void> reloadBookmarks(QPointer<BookmarksScreen> self) {
  if (self) co_await self->load();
}
QCoro::Task<void> reloadStatus(QPointer<PersonalStatusScreen> self) {
  if (self) co_await self->load();
}

}  // namespace

// ---- the account a page works for ----

AccountCapture::AccountCapture(Session* session) : _session(session) {
  // Without a session the backend stays null, which keeps current() false and makes the pages'
  // loads stop before they use the session.
  if (!_session) return;
  _backend = _session->backend();
  _account = _session->userId().value_or(QString());
}

// Both parts are needed: the same user id on another backend is another account, and one backend
// may see the user change. No user id reads as the empty string on both sides.
bool AccountCapture::current() const {
  return _session && _backend && _session->backend() == _backend && _session->userId().value_or(QString()) == _account;
}

// Compares in lower case, with the blanks around the search removed; a blank search matches
// everything.
bool savedItemMatches(const QJsonObject& item, const QString& search) {
  const QString wanted = search.trimmed().toLower();
  if (wanted.isEmpty()) return true;
  // Posts name their writer under "author" and messages under "sender", so one function serves
  // both tabs.
  QString who = item.value(QLatin1String("author")).toObject().value(QLatin1String("name")).toString();
  if (who.isEmpty()) who = item.value(QLatin1String("sender")).toObject().value(QLatin1String("name")).toString();
  // The fields are joined with single blanks, so a search may also run across two of them: the
  // body "See you" from "Ana" is found by "you ana".
  const QString haystack = text(item, "body") + QLatin1Char(' ') + who + QLatin1Char(' ') + text(item, "chatName") +
                           QLatin1Char(' ') +
                           item.value(QLatin1String("file")).toObject().value(QLatin1String("name")).toString();
  return haystack.toLower().contains(wanted);
}

// ---- bookmarks ----

BookmarksScreen::BookmarksScreen(Session* session, ShellFacts* facts, ChatLinks links, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _links(std::move(links)), _capture(session) {
  setObjectName(QStringLiteral("bookmarks-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("收藏与书签")));
  auto* content = new QWidget(this);
  outer->addLayout(centred(content), 1);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(6);
  _search = new QLineEdit(content);
  _search->setObjectName(QStringLiteral("bookmarks-search"));
  _search->setPlaceholderText(veko::tr(this, QStringLiteral("搜索收藏")));
  _search->setAccessibleName(veko::tr(this, QStringLiteral("搜索收藏")));
  _search->setMinimumHeight(42);
  setSearchMark(_search, peopleIcon(PeopleIcon::search, 20, VekoPalette::of(this).mutedText()), 20);
  // The search filters the items already loaded and sends no request.
  connect(_search, &QLineEdit::textChanged, this, [this] { refreshView(); });
  auto* searchRow = new QHBoxLayout();
  searchRow->setContentsMargins(16, 8, 16, 0);
  searchRow->addWidget(_search);
  column->addLayout(searchRow);
  _progress = new QProgressBar(content);
  _progress->setObjectName(QStringLiteral("bookmarks-progress"));
  // An empty range makes the bar a busy indicator, as the load has no known length.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  column->addWidget(_progress);
  _errorHolder = new QWidget(content);
  auto* holder = new QVBoxLayout(_errorHolder);
  holder->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_errorHolder);
  // Tab 0 holds posts and tab 1 messages. The same index picks the list, its records and the kind
  // of row in makeRow().
  for (int tab = 0; tab < 2; ++tab) {
    auto* list = new ui::LazyList([this, tab](const QString& key) { return makeRow(tab, key); });
    list->setObjectName(QStringLiteral("bookmarks-list-%1").arg(tab));
    list->setEstimatedRowHeight(tab == 0 ? 180 : 84);
    list->setPadding(0, 24);
    list->setRefresh([this]() -> QCoro::Task<void> { co_await load(); });
    _lists[tab] = list;
  }
  _tabs = new ui::SwipePageTabs(
      tabLabels(), 0, [this](int tab) { selectTab(tab); }, QStringLiteral("bookmarks"), content);
  _tabs->setSelectedWord(veko::tr(this, QStringLiteral("已选择")));
  _pager = new ui::SwipeView({_lists[0], _lists[1]}, content);
  // The pager decides which tab is current: a tap only animates the pager, and the tabs follow its
  // signals, so a swipe and a tap end in the same state.
  connect(_pager, &ui::SwipeView::pageChanged, this, [this](int page) { _tabs->setIndex(page); });
  connect(_pager, &ui::SwipeView::positionChanged, this, [this](double position) { _tabs->setPagePosition(position); });
  column->addWidget(_tabs);
  column->addWidget(_pager, 1);
  // Needs the tabs, the pager and both lists, so it comes after all of them are made.
  refreshView();
  spawn(load());
}

// Makes the generation held by a waiting load() stale, so its result is not applied to a page
// being torn down.
BookmarksScreen::~BookmarksScreen() { ++_generation; }

void BookmarksScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

QStringList BookmarksScreen::tabLabels() const {
  // The counts are of everything saved, whatever the search shows.
  return {veko::tr(this, QStringLiteral("动态 ({0})"), QVariantList{_posts.size()}),
          veko::tr(this, QStringLiteral("消息 ({0})"), QVariantList{_messages.size()})};
}

// Only moves the pager; the selected tab changes when the pager reports its page. A tap before the
// pager has been laid out is dropped.
void BookmarksScreen::selectTab(int tab) {
  if (!_pager->laidOut()) return;
  _pager->animateTo(tab);
}

// Reads both tabs with one request. A failure sets the error and leaves the lists as they were, so
// saved items stay visible under the error box.
QCoro::Task<void> BookmarksScreen::load() {
  QPointer<BookmarksScreen> self(this);
  const int generation = ++_generation;
  try {
    // Thrown inside the try so that a page without its account reports this in the same error box
    // as a failed request.
    if (!_capture.current()) throw ApiException(Session::kSignInFirstText);
    // Through the session's router, which makes saved messages of encrypted chats readable.
    auto session = _session->shared_from_this();
    const QJsonObject reply = co_await session->api(QStringLiteral("/bookmarks"));
    // self is tested first because _generation is read through the page, which may be gone after
    // the wait.
    if (!self || generation != _generation) co_return;
    // When the account has changed the reply is dropped, but the code below still ends the
    // progress bar.
    if (_capture.current()) {
      const QList<QJsonObject> posts = rows(reply.value(QLatin1String("posts")));
      const QList<QJsonObject> messages = rows(reply.value(QLatin1String("messages")));
      _posts = posts;
      _messages = messages;
      _error.reset();
    }
  } catch (...) {
    if (!self || generation != _generation) co_return;
    if (_capture.current()) _error = errorText(std::current_exception());
  }
  if (!self || generation != _generation) co_return;
  // load() does not set this to true again, so a later reload keeps the rows on screen without the
  // bar.
  _loading = false;
  refreshView();
}

// The row is not taken out here. It goes when the list is read again after the server has
// answered, so a failed request leaves it in place.
QCoro::Task<void> BookmarksScreen::remove(QJsonObject message) {
  if (!_capture.current()) co_return;
  QPointer<BookmarksScreen> self(this);
  // The captured backend, not the session's present one, so the request goes to the account the
  // message was listed for.
  auto backend = _capture.backend();
  const QString path = QStringLiteral("/chats/") + encodePathSegment(text(message, "chatId")) +
                       QStringLiteral("/messages/") + encodePathSegment(idOf(message)) + QStringLiteral("/bookmark");
  auto work = [self, backend, path]() -> QCoro::Task<void> {
    co_await backend->call(path, QStringLiteral("POST"));
    if (self && self->_capture.current()) co_await self->load();
  };
  // The captures of a lambda coroutine live in the lambda object, not in the coroutine's frame.
  // work therefore has to stay a named local until running has finished.
  auto running = guarded(this, work);
  co_await running;
}

// Shows the saved message in a dialog and waits for the answer; only "open" goes on to fetch the
// chat and open it.
QCoro::Task<void> BookmarksScreen::openSaved(QJsonObject message) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<BookmarksScreen> self(this);
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  const QString imageId = text(message, "imageId");
  if (!imageId.isEmpty()) column->addWidget(new RemotePhoto(_facts, imageId, text(message, "chatId"), 180));
  if (message.value(QLatin1String("isSharedPost")).toBool()) {
    column->addWidget(new SharedPostCard(message.toVariantMap(), false, {}));
  } else {
    // Just an excerpt is laid out, so a very long message cannot stretch the dialog without bound.
    auto* body = ui::DialogCard::message(excerptText(text(message, "body"), kBlockLetters, kBlockLines));
    body->setObjectName(QStringLiteral("saved-message-body"));
    // Plain text keeps markup typed in a message as the characters they are; a label left to
    // detect the format could render it.
    body->setTextFormat(Qt::PlainText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(body);
  }
  const QJsonObject sender = message.value(QLatin1String("sender")).toObject();
  auto* card = new ui::DialogCard(shownName(sender.value(QLatin1String("name")).toString()), content);
  card->setObjectName(QStringLiteral("saved-message-dialog"));
  QPushButton* copy = card->addAction(veko::tr(this, QStringLiteral("复制")), QStringLiteral("text"), QString());
  // Copying leaves the dialog open.
  copy->disconnect();
  // The copy takes the whole body, not the excerpt shown. It is held by value because the click
  // comes later.
  const QString body = text(message, "body");
  QPointer<ui::DialogCard> shown(card);
  connect(copy, &QPushButton::clicked, card, [body, shown] {
    QApplication::clipboard()->setText(body);
    if (shown) toast(shown, QStringLiteral("已复制"));
  });
  card->addAction(veko::tr(this, QStringLiteral("打开原会话")), QStringLiteral("text"), QStringLiteral("open"));
  card->addAction(veko::tr(this, QStringLiteral("关闭")), QStringLiteral("filled"), QStringLiteral("close"));
  auto showing = nav->showDialog(card);
  const std::optional<QVariant> result = co_await showing;
  // A dialog closed without an answer gives no value and is treated like the close button.
  if (!self || !result || result->toString() != QLatin1String("open")) co_return;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(text(message, "chatId"));
  Session* session = _session;
  auto work = [self, session, path]() -> QCoro::Task<void> {
    // The dialog may have stood open for a long time, so the account is tested before the request
    // and once more after it.
    if (!self || !self->_capture.current()) co_return;
    // Through the request entry, as every read of a screen: behind the lock it waits for the unlock.
    const QJsonObject reply = co_await session->api(path);
    if (!self || !self->_capture.current()) co_return;
    // The saved message carries the chat's id; openChat() is given the chat as the server has just
    // returned it.
    openChat(self, self->_session, reply.value(QLatin1String("chat")).toObject().toVariantMap(), self->_links);
  };
  auto running = guarded(this, work);
  co_await running;
}

// Redraws the error box, the labels and both lists from the members. It runs after each load that
// is still the newest and on every change of the search text.
void BookmarksScreen::refreshView() {
  _progress->setVisible(_loading);
  if (_errorBox) {
    // Deleted later and not at once, because this may run from a click on the retry button inside
    // that very box.
    _errorBox->deleteLater();
    _errorBox = nullptr;
  }
  if (_error) {
    QPointer<BookmarksScreen> self(this);
    _errorBox = retryNotice(
        *_error,
        [self] {
          if (self) spawn(self->load());
        },
        _errorHolder);
    _errorHolder->layout()->addWidget(_errorBox);
  }
  const QStringList labels = tabLabels();
  for (int tab = 0; tab < 2; ++tab) {
    if (auto* button = _tabs->findChild<QPushButton*>(QStringLiteral("bookmarks-tab-%1").arg(tab)))
      button->setText(labels[tab]);
    // The list holds the keyboard while no row can (none saved): it says what it lists.
    _lists[tab]->setAccessibleName(labels[tab]);
    QStringList keys;
    QHash<QString, QJsonObject> records;
    for (const QJsonObject& item : tab == 0 ? _posts : _messages) {
      const QString id = idOf(item);
      // Ids serve as keys here, so an item without one, or a second item with the same one, is
      // left out along with those the search rejects.
      if (id.isEmpty() || records.contains(id) || !savedItemMatches(item, _search->text())) continue;
      records.insert(id, item);
      keys << id;
    }
    // Only a made row has a card to follow its record; one out of view is made from it.
    for (const QString& key : _lists[tab]->madeKeys()) {
      const auto now = records.constFind(key);
      // A made row without a record is on its way out; setKeys() below no longer names it.
      if (now == records.constEnd()) continue;
      if (auto* made = qobject_cast<PostCard*>(_lists[tab]->rowWidget(key))) {
        made->setPost(*now);
      } else if (_records[tab].value(key) != *now) {
        // A message row is built once from its record and cannot take a new one, so it is
        // refreshed, but only when the record differs. A post card was given its record in place
        // just above.
        _lists[tab]->refresh(key);
      }
    }
    // After the comparison, which needs the old records, and before setKeys(), since makeRow()
    // reads the new ones.
    _records[tab] = std::move(records);
    // Held back while loading, so the page does not say that nothing is saved before the first
    // reply.
    _lists[tab]->setEmptyWidget(keys.isEmpty() && !_loading ? emptyState() : nullptr, 24, 24);
    _lists[tab]->setKeys(keys);
  }
}

QWidget* BookmarksScreen::emptyState() {
  auto* empty = new QuietEmpty(
      ui::Glyph::article,
      veko::tr(this, _search->text().isEmpty() ? QStringLiteral("暂无收藏") : QStringLiteral("没有匹配的收藏")),
      veko::tr(this, QStringLiteral("点击动态的收藏按钮，或长按聊天消息即可收藏。失去访问权限的内容会自动隐藏。")),
      this);
  empty->setObjectName(QStringLiteral("bookmarks-empty"));
  return empty;
}

// Tab 1 builds message rows; tab 0 builds post cards that reload the whole page when they report a
// change.
QWidget* BookmarksScreen::makeRow(int tab, const QString& key) {
  const QJsonObject item = _records[tab].value(key);
  if (tab == 1) return messageRow(item);
  PostCard::Options options;
  options.authorTappable = true;
  options.feedText = false;
  QPointer<BookmarksScreen> self(this);
  options.onChanged = [self] { return reloadBookmarks(self); };
  return new PostCard(_session, _facts, _links.social, item, options);
}

// One saved message: the sender, three lines of the body, who and when, and the remove button. The kit makes
// it the button it is to the keyboard and a screen reader (its ring, Enter and Space, the press action).
class SavedMessageRow : public QWidget {
 public:
  SavedMessageRow(std::function<void()> open, QWidget* parent = nullptr) : QWidget(parent), _open(std::move(open)) {
    setCursor(Qt::PointingHandCursor);
    ui::makePressable(this, _open);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QWidget::mouseReleaseEvent(event);
    // Serves the mouse; keyboard and assistive presses reach the same callback through
    // makePressable().
    if (_open) _open();
  }

 private:
  std::function<void()> _open;
};

QWidget* BookmarksScreen::messageRow(const QJsonObject& message) {
  QPointer<BookmarksScreen> self(this);
  // The message is copied into the callback, so the row opens what it shows even if the records
  // have been replaced since.
  auto* row = new SavedMessageRow(
      [self, message] {
        if (self) spawn(self->openSaved(message));
      },
      this);
  row->setObjectName(QStringLiteral("saved-message"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 12, 12, 12);
  line->setSpacing(12);
  const QJsonObject sender = message.value(QLatin1String("sender")).toObject();
  line->addWidget(new PersonAvatar(sender.toVariantMap(), 22, _facts, row), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  // Three lines show: a few hundred letters are more than enough, each bounded.
  auto* body = new ElidedLabel(boundedText(text(message, "body"), 400), 3, row);
  body->setObjectName(QStringLiteral("saved-message-text"));
  texts->addWidget(body);
  const QString name = isolatedName(sender.value(QLatin1String("name")).toString());
  QLabel* whoLabel = peopleLabel(name, 12, 400, true, row);
  texts->addWidget(whoLabel);
  line->addLayout(texts, 1);
  auto* remove = peopleIconButton(peopleIcon(PeopleIcon::bookmarkRemove, 22, VekoPalette::of(this).mutedText()),
                                  veko::tr(this, QStringLiteral("取消收藏")), row);
  remove->setObjectName(QStringLiteral("saved-message-remove"));
  // The button takes the left click itself, so removing a message does not also open it through
  // the row beneath.
  connect(remove, &QToolButton::clicked, this, [self, message] {
    if (self) spawn(self->remove(message));
  });
  line->addWidget(remove, 0, Qt::AlignVCenter);
  // The message's age moves on while the list stands.
  followRelativeTime(whoLabel, [this, row, whoLabel, name, body = body->fullText(),
                                createdAt = message.value(QLatin1String("createdAt")).toVariant()] {
    const QString who = name + QStringLiteral(" · ") + relativeTime(createdAt);
    whoLabel->setText(who);
    // The spoken name is the body, the sender and the age. It is written only when it differs, so
    // an update that leaves the age unchanged leaves the name alone.
    if (const QString spoken = body + spokenComma(this) + who; spoken != row->accessibleName())
      row->setAccessibleName(spoken);
  });
  return row;
}

// ---- blacklist ----

const QString BlacklistScreen::kInfoKey = ui::LazyList::ownKey(QStringLiteral("info"));
// One row stands for loading, failure and an empty list; makeRow() picks which by testing them in
// that order.
const QString BlacklistScreen::kStateKey = ui::LazyList::ownKey(QStringLiteral("state"));

BlacklistScreen::BlacklistScreen(Session* session, ShellFacts* facts, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _capture(session) {
  setObjectName(QStringLiteral("blacklist-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("黑名单管理")));
  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("blacklist-list"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("黑名单管理")));
  _list->setEstimatedRowHeight(64);
  _list->setPadding(8, 24);
  _list->setRefresh([this]() -> QCoro::Task<void> { co_await load(); });
  outer->addLayout(centred(_list), 1);
  refreshView();
  spawn(load());
}

BlacklistScreen::~BlacklistScreen() { ++_generation; }

void BlacklistScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

// A reply replaces the whole list and clears the error. A failure keeps _users, though
// refreshView() shows the error in place of the rows until a load succeeds.
QCoro::Task<void> BlacklistScreen::load() {
  QPointer<BlacklistScreen> self(this);
  const int generation = ++_generation;
  auto backend = _capture.backend();
  try {
    // Comes before _session is used: a page built without a session has no backend either, so it
    // stops here.
    if (!backend) throw ApiException(Session::kSignInFirstText);
    const QJsonObject reply = co_await _session->api(QStringLiteral("/blocks"));
    if (!self || generation != _generation) co_return;
    // A reply for an account that has since been left is dropped, while the loading state below
    // still ends.
    if (_capture.current()) {
      _users = rows(reply.value(QLatin1String("users")));
      _error.reset();
    }
  } catch (...) {
    if (!self || generation != _generation) co_return;
    if (_capture.current()) _error = errorText(std::current_exception());
  }
  if (!self || generation != _generation) co_return;
  _loading = false;
  refreshView();
}

// Asks first, then unblocks, takes the row out and reads the list again. One unblock is started at
// a time, and _unblocking holds the id it is for.
QCoro::Task<void> BlacklistScreen::unblock(QJsonObject user) {
  if (!_capture.current() || _unblocking) co_return;
  QPointer<BlacklistScreen> self(this);
  // The question names whom it unblocks: two blocked people must never be asked about alike.
  const QString whom = isolatedName(shownName(text(user, "name")));
  const QString question = veko::tr(this, QStringLiteral("解除拉黑{0}？"), {whom});
  const QString consequence =
      veko::tr(this, QStringLiteral("解除后可再次关注对方。原来的关注与友人关系不会自动恢复。"));
  auto asking = confirm(this, question, consequence);
  const bool sure = co_await asking;
  // Everything is tested again because the account may have changed, or another unblock begun,
  // while the question was open.
  if (!self || !sure || !_capture.current() || _unblocking) co_return;
  const QString id = idOf(user);
  // Every row's button greys while the unblock runs, and the row then goes: the keyboard waits for the row in its
  // place (or the button again, if it fails) instead of moving on through the page meanwhile.
  ui::KeyboardHandover handover(this);
  _unblocking = id;
  refreshView();
  auto session = _session->shared_from_this();
  auto work = [self, session, id]() -> QCoro::Task<void> {
    // Waits for the server before the list is touched, so a refused request leaves the person
    // listed.
    co_await session->setBlocked(id, false);
    if (!self || !self->_capture.current()) co_return;
    // The row goes at once, the others' buttons live again: the keyboard goes on to the row in its place while
    // the list is read again, not past the list because that row's button is still greyed.
    self->_users.removeIf([&](const QJsonObject& user) { return idOf(user) == id; });
    self->_unblocking.reset();
    self->refreshView();
    co_await self->load();
    if (self && self->_capture.current()) toast(self, QStringLiteral("已解除拉黑"));
  };
  auto running = guarded(this, work);
  co_await running;
  if (!self) co_return;
  _unblocking.reset();
  refreshView();
}

void BlacklistScreen::refreshView() {
  // The explanation is always the first row, also above the progress, error or empty row.
  QStringList keys{kInfoKey};
  QHash<QString, QJsonObject> records;
  if (_loading || _error || _users.isEmpty()) {
    keys << kStateKey;
  } else {
    for (const QJsonObject& user : _users) {
      const QString id = idOf(user);
      const QString key = ui::LazyList::itemKey(id);
      // Unusable records are skipped: a person without an id could not be unblocked, and a
      // repeated id would give two rows the same key.
      if (id.isEmpty() || records.contains(key)) continue;
      records.insert(key, user);
      keys << key;
    }
  }
  // The old records are kept for refreshChanged(), while _records is already new for rows built by
  // makeRow().
  const QHash<QString, QJsonObject> previous = std::exchange(_records, std::move(records));
  // Every button follows the running unblock, so the rows are made again when it starts or ends, in one pass
  // with the row that went: the keyboard goes once, to the row in its place. Otherwise only a row whose person
  // changed is made again (each remake would have a screen reader speak the row with the keyboard once more).
  const bool live = !_unblocking && _capture.current();
  // Example: unblocking b among a, b, c remakes all rows with greyed buttons, then remakes the
  // info row, a and c with live ones once b is gone. The reload after that finds live unchanged
  // and goes through the lines below.
  if (live != _rowsLive) {
    _rowsLive = live;
    _list->setKeysRemade(keys);
    return;
  }
  _list->refresh(kStateKey);
  _list->refreshChanged(previous, _records);
  _list->setKeys(keys);
}

// Builds a row from the present members, so a row made earlier shows a later change only once
// refreshView() has it made again.
QWidget* BlacklistScreen::makeRow(const QString& key) {
  if (key == kInfoKey) {
    auto* notice =
        new Notice(QStringLiteral("拉黑后会解除关注与友人关系，屏蔽主页、动态和私聊。在用户主页右上角可以拉黑用户。"),
                   false, this);
    notice->setObjectName(QStringLiteral("blacklist-info"));
    return notice;
  }
  if (key == kStateKey) {
    if (_loading) return progressRow(this);
    QPointer<BlacklistScreen> self(this);
    if (_error)
      return retryNotice(
          *_error,
          [self] {
            if (self) spawn(self->load());
          },
          this);
    return emptyStateRow(ui::Glyph::person, veko::tr(this, QStringLiteral("黑名单为空")),
                         veko::tr(this, QStringLiteral("拉黑的用户会显示在这里。")), QStringLiteral("blacklist-empty"),
                         this);
  }
  const QJsonObject user = _records.value(key);
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("blacklist-user"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(20, 10, 16, 10);
  line->setSpacing(12);
  line->addWidget(new PersonAvatar(user.toVariantMap(), 22, _facts, row));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(peopleLabel(shownName(text(user, "name")), 15, 600, false, row));
  texts->addWidget(peopleLabel(QStringLiteral("@") + shownName(text(user, "accountNumber")), 12, 400, true, row));
  line->addLayout(texts, 1);
  const bool mine = _unblocking && *_unblocking == key;
  auto* button = new QPushButton(veko::tr(this, mine ? QStringLiteral("请稍候…") : QStringLiteral("解除拉黑")), row);
  button->setObjectName(QStringLiteral("blacklist-unblock"));
  button->setProperty("variant", "text");
  // Buttons also grey when the account has changed, as unblock() would refuse to run then.
  button->setEnabled(!_unblocking && _capture.current());
  // The row's one stop: it reads with whom it unblocks.
  ui::actsOn(button, shownName(text(user, "name")));
  QPointer<BlacklistScreen> self(this);
  connect(button, &QPushButton::clicked, this, [self, user] {
    if (self) spawn(self->unblock(user));
  });
  line->addWidget(button);
  return row;
}

// ---- personal status ----

const QString PersonalStatusScreen::kEditorKey = ui::LazyList::ownKey(QStringLiteral("editor"));
const QString PersonalStatusScreen::kStateKey = ui::LazyList::ownKey(QStringLiteral("state"));
// The button to all posts is the last row in every state, also after an error or with no posts.
const QString PersonalStatusScreen::kAllKey = ui::LazyList::ownKey(QStringLiteral("all"));

PersonalStatusScreen::PersonalStatusScreen(Session* session, ShellFacts* facts, ChatLinks links,
                                           std::function<QCoro::Task<void>(QWidget*)> compose, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _links(std::move(links)),
      _compose(std::move(compose)),
      _capture(session) {
  setObjectName(QStringLiteral("personal-status-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("个人状态")));
  // The editor lives as long as the page, so what is typed stays while the list scrolls.
  _editor = editor();
  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("personal-status-list"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("个人状态")));
  _list->setEstimatedRowHeight(180);
  _list->setPadding(0, 24);
  _list->setRefresh([this]() -> QCoro::Task<void> { co_await load(); });
  auto* column = new QWidget(this);
  auto* inner = new QVBoxLayout(column);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  inner->addWidget(_editor);
  inner->addWidget(_list, 1);
  outer->addLayout(centred(column), 1);
  refreshView();
  // The editor is usable before this answers: its text comes from the session's user, not from the
  // posts.
  spawn(load());
}

PersonalStatusScreen::~PersonalStatusScreen() { ++_generation; }

void PersonalStatusScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

QWidget* PersonalStatusScreen::editor() {
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("personal-status-editor"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(20, 16, 20, 8);
  column->setSpacing(8);
  column->addWidget(peopleLabel(veko::tr(this, QStringLiteral("我的近况")), 22, 700, false, box));
  column->addWidget(peopleLabel(veko::tr(this, QStringLiteral("展示在个人资料与聊天资料中。留空并保存即可清除。")), 13,
                                400, true, box));
  auto* label = peopleLabel(veko::tr(this, QStringLiteral("心情或近况")), 13, 600, false, box);
  column->addWidget(label);
  _field = new QPlainTextEdit(box);
  _field->setObjectName(QStringLiteral("personal-status-input"));
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("今天有什么想分享？")));
  _field->setAccessibleName(veko::tr(this, QStringLiteral("心情或近况")));
  // Tab moves on to the next control instead of typing a tab, so the keyboard can leave the field.
  _field->setTabChangesFocus(true);
  const int line = _field->fontMetrics().lineSpacing();
  // From two to five lines of text plus 16: with a line spacing of 20 that is 56 to 116. Longer
  // text scrolls within the field.
  _field->setMinimumHeight(2 * line + 16);
  _field->setMaximumHeight(5 * line + 16);
  label->setBuddy(_field);
  const QVariant status =
      _session && _session->user() ? _session->user()->value(QLatin1String("statusText")).toVariant() : QVariant();
  // A status that is missing, null or not a string leaves the field empty. The text is set before
  // textChanged is connected, because limitField() writes to the counter, which is not made yet.
  _field->setPlainText(status.typeId() == QMetaType::QString ? status.toString() : QString());
  column->addWidget(_field);
  _counter = peopleLabel(QString(), 12, 400, true, box);
  _counter->setObjectName(QStringLiteral("personal-status-counter"));
  _counter->setAlignment(Qt::AlignRight);
  column->addWidget(_counter);
  connect(_field, &QPlainTextEdit::textChanged, this, [this] { limitField(); });
  // Called once by hand, since the first text was set without the connection; it cuts that text if
  // needed and fills the counter.
  limitField();
  _save = new QPushButton(box);
  _save->setObjectName(QStringLiteral("personal-status-save"));
  _save->setProperty("variant", "filled");
  connect(_save, &QPushButton::clicked, this, [this] { spawn(save()); });
  column->addWidget(_save);
  column->addWidget(detailsDivider(box));
  column->addWidget(peopleLabel(veko::tr(this, QStringLiteral("分享此刻")), 22, 700, false, box));
  _write = new QPushButton(veko::tr(this, QStringLiteral("发布动态")), box);
  _write->setObjectName(QStringLiteral("personal-status-write"));
  _write->setProperty("variant", "outlined");
  _write->setIcon(peopleIcon(PeopleIcon::noteAdd, 18, VekoPalette::of(this).accent()));
  connect(_write, &QPushButton::clicked, this, [this] {
    // Tested at the click as well as through the button's state, which is only as fresh as the
    // last refreshView().
    if (!_compose || _saving || !_capture.current()) return;
    QPointer<PersonalStatusScreen> self(this);
    auto compose = _compose;
    // This lambda captures nothing and takes both values as parameters, so they are copied into
    // the coroutine's frame and survive the lambda object, which ends with this statement.
    spawn([](QPointer<PersonalStatusScreen> self,
             std::function<QCoro::Task<void>(QWidget*)> compose) -> QCoro::Task<void> {
      co_await compose(self);
      // Reads the posts again however composing ended, as its result is not reported here.
      if (self && self->_capture.current()) co_await self->load();
    }(self, compose));
  });
  column->addWidget(_write, 0, Qt::AlignLeft);
  return box;
}

void PersonalStatusScreen::limitField() {
  QString value = _field->toPlainText();
  if (value.size() > kStatusLimit) {
    // Typed or pasted, the text stops at the limit (never inside a surrogate pair).
    int cut = kStatusLimit;
    // A character outside the basic plane takes two units. If the last unit kept is the first half
    // of one, the cut moves back by one and the whole character goes.
    if (value.at(cut - 1).isHighSurrogate()) --cut;
    value.truncate(cut);
    // Without the blocker, setting the text would fire textChanged and enter this method again.
    const QSignalBlocker blocker(_field);
    _field->setPlainText(value);
    // setPlainText() puts the cursor at the start, so it is moved to the end, where typing goes
    // on.
    _field->moveCursor(QTextCursor::End);
  }
  // Counts UTF-16 units, as the limit does, so an emoji may count as two or more. The value is
  // already cut, so the first number does not pass the second.
  _counter->setText(QStringLiteral("%1/%2").arg(value.size()).arg(kStatusLimit));
}

// Asks for the posts of the captured account, not of whoever is signed in when the request goes
// out. A failure keeps the posts already listed.
QCoro::Task<void> PersonalStatusScreen::load() {
  QPointer<PersonalStatusScreen> self(this);
  const int generation = ++_generation;
  auto backend = _capture.backend();
  try {
    if (!backend) throw ApiException(Session::kSignInFirstText);
    const QJsonObject reply =
        co_await _session->api(QStringLiteral("/posts?authorId=") + encodeQueryValue(_capture.account()));
    if (!self || generation != _generation) co_return;
    if (_capture.current()) {
      _posts = rows(reply.value(QLatin1String("posts")));
      _error.reset();
    }
  } catch (...) {
    if (!self || generation != _generation) co_return;
    if (_capture.current()) _error = errorText(std::current_exception());
  }
  if (!self || generation != _generation) co_return;
  refreshView();
}

QCoro::Task<void> PersonalStatusScreen::save() {
  // A second save is refused while one runs, so two replies cannot finish in the wrong order.
  if (!_capture.current() || _saving) co_return;
  QPointer<PersonalStatusScreen> self(this);
  _saving = true;
  refreshView();
  auto session = _session->shared_from_this();
  // Read before the first wait. "  busy " is sent as "busy", and a field of blanks as an empty
  // string; the field itself keeps what was typed.
  const QString status = _field->toPlainText().trimmed();
  auto work = [self, session, status]() -> QCoro::Task<void> {
    QJsonObject fields;
    fields.insert(QStringLiteral("statusText"), status);
    co_await session->updateProfile(fields);
    // The update may have reached the server even if the account has changed since; then no
    // message is shown.
    if (!self || !self->_capture.current()) co_return;
    toast(self, QStringLiteral("个人状态已更新"));
  };
  auto running = guarded(this, work);
  co_await running;
  if (!self) co_return;
  _saving = false;
  refreshView();
}

// Sets what can be used now and then the rows. It runs when a save starts and ends and after a
// load that is still the newest.
void PersonalStatusScreen::refreshView() {
  const bool open = !_saving && _capture.current();
  _field->setReadOnly(!open);
  // Held while the status saves: the field or the button the user saved from has the keyboard again after,
  // instead of whatever came next in the window.
  _held.setEnabled(_field, open);
  _held.setEnabled(_save, open);
  _save->setText(veko::tr(this, _saving ? QStringLiteral("正在保存…") : QStringLiteral("保存状态")));
  // The button to write a post also needs the compose callback, which the page may have been given
  // empty.
  _held.setEnabled(_write, open && _compose);
  QStringList keys;
  QHash<QString, QJsonObject> records;
  // After a failed reload the error row stands above the posts loaded earlier, which stay listed.
  if (_error || _posts.isEmpty()) keys << kStateKey;
  for (const QJsonObject& post : _posts) {
    const QString id = idOf(post);
    const QString key = ui::LazyList::itemKey(id);
    if (id.isEmpty() || records.contains(key)) continue;
    records.insert(key, post);
    keys << key;
  }
  keys << kAllKey;
  // Cards already made take the new record in place; new ones are built from _records.
  for (const QString& key : _list->madeKeys()) {
    auto* made = qobject_cast<PostCard*>(_list->rowWidget(key));
    const auto now = records.constFind(key);
    if (made && now != records.constEnd()) made->setPost(*now);
  }
  _records = std::move(records);
  // Both rows depend on more than their key, the error and the account, so they are refreshed even
  // when the keys stay the same.
  _list->refresh(kStateKey);
  _list->refresh(kAllKey);
  _list->setKeys(keys);
}

QWidget* PersonalStatusScreen::makeRow(const QString& key) {
  if (key == kStateKey) {
    if (_error) {
      QPointer<PersonalStatusScreen> self(this);
      return retryNotice(
          *_error,
          [self] {
            if (self) spawn(self->load());
          },
          this);
    }
    return emptyStateRow(ui::Glyph::article, veko::tr(this, QStringLiteral("还没有动态")),
                         veko::tr(this, QStringLiteral("文字、照片和可见范围都可以在发布时选择。")),
                         QStringLiteral("personal-status-empty"), this);
  }
  if (key == kAllKey) {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(16, 8, 16, 8);
    auto* all = new QPushButton(veko::tr(this, QStringLiteral("查看全部动态")), box);
    all->setObjectName(QStringLiteral("personal-status-all"));
    all->setProperty("variant", "text");
    all->setEnabled(_capture.current());
    QPointer<PersonalStatusScreen> self(this);
    connect(all, &QPushButton::clicked, this, [self] {
      // The row may have been made long before the click, so the account is tested again, and the
      // user record, which may be missing, before it is read.
      if (!self || !self->_capture.current() || !self->_session->user()) return;
      spawn(openUserProfile(self, self->_session, self->_facts, self->_links, self->_session->user()->toVariantMap(),
                            /*postsOnly=*/true));
    });
    row->addStretch(1);
    row->addWidget(all);
    row->addStretch(1);
    return box;
  }
  PostCard::Options options;
  options.authorTappable = true;
  options.feedText = false;
  QPointer<PersonalStatusScreen> self(this);
  options.onChanged = [self] { return reloadStatus(self); };
  return new PostCard(_session, _facts, _links.social, _records.value(key), options);
}

}  // namespace veko
