/*
 * Shows one person's page, or only their posts: a card, a heading, a status row, post cards and a
 * button for older posts, in one lazily made list. State flows one way: load() and loadMore()
 * write the person, relation, counts and posts, updateCard() changes the card in place, and
 * rebuild() turns the rest into row keys for which makeRow() builds widgets. The flags for
 * loading, errors and running actions are shared by these steps, so they are set before the rows
 * that read them are refreshed. Tickets from _loads and guarded pointers to the page keep a late
 * answer from writing into a page that is gone or belongs to another account.
 */
#include "app/ui/feed/people/user_profile.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/json_count.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/feed/people/people_parts.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

using ui::VekoPalette;

// The page's own rows take their keys from ownKey and the posts from itemKey. makeRow() compares
// with these four first and treats whatever is left as a post.
const QString UserProfileScreen::kCardKey = ui::LazyList::ownKey(QStringLiteral("card"));
const QString UserProfileScreen::kHeadingKey = ui::LazyList::ownKey(QStringLiteral("heading"));
const QString UserProfileScreen::kStatusKey = ui::LazyList::ownKey(QStringLiteral("status"));
const QString UserProfileScreen::kMoreKey = ui::LazyList::ownKey(QStringLiteral("more"));
// The one field of the person whose change makes the whole card anew, see updateCard().
const QString UserProfileScreen::kCardBackgroundField = QStringLiteral("profileCardBackgroundImageId");

namespace {

// A person without an id reads as an empty string here, so an empty `id` would match such a
// record.
bool listed(const QList<QJsonObject>& people, const QString& id) {
  for (const QJsonObject& person : people)
    if (person.value(QLatin1String("id")).toString() == id) return true;
  return false;
}

// "{0}年{1}月加入" from the year and month as the timestamp writes them: the joining month is the
// server's, not the month it falls in here.
QString joinedLine(QWidget* context, const QVariant& value) {
  // Each early return gives an empty text, for which fillCard() makes no line at all.
  if (value.typeId() != QMetaType::QString) return {};
  const QString text = value.toString();
  if (!parseTimestamp(text)) return {};
  static const QRegularExpression date(QStringLiteral("\\A(\\d{4})-(\\d{2})"));
  const QRegularExpressionMatch match = date.match(text);
  if (!match.hasMatch()) return {};
  // "2024-03-31T20:00:00Z" gives "2024" and "03"; going through toInt() turns the month into "3",
  // so the line reads 2024年3月加入. Nothing is converted to local time, which could move this moment
  // into April.
  return veko::tr(context, QStringLiteral("{0}年{1}月加入"),
                  QVariantList{match.captured(1), QString::number(match.captured(2).toInt())});
}

// A post card's change reloads without the indicator. A coroutine of its own, so that nothing it
// needs lives in the card's closure, which goes with the card.
QCoro::Task<void> reloadQuietly(QPointer<UserProfileScreen> self) {
  // With false, _loading keeps its value, so the posts stay listed while the answer is on its way.
  // The guarded pointer is a parameter and thus lives in the coroutine's own frame.
  if (self) co_await self->load(false);
}

}  // namespace

