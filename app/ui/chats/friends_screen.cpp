/*
 * Runs the friends page: looking up accounts, answering requests, opening chats, and unfollowing
 * or blocking friends. rebuild() turns the search results and the session's three lists into row
 * keys with one JSON record each, and the lazy list calls makeRow() to turn a key into a widget.
 * Actions on people go to the session and leave the rows alone; the session's changed signal leads
 * back to rebuild() when a list differs. Search results are the page's own: find() stores them
 * with the account that asked, and they are dropped when that account is no longer the one signed
 * in.
 */
#include "app/ui/chats/friends_screen.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/new_group.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/search_field.h"

namespace veko {

using ui::VekoPalette;

namespace {

// The icon is drawn in the text colour of `colours` (the screen), and again when its theme changes.
QToolButton* iconButton(QWidget* parent, const QString& key, ui::Glyph glyph, const QString& tip, int size,
                        const QWidget* colours) {
  // `colours` is separate from `parent` because some buttons are made before they have a parent,
  // and a palette could not be looked up through it then.
  auto* b = new QToolButton(parent);
  b->setObjectName(key);
  b->setAutoRaise(true);
  b->setToolTip(tip);
  // The button shows no text, so the tooltip doubles as the name a screen reader speaks.
  b->setAccessibleName(tip);
  // The glyph and its size stay on the button as properties; restyle() reads them to draw the icon
  // again in another colour.
  b->setProperty("glyph", static_cast<int>(glyph));
  b->setProperty("glyphSize", size);
  b->setIcon(ui::glyphIcon(glyph, size, VekoPalette::of(colours).text()));
  b->setIconSize(QSize(size, size));
  b->setMinimumSize(44, 44);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QLabel* heading(const QString& text, QWidget* parent, bool muted = false) {
  auto* label = new QLabel(text, parent);
  ui::setScaledStyleSheet(
      label, muted ? QStringLiteral("font-size:13px;color:%1;").arg(css(VekoPalette::of(parent).mutedText()))
                   : QStringLiteral("font-size:15px;font-weight:700;"));
  return label;
}

// A row that runs its action on a click anywhere outside its buttons, and on Enter or Space or a screen
// reader's press: a friend's row and a search result were the mouse's only.
class TapRow : public QWidget {
 public:
  // An empty `onTap` makes a plain row: no hand cursor, no keyboard press, and clicks are passed
  // on.
  TapRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    if (!_onTap) return;
    setCursor(Qt::PointingHandCursor);
    ui::makePressable(this, _onTap);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!_onTap) {
      event->ignore();  // a row without an action lets the row around it take the tap
      return;
    }
    // Qt sends the release to the widget that was pressed, even when the pointer has left it. The
    // position check lets a user cancel by dragging off the row before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

// Builds the fixed parts once (title bar, search field, empty list) and leaves all rows to
// rebuild(). `links` supplies optional hooks: a missing one leaves its button out.
FriendsScreen::FriendsScreen(Session* session, ChatLinks links, QWidget* parent)
    : QWidget(parent), _session(session), _links(std::move(links)), _searches(session) {
  setObjectName(QStringLiteral("friends-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("friends-title-bar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 4, 8, 4);
  auto* back = iconButton(bar, QStringLiteral("friends-back-button"), ui::Glyph::arrowBack,
                          veko::tr(this, QStringLiteral("返回")), 24, this);
  connect(back, &QToolButton::clicked, this, [this] {
    // Outside a navigator the button does nothing.
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
  });
  barRow->addWidget(back);
  auto* title = new QLabel(veko::tr(this, QStringLiteral("友人")), bar);
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:20px;font-weight:700;"));
  barRow->addWidget(title, 1);
  if (_links.social.notificationButton) barRow->addWidget(_links.social.notificationButton());
  if (_links.social.requestJoinCommunity) {
    auto* join = new QPushButton(veko::tr(this, QStringLiteral("申请入群")), bar);
    join->setObjectName(QStringLiteral("friends-join-group"));
    join->setProperty("variant", "text");
    connect(join, &QPushButton::clicked, this, [this] {
      if (_links.social.requestJoinCommunity) _links.social.requestJoinCommunity(this);
    });
    barRow->addWidget(join);
  }
  auto* group = iconButton(bar, QStringLiteral("friends-create-group"), ui::Glyph::groupAdd,
                           veko::tr(this, QStringLiteral("创建群组")), 24, this);
  connect(group, &QToolButton::clicked, this, [this] { spawn(createGroup(this, _session, _links)); });
  barRow->addWidget(group);
  outer->addWidget(bar);

  // The search stays above the list; the list makes its rows as they scroll into view.
  auto* fieldBox = new QWidget(this);
  fieldBox->setObjectName(QStringLiteral("friends-search-row"));
  auto* fieldRow = new QHBoxLayout(fieldBox);
  fieldRow->setContentsMargins(20, 20, 20, 12);
  fieldRow->setSpacing(4);
  _field = new QLineEdit(fieldBox);
  _field->setObjectName(QStringLiteral("friends-search-field"));
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("输入完整 VEKO 账号")));
  _field->setAccessibleName(_field->placeholderText());
  _field->setMinimumHeight(44);
  setSearchMark(_field, ui::glyphIcon(ui::Glyph::search, 20, VekoPalette::of(this).mutedText()), 20);
  // Submitting searches even while a search runs; only the arrow waits.
  connect(_field, &QLineEdit::returnPressed, this, [this] { spawn(find()); });
  fieldRow->addWidget(_field, 1);
  _searchButton = iconButton(fieldBox, QStringLiteral("friends-search-button"), ui::Glyph::arrowForward,
                             veko::tr(this, QStringLiteral("搜索用户")), 24, this);
  connect(_searchButton, &QToolButton::clicked, this, [this] { spawn(find()); });
  fieldRow->addWidget(_searchButton);
  outer->addWidget(fieldBox);

  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("friends-content"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("友人")));
  _list->setEstimatedRowHeight(66);
  _list->setPadding(0, 20);
  outer->addWidget(_list, 1);

