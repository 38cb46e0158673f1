/*
 * Shows the people a user follows, or the user's followers, as a lazily built list that keeps step
 * with the session. follow() compares the session's people, friends and status notice with the
 * page's copies and, on a difference or when forced, hands the list new keys. The list turns a key
 * into a widget through makeRow(), which reads the records follow() stored, so those must be in
 * place before the keys are set. A person's row is an entry that places its text and follow button
 * by hand and opens the profile when pressed.
 */
#include "app/ui/feed/people/following_screen.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/feed/people/people_parts.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/shell_facts.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {
// heightForWidth() and place() both lay out with these, so that the height asked for is the height
// used.
constexpr int kMarginX = 20;
constexpr int kMarginY = 12;
constexpr int kGap = 8;
}  // namespace

// At 300 pixels a scale of 1.4 gives 19.6 and stays wide; 1.5 gives 21 and puts the button below.
bool followingEntryWide(int width, double textScale) { return width >= 300 && 14.0 * textScale <= 20.0; }

FollowingEntry::FollowingEntry(QWidget* line, QWidget* button, std::function<double()> textScale,
                               std::function<void()> open, QWidget* parent)
    : QWidget(parent), _line(line), _button(button), _textScale(std::move(textScale)), _open(std::move(open)) {
  // As children the two widgets are deleted with the entry, and their layout requests reach
  // event().
  _line->setParent(this);
  _button->setParent(this);
  // Read as the button it is, with the kit's ring (it is drawn by hand, with nothing of the style's).
  ui::makePressable(this, [this] {
    // Calling an empty std::function would throw, so an entry made without an action ignores the
    // press.
    if (_open) _open();
  });
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

int FollowingEntry::heightForWidth(int width) const {
  const bool wide = followingEntryWide(width, _textScale ? _textScale() : 1.0);
  const int inner = std::max(1, width - 2 * kMarginX);
  // No layout applies the button's minimum size here, so it is taken into account by hand.
  const QSize button = _button->sizeHint().expandedTo(_button->minimumSize());
  const int lineWidth = wide ? std::max(1, inner - button.width() - kGap) : inner;
  // The labels wrap, so the line may grow taller as it gets narrower; its plain size hint would
  // miss that.
  const int line = _line->hasHeightForWidth() ? _line->heightForWidth(lineWidth) : _line->sizeHint().height();
  const int body = wide ? std::max(line, button.height()) : line + kGap + button.height();
  return body + 2 * kMarginY;
}

QSize FollowingEntry::sizeHint() const { return {320, heightForWidth(320)}; }

// The entry places its two children by hand, so no layout hears that the button's text grew (关注 becomes
// 互相关注 once the other side follows back): its size request arrives here instead, and the button would
// keep its old width and cut its new text at both ends.
bool FollowingEntry::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    place();
    // The new button size can change the height too, so the parent is told to ask for it again.
    updateGeometry();
  }
  return QWidget::event(event);
}

void FollowingEntry::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void FollowingEntry::place() {
  // Kept for wide(). heightForWidth() works out its own answer, since it may be asked about a
  // width the entry does not have yet.
  _wide = followingEntryWide(width(), _textScale ? _textScale() : 1.0);
  const int inner = std::max(1, width() - 2 * kMarginX);
  const QSize button = _button->sizeHint().expandedTo(_button->minimumSize());
  if (_wide) {
    const int lineWidth = std::max(1, inner - button.width() - kGap);
    const int line = _line->hasHeightForWidth() ? _line->heightForWidth(lineWidth) : _line->sizeHint().height();
    const int body = std::max(line, button.height());
    _line->setGeometry(kMarginX, kMarginY + (body - line) / 2, lineWidth, line);
    _button->setGeometry(kMarginX + inner - button.width(), kMarginY + (body - button.height()) / 2, button.width(),
                         button.height());
  } else {
    const int line = _line->hasHeightForWidth() ? _line->heightForWidth(inner) : _line->sizeHint().height();
    _line->setGeometry(kMarginX, kMarginY, inner, line);
    // Right-aligned under the line: at a width of 280 an 80 wide button starts at 20 + 240 - 80 =
    // 180.
    _button->setGeometry(kMarginX + inner - button.width(), kMarginY + line + kGap, button.width(), button.height());
  }
}