// The bar, the title and the list must exist before rebuild() runs, since it writes to them. The
// person passed in fills the card at once and is replaced by the server's record when load()
// lands.
UserProfileScreen::UserProfileScreen(Session* session, ShellFacts* facts, ChatLinks links, QVariantMap person,
                                     bool postsOnly, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _links(std::move(links)),
      _postsOnly(postsOnly),
      _person(std::move(person)),
      _loads(session),
      _shownFor(session) {
  setObjectName(QStringLiteral("user-profile-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QWidget* bar = makeAppBar(this, _postsOnly ? QStringLiteral("{0}的动态圈") : QStringLiteral("个人主页"));
  // On a posts-only page the bar starts with the bare "{0}" text; rebuild() puts the name in
  // before the constructor ends.
  _title = bar->findChild<QLabel*>(QStringLiteral("look-app-bar-title"));
  const QString me = _session ? _session->userId().value_or(QString()) : QString();
  // The account's own page gets neither button, which is why later code tests both pointers before
  // use. Without a signed-in user `me` is empty, so a person with an id does get them.
  if (userId() != me) {
    const QColor colour = VekoPalette::of(this).text();
    _reportButton =
        peopleIconButton(peopleIcon(PeopleIcon::flag, 22, colour), veko::tr(this, QStringLiteral("举报用户")), bar);
    _reportButton->setObjectName(QStringLiteral("user-profile-report"));
    // The report form may not be in this build: the button stays, without an action.
    _reportButton->setEnabled(static_cast<bool>(_links.social.openReport));
    connect(_reportButton, &QToolButton::clicked, this, [this] { report(); });
    _blockButton =
        peopleIconButton(peopleIcon(PeopleIcon::block, 22, colour), veko::tr(this, QStringLiteral("拉黑用户")), bar);
    _blockButton->setObjectName(QStringLiteral("user-profile-block"));
    connect(_blockButton, &QToolButton::clicked, this, [this] { spawn(block()); });
    bar->layout()->addWidget(_reportButton);
    bar->layout()->addWidget(_blockButton);
  }
  column->addWidget(bar);
  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("user-profile-list"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("TA 的动态")));
  _list->setEstimatedRowHeight(180);
  _list->setPadding(0, 24);
  _list->setRefresh([this]() -> QCoro::Task<void> { co_await load(true); });
  connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { nearEnd(); });
  // The range has to be watched as well as the value: a first page too short to scroll never
  // changes the value, so older posts would not be fetched by themselves.
  connect(_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { nearEnd(); });
  // A readable column on a wide window.
  _list->setMaximumWidth(760);
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  // The list takes nearly all the width until it reaches its maximum, then the two stretches share
  // the rest: at 1160 px the list has 760 and each side 200.
  centre->addWidget(_list, 1000);
  centre->addStretch(1);
  column->addLayout(centre, 1);
  if (_session) connect(_session, &Session::changed, this, [this] { sessionChanged(); });
  // Without a session load() returns at once, so this call is then the one that fills the list.
  rebuild();
  spawn(load(true));
}

// Requests still running hold tickets from _loads; dropping them here means that their answers no
// longer land.
UserProfileScreen::~UserProfileScreen() { _loads.drop(); }

void UserProfileScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

// Icons are painted in a fixed colour and rows hold text already translated, so both are made
// again. The card is refreshed as a whole instead of through updateCard(), because its pieces are
// compared by their data, which a new language or palette leaves unchanged.
void UserProfileScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange && event->type() != QEvent::PaletteChange) return;
  const QColor colour = VekoPalette::of(this).text();
  if (_reportButton) _reportButton->setIcon(peopleIcon(PeopleIcon::flag, 22, colour));
  if (_blockButton) _blockButton->setIcon(peopleIcon(PeopleIcon::block, 22, colour));
  for (const QString& key : {kCardKey, kHeadingKey, kStatusKey, kMoreKey}) _list->refresh(key);
  rebuild();
}

void UserProfileScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The demo answers at once, so the card is often filled before the page is placed: its buttons and lines
  // were measured by the unthemed style and kept that size under the window's theme ("互相关注" cut in
  // 88 px, 发消息 a 26 px strip, at every window size). Shown, each piece is styled and measured again.
  if (_cardContent && _list) _list->restyleMadeContent(_cardContent);
}

// Read from _person each time, which load() replaces with the server's record. A missing id gives
// an empty string.
QString UserProfileScreen::userId() const { return _person.value(QStringLiteral("id")).toString(); }

// Already holds the "?", so loadMore() can append its own parameter with "&".
QString UserProfileScreen::feedPath() const { return QStringLiteral("/posts?authorId=") + formComponent(userId()); }

// The relation as the session's lists have it, used to notice changes; what the page shows is the
// server's answer in _relation. The order decides when a person is in several lists: a friend who
// is also among the requests counts as accepted.
QString UserProfileScreen::localRelation() const {
  if (!_session) return QStringLiteral("none");
  const QString id = userId();
  if (_session->userId() && *_session->userId() == id) return QStringLiteral("self");
  if (listed(_session->friends(), id)) return QStringLiteral("accepted");
  if (listed(_session->incomingRequests(), id)) return QStringLiteral("incoming");
  if (listed(_session->outgoingRequests(), id)) return QStringLiteral("outgoing");
  return QStringLiteral("none");
}