  // The session notifies for every change (AI deltas too); the page is redrawn only when its lists moved.
  if (_session)
    connect(_session, &Session::changed, this, [this] {
      // A list has moved only if both tests say so: the element by element comparison runs just
      // when sameList() reports a difference, and can still find the contents equal.
      const auto moved = [](const QList<QJsonObject>& now, const QList<QJsonObject>& shown) {
        return !Session::sameList(now, shown) && now != shown;
      };
      // Results asked for by another account go with it: its friend's chat button is not this account's.
      const bool foreign = _results && !_resultsFor.matches(_session);
      if (foreign) {
        // The waiting state is cleared here as well, so the next account can search at once
        // instead of depending on the former account's search to finish.
        _results.reset();
        _searches.drop();
        _searching = false;
        _held.setEnabled(_searchButton, true);
      }
      // The lists are compared with the copies rebuild() took last, so they describe what is on
      // screen. `foreign` has to force a rebuild by itself, because results can vanish while all
      // three lists stay equal.
      if (foreign || moved(_session->friends(), _shownFriends) || moved(_session->incomingRequests(), _shownIncoming) ||
          moved(_session->outgoingRequests(), _shownOutgoing))
        rebuild();
    });
  // Without a session the first build still shows the friends heading with a count of 0 and the
  // empty note.
  rebuild();
}

void FriendsScreen::paintEvent(QPaintEvent*) {
  // A page of its own above the shell: it draws the theme's background itself.
  paintDetailsBackground(this);
}

void FriendsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    rebuild();
    // rebuild() keeps rows whose record is unchanged, and a new language changes no record. Every
    // made row has to be replaced for its texts to follow.
    _list->refreshAll();
  }
  if (event->type() == QEvent::PaletteChange) restyle();
}

void FriendsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs at each showing, before the early return below, since the palette may have changed while
  // the page was hidden.
  restyle();
  // The field takes the keyboard on the first showing only; coming back from a chat or profile
  // leaves the focus where it was.
  if (_focused) return;
  _focused = true;
  // The focus waits for the event loop to turn, when the showing is over. The pointer is checked
  // because the field may be gone by then.
  QTimer::singleShot(0, _field, [field = QPointer<QLineEdit>(_field)] {
    if (field) field->setFocus(Qt::OtherFocusReason);
  });
}

// The screen is built before it is placed: its icons take the colours of the theme it ends up under.
void FriendsScreen::restyle() {
  const QColor colour = VekoPalette::of(this).text();
  for (auto* button : findChildren<QToolButton*>()) {
    const QVariant glyph = button->property("glyph");
    // Only buttons made by iconButton() are sure to carry the property; a tool button supplied
    // through the links may have none and keeps its own icon.
    if (!glyph.isValid()) continue;
    button->setIcon(
        ui::glyphIcon(static_cast<ui::Glyph>(glyph.toInt()), button->property("glyphSize").toInt(), colour));
  }
}

