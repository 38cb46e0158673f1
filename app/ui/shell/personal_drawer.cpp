/*
 * Builds the account's side drawer and the banner about its login state, both of which follow
 * ShellFacts through its changed signal. The drawer's rebuild() names its pieces in order to a
 * KeyedColumn, taking the header from makeHeader() and the rest mainly from the small helpers at
 * the top. Entries and counts lead out in two ways: routes are wrapped by closing(), which shuts
 * the drawer first, while the shell's own destinations go straight to _onSelect. tabStops()
 * supplies the ring that focusFirst() and focusNextPrevChild() move through. In the banner,
 * follow() chooses what is shown and activate() where it leads; both test the expired login first
 * and have to stay in step.
 */
#include "app/ui/shell/personal_drawer.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {
namespace {

using ui::Glyph;
using ui::VekoPalette;

// Makes one row of the drawer's menu. The key becomes the object name, so the same string
// identifies the piece in rebuild() and the widget in a lookup. The icon and the style sheet take
// their colours from the palette at this moment and do not follow a later theme change; the row
// has to be made again for that.
QPushButton* drawerEntry(QWidget* parent, Glyph glyph, const QString& label, std::function<void()> onTap,
                         const QString& key) {
  const VekoPalette palette = VekoPalette::of(parent);
  auto* button = new QPushButton(label, parent);
  button->setObjectName(key);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setIcon(ui::glyphIcon(glyph, 24, palette.text()));
  button->setIconSize(QSize(24, 24));
  ui::setScaledStyleSheet(button, QStringLiteral("QPushButton{text-align:left;border:none;background:transparent;"
                                                 "padding:6px 24px;font-size:17px;font-weight:600;color:%1;}"
                                                 "QPushButton:hover{background:%2;}")
                                      .arg(rgbCss(palette.text()), rgbCss(palette.softSurface())));
  button->setMinimumHeight(48);
  // The parent is the connection's context object, so the callback is dropped with the parent as
  // well as with the button.
  QObject::connect(button, &QPushButton::clicked, parent, std::move(onTap));
  return button;
}

// Makes one cell of the header's count grid: a flat button holding the number and its word side by
// side. The number is fixed at creation, so a changed count needs a new cell, which rebuild() gets
// by making the whole header again.
QPushButton* accountCount(QWidget* parent, int count, const QString& label, std::function<void()> onTap,
                          const QString& key) {
  const VekoPalette palette = VekoPalette::of(parent);
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // Keeps the cell at least 48 by 48 for a finger or pointer, even with a one-digit count.
  button->setMinimumSize(48, 48);
  button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;padding:0;text-align:left;}"));
  // The count and its word in two labels of their own sizes, which follow the font size setting: sizes
  // written into one label's markup kept theirs.
  auto* number = new QLabel(QString::number(count), button);
  ui::setScaledStyleSheet(number,
                          QStringLiteral("font-size:15px;font-weight:700;color:%1;").arg(rgbCss(palette.text())));
  auto* text = new QLabel(label, button);
  text->setTextFormat(Qt::PlainText);
  ui::setScaledStyleSheet(text,
                          QStringLiteral("font-size:13px;font-weight:400;color:%1;").arg(rgbCss(palette.mutedText())));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  for (QLabel* part : {number, text}) {
    // The labels lie on top of the button and would otherwise be what the pointer hits; letting
    // the mouse through gives the button its clicks, hover and cursor over the text too.
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(part, 0, Qt::AlignBottom);  // the two lines of text end on one baseline
  }
  row->addStretch(1);
  // The button has no text of its own, so a screen reader would find nothing to say. With a count
  // of 12 and the word 位友人 it reads "12 位友人".
  button->setAccessibleName(QStringLiteral("%1 %2").arg(count).arg(label));
  QObject::connect(button, &QPushButton::clicked, parent, std::move(onTap));
  return button;
}