// One string to compare instead of five values, for example "accepted:true:true:12:30". The two
// sizes belong to the signed-in account's own lists, so following somebody else changes it too and
// reloads this page, which matters on the account's own page where those counts are shown.
QString UserProfileScreen::relationSignature() const {
  if (!_session) return {};
  const QString id = userId();
  auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
  return QStringList{localRelation(), flag(_session->follows(id)), flag(_session->followedBy(id)),
                     QString::number(_session->following().size()), QString::number(_session->followers().size())}
      .join(QLatin1Char(':'));
}

// A word outside the known five is treated as "none", so the page offers the follow button and the
// general caption.
QString UserProfileScreen::shownRelation() const {
  static const QStringList known{QStringLiteral("self"), QStringLiteral("accepted"), QStringLiteral("incoming"),
                                 QStringLiteral("outgoing"), QStringLiteral("none")};
  return known.contains(_relation) ? _relation : QStringLiteral("none");
}

// Null when the row's widget is not a PostCard.
PostCard* UserProfileScreen::card(const QString& postId) const {
  return qobject_cast<PostCard*>(_list->rowWidget(ui::LazyList::itemKey(postId)));
}

// Runs at every change of the session, whatever it was about, so it must find out whether this
// page is concerned before it asks the server again.
void UserProfileScreen::sessionChanged() {
  if (!_session) return;
  if (!_shownFor.sameAsOpened(_session)) {
    // Another account (or none): what the previous one asked is dropped, and the page is the new
    // account's to load, or stays empty while no one is signed in.
    _shownFor = OpenedAccount(_session);
    _loads.drop();
    // The old account's signature must not be compared with the new one's; once empty, it is
    // filled by the next load or the next change.
    _lastRelation.reset();
    if (_session->user()) {
      spawn(load(true));
    } else {
      // A dropped load returns before it reaches its own reset of _loading, so the flag is cleared
      // here. Otherwise the empty page would show progress for good.
      _loading = false;
      _loadingMore = false;
      _posts.clear();
      _hasMore = false;
      _relation = QStringLiteral("none");
      _list->refresh(kMoreKey);
      updateCard();
      rebuild();
    }
    return;
  }
  if (!_session->user()) return;
  const QString signature = relationSignature();
  // With nothing to compare with yet, the signature is only recorded; the next test then finds the
  // two equal and no reload starts.
  if (!_lastRelation) _lastRelation = signature;  // its first use
  if (signature == *_lastRelation) return;
  // Stored before the load starts, so further session changes with the same signature do not start
  // another one while it runs.
  _lastRelation = signature;
  spawn(load(true));
}