// Lays out avatar, name, optional subtitle and optional `trailing` control, which the row takes
// over as its child. The row gets no action of its own, so inside resultRow() and friendRow() a
// tap on it passes to the tappable row around it.
QWidget* FriendsScreen::personRow(const QJsonObject& person, const QString& subtitle, QWidget* trailing) {
  auto* row = new TapRow({}, nullptr);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(12);
  layout->addWidget(new PersonAvatar(person.toVariantMap(), 25, _links.facts, row));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* name = new QLabel(row);
  // People choose their own names: shown as typed, never read as markup.
  name->setTextFormat(Qt::PlainText);
  name->setText(shownName(person.value(QLatin1String("name")).toString()));
  name->setObjectName(QStringLiteral("person-name"));
  ui::setScaledStyleSheet(name, QStringLiteral("font-size:15px;font-weight:600;"));
  texts->addWidget(name);
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle, row);
    sub->setTextFormat(Qt::PlainText);  // a status the person wrote
    ui::setScaledStyleSheet(sub,
                            QStringLiteral("font-size:11px;color:%1;").arg(css(VekoPalette::of(this).mutedText())));
    texts->addWidget(sub);
  }
  layout->addLayout(texts, 1);
  if (trailing) {
    trailing->setParent(row);
    layout->addWidget(trailing);
  }
  // The callers copy this name to their outer row, so a screen reader hears the person's name on
  // the row that can be pressed.
  row->setAccessibleName(name->text());
  return row;
}

namespace {

// Keys of rows that are no person: every person's key begins with the list it is in.
const QString kResultsHeading = ui::LazyList::ownKey(QStringLiteral("results-heading"));
const QString kResultsNone = ui::LazyList::ownKey(QStringLiteral("results-none"));
const QString kResultsDivider = ui::LazyList::ownKey(QStringLiteral("results-divider"));
const QString kIncomingHeading = ui::LazyList::ownKey(QStringLiteral("incoming-heading"));
const QString kFriendsHeading = ui::LazyList::ownKey(QStringLiteral("friends-heading"));
const QString kFriendsEmpty = ui::LazyList::ownKey(QStringLiteral("friends-empty"));
const QString kOutgoingHeading = ui::LazyList::ownKey(QStringLiteral("outgoing-heading"));

}  // namespace

// Order here is order on screen: results, incoming requests, friends, outgoing requests. Call it
// after any change to `_results`; the session's lists are read afresh and copied into the
// `_shown…` members that the changed handler compares with.
void FriendsScreen::rebuild() {
  // Keys and records only: a row is made when it scrolls into view, and a row whose person is unchanged
  // keeps its widget (and the control that has the keyboard) when the lists move.
  QStringList keys;
  QHash<QString, QJsonObject> records;
  const auto add = [&](const QString& key, const QJsonObject& record) {
    if (records.contains(key)) return;  // a person listed twice is shown once
    records.insert(key, record);
    keys.append(key);
  };
  const auto people = [&](const QString& prefix, const QList<QJsonObject>& list) {
    // The prefix lets one person stand in two sections: a friend with id 7 who is also found by a
    // search has the keys "result-7" and "friend-7". Within a section the id must be unique, or
    // the later entry is dropped.
    for (const QJsonObject& person : list) add(prefix + idOf(person), person);
  };
  // No value means that no search is on show, and the whole section is left out. An empty list
  // means that a search found nobody, which shows the heading with the note.
  if (_results) {
    add(kResultsHeading, {});
    if (_results->isEmpty()) add(kResultsNone, {});
    people(QStringLiteral("result-"), *_results);
    add(kResultsDivider, {});
  }
  if (_session) {
    _shownFriends = _session->friends();
    _shownIncoming = _session->incomingRequests();
    _shownOutgoing = _session->outgoingRequests();
  }
  if (!_shownIncoming.isEmpty()) {
    add(kIncomingHeading, {});
    people(QStringLiteral("incoming-"), _shownIncoming);
  }
  // The count is stored as the heading's record so that going from 3 friends to 4 makes the record
  // differ and the heading is made again. With an empty record it would keep the old number.
  add(kFriendsHeading, QJsonObject{{QLatin1String("count"), _shownFriends.size()}});
  if (_shownFriends.isEmpty()) add(kFriendsEmpty, {});
  people(QStringLiteral("friend-"), _shownFriends);
  if (!_shownOutgoing.isEmpty()) {
    add(kOutgoingHeading, {});
    people(QStringLiteral("outgoing-"), _shownOutgoing);
  }
  // The new records must be in place before the list is told of them, because makeRow() looks a
  // person up in `_records`. The old ones are kept for the comparison.
  const QHash<QString, QJsonObject> previous = std::exchange(_records, std::move(records));
  _list->refreshChanged(previous, _records);
  _list->setKeys(keys);
}