// A one-pixel line inside a holder that carries the margins: 16 above, 1 for the line and 16 below
// make a piece 33 pixels high. The holder is what the column keeps, so the spacing comes and goes
// with the line.
QWidget* divider(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* box = new QVBoxLayout(holder);
  box->setContentsMargins(24, 16, 24, 16);
  auto* line = new QWidget(holder);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background:%1;").arg(rgbCss(VekoPalette::of(parent).line())));
  box->addWidget(line);
  return holder;
}

}  // namespace

// ---- PersonalDrawer ----

PersonalDrawer::PersonalDrawer(ShellFacts* facts, const ShellRoutes& routes, std::function<void(int)> onSelect,
                               std::function<void()> close, QWidget* parent)
    : QWidget(parent), _facts(facts), _routes(routes), _onSelect(std::move(onSelect)), _close(std::move(close)) {
  setObjectName(QStringLiteral("personal-drawer"));
  setAccessibleName(veko::tr(this, QStringLiteral("个人面板")));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The scroll area, its viewport and the list all leave their background unpainted so that the
  // card drawn in paintEvent() shows through. An opaque one of them would cover the rounded
  // corners with a square.
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  scroll->viewport()->setAutoFillBackground(false);
  _list = new QWidget(scroll);
  _list->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(_list);
  column->setContentsMargins(0, 20, 0, 20);
  column->setSpacing(0);
  _pieces = std::make_unique<ui::KeyedColumn>(column);
  column->addStretch(1);
  scroll->setWidget(_list);
  outer->addWidget(scroll);
  if (facts) connect(facts, &ShellFacts::changed, this, &PersonalDrawer::rebuild);
  // The changed signal only reports later changes, so the first filling is done by hand. It has to
  // come after _list and _pieces are set, since rebuild() uses both.
  rebuild();
}

// Wraps an action so that the drawer closes before it runs; an empty action just closes, which is
// how the close button uses it. The actions passed in read _routes through the drawer after _close
// has returned, so the close callback must not destroy the drawer on the spot.
std::function<void()> PersonalDrawer::closing(std::function<void()> action) {
  return [this, action] {
    if (_close) _close();
    if (action) action();
  };
}