// Fetches the person and the first page of posts together and takes both or neither. The card is
// left alone until the answer lands, so its buttons do not vanish during a reload.
QCoro::Task<void> UserProfileScreen::load(bool showLoading) {
  if (!_session) co_return;
  QPointer<UserProfileScreen> self(this);
  // Keeps the session alive across the awaits even if the page goes. For the same reason no member
  // may be touched after an await before `self` has been tested.
  auto session = _session->shared_from_this();
  // A later ask() makes this ticket stale, so of two overlapping loads only the newer one writes
  // its result.
  const AnswerGate::Ticket asked = _loads.ask();
  if (showLoading) _loading = true;
  _error.reset();
  rebuild();
  try {
    // Both requests are started before the first is awaited, so they run side by side. `failure`
    // is a local that both report into, so both must have finished before it is thrown or goes out
    // of scope.
    std::exception_ptr failure;
    auto personRead = Session::settled(session->api(QStringLiteral("/users/") + encodePathSegment(userId())), failure);
    auto postsRead = Session::settled(session->api(feedPath()), failure);
    const QJsonObject personReply = co_await personRead;
    const QJsonObject postsReply = co_await postsRead;
    if (failure) std::rethrow_exception(failure);
    if (!self || !asked.lands()) co_return;
    const QJsonValue user = personReply.value(QLatin1String("user"));
    const QJsonValue relation = personReply.value(QLatin1String("relation"));
    // An incomplete reply fails before anything is stored, so the page never mixes a new person
    // with an old relation.
    if (!user.isObject() || !relation.isString()) throw ApiException(utf8Text("用户资料不完整"));
    const QList<QJsonObject> posts = rows(postsReply.value(QLatin1String("posts")));
    _person = user.toObject().toVariantMap();
    _relation = relation.toString();
    _counts = personReply.value(QLatin1String("counts")).toObject();
    _posts = posts;
    // Only a JSON true counts; a missing field, a number or a string means that there are no older
    // posts.
    _hasMore = postsReply.value(QLatin1String("hasMore")) == QJsonValue(true);
    // This answer already reflects the session's present lists, so recording their signature
    // spares a reload at the next unrelated change.
    _lastRelation = relationSignature();
  } catch (...) {
    // A failure that comes too late is dropped in silence: the newer load shows its own result.
    if (!self || !asked.lands()) co_return;
    _error = errorText(std::current_exception());
    // The posts give way to the retry notice, also after a quiet reload. Person, relation and
    // counts keep their last good values.
    _posts.clear();
    _hasMore = false;
  }
  if (!self || !asked.lands()) co_return;
  // Must come before updateCard(), because fillCard() adds the counts and buttons only when
  // nothing is loading or failed.
  _loading = false;
  updateCard();
  // Title and caption depend on the relation, which may just have changed.
  _list->refresh(kHeadingKey);
  rebuild();
}

// Called by the button and by nearEnd(), so a call during a running request must do nothing. An
// empty list is refused because the last post's id is the starting point of the next page.
QCoro::Task<void> UserProfileScreen::loadMore() {
  if (!_session || _loading || _loadingMore || !_hasMore || _posts.isEmpty()) co_return;
  QPointer<UserProfileScreen> self(this);
  auto session = _session->shared_from_this();
  // Joins the load that is current instead of superseding it: a reload makes this ticket stale,
  // while fetching older posts leaves a reload's ticket valid.
  const AnswerGate::Ticket more = _loads.join();
  _loadingMore = true;
  _list->refresh(kMoreKey);
  const QString path = feedPath() + QStringLiteral("&before=") + encodeQueryValue(idOf(_posts.constLast()));
  auto work = [self, session, more, path]() -> QCoro::Task<void> {
    const QJsonObject reply = co_await session->api(path);
    // Dropped by a reload or by another account signing in meanwhile.
    if (!self || !more.lands()) co_return;
    const QList<QJsonObject> page = rows(reply.value(QLatin1String("posts")));
    // Skips posts the page already has as well as repeats within the reply. With 43, 42, 41 shown
    // and 41, 40, 40 answered, only one 40 is appended.
    QSet<QString> seen;
    for (const QJsonObject& post : self->_posts) seen.insert(idOf(post));
    for (const QJsonObject& post : page) {
      if (seen.contains(idOf(post))) continue;
      seen.insert(idOf(post));
      self->_posts.append(post);
    }
    self->_hasMore = reply.value(QLatin1String("hasMore")) == QJsonValue(true);
  };
  // `work` stays a named local because the coroutine reads its captures from the closure, which
  // therefore has to outlive the await below.
  auto running = guarded(this, work);
  co_await running;
  if (!self) co_return;
  // Cleared even when the answer was dropped, or no older page could be asked for again.
  _loadingMore = false;
  _list->refresh(kMoreKey);
  rebuild();
}

// Scroll signals come in quick succession; loadMore() sets _loadingMore before its first await, so
// the next signal already stops at the first test.
void UserProfileScreen::nearEnd() {
  if (_loading || _loadingMore || !_hasMore || _posts.isEmpty()) return;
  QScrollBar* bar = _list->verticalScrollBar();
  // What remains below the view: a maximum of 3000 and a value of 2600 leave 400, which loads only
  // if that is under kLoadAhead. A list that cannot scroll leaves 0.
  if (std::max(0, bar->maximum() - bar->value()) >= kLoadAhead) return;
  spawn(loadMore());
}