void FollowingEntry::mouseReleaseEvent(QMouseEvent* event) {
  // A press dragged off the entry before the release opens nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _open) _open();
  QWidget::mouseReleaseEvent(event);
}

void FollowingEntry::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _open) {
    _open();
    // Returning without the base class keeps the key accepted; QWidget's own handler would ignore
    // it and pass it on to the parent.
    return;
  }
  QWidget::keyPressEvent(event);
}

const QString FollowingScreen::kHeaderKey = ui::LazyList::ownKey(QStringLiteral("header"));

FollowingScreen::FollowingScreen(Session* session, ShellFacts* facts, ChatLinks links, bool followers, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _links(std::move(links)), _followers(followers) {
  setObjectName(QStringLiteral("following-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(makeAppBar(this, followers ? QStringLiteral("我的粉丝") : QStringLiteral("我的关注")));
  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("following-list"));
  _list->setAccessibleName(veko::tr(this, followers ? QStringLiteral("我的粉丝") : QStringLiteral("我的关注")));
  _list->setDivider(0);
  _list->setEstimatedRowHeight(64);
  // The coroutine holds its own reference to the session across the wait and does not touch the
  // page afterwards.
  _list->setRefresh([this]() -> QCoro::Task<void> {
    if (!_session) co_return;
    auto session = _session->shared_from_this();
    auto reloading = session->refresh();
    co_await reloading;
  });
  _list->setMaximumWidth(760);
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  // The large stretch gives the list nearly the whole width until its 760 maximum; what is left is
  // then shared by the sides, 120 pixels each on a page 1000 wide.
  centre->addWidget(_list, 1000);
  centre->addStretch(1);
  column->addLayout(centre, 1);
  // AI answers notify the session every few milliseconds: only a change of what this list shows
  // rebuilds it.
  if (_session) connect(_session, &Session::changed, this, [this] { follow(false); });
  // Forced, because a session with no people, friends or notice equals the page's empty copies,
  // and the header with the empty state would not be made. Needs _list, so it comes after it.
  follow(true);
}

void FollowingScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

void FollowingScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The session answers at once, so the rows are mostly made in the constructor, before the page is placed
  // in the themed window: placed, their buttons took the window's font without the theme's weight for
  // buttons, measured their text by it and painted it bolder ("Following each other" cut at both ends in
  // English). Shown, each piece is styled and measured again; a button's new size reaches its entry, which
  // places it anew.
  _list->restyleMadeContent(_list->viewport());
}

void FollowingScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts are translated and the muted colour is written into the labels when a row is made, so
  // unchanged data must be laid out again too.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) follow(true);
}

// Refers to the session's own list and needs a session; follow() tests for one first.
const QList<QJsonObject>& FollowingScreen::people() const {
  return _followers ? _session->followers() : _session->following();
}

void FollowingScreen::follow(bool force) {
  if (!_session) return;
  const QList<QJsonObject>& shown = people();
  // The full comparison by value runs only when sameList() says no, so equal lists held in
  // different copies do not cause a rebuild.
  const bool same = Session::sameList(shown, _shown) || shown == _shown;
  const bool sameFriends = Session::sameList(_session->friends(), _friends) || _session->friends() == _friends;
  if (!force && same && sameFriends && _session->statusNotice() == _notice) return;
  _shown = shown;
  _friends = _session->friends();
  _notice = _session->statusNotice();
  ++_rebuilds;
  // The header key is there even with no people, since the header row carries the empty state and
  // the notice.
  QStringList keys{kHeaderKey};
  QHash<QString, QJsonObject> records;
  for (const QJsonObject& person : _shown) {
    const QString id = person.value(QLatin1String("id")).toString();
    const QString key = ui::LazyList::itemKey(id);
    // Keys must be unique and lead to a record: ids a, b, a give the rows a, b, with the first
    // record of a kept.
    if (id.isEmpty() || records.contains(key)) continue;
    records.insert(key, person);
    keys << key;
  }
  // Replaced before the keys are set, as makeRow() and header() read it while building.
  _records = std::move(records);
  // Every row reads the friends anew (the relation line), so all are remade.
  _list->setKeysRemade(keys);
}

