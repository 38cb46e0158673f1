/*
 * Shows a group's public profile as one lazy list of keyed rows. load() fetches the publisher and
 * then a page of its posts, stores both in members and calls refreshView(), which turns that state
 * into an ordered list of keys and a map from key to post. The list then calls makeRow() for the
 * widgets, so the map has to be in place before the keys are handed over. The first load captures
 * the backend and account, and later replies are dropped when these no longer match the session or
 * when a newer load has raised the generation counter.
 */
#include "app/ui/feed/people/publisher_profile.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/base/json_count.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chat_links.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/people/people_parts.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/group_identity_badge.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/page_parts.h"

namespace veko {

// These keys name the rows that are not posts. makeRow() compares them first and takes whatever is
// left for a post, whose key comes from itemKey().
const QString PublisherProfileScreen::kFailedKey = ui::LazyList::ownKey(QStringLiteral("failed"));
const QString PublisherProfileScreen::kHeaderKey = ui::LazyList::ownKey(QStringLiteral("header"));
const QString PublisherProfileScreen::kNoneKey = ui::LazyList::ownKey(QStringLiteral("none"));
const QString PublisherProfileScreen::kMoreKey = ui::LazyList::ownKey(QStringLiteral("more"));
const QString PublisherProfileScreen::kProgressKey = ui::LazyList::ownKey(QStringLiteral("progress"));

namespace {

// The pointer is a parameter, so it is copied into the coroutine's frame and outlives the callback
// that started it. A capturing lambda written as a coroutine would read its captures from the
// lambda object, which may be gone by then.
QCoro::Task<void> reloadFromTheTop(QPointer<PublisherProfileScreen> self) {
  if (self) co_await self->load(true);
}

}  // namespace

PublisherProfileScreen::PublisherProfileScreen(Session* session, ShellFacts* facts, SocialLinks links,
                                               QString publisherId, QVariantMap initial, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _links(std::move(links)), _id(std::move(publisherId)) {
  setObjectName(QStringLiteral("publisher-profile-screen"));
  // An empty map must stay "no publisher": refreshView() shows the progress row only while none is
  // known. A map passed in by the caller puts the header up before the first reply.
  if (!initial.isEmpty()) _publisher = initial;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(makeAppBar(this, QStringLiteral("群主页")));
  _switched = new Notice(QStringLiteral("账号已切换，请重新打开此页面"), /*warning=*/false, this);
  _switched->setObjectName(QStringLiteral("publisher-switched"));
  column->addWidget(_switched);
  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("publisher-list"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("群主页")));
  _list->setEstimatedRowHeight(180);
  _list->setPadding(0, 24);
  _list->setMaximumWidth(760);
  _list->setRefresh([this]() -> QCoro::Task<void> { co_await load(true); });
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  // The weight of 1000 against 1 on each side gives the list nearly the whole width until its
  // maximum of 760 stops it; the two stretches share what remains.
  centre->addWidget(_list, 1000);
  centre->addStretch(1);
  column->addLayout(centre, 1);
  column->addStretch(0);
  if (_session) connect(_session, &Session::changed, this, [this] { sessionChanged(); });
  // Draws the starting state, with _loading still true from its initialiser, before load() has
  // anything to show.
  refreshView();
  spawn(load(true));
}

// Makes the generation held by a waiting load() stale; its QPointer test covers the time after the
// page is gone.
PublisherProfileScreen::~PublisherProfileScreen() { ++_generation; }

void PublisherProfileScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

void PublisherProfileScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange && event->type() != QEvent::PaletteChange) return;
  // These rows hold text that was translated when they were made, so they are refreshed for the
  // new language.
  for (const QString& key : {kFailedKey, kHeaderKey, kNoneKey, kMoreKey}) _list->refresh(key);
}

// Before the first load has captured an account, having a session is enough. After that both the
// backend and the user id must be the captured ones; a missing user id reads as the empty string
// on both sides, so signing in on a page captured signed out also counts as a switch.
bool PublisherProfileScreen::current() const {
  if (!_session || !_captured) return _session != nullptr;
  return _session->backend() == _backend && _session->userId().value_or(QString()) == _account;
}

// Null when the list has no widget for the post or the widget is not a PostCard.
PostCard* PublisherProfileScreen::card(const QString& postId) const {
  return qobject_cast<PostCard*>(_list->rowWidget(ui::LazyList::itemKey(postId)));
}

// For publisher g1 with cursor p40 the next page is "/posts?publisherId=g1&limit=20&before=p40". A
// reset leaves out the cursor, as does a next page asked for while there is none.
QString PublisherProfileScreen::postsPath(bool reset) const {
  QString query =
      QStringLiteral("publisherId=") + formComponent(_id) + QStringLiteral("&limit=") + QString::number(kPageSize);
  if (!reset && _cursor) query += QStringLiteral("&before=") + formComponent(*_cursor);
  return QStringLiteral("/posts?") + query;
}