// Works out the full order of rows from the present state and can be called at any time: card,
// heading, status, posts, button for older posts. The card's content is not updated here; that is
// updateCard()'s part.
void UserProfileScreen::rebuild() {
  if (_title && _postsOnly) {
    _title->setText(veko::tr(this, QStringLiteral("{0}的动态圈"),
                             QVariantList{isolatedName(_person.value(QStringLiteral("name")).toString())}));
  }
  if (_blockButton) _blockButton->setEnabled(!_busy);
  QStringList keys;
  if (!_postsOnly) keys << kCardKey;
  keys << kHeadingKey;
  const bool ready = !_loading && !_error;
  // One status row stands for loading, failure and no posts. In the first two cases the posts are
  // left out even if _posts still holds some.
  if (!ready || _posts.isEmpty()) keys << kStatusKey;
  QHash<QString, QJsonObject> records;
  if (ready) {
    for (const QJsonObject& post : _posts) {
      const QString id = idOf(post);
      const QString key = ui::LazyList::itemKey(id);
      // The key is the row's identity, so a post without an id cannot be listed and of two with
      // the same id the first wins.
      if (id.isEmpty() || records.contains(key)) continue;
      records.insert(key, post);
      keys << key;
    }
    if (_hasMore) keys << kMoreKey;
  }
  // Has to happen before setKeys(), since makeRow() looks up the post of a new row in _records.
  _records = std::move(records);
  // Cards that stay follow their post in place, so an action running on one keeps its state.
  bool grown = false;
  for (const QString& key : _list->madeKeys()) {
    if (auto* made = qobject_cast<PostCard*>(_list->rowWidget(key))) {
      const auto now = _records.constFind(key);
      if (now == _records.constEnd()) continue;
      made->setPost(*now);
      grown = true;
    }
  }
  // The key stays the same while its meaning moves between progress, error and empty, so without
  // this the old widget would remain. The button for older posts likewise changes its text under
  // one key.
  _list->refresh(kStatusKey);
  _list->refresh(kMoreKey);
  _list->setKeys(keys);
  // A changed post can be taller or shorter than before, so the heights kept by the list are taken
  // again.
  if (grown) _list->remeasure();
}

QWidget* UserProfileScreen::makeRow(const QString& key) {
  if (key == kCardKey) return identityCard();
  if (key == kHeadingKey) return heading();
  if (key == kStatusKey) return statusArea();
  if (key == kMoreKey) return moreButton();
  // What is left is a post's key. Its author is the person whose page this is, so tapping the
  // author would lead nowhere new.
  PostCard::Options options;
  options.authorTappable = false;
  options.feedText = false;
  QPointer<UserProfileScreen> self(this);
  options.onChanged = [self] { return reloadQuietly(self); };
  return new PostCard(_session, _facts, _links.social, _records.value(key), options);
}

// Makes the card from nothing. The content and its KeyedColumn are replaced together, as the
// column fills the layout of exactly that content, and both must be set before fillCard() uses
// them.
QWidget* UserProfileScreen::identityCard() {
  auto* content = new QWidget(this);
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 22, 20, 20);
  column->setSpacing(6);
  _cardContent = content;
  _cardPieces = std::make_unique<ui::KeyedColumn>(column);
  fillCard();
  QVariantMap person = _person;
  if (person.value(QStringLiteral("id")).toString().isEmpty()) person.insert(QStringLiteral("id"), userId());
  auto* card = new PersonalInfoCard(_facts, content, person);
  card->setObjectName(QStringLiteral("user-profile-card"));
  auto* box = new QWidget(this);
  auto* holder = new QVBoxLayout(box);
  holder->setContentsMargins(16, 12, 16, 4);
  holder->addWidget(card);
  _cardRow = box;
  // The picture this card was made with, for updateCard() to compare with the person loaded later.
  _cardBackground = _person.value(kCardBackgroundField);
  return box;
}