// Runs once from the constructor and again on each change of the facts. Labels are translated and
// colours fixed when a piece is made, so the language and the dark flag are part of what every
// piece is compared by; a piece that leaves them out would keep its old words or colours.
void PersonalDrawer::rebuild() {
  // Changed in place: a piece is made again only when what it shows changed, so a notice about something
  // else, or a new count, leaves the entries and the one that has the keyboard as they are.
  const QVariantList look{VekoStrings::languageOf(this), VekoPalette::of(this).dark()};
  ui::KeyedColumn& pieces = *_pieces;
  // Also keeps makeHeader() from running without facts, which it reads unchecked.
  if (!_facts || !_facts->signedIn()) {
    pieces.end();  // names none: they all go
    return;
  }
  QWidget* list = _list;
  const ShellFacts::Counts c = _facts->counts();
  // Has to list everything makeHeader() reads from the facts: the user, the four counts and the
  // demo flag. A further fact shown in the header but missing here would stay stale until one of
  // the others changed.
  const QVariantList shown{look, _facts->user(), c.following, c.followers, c.friends, c.chats, _facts->demo()};
  // The header holds the counts: a count that changed makes it again, the keyboard going back to its
  // control of the same name.
  pieces.add(QStringLiteral("header"), shown, [this, list] { return makeHeader(list); });
  pieces.add(QStringLiteral("divider-people"), look, [list] { return divider(list); });
  // The entries to the own pages; a route no family filled leads nowhere, so its entry is not shown. An
  // entry without a key is the line between two groups.
  const struct {
    const char* key;
    Glyph glyph;
    QString label;
    std::function<void()> tap;
    bool open;
    // A destination: what chooses it closes the drawer and takes the keyboard straight into its page.
    bool destination;
  } entries[] = {
      {"drawer-entry-profile", Glyph::person, veko::tr(this, QStringLiteral("个人资料")),
       [this] {
         if (_routes.openOwnProfile) _routes.openOwnProfile(false);
       },
       static_cast<bool>(_routes.openOwnProfile), false},
      {"drawer-entry-posts", Glyph::article, veko::tr(this, QStringLiteral("我的动态")),
       [this] {
         // The profile page and the posts share one route, told apart by its flag: false from the
         // profile entry and the header's picture, true from here.
         if (_routes.openOwnProfile) _routes.openOwnProfile(true);
       },
       static_cast<bool>(_routes.openOwnProfile), false},
      {"drawer-entry-friends", Glyph::people, veko::tr(this, QStringLiteral("我的友人")),
       [this] { run(_routes.openFriends); }, static_cast<bool>(_routes.openFriends), false},
      {"drawer-entry-chats", Glyph::forum, veko::tr(this, QStringLiteral("私聊与群组")),
       [this] {
         if (_onSelect) _onSelect(2);
       },
       true, true},
      {nullptr, {}, {}, {}, true, false},
      {"drawer-entry-agent", Glyph::sparkles, veko::tr(this, QStringLiteral("AI 助手")),
       [this] {
         if (_onSelect) _onSelect(3);
       },
       true, true},
      {"drawer-entry-settings", Glyph::settings, veko::tr(this, QStringLiteral("设置与隐私")),
       [this] { run(_routes.openAccountSettings); }, static_cast<bool>(_routes.openAccountSettings), false},
  };
  // The chats entry before the line and the agent entry after it are open whatever the routes
  // hold, so the line between the groups has a visible entry on both sides.
  for (const auto& entry : entries) {
    if (!entry.key) {
      pieces.add(QStringLiteral("divider-places"), look, [list] { return divider(list); });
      continue;
    }
    const QString name = QLatin1String(entry.key);
    // The maker refers to the loop's entry and name by reference, so it is valid only while this
    // add() call runs and must not be kept for later. Whether the route is filled is not part of
    // the compared value: a row that is kept also keeps the visibility it was made with.
    pieces.add(name, look, [&] {
      QPushButton* made =
          drawerEntry(list, entry.glyph, entry.label, entry.destination ? entry.tap : closing(entry.tap), name);
      // A closed entry is still made and named, which keeps the set of pieces the same for every
      // set of routes. The explicit hide holds when the drawer is shown, and tabStops() passes
      // over it.
      if (!entry.open) made->hide();
      return made;
    });
  }
  const VekoPalette palette = VekoPalette::of(this);
  pieces.add(QStringLiteral("footer"), look, [list, palette] {
    auto* footerBox = new QWidget(list);
    auto* footerLayout = new QVBoxLayout(footerBox);
    footerLayout->setContentsMargins(24, 32, 24, 12);
    auto* footer = new QLabel(QStringLiteral("VEKO"), footerBox);
    footerLayout->addWidget(footer);
    QFont footerFont = footer->font();
    footerFont.setPixelSize(13);
    footerFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    footer->setFont(footerFont);
    footer->setStyleSheet(QStringLiteral("color:%1;").arg(rgbCss(palette.mutedText())));
    return footerBox;
  });
  // Removes the pieces that were not named since the last pass, so it has to follow the last
  // add().
  pieces.end();
}