QWidget* FollowingScreen::header() {
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("following-header"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(8);
  if (_notice) {
    auto* notice = new Notice(*_notice, /*warning=*/true, box);
    notice->setObjectName(QStringLiteral("following-notice"));
    column->addWidget(notice);
  }
  // Tests the records and not the session's list, so people who all lack an id also count as an
  // empty list.
  if (_records.isEmpty()) {
    auto* empty = _followers
                      ? new QuietEmpty(ui::Glyph::people, veko::tr(this, QStringLiteral("还没有粉丝")),
                                       veko::tr(this, QStringLiteral("喜欢你的人关注后，会出现在这里。")), box)
                      : new QuietEmpty(ui::Glyph::people, veko::tr(this, QStringLiteral("还没有关注的人")),
                                       veko::tr(this, QStringLiteral("点击动态头像进入主页，关注喜欢的人。")), box);
    empty->setObjectName(QStringLiteral("following-empty"));
    column->addWidget(empty);
    column->addSpacing(24);
  }
  // With nothing to show, the fixed height keeps the 12 pixel top margin from leaving a gap above
  // the first person.
  if (!_notice && !_records.isEmpty()) box->setFixedHeight(1);
  return box;
}

QWidget* FollowingScreen::makeRow(const QString& key) {
  if (key == kHeaderKey) return header();
  const QJsonObject person = _records.value(key);
  const QVariantMap map = person.toVariantMap();
  auto* line = new QWidget(this);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new PersonAvatar(map, 25, _facts, line));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  const QString name = person.value(QLatin1String("name")).toString();
  auto* nameLabel = peopleLabel(shownName(name), 15, 600, false, line);
  nameLabel->setObjectName(QStringLiteral("following-name"));
  texts->addWidget(nameLabel);
  // Friendship is tested first, so a friend gets the same text on both versions of the page.
  const QString relation = _session->isFriend(key) ? QStringLiteral("互相关注 · 已成为友人")
                           : _followers            ? QStringLiteral("关注了你")
                                                   : QStringLiteral("你正在关注");
  auto* relationLabel = peopleLabel(veko::tr(this, relation), 12, 400, true, line);
  relationLabel->setObjectName(QStringLiteral("following-relation"));
  texts->addWidget(relationLabel);
  row->addLayout(texts, 1);
  // Made without a parent; the entry below adopts it.
  auto* button = new FollowButton(_session, map);
  button->setObjectName(QStringLiteral("following-follow"));
  ui::actsOn(button, shownName(map.value(QStringLiteral("name")).toString()));
  // Both pointers turn null when their object is deleted: the text scale then falls back to 1.0
  // and a press does nothing.
  QPointer<FollowingScreen> self(this);
  QPointer<ShellFacts> facts(_facts);
  auto* entry = new FollowingEntry(
      line, button, [facts] { return facts ? facts->textScale() : 1.0; },
      [self, map] {
        if (!self) return;
        spawn(openUserProfile(self, self->_session, self->_facts, self->_links, map, false));
      });
  entry->setObjectName(QStringLiteral("following-entry"));
  // Gives the entry one spoken name from the two labels, the person first and the relation after
  // it.
  entry->setAccessibleName(shownName(name) + spokenComma(this) + veko::tr(this, relation));
  return entry;
}

}  // namespace veko