void UserProfileScreen::updateCard() {
  // The card changes in place, so its control that has the keyboard stays the same widget; only another
  // background picture, which the card itself draws, makes it again.
  if (_cardRow && _cardContent && _list->rowWidget(kCardKey) == _cardRow &&
      _person.value(kCardBackgroundField) == _cardBackground) {
    fillCard();
    _list->remeasure();
    return;
  }
  _list->refresh(kCardKey);
}

// One pass names the pieces the card should have now, from top to bottom, each with the value it
// depends on; a piece is built again only when that value differs. Whatever a builder shows must
// therefore be in its value or be set after add(), and end() has to close the pass.
void UserProfileScreen::fillCard() {
  QWidget* content = _cardContent;
  ui::KeyedColumn& pieces = *_cardPieces;
  pieces.add(
      QStringLiteral("avatar"), _person, [&] { return new PersonAvatar(_person, 42, _facts, content); }, 0,
      Qt::AlignHCenter);
  const QString nameText = _person.value(QStringLiteral("name")).toString();
  pieces.add(QStringLiteral("name"), nameText, [&] {
    auto* name = peopleLabel(shownName(nameText), 24, 800, false, content);
    name->setObjectName(QStringLiteral("user-profile-name"));
    name->setAlignment(Qt::AlignHCenter);
    return name;
  });
  const QString number = _person.value(QStringLiteral("accountNumber")).toString();
  pieces.add(QStringLiteral("number"), number, [&] {
    auto* handle = peopleLabel(QStringLiteral("VEKO · ") + (number.isEmpty() ? QStringLiteral("—") : shownName(number)),
                               12, 400, true, content);
    handle->setObjectName(QStringLiteral("user-profile-number"));
    handle->setAlignment(Qt::AlignHCenter);
    return handle;
  });
  const QString joined = joinedLine(this, _person.value(QStringLiteral("joinedAt")));
  pieces.add(QStringLiteral("joined"), joined, [&]() -> QWidget* {
    if (joined.isEmpty()) return nullptr;
    auto* line = peopleLabel(joined, 12, 400, true, content);
    line->setObjectName(QStringLiteral("user-profile-joined"));
    line->setAlignment(Qt::AlignHCenter);
    return line;
  });
  const QVariant status = _person.value(QStringLiteral("statusText"));
  pieces.add(QStringLiteral("status"), status, [&]() -> QWidget* {
    // A null or a number from the server is no QString and gives no line, just like an empty text.
    if (status.typeId() != QMetaType::QString || status.toString().isEmpty()) return nullptr;
    // The person's own words, of any length the server passes on: a few lines of them.
    auto* line = peopleLabel(shownStatus(status.toString()), 14, 400, false, content);
    line->setObjectName(QStringLiteral("user-profile-status"));
    line->setAlignment(Qt::AlignHCenter);
    return line;
  });
  // Before the first answer the counts and the relation are unknown, so showing them would offer a
  // wrong button for a moment.
  if (!_loading && !_error) {
    const VekoPalette palette = VekoPalette::of(this);
    const QVariantList counted{jsonCount(_counts.value(QLatin1String("following"))),
                               jsonCount(_counts.value(QLatin1String("followers")))};
    pieces.add(QStringLiteral("counts"), counted, [&] {
      auto* row = new QWidget(content);
      auto* counts = new QHBoxLayout(row);
      counts->setContentsMargins(0, 0, 0, 0);
      counts->setSpacing(28);
      counts->addStretch(1);
      // A count's word is a row of its own, with the count in it: the bare "关注" is the follow button's verb
      // ("Follow"), while the count reads "3 Following".
      for (const auto& [field, word] : {std::pair{"following", "{0} 关注"}, std::pair{"followers", "{0} 粉丝"}}) {
        const qint64 count = jsonCount(_counts.value(QLatin1String(field)));
        auto* label = new QLabel(row);
        label->setObjectName(QStringLiteral("user-profile-count-") + QLatin1String(field));
        label->setTextFormat(Qt::RichText);
        // Filling the placeholder with nothing leaves just the word: "{0} 关注" becomes "关注", which
        // is then set beside a bold number. The accessible name below keeps the full phrase, for
        // example "3 关注".
        const QString wordText = veko::tr(this, QString::fromUtf8(word), {QString()}).trimmed();
        // The label is rich text, so the translated word is escaped. Colour and word go in through
        // one arg() call, so a percent sign in the word is not taken for a placeholder.
        label->setText(QStringLiteral("<b>%1</b> <span style=\"color:%2\">%3</span>")
                           .arg(count)
                           .arg(palette.mutedText().name(), wordText.toHtmlEscaped()));
        label->setAccessibleName(veko::tr(this, QString::fromUtf8(word), {count}));
        counts->addWidget(label);
      }
      counts->addStretch(1);
      return row;
    });
    const QString relation = shownRelation();
    if (relation == QLatin1String("self")) {
      pieces.add(
          QStringLiteral("self"), {},
          [&] {
            auto* chip = new QLabel(content);
            chip->setObjectName(QStringLiteral("user-profile-self"));
            chip->setTextFormat(Qt::PlainText);
            chip->setText(veko::tr(this, QStringLiteral("这是你的主页")));
            chip->setStyleSheet(QStringLiteral("padding:6px 14px;border-radius:14px;background:%1;color:%2;")
                                    .arg(palette.accentContainer().name(QColor::HexArgb), palette.accent().name()));
            return chip;
          },
          0, Qt::AlignHCenter);
    } else {
      // The button follows the session's lists itself and asks in the person's name: only another name
      // makes it again.
      pieces.add(
          QStringLiteral("follow"),
          QVariantList{_person.value(QStringLiteral("id")), _person.value(QStringLiteral("name"))},
          [&] {
            QPointer<UserProfileScreen> self(this);
            auto* follow = new FollowButton(_session, _person, [self] {
              if (self) spawn(self->load(true));
            });
            follow->setObjectName(QStringLiteral("user-profile-follow"));
            follow->setParent(content);
            return follow;
          },
          0, Qt::AlignHCenter);
    }
    if (relation == QLatin1String("accepted")) {
      // add() returns the button whether it was just built or kept. Its value is constant, so text
      // and enabled state, which follow _busy, are set after each pass rather than in the builder.
      auto* message = static_cast<QPushButton*>(pieces.add(QStringLiteral("message"), {}, [&] {
        auto* button = new QPushButton(content);
        button->setObjectName(QStringLiteral("user-profile-message"));
        button->setProperty("variant", "filled");
        button->setIcon(peopleIcon(PeopleIcon::chatBubble, 18, palette.onAccent()));
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this] { spawn(friendAction()); });
        return button;
      }));
      message->setText(veko::tr(this, _busy ? QStringLiteral("请稍候…") : QStringLiteral("发消息")));
      _held.setEnabled(message, !_busy);
    }
  }
  pieces.end();
}