// Builds the top of the drawer: picture, close button, name, subtitle and the four counts. It
// reads _facts without a check and relies on rebuild() calling it for a signed-in account only.
// Nothing here is updated later; a change of any shown fact replaces the whole widget.
QWidget* PersonalDrawer::makeHeader(QWidget* parent) {
  const VekoPalette palette = VekoPalette::of(this);
  const QVariantMap user = _facts->user();
  const ShellFacts::Counts counts = _facts->counts();

  auto* header = new QWidget(parent);
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(24, 0, 24, 0);
  headerColumn->setSpacing(0);
  auto* topRow = new QHBoxLayout();
  auto* avatarButton = new QToolButton(header);
  avatarButton->setObjectName(QStringLiteral("personal-drawer-avatar"));
  avatarButton->setFixedSize(56, 56);
  avatarButton->setAutoRaise(true);
  avatarButton->setToolTip(veko::tr(this, QStringLiteral("查看我的主页")));
  avatarButton->setAccessibleName(avatarButton->toolTip());
  auto* avatar = new PersonAvatar(user, 28, _facts, avatarButton);
  // The picture covers the button, so it has to let the mouse through or the button would not be
  // clicked.
  avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  avatar->move(0, 0);
  connect(avatarButton, &QToolButton::clicked, this, closing([this] {
            if (_routes.openOwnProfile) _routes.openOwnProfile(false);
          }));
  // A route no family filled leads nowhere: its control is not offered (counts stay as information).
  avatarButton->setEnabled(static_cast<bool>(_routes.openOwnProfile));
  topRow->addWidget(avatarButton);
  topRow->addStretch(1);
  auto* closeButton = new QToolButton(header);
  closeButton->setObjectName(QStringLiteral("personal-drawer-close"));
  closeButton->setAutoRaise(true);
  closeButton->setIcon(ui::glyphIcon(Glyph::close, 24, palette.text()));
  closeButton->setIconSize(QSize(24, 24));
  closeButton->setFixedSize(48, 48);
  closeButton->setToolTip(veko::tr(this, QStringLiteral("关闭个人面板")));
  closeButton->setAccessibleName(closeButton->toolTip());
  connect(closeButton, &QToolButton::clicked, this, closing({}));
  topRow->addWidget(closeButton);
  headerColumn->addLayout(topRow);

  headerColumn->addSpacing(16);
  // Only a missing or null name gets the fallback title. A name that is present but empty is not
  // null and goes on to shownName() as it is.
  const QVariant nameValue = user.value(QStringLiteral("name"));
  const QString name =
      nameValue.isValid() && !nameValue.isNull() ? nameValue.toString() : veko::tr(this, QStringLiteral("我的账号"));
  // The name and the address are what the server says they are: shown as written and bounded as every name is.
  auto* nameLabel = ui::plainLabel(shownName(name), header);
  nameLabel->setObjectName(QStringLiteral("personal-drawer-name"));
  // Room for three lines of 21 pixels at 1.3 line height: 21 x 1.3 x 3 = 81.9, rounded up to 82,
  // plus 2 makes 84. Longer names cannot push the counts further down than that.
  nameLabel->setMaximumHeight(int(std::ceil(21 * 1.3 * 3)) + 2);
  ui::setScaledStyleSheet(nameLabel,
                          QStringLiteral("font-size:21px;font-weight:800;color:%1;").arg(rgbCss(palette.text())));
  headerColumn->addWidget(nameLabel);
  headerColumn->addSpacing(6);
  const QString email = user.value(QStringLiteral("email")).toString();
  // The first that applies wins: the email, then the demo text, then the general one. A demo
  // account that has an email therefore shows the email.
  const QString subtitle = !email.isEmpty() ? email
                           : _facts->demo() ? veko::tr(this, QStringLiteral("离线演示账号"))
                                            : veko::tr(this, QStringLiteral("VEKO 好友账号"));
  auto* subtitleLabel = ui::plainLabel(boundedText(subtitle, kStatusLetters), header);
  subtitleLabel->setObjectName(QStringLiteral("personal-drawer-subtitle"));
  subtitleLabel->setWordWrap(false);
  ui::setScaledStyleSheet(subtitleLabel, QStringLiteral("font-size:13px;color:%1;").arg(rgbCss(palette.mutedText())));
  headerColumn->addWidget(subtitleLabel);
  headerColumn->addSpacing(12);
  // Two equal columns: following and followers above, friends and chats below.
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  // Following and followers share one route as well: false asks for the people this account
  // follows, true for its followers.
  grid->addWidget(accountCount(header, counts.following, veko::tr(this, QStringLiteral("我的关注")), closing([this] {
                                 if (_routes.openFollowing) _routes.openFollowing(false);
                               }),
                               QStringLiteral("drawer-count-following")),
                  0, 0);
  grid->addWidget(accountCount(header, counts.followers, veko::tr(this, QStringLiteral("我的粉丝")), closing([this] {
                                 if (_routes.openFollowing) _routes.openFollowing(true);
                               }),
                               QStringLiteral("drawer-count-followers")),
                  0, 1);
  grid->addWidget(accountCount(header, counts.friends, veko::tr(this, QStringLiteral("位友人")),
                               closing([this] { run(_routes.openFriends); }), QStringLiteral("drawer-count-friends")),
                  1, 0);
  // Not wrapped in closing(), like the destination entries of the menu: choosing a destination
  // closes the drawer by itself.
  grid->addWidget(accountCount(
                      header, counts.chats, veko::tr(this, QStringLiteral("个会话")),
                      [this] {
                        if (_onSelect) _onSelect(2);
                      },
                      QStringLiteral("drawer-count-chats")),
                  1, 1);
  // The chats count is left out because it goes through _onSelect and depends on no route. The
  // keys here have to match the object names given above; a name that is not found is skipped
  // silently and its count stays enabled.
  for (const auto& [key, open] : {std::pair{"drawer-count-following", static_cast<bool>(_routes.openFollowing)},
                                  std::pair{"drawer-count-followers", static_cast<bool>(_routes.openFollowing)},
                                  std::pair{"drawer-count-friends", static_cast<bool>(_routes.openFriends)}}) {
    if (auto* count = header->findChild<QWidget*>(QLatin1String(key))) count->setEnabled(open);
  }
  headerColumn->addLayout(grid);
  return header;
}