// Called by the list for each row it needs. A heading or note gets its margins at the end; a
// person's row returns early from the last branch, because its spacing belongs to its layout.
QWidget* FriendsScreen::makeRow(const QString& key) {
  QWidget* parent = _list;
  QWidget* row = nullptr;
  int top = 0, bottom = 0;
  if (key == kResultsHeading) {
    row = heading(veko::tr(this, QStringLiteral("搜索结果")), parent);
    bottom = 9;
  } else if (key == kResultsNone) {
    auto* note = new QLabel(veko::tr(this, QStringLiteral("没有找到用户；昵称至少输入两个字符。")), parent);
    note->setObjectName(QStringLiteral("friends-no-results"));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color:%1;").arg(css(VekoPalette::of(this).mutedText())));
    row = note;
    top = bottom = 16;
  } else if (key == kResultsDivider) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(32);
    row = divider;
  } else if (key == kIncomingHeading) {
    row = heading(veko::tr(this, QStringLiteral("好友申请")), parent);
  } else if (key == kFriendsHeading) {
    row = heading(veko::tr(this, QStringLiteral("我的友人 · {0}"), {_shownFriends.size()}), parent);
    // As the first section the heading needs no gap above; below incoming requests it is set off
    // by 20.
    top = _shownIncoming.isEmpty() ? 0 : 20;
    bottom = 12;
  } else if (key == kFriendsEmpty) {
    auto* empty =
        new QuietEmpty(ui::Glyph::people, veko::tr(this, QStringLiteral("还没有友人")),
                       veko::tr(this, QStringLiteral("搜索喜欢的人并关注，互相关注后自动成为友人。")), parent);
    empty->setObjectName(QStringLiteral("friends-empty"));
    row = empty;
  } else if (key == kOutgoingHeading) {
    row = heading(veko::tr(this, QStringLiteral("等待对方接受")), parent, /*muted=*/true);
    top = 22;
  } else {
    // The prefix picks the kind of row. What is left over is "outgoing-", so a new section needs
    // its own branch here, or its people would be shown as already requested.
    const QJsonObject person = _records.value(key);
    if (key.startsWith(QLatin1String("result-"))) {
      row = resultRow(person);
    } else if (key.startsWith(QLatin1String("incoming-"))) {
      row = requestRow(person);
    } else if (key.startsWith(QLatin1String("friend-"))) {
      row = friendRow(person);
    } else {
      auto* note = new QLabel(veko::tr(this, QStringLiteral("已申请")));
      note->setStyleSheet(QStringLiteral("color:%1;").arg(css(VekoPalette::of(this).mutedText())));
      row = personRow(person, QString(), note);
    }
    row->setParent(parent);
    if (QLayout* layout = row->layout()) {
      // Only the sides change: a request row made with margins 0, 8, 0, 8 becomes 20, 8, 20, 8.
      // Result and friend rows have an outer layout without margins, and the 8 above and below
      // comes from the row inside.
      const QMargins m = layout->contentsMargins();
      layout->setContentsMargins(20, m.top(), 20, m.bottom());
    }
    return row;
  }
  row->setContentsMargins(20, top, 20, bottom);
  return row;
}