// Both replies are fetched and checked before a member takes new content, so a failure leaves the
// publisher and posts as they were and only changes the flags.
QCoro::Task<void> PublisherProfileScreen::load(bool reset) {
  if (!_session) co_return;
  // The account the page opened under is the one of its first load.
  if (!_captured) {
    _captured = true;
    _backend = _session->backend();
    _account = _session->userId().value_or(QString());
  }
  // A reset may overtake a running load, whose generation then goes stale. A next page is not
  // started while another load runs, since both would work from the same cursor.
  if (!current() || !_backend || (!reset && _loading)) co_return;
  QPointer<PublisherProfileScreen> self(this);
  // Holds the session for the length of the coroutine, which may outlast the page.
  auto session = _session->shared_from_this();
  const int generation = ++_generation;
  _loading = true;
  _failed = false;
  refreshView();
  const QString postsPath = this->postsPath(reset);
  try {
    const QJsonObject publisherReply = co_await session->api(QStringLiteral("/publishers/") + encodePathSegment(_id));
    // Tested after each wait, with self first because the other two tests read the page. A stale
    // load leaves _loading alone: the newer load or sessionChanged() has set it since.
    if (!self || !self->current() || generation != self->_generation) co_return;
    const QJsonObject postsReply = co_await session->api(postsPath);
    if (!self || !self->current() || generation != self->_generation) co_return;
    const QJsonValue shown = publisherReply.value(QLatin1String("publisher"));
    // A reply without the field is accepted and keeps the publisher already known; any other value
    // that is not an object, null included, fails the load. The exception only leads to the catch
    // below, as failedRow() has its own words.
    if (!shown.isObject() && !shown.isUndefined()) throw ApiException(utf8Text("群主页加载失败，请重试"));
    const QList<QJsonObject> page = rows(postsReply.value(QLatin1String("posts")));
    if (shown.isObject()) _publisher = shown.toObject().toVariantMap();
    if (reset) {
      _posts = page;
      _cursor.reset();
    } else {
      // A post listed already keeps its place and takes the new content.
      QHash<QString, qsizetype> at;
      // Example: with a, b, c listed, a page of c and d replaces c at index 2 and appends d at
      // index 3. New ids enter the map too, so an id repeated within the page overwrites its entry
      // instead of being listed twice.
      for (qsizetype i = 0; i < _posts.size(); ++i) at.insert(idOf(_posts[i]), i);
      for (const QJsonObject& post : page) {
        const auto found = at.constFind(idOf(post));
        if (found != at.constEnd()) {
          _posts[*found] = post;
        } else {
          at.insert(idOf(post), _posts.size());
          _posts.append(post);
        }
      }
    }
    // The cursor is the last post of this page, not of the merged list. An empty page leaves it as
    // it was, which after a reset means none.
    if (!page.isEmpty()) _cursor = idOf(page.constLast());
    // Only a JSON true counts; a missing field, the text "true" or the number 1 all end the
    // paging.
    _hasMore = postsReply.value(QLatin1String("hasMore")) == QJsonValue(true);
    _loading = false;
    _failed = false;
  } catch (...) {
    if (!self || !self->current() || generation != self->_generation) co_return;
    _loading = false;
    _failed = true;
    // Remembered for the retry button, which calls load() with the opposite of this flag.
    _nextFailed = !reset;
  }
  refreshView();
}

// Runs on every change the session reports and does nothing while the account is still the same.
// After a switch it raises the generation, so a reply for the old account cannot be stored, and
// drops that account's content.
void PublisherProfileScreen::sessionChanged() {
  if (current()) return;
  ++_generation;
  _publisher.reset();
  _posts.clear();
  _hasMore = false;
  _loading = false;
  refreshView();
}

// Rebuilds the key list from the members and hands it to the list. With a failed load and no
// publisher the post loop adds nothing, so the failure row stands alone.
void PublisherProfileScreen::refreshView() {
  const bool now = current();
  _switched->setVisible(!now);
  _list->setVisible(now);
  QStringList keys;
  QHash<QString, QJsonObject> records;
  if (now) {
    if (_loading && !_publisher) {
      keys << kProgressKey;
    } else {
      if (_failed) keys << kFailedKey;
      if (_publisher) keys << kHeaderKey;
      if (_publisher && _posts.isEmpty()) {
        keys << kNoneKey;
      } else {
        for (const QJsonObject& post : _posts) {
          const QString id = idOf(post);
          const QString key = ui::LazyList::itemKey(id);
          // Keys must be unique and lead back to one record, so a post without an id is left out
          // and the first of two with the same id wins.
          if (id.isEmpty() || records.contains(key)) continue;
          records.insert(key, post);
          keys << key;
        }
      }
      if (_publisher && _hasMore) keys << kMoreKey;
    }
  }
  // Cards that already exist get the new record in place instead of being built again.
  for (const QString& key : _list->madeKeys()) {
    auto* made = qobject_cast<PostCard*>(_list->rowWidget(key));
    const auto record = records.constFind(key);
    if (made && record != records.constEnd()) made->setPost(*record);
  }
  // Before setKeys(), because makeRow() reads the post for a new key from _records.
  _records = std::move(records);
  // The header shows the count, the next-page button follows _loading, and the failure row belongs
  // to the last load. The empty and progress rows do not depend on loaded data and are left alone.
  for (const QString& key : {kFailedKey, kHeaderKey, kMoreKey}) _list->refresh(key);
  _list->setKeys(keys);
  _list->remeasure();
}