// The list's accessible name is set to the same title, so that what is read out agrees with what
// is seen. Pending requests in either direction get the same caption as no relation.
QWidget* UserProfileScreen::heading() {
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("user-profile-heading"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(20, 16, 20, 8);
  column->setSpacing(2);
  const QString relation = shownRelation();
  // One's own page speaks of one's own posts, not of "their" posts.
  const QString title =
      veko::tr(this, relation == QLatin1String("self") ? QStringLiteral("我的动态") : QStringLiteral("TA 的动态"));
  column->addWidget(peopleLabel(title, 18, 700, false, box));
  _list->setAccessibleName(title);
  const QString caption = relation == QLatin1String("self") ? QStringLiteral("你的公开和好友动态")
                          : relation == QLatin1String("accepted")
                              ? QStringLiteral("公开动态与对你可见的好友动态")
                              : QStringLiteral("互相关注成为友人后，可查看对方的友人动态");
  auto* line = peopleLabel(veko::tr(this, caption), 12, 400, true, box);
  line->setObjectName(QStringLiteral("user-profile-caption"));
  column->addWidget(line);
  return box;
}

// Tested in this order because a reload can start while posts are missing: progress comes first,
// then the error, and "no posts" is claimed only after a good answer.
QWidget* UserProfileScreen::statusArea() {
  if (_loading) return progressRow(this);
  if (_error) {
    QPointer<UserProfileScreen> self(this);
    return retryNotice(
        *_error,
        [self] {
          if (self) spawn(self->load(true));
        },
        this);
  }
  return emptyStateRow(
      ui::Glyph::article, veko::tr(this, QStringLiteral("暂无可见动态")),
      veko::tr(this, shownRelation() == QLatin1String("self") ? QStringLiteral("你发布的动态会显示在这里。")
                                                              : QStringLiteral("对方发布可见动态后，会显示在这里。")),
      QStringLiteral("user-profile-empty"), this);
}

// Text and enabled state are read from _loadingMore once, when the row is made, so whoever changes
// the flag must refresh kMoreKey afterwards.
QWidget* UserProfileScreen::moreButton() {
  auto* box = new QWidget(this);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 8, 16, 8);
  auto* button = new QPushButton(
      veko::tr(this, _loadingMore ? QStringLiteral("正在加载…") : QStringLiteral("加载更早的动态")), box);
  button->setObjectName(QStringLiteral("user-profile-more"));
  button->setProperty("variant", "text");
  button->setEnabled(!_loadingMore);
  button->setCursor(Qt::PointingHandCursor);
  connect(button, &QPushButton::clicked, this, [this] { spawn(loadMore()); });
  row->addStretch(1);
  row->addWidget(button);
  row->addStretch(1);
  return box;
}