// Takes the first stop in focus order and does nothing when there is none. The Tab reason makes
// the focus count as keyboard focus, so styles that mark it only then will show it.
void PersonalDrawer::focusFirst() {
  const QList<QWidget*> stops = tabStops();
  if (!stops.isEmpty()) stops.first()->setFocus(Qt::TabFocusReason);
}

// Collects the controls Tab may reach, in focus order. The focus chain is a circle through the
// whole window, so the walk ends on coming back to the drawer and drops widgets that are not below
// it. The test is visibility relative to the drawer, not on screen: the stops are right even
// before the drawer is shown, while hidden entries and disabled counts are left out.
QList<QWidget*> PersonalDrawer::tabStops() const {
  QList<QWidget*> stops;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
        !stops.contains(w))
      stops << w;
  }
  return stops;
}

// QWidget hands Tab up to its parent when a child does not deal with it, so this one override
// serves the controls inside the scroll area too.
bool PersonalDrawer::focusNextPrevChild(bool next) {
  // The drawer is modal: Tab goes round its own controls and never to the page under the scrim.
  const QList<QWidget*> stops = tabStops();
  // True means the key was dealt with. False would let the focus search go on outside the drawer.
  if (stops.isEmpty()) return true;
  const qsizetype at = stops.indexOf(QApplication::focusWidget());
  const qsizetype count = stops.size();
  // Going back adds count - 1 instead of subtracting 1, so the index never turns negative. With 5
  // stops, back from 0 gives (0 + 4) % 5 = 4 and forward from 4 gives (4 + 1) % 5 = 0. When the
  // keyboard is not on a stop, forward starts at the first and back at the last.
  const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

// Keys a focused child ignores travel up to here, so Escape closes the drawer from its buttons as
// well. Without a close callback Escape is treated like any other key.
void PersonalDrawer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && _close) {
    _close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PersonalDrawer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Rounded on the right only: the left edge sits on the window's edge.
  QPainterPath path;
  const QRectF r(rect());
  path.moveTo(r.topLeft());
  path.lineTo(r.right() - 24, r.top());
  // Qt counts angles anticlockwise from three o'clock, so 90 with a sweep of -90 runs clockwise
  // from the top to the right side. The box is twice the radius of 24: in a drawer 320 wide the
  // top edge ends at 296 and the curve fills 272 to 320. The lower corner goes on from 0 to -90 in
  // the same way.
  path.arcTo(QRectF(r.right() - 48, r.top(), 48, 48), 90, -90);
  path.lineTo(r.right(), r.bottom() - 24);
  path.arcTo(QRectF(r.right() - 48, r.bottom() - 48, 48, 48), 0, -90);
  path.lineTo(r.bottomLeft());
  path.closeSubpath();
  p.fillPath(path, ui::cardColour(this));
}