// The control at the end depends on the relation the server reported: "accepted" gives a chat
// button, anything else a follow button if the links supply one, otherwise nothing.
QWidget* FriendsScreen::resultRow(const QJsonObject& person) {
  QPointer<FriendsScreen> self(this);
  QWidget* trailing = nullptr;
  if (person.value(QLatin1String("relation")).toString() == QLatin1String("accepted")) {
    auto* chat = new QPushButton(veko::tr(this, QStringLiteral("私聊@@a friend found")));
    chat->setObjectName(QStringLiteral("result-chat-") + idOf(person));
    ui::actsOn(chat, shownName(person.value(QLatin1String("name")).toString()));
    chat->setProperty("variant", "text");
    connect(chat, &QPushButton::clicked, this, [self, person] {
      if (!self) return;
      spawn(startDirect(self, self->_session, person.toVariantMap(), self->_links));
    });
    trailing = chat;
  } else if (_links.social.followButton) {
    // Following changes the person's relation: search again so the row can change.
    trailing = _links.social.followButton(person.toVariantMap(), [self] {
      if (!self) return;
      spawn(self->find());
    });
  }
  // The row is tappable only when a profile can be opened. With an empty function it takes no part
  // in keyboard or screen reader presses.
  auto* row = new TapRow(_links.social.openUserProfile ? std::function<void()>([self, person] {
                           if (!self || !self->_links.social.openUserProfile) return;
                           spawn(self->_links.social.openUserProfile(self, person.toVariantMap(), false));
                         })
                                                       : std::function<void()>(),
                         _list);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget* shown = personRow(person, QString(), trailing);
  layout->addWidget(shown);
  // The outer row is the one that can be pressed, so it needs the name too; the inner row's name
  // would not speak for it.
  row->setAccessibleName(shown->accessibleName());
  row->setObjectName(QStringLiteral("result-") + idOf(person));
  return row;
}

// Two buttons in one holder, passed to personRow() as the trailing control. The row itself has no
// action, so a stray tap neither accepts nor rejects.
QWidget* FriendsScreen::requestRow(const QJsonObject& person) {
  QPointer<FriendsScreen> self(this);
  auto* buttons = new QWidget();
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  auto* reject = iconButton(buttons, QStringLiteral("request-reject-") + idOf(person), ui::Glyph::close,
                            veko::tr(this, QStringLiteral("拒绝")), 20, this);
  connect(reject, &QToolButton::clicked, this, [self, person] {
    if (!self) return;
    spawn(self->answerRequest(person, false));
  });
  row->addWidget(reject);
  auto* accept = new QPushButton(veko::tr(this, QStringLiteral("接受")), buttons);
  accept->setObjectName(QStringLiteral("request-accept-") + idOf(person));
  // Both buttons are tied to the person's name; several requests would otherwise offer identical
  // "accept" and "reject" buttons to a screen reader.
  ui::actsOn(reject, shownName(person.value(QLatin1String("name")).toString()));
  ui::actsOn(accept, shownName(person.value(QLatin1String("name")).toString()));
  accept->setProperty("variant", "outlined");
  connect(accept, &QPushButton::clicked, this, [self, person] {
    if (!self) return;
    spawn(self->answerRequest(person, true));
  });
  row->addWidget(accept);
  return personRow(person, QString(), buttons);
}

// A tap on the row opens the direct chat, while the menu button holds unfollow and block, both of
// which go through removeFriend() and its question.
QWidget* FriendsScreen::friendRow(const QJsonObject& person) {
  QPointer<FriendsScreen> self(this);
  // The button has no parent yet: personRow() adopts it below. The page is passed for the colours
  // in the meantime.
  auto* menuButton = iconButton(nullptr, QStringLiteral("friend-menu-") + idOf(person), ui::Glyph::moreVert,
                                veko::tr(this, QStringLiteral("更多")), 20, this);
  // The menu belongs to the button and is deleted with it when the list lets go of the row.
  auto* menu = new QMenu(menuButton);
  menu->addAction(veko::tr(this, QStringLiteral("取消关注")), this, [self, person] {
    if (!self) return;
    spawn(self->removeFriend(person, QStringLiteral("remove")));
  });
  menu->addAction(veko::tr(this, QStringLiteral("拉黑")), this, [self, person] {
    if (!self) return;
    spawn(self->removeFriend(person, QStringLiteral("block")));
  });
  ui::attachMenu(menuButton, menu);
  auto* row = new TapRow(
      [self, person] {
        if (!self) return;
        spawn(startDirect(self, self->_session, person.toVariantMap(), self->_links));
      },
      _list);
  row->setObjectName(QStringLiteral("friend-") + idOf(person));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget* shown = personRow(person, veko::tr(this, QStringLiteral("点击开始私聊")), menuButton);
  layout->addWidget(shown);
  row->setAccessibleName(shown->accessibleName());
  return row;
}