// Shares _busy with block(), so only one of the two runs at a time. Both updates are needed at
// start and end: updateCard() reaches the message button, rebuild() the block button in the bar.
QCoro::Task<void> UserProfileScreen::friendAction() {
  if (_busy || !_session) co_return;
  QPointer<UserProfileScreen> self(this);
  _busy = true;
  updateCard();
  rebuild();
  auto work = [self]() -> QCoro::Task<void> {
    if (!self || self->_relation != QLatin1String("accepted")) co_return;
    auto starting = startDirect(self, self->_session, self->_person, self->_links);
    co_await starting;
  };
  auto running = guarded(this, work);
  co_await running;
  if (!self) co_return;
  _busy = false;
  updateCard();
  rebuild();
}

QCoro::Task<void> UserProfileScreen::block() {
  if (_busy || !_session) co_return;
  QPointer<UserProfileScreen> self(this);
  const bool sure = co_await confirm(
      this, veko::tr(this, QStringLiteral("拉黑用户")),
      veko::tr(this,
               QStringLiteral("拉黑后将解除关注与友人关系，对方无法查看你的主页或联系你。解除拉黑不会自动恢复关系。")));
  // _busy is not yet set while the question is open, so another action may have begun meanwhile;
  // it is tested again before this one goes on.
  if (!self || !sure || self->_busy) co_return;
  _busy = true;
  updateCard();
  rebuild();
  // Session and id are taken now, so the request does not depend on the page staying open or on
  // _person staying the same.
  auto session = _session->shared_from_this();
  const QString id = userId();
  auto work = [self, session, id]() -> QCoro::Task<void> {
    co_await session->setBlocked(id, true);
    if (!self) co_return;
    // The notice needs the page as its context, so it comes before the page is taken off the
    // navigator.
    toast(self, QStringLiteral("已拉黑，可在黑名单管理中解除"));
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  };
  auto running = guarded(this, work);
  co_await running;
  // Success has taken the page off the navigator, so it may be gone by now; after a failure it is
  // still open and its buttons come back.
  if (!self) co_return;
  _busy = false;
  updateCard();
  rebuild();
}

void UserProfileScreen::report() {
  if (!_links.social.openReport) return;
  spawn(_links.social.openReport(this, QStringLiteral("user"), userId()));
}

// Without a navigator above `from`, or without a session, it ends quietly and makes no page. The
// page is created without a parent and handed to the navigator; this task completes when push()
// does.
QCoro::Task<void> openUserProfile(QWidget* from, Session* session, ShellFacts* facts, ChatLinks links,
                                  QVariantMap person, bool postsOnly) {
  auto* nav = from ? ui::Navigator::of(from) : nullptr;
  if (!nav || !session) co_return;
  auto* page = new UserProfileScreen(session, facts, std::move(links), std::move(person), postsOnly);
  co_await nav->push(page);
}

}  // namespace veko