QWidget* PublisherProfileScreen::makeRow(const QString& key) {
  if (key == kProgressKey) return progressRow(this);
  if (key == kFailedKey) return failedRow();
  if (key == kHeaderKey) return header();
  if (key == kNoneKey) {
    auto* label = peopleLabel(veko::tr(this, QStringLiteral("这个群还没有公开动态")), 14, 400, true, this);
    label->setObjectName(QStringLiteral("publisher-no-posts"));
    label->setContentsMargins(20, 16, 20, 16);
    return label;
  }
  if (key == kMoreKey) {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(16, 8, 16, 8);
    auto* button = new QPushButton(veko::tr(this, QStringLiteral("加载更多")), box);
    button->setObjectName(QStringLiteral("publisher-more"));
    button->setProperty("variant", "text");
    // Follows _loading through refreshView(), which refreshes this row when a load starts and
    // ends.
    button->setEnabled(!_loading);
    connect(button, &QPushButton::clicked, this, [this] { spawn(load(false)); });
    row->addStretch(1);
    row->addWidget(button);
    row->addStretch(1);
    return box;
  }
  PostCard::Options options;
  options.authorTappable = false;
  options.feedText = false;
  // The card keeps this callback, so it holds a guarded pointer and not the page itself.
  QPointer<PublisherProfileScreen> self(this);
  options.onChanged = [self] { return reloadFromTheTop(self); };
  return new PostCard(_session, _facts, _links, _records.value(key), options);
}

QWidget* PublisherProfileScreen::failedRow() {
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("publisher-failed"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(20, 10, 16, 4);
  const QString words = veko::tr(this, QStringLiteral("群主页加载失败，请重试"));
  row->addWidget(peopleLabel(words, 14, 400, false, box), 1);
  auto* again = new QPushButton(veko::tr(this, QStringLiteral("重试")), box);
  ui::bindRetryToNotice(box, words, again);
  again->setObjectName(QStringLiteral("publisher-retry"));
  again->setProperty("variant", "text");
  // The retry repeats what failed: the next page, or the whole page.
  connect(again, &QPushButton::clicked, this, [this] { spawn(load(!_nextFailed)); });
  row->addWidget(again);
  return box;
}

QWidget* PublisherProfileScreen::header() {
  const QVariantMap shown = _publisher.value_or(QVariantMap());
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("publisher-header"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(20, 16, 20, 12);
  row->setSpacing(14);
  row->addWidget(new GroupAvatar(shown, _facts, 34, box), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(6);
  const QVariant nameValue = shown.value(QStringLiteral("name"));
  auto* name = peopleLabel(nameValue.isValid() ? shownName(nameValue.toString()) : QString(), 20, 800, false, box);
  name->setObjectName(QStringLiteral("publisher-name"));
  name->setWordWrap(false);
  nameRow->addWidget(name);
  nameRow->addWidget(new GroupIdentityBadge(box));
  nameRow->addStretch(1);
  texts->addLayout(nameRow);
  // A JSON null is present in the map but isNull(), so testing contains() alone would still add
  // the line for an account without a number.
  if (shown.contains(QStringLiteral("accountNumber")) && !shown.value(QStringLiteral("accountNumber")).isNull()) {
    auto* number = peopleLabel(QStringLiteral("@") + shownName(shown.value(QStringLiteral("accountNumber")).toString()),
                               13, 400, true, box);
    number->setObjectName(QStringLiteral("publisher-number"));
    texts->addWidget(number);
  }
  // The server's count only when it is one (a whole number of zero or more); else, as when it sends none,
  // the posts loaded so far. Its text ("1e+300", words) is never shown as it came.
  const qint64 count = jsonCount(shown.value(QStringLiteral("postCount")), -1);
  // Example: a postCount of 12 shows 12; a missing one with 20 posts loaded shows 20.
  const QString countText = QString::number(count >= 0 ? count : qint64(_posts.size()));
  auto* line =
      peopleLabel(veko::tr(this, QStringLiteral("群身份 · 公开动态 {0}"), QVariantList{countText}), 12, 400, true, box);
  line->setObjectName(QStringLiteral("publisher-line"));
  texts->addWidget(line);
  row->addLayout(texts, 1);
  return box;
}

QCoro::Task<void> openPublisherProfile(QWidget* from, Session* session, ShellFacts* facts, SocialLinks links,
                                       QString publisherId, QVariantMap initial) {
  auto* nav = from ? ui::Navigator::of(from) : nullptr;
  // Checked before the page is made, because its constructor already starts a load.
  if (!nav || !session) co_return;
  auto* page = new PublisherProfileScreen(session, facts, std::move(links), std::move(publisherId), std::move(initial));
  co_await nav->push(page);
}

}  // namespace veko