// Searches for the text now in the field. Calls may overlap, since Enter starts another search
// while one is running; the ticket decides which answer is shown and which call ends the waiting
// state.
QCoro::Task<void> FriendsScreen::find() {
  _searching = true;
  // The arrow waits for the answer; a keyboard user who pressed it is back on it once it comes.
  _held.setEnabled(_searchButton, false);
  QPointer<FriendsScreen> self(this);
  // As typed: not trimmed, and an empty text is asked for as well.
  const QString typed = _field->text();
  // The ticket is taken before the request starts, so it stands for the text and the moment of
  // asking.
  const AnswerGate::Ticket asked = _searches.ask(typed);
  const QString path = QStringLiteral("/users?search=") + formComponent(typed);
  Session* session = _session;
  auto body = [self, session, path, asked]() -> QCoro::Task<void> {
    auto asking = session->api(path);
    const QJsonObject reply = co_await asking;
    // Only the newest search lands, while its text is still in the field and its account signed in.
    if (!self) co_return;
    // If "ann" was sent and the field says "anna" when the reply comes, the reply is dropped.
    // Results still on show from an earlier search are cleared too, provided this was the newest
    // search.
    if (!asked.lands(self->_field->text())) {
      // The newest search, dropped because the text moved on: what an older one found would stand under
      // a text it was never asked for.
      if (asked.lands() && self->_results) {
        self->_results.reset();
        self->rebuild();
      }
      co_return;
    }
    QList<QJsonObject> users;
    // Entries that are not objects are skipped, and a reply without a "users" array gives an empty
    // list, shown as nobody found.
    for (const QJsonValue& v : reply.value(QLatin1String("users")).toArray())
      if (v.isObject()) users.append(v.toObject());
    self->_results = users;
    // Recorded with the results so that the changed handler can tell when they belong to another
    // account.
    self->_resultsFor = OpenedAccount(session);
    self->rebuild();
  };
  auto running = guarded(this, body);
  co_await running;
  // An older search that ends late leaves the newer one waiting.
  if (!self || !asked.newest()) co_return;
  _searching = false;
  _held.setEnabled(_searchButton, true);
}

// For id 7, accepting sends POST /friends/7/accept and rejecting sends DELETE /friends/7. The row
// is not touched here: it goes when the session signals a change and its incoming list no longer
// holds the person.
QCoro::Task<void> FriendsScreen::answerRequest(QJsonObject person, bool accept) {
  // Ids come from the server; each stays one path segment.
  const QString id = encodePathSegment(idOf(person));
  const QString path =
      accept ? QStringLiteral("/friends/") + id + QStringLiteral("/accept") : QStringLiteral("/friends/") + id;
  const QString method = accept ? QStringLiteral("POST") : QStringLiteral("DELETE");
  Session* session = _session;
  // `body` is a named local on purpose: a coroutine lambda reads its captures from the lambda
  // object, which has to live until the awaited task ends.
  auto body = [session, path, method]() -> QCoro::Task<void> {
    auto sending = session->mutate(path, method);
    co_await sending;
  };
  auto running = guarded(this, body);
  co_await running;
}

// Only the value "block" blocks; any other `how` unfollows. Both ask first with the same message
// under different titles, and the friend's row stays until the session's lists change.
QCoro::Task<void> FriendsScreen::removeFriend(QJsonObject person, QString how) {
  QPointer<FriendsScreen> self(this);
  Session* session = _session;
  const bool block = how == QLatin1String("block");
  const QString title = veko::tr(this, block ? QStringLiteral("拉黑友人") : QStringLiteral("取消关注"));
  const QString message =
      veko::tr(this, QStringLiteral("关系变更后，你们将解除友人关系。聊天记录保留，互相关注后可继续聊天。"));
  auto body = [self, session, person, block, title, message]() -> QCoro::Task<void> {
    // The page is needed only to ask the question. Once the user has agreed, the session alone
    // carries out the change, so it no longer matters whether the page is still open.
    if (!self) co_return;
    auto asking = confirm(self, title, message);
    const bool yes = co_await asking;
    if (!yes) co_return;
    const QString id = idOf(person);
    if (block) {
      auto blocking = session->setBlocked(id, true);
      co_await blocking;
    } else {
      auto unfollowing = session->setFollowing(id, false);
      co_await unfollowing;
    }
  };
  auto running = guarded(this, body);
  co_await running;
}

}  // namespace veko