// ---- LoginStatusBanner ----

LoginStatusBanner::LoginStatusBanner(ShellFacts* facts, const ShellRoutes& routes, QWidget* parent)
    : QWidget(parent),
      _facts(facts),
      _routes(routes),
      _icon(new QLabel(this)),
      _title(new QLabel(this)),
      _subtitle(new QLabel(this)),
      _chevron(new QLabel(this)) {
  setObjectName(QStringLiteral("login-status-banner"));
  setCursor(Qt::PointingHandCursor);
  // The only way to the login devices page: reachable with Tab, opened with Enter or Space too, read as the
  // button it is and pressed by a screen reader, ringed while it has the keyboard.
  ui::makePressable(this, [this] { activate(); });
  setFocusPolicy(Qt::StrongFocus);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 6, 16, 6);
  row->setSpacing(16);
  row->addWidget(_icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  row->addLayout(texts, 1);
  row->addWidget(_chevron);
  if (facts) connect(facts, &ShellFacts::changed, this, &LoginStatusBanner::follow);
  // Sets the texts and the visibility from the start; with null facts the banner stays hidden.
  follow();
}

// Brings the banner in line with the facts. It is shown for an expired login or a computer that is
// logged in, and the expired login wins when both hold. While neither holds the old texts stay in
// the hidden labels, and they are written again before the next showing matters.
void LoginStatusBanner::follow() {
  const bool expired = _facts && _facts->expired();
  const bool windows = _facts && _facts->windowsLoggedIn();
  setVisible(expired || windows);
  if (!expired && !windows) return;
  const VekoPalette palette = VekoPalette::of(this);
  // Shown as written in both languages.
  _icon->setPixmap(ui::glyphIcon(expired ? Glyph::lockClock : Glyph::desktop, 24, palette.text()).pixmap(24, 24));
  _title->setText(veko::tr(this, expired ? QStringLiteral("重新验证登录") : QStringLiteral("电脑已登录")));
  _subtitle->setText(
      veko::tr(this, expired ? QStringLiteral("本机聊天记录已保留") : QStringLiteral("手机与电脑可同时使用")));
  // The words sit in child labels, so the banner, which is what takes the focus, has to carry them
  // itself for a screen reader.
  setAccessibleName(_title->text());
  setAccessibleDescription(_subtitle->text());
  ui::setScaledStyleSheet(_title, QStringLiteral("font-size:15px;color:%1;").arg(rgbCss(palette.text())));
  ui::setScaledStyleSheet(_subtitle, QStringLiteral("font-size:13px;color:%1;").arg(rgbCss(palette.mutedText())));
  _chevron->setPixmap(ui::glyphIcon(Glyph::chevronRight, 20, palette.mutedText()).pixmap(20, 20));
}

// The icons are pixmaps with the text colour already in them and would keep the old theme's
// colour, so a palette change runs the whole of follow() again.
void LoginStatusBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) follow();
}

// The card is nine tenths opaque and lets a little of what lies behind it through. With the
// keyboard on the banner, a wash of the text colour at one tenth is laid over it, which darkens a
// light theme and lightens a dark one.
void LoginStatusBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor card = ui::cardColour(this);
  card.setAlphaF(0.9);
  p.fillRect(rect(), card);
  if (hasFocus()) {
    QColor wash = VekoPalette::of(this).text();
    wash.setAlphaF(0.10);
    p.fillRect(rect(), wash);
  }
}

void LoginStatusBanner::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) activate();
}

// Other keys go to QWidget, which ignores them so that the parents can still act on them.
void LoginStatusBanner::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      activate();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

// Asks the facts afresh instead of remembering what was drawn, in the same order as follow(), so
// that the page opened matches the text shown. When neither state holds any more, nothing happens.
void LoginStatusBanner::activate() {
  if (!_facts) return;
  if (_facts->expired()) {
    run(_routes.openReauthentication);
  } else if (_facts->windowsLoggedIn()) {
    run(_routes.openLoginDevices);
  }
}

}  // namespace veko
