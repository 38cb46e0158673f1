#include "app/ui/shell/desktop_shell.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/services/translation.h"
#include "app/ui/desktop_backdrop.h"
#include "app/ui/display_elements.h"
#include "app/ui/drawn_icons.h"
#include "app/ui/feed_chrome.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/strip_column.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/profile_surfaces.h"
#include "app/ui/rime_backdrop.h"
#include "app/ui/shell/personal_drawer.h"

namespace veko {
namespace {

using ui::Glyph;
using ui::VekoPalette;

constexpr int kSplitThreshold = 880;
constexpr int kListPaneWidth = 380;
constexpr int kWideRailThreshold = 1400;
constexpr int kRailItemGap = 8;
constexpr std::array<int, 5> kWidestContent = {780, 920, 920, 0, 780};  // 0: no limit
constexpr std::array<Glyph, 5> kRailGlyphs = {Glyph::globe, Glyph::blocks, Glyph::forum, Glyph::sparkles,
                                              Glyph::person};

QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// A destination of the rail: a button in the Tab order (Space or Enter selects it) that screen readers
// announce by its title, checked while its page is shown.
class RailItem : public QAbstractButton {
 public:
  RailItem(int index, bool wide, bool selected, bool labels, double scale, std::function<void(int)> onSelect,
           QWidget* parent)
      : QAbstractButton(parent),
        _index(index),
        _wide(wide),
        _selected(selected),
        _scale(scale),
        _onSelect(std::move(onSelect)) {
    installAccessibleFactory();
    setObjectName(QStringLiteral("rail-destination-%1").arg(index));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(DesktopFrame::longTitle(this, index) + QStringLiteral(" · Ctrl+") + QString::number(index + 1));
    setAccessibleName(DesktopFrame::longTitle(this, index));
    connect(this, &QAbstractButton::clicked, this, [this] {
      if (_onSelect) _onSelect(_index);
    });
    _icon = new QLabel(this);
    _icon->setAlignment(Qt::AlignCenter);
    if (wide) {
      auto* row = new QHBoxLayout(this);
      row->setContentsMargins(8, 16, 8, 16);
      row->setSpacing(14);
      _icon->setFixedWidth(24);
      row->addWidget(_icon);
      _title = new QLabel(DesktopFrame::longTitle(this, index), this);
      _title->setObjectName(QStringLiteral("rail-title"));
      // A long title ("Private and group chats") takes a second line: on one line it was cut, and it made
      // the column wider than the rail, which then slid sideways to show the item taking the keyboard.
      _title->setWordWrap(true);
      // A wrapping label asks for a comfortable width of its own, which the scrolled column then grew to
      // beyond the rail; the rail's width decides, and the title wraps into it.
      _title->setMinimumWidth(1);
      row->addWidget(_title, 1);
    } else {
      // The short label takes the item's whole width: a narrower column cut "Features" at both edges.
      auto* column = new QVBoxLayout(this);
      column->setContentsMargins(2, 16, 2, 16);
      column->setSpacing(0);
      auto* inner = new QWidget(this);
      auto* innerColumn = new QVBoxLayout(inner);
      innerColumn->setContentsMargins(0, 0, 0, 0);
      innerColumn->setSpacing(0);
      innerColumn->addWidget(_icon, 0, Qt::AlignHCenter);
      if (labels) {
        innerColumn->addSpacing(6);
        _label = new QLabel(DesktopFrame::shortLabel(this, index), inner);
        _label->setObjectName(QStringLiteral("rail-label"));
        _label->setAlignment(Qt::AlignCenter);
        innerColumn->addWidget(_label);
        // A screen reader names the item by the word it shows, which a user who sees it says to reach it;
        // the long title tells it more.
        setAccessibleName(_label->text());
        setAccessibleDescription(DesktopFrame::longTitle(this, index));
      }
      column->addWidget(inner);
    }
    restyle(parent);
  }

  // The destination shown changes on the item standing, so the keyboard stays on it.
  void setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    restyle(this);
    update();
    QAccessible::State changed;
    changed.checked = true;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const VekoPalette palette = VekoPalette::of(this);
    if (_selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(palette.accentContainer());
      p.drawRoundedRect(QRectF(rect()), 20, 20);
    }
    if (hasFocus() && _keyboardFocus) {
      p.setPen(QPen(palette.accent(), 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 19, 19);
    }
  }
  // The shown page decides the check, not the press: a second press on the shown page keeps it checked.
  void nextCheckState() override {}
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  // The ring shows where the keyboard is, not where a page put the focus for it.
  void focusInEvent(QFocusEvent* event) override {
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QAbstractButton::focusOutEvent(event);
    update();
  }

 private:
  // Read as a page tab that is checked while its page is shown. A checkable button would read as a
  // check box, and a press on the shown page would uncheck it.
  class Accessible : public QAccessibleWidget {
   public:
    explicit Accessible(RailItem* item) : QAccessibleWidget(item, QAccessible::PageTab) {}
    QAccessible::State state() const override {
      QAccessible::State state = QAccessibleWidget::state();
      const auto* item = static_cast<const RailItem*>(widget());
      state.checkable = true;
      state.checked = item->_selected;
      state.selectable = true;
      state.selected = item->_selected;
      return state;
    }
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& actionName) override {
      if (actionName == pressAction() && widget()->isEnabled()) {
        static_cast<RailItem*>(widget())->click();
        return;
      }
      QAccessibleWidget::doAction(actionName);
    }
  };
  static void installAccessibleFactory() {
    [[maybe_unused]] static const bool installed = [] {
      QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
        auto* item = dynamic_cast<RailItem*>(object);
        return item ? new Accessible(item) : nullptr;
      });
      return true;
    }();
  }

  // `context` gives the palette: the item's parent while it is made.
  void restyle(const QWidget* context) {
    // A plain button: the destination it opens is its name, the one shown says so in its description.
    setAccessibleDescription(_selected ? veko::tr(this, QStringLiteral("当前页面")) : QString());
    setProperty("selected", _selected);
    const VekoPalette palette = VekoPalette::of(context);
    const QColor iconColour = _selected ? palette.accent() : palette.mutedText();
    _icon->setPixmap(ui::glyphIcon(kRailGlyphs[_index], 24, iconColour).pixmap(24, 24));
    if (_title)
      _title->setStyleSheet(QStringLiteral("font-size:%1px;font-weight:%2;color:%3;")
                                .arg(std::lround(15 * _scale))
                                .arg(_selected ? 700 : 500)
                                .arg(css(_selected ? palette.accent() : palette.text())));
    if (_label)
      _label->setStyleSheet(QStringLiteral("font-size:%1px;font-weight:600;color:%2;")
                                .arg(std::lround(11 * _scale))
                                .arg(css(iconColour)));
  }

  int _index;
  bool _wide;
  bool _selected;
  // The font size setting: the labels follow it as every other text does.
  double _scale;
  bool _keyboardFocus = false;
  std::function<void(int)> _onSelect;
  QLabel* _icon = nullptr;
  QLabel* _title = nullptr;
  QLabel* _label = nullptr;
};

class RailSurface : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor card = ui::cardColour(this);
    card.setAlphaF(0.82);
    p.fillRect(rect(), card);
    p.fillRect(QRect(width() - 1, 0, 1, height()), VekoPalette::of(this).line());
  }
};

// A one-line title that ends in an ellipsis where the bar runs out of room, instead of being cut mid-word
// (long English titles beside the demo badge and the action buttons). The label shows the shortened
// text; the whole title stays its accessible name.
class ElidingTitle : public QLabel {
 public:
  explicit ElidingTitle(QWidget* parent) : QLabel(parent) {}
  // `shorter` is shown whole where `title` would be cut ("Chats" for "Private and group chats" in the
  // chat list's narrow pane); the name a screen reader hears stays the full title.
  void setTitle(const QString& title, const QString& shorter = QString()) {
    _title = title;
    _shorter = shorter;
    setAccessibleName(title);
    elide();
  }
  // Painted in this colour, set with the theme: the style sheet's colour did not reach the fixed bars
  // placed on the page itself, whose titles stayed dark under the dark theme.
  void setColour(const QColor& colour) {
    _colour = colour;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(_colour);
    p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, text());
  }
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) elide();
  }

 private:
  void elide() {
    const int room = contentsRect().width();
    const QString whole = !_shorter.isEmpty() && fontMetrics().horizontalAdvance(_title) > room ? _shorter : _title;
    const QString shown = fontMetrics().elidedText(whole, Qt::ElideRight, room);
    if (shown != text()) setText(shown);
  }
  QString _title;
  QString _shorter;
  QColor _colour;
};

class TitleBarSurface : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor c = VekoPalette::of(this).dark() ? QColor(0x171A1F) : QColor(Qt::white);
    c.setAlphaF(0.78);
    p.fillRect(rect(), c);
  }
};

// A placeholder list for a destination whose screen has not arrived: the header above a scrollable
// empty-state block.
QWidget* placeholderList(const ShellScreenContext& context, Glyph glyph, const QString& title) {
  auto* screen = new QWidget();
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new ui::RevealingToolbar(context.toolbar, context.header, screen));
  auto* scroll = new QScrollArea(screen);
  scroll->setObjectName(QStringLiteral("placeholder-list"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(new QuietEmpty(glyph, title, QString(), scroll));
  followListScrolling(scroll, context.onScroll);
  column->addWidget(scroll, 1);
  return screen;
}

// A placeholder conversation: the chat's name over its draft.
QWidget* placeholderConversation(const QVariantMap& chat, QTextDocument* draft) {
  auto* screen = new QWidget();
  auto* column = new QVBoxLayout(screen);
  column->setContentsMargins(20, 0, 20, 20);
  auto* empty = new QuietEmpty(Glyph::forum, chat.value(QStringLiteral("name")).toString(), QString(), screen);
  column->addWidget(empty, 1);
  auto* input = new QPlainTextEdit(screen);
  input->setObjectName(QStringLiteral("conversation-input"));
  input->setDocument(draft);
  input->setFixedHeight(64);
  column->addWidget(input);
  return screen;
}

}  // namespace

// ---- DesktopFrame ----

QString DesktopFrame::longTitle(const QWidget* context, int index) {
  static const char* const titles[5] = {"世界与友人", "功能", "私聊与群组", "Agent", "我的"};
  // "Agent" reads the same in both languages.
  if (index == 3) return QStringLiteral("Agent");
  return veko::tr(context, QString::fromUtf8(titles[index]));
}

QString DesktopFrame::shortLabel(const QWidget* context, int index) {
  static const char* const labels[5] = {"动态", "功能", "聊天", "Agent", "我的"};
  if (index == 3) return QStringLiteral("Agent");
  return veko::tr(context, QString::fromUtf8(labels[index]));
}

DesktopFrame::DesktopFrame(ShellFacts* facts, int index, std::function<void(int)> onSelect,
                           std::function<void()> onBack, QWidget* content, QWidget* parent)
    : QWidget(parent),
      _facts(facts),
      _index(index),
      _onSelect(std::move(onSelect)),
      _onBack(std::move(onBack)),
      _rail(new RailSurface(this)),
      _content(content) {
  setObjectName(QStringLiteral("desktop-frame"));
  // It may hold the keyboard (its shortcuts answer then) but is no stop of its own in the Tab order.
  setFocusPolicy(Qt::ClickFocus);
  setAccessibleName(longTitle(this, _index));
  content->setParent(this);
  for (int i = 0; i < 5; ++i) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, i] {
      if (_onSelect) _onSelect(i);
      emit destinationKeyed(i);
    });
  }
  auto* railColumn = new QVBoxLayout(_rail);
  railColumn->setContentsMargins(0, 0, 1, 0);
  railColumn->setSpacing(0);
  // The header, the destinations and the account.
  _railStrips = std::make_unique<ui::StripColumn>(railColumn, 3);
  if (facts) connect(facts, &ShellFacts::changed, this, &DesktopFrame::rebuildRail);
  rebuildRail();
  qApp->installEventFilter(this);
}

DesktopFrame::~DesktopFrame() { qApp->removeEventFilter(this); }

void DesktopFrame::setIndex(int index) {
  if (index == _index) return;
  _index = index;
  // The frame may hold the keyboard; a screen reader then hears which page it is on.
  setAccessibleName(longTitle(this, _index));
  rebuildRail();
}

void DesktopFrame::setTextScale(double scale) {
  _textScale = scale;
  resizeEvent(nullptr);
  rebuildRail();
}

void DesktopFrame::rebuildRail() {
  // The rail changes in place: the destination shown and the account's picture are set on the items
  // standing, so the one that has the keyboard keeps it. Only a new width, text scale, language or
  // theme makes a part again (the keyboard then goes to its control of the same name).
  const VekoPalette palette = VekoPalette::of(this);
  const QVariantList look{VekoStrings::languageOf(this), palette.dark(), palette.accent(), palette.text(),
                          palette.mutedText()};
  _railStrips->show(0, QVariantList{look, _wide}, [this, palette] {
    auto* header = new QWidget();
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 28, 0, 28);
    headerRow->setSpacing(12);
    headerRow->addStretch(1);
    auto* mark = new VekoMark(_wide ? 36 : 40, header);
    if (_wide) {
      mark->setAccessibleName(QString());
      headerRow->addWidget(mark);
      auto* brand = new QLabel(QStringLiteral("VEKO"), header);
      brand->setObjectName(QStringLiteral("rail-brand"));
      ui::setScaledStyleSheet(brand,
                              QStringLiteral("font-size:24px;font-weight:700;color:%1;").arg(css(palette.text())));
      headerRow->addWidget(brand);
    } else {
      mark->setAccessibleName(QStringLiteral("VEKO"));
      headerRow->addWidget(mark);
    }
    headerRow->addStretch(1);
    return header;
  });
  const bool labels = 11 * _textScale <= 16;
  if (_railStrips->show(1, QVariantList{look, _wide, labels, _textScale}, [this, labels] {
        auto* scroll = new QScrollArea();
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
        scroll->viewport()->setAutoFillBackground(false);
        auto* items = new QWidget(scroll);
        items->setAutoFillBackground(false);
        auto* itemColumn = new QVBoxLayout(items);
        itemColumn->setContentsMargins(12, 0, 12, 0);
        itemColumn->setSpacing(0);
        for (int i = 0; i < 5; ++i) {
          itemColumn->addWidget(new RailItem(i, _wide, i == _index, labels, _textScale, _onSelect, items));
          itemColumn->addSpacing(kRailItemGap);
        }
        itemColumn->addStretch(1);
        scroll->setWidget(items);
        return scroll;
      }))
    static_cast<QBoxLayout*>(_rail->layout())->setStretchFactor(_railStrips->at(1), 1);
  for (int i = 0; i < 5; ++i)
    if (auto* item = _railStrips->at(1)->findChild<RailItem*>(QStringLiteral("rail-destination-%1").arg(i)))
      item->setSelected(i == _index);
  const QVariantMap user = _facts ? _facts->user() : QVariantMap();
  _railStrips->show(2, look, [this, user] {
    auto* accountBox = new QWidget();
    auto* account = new QToolButton(accountBox);
    account->setObjectName(QStringLiteral("rail-account"));
    account->setAutoRaise(true);
    account->setFixedSize(48, 48);
    account->setToolTip(veko::tr(this, QStringLiteral("我的账号与设置")));
    account->setAccessibleName(account->toolTip());
    account->setCursor(Qt::PointingHandCursor);
    auto* avatar = new PersonAvatar(user, 20, _facts, account);
    avatar->setObjectName(QStringLiteral("rail-account-avatar"));
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    avatar->move(4, 4);
    connect(account, &QToolButton::clicked, this, [this] {
      if (_onSelect) _onSelect(4);
    });
    auto* box = new QHBoxLayout(accountBox);
    box->setContentsMargins(16, 16, 16, 16);
    box->addWidget(account, 0, Qt::AlignHCenter);
    return accountBox;
  });
  if (user != _railUser) {
    _railUser = user;
    if (auto* avatar = _railStrips->at(2)->findChild<PersonAvatar*>(QStringLiteral("rail-account-avatar")))
      avatar->setPerson(user);
  }
  _rail->setFixedWidth(railWidth());
  fitRail();
}

// The rail's parts keep their roomy padding where the window is tall enough for it, and close up where
// the items would otherwise scroll by a few pixels (a 600 px tall window showed a scroll bar beside them).
// A window too short even then scrolls them.
void DesktopFrame::fitRail() {
  QWidget* header = _railStrips->at(0);
  QWidget* account = _railStrips->at(2);
  if (!header || !header->layout() || !account || !account->layout() || !_railStrips->at(1)) return;
  // RailItem has no meta-object of its own: a lookup by type would find every button.
  QList<RailItem*> items;
  for (auto* button : _railStrips->at(1)->findChildren<QAbstractButton*>())
    if (auto* item = dynamic_cast<RailItem*>(button)) items << item;
  auto content = [](const QWidget* w) {
    const QMargins m = w->layout()->contentsMargins();
    return w->layout()->sizeHint().height() - m.top() - m.bottom();
  };
  int itemsHeight = 0;
  for (const RailItem* item : items) itemsHeight += content(item) + kRailItemGap;
  auto needs = [&](int headerPad, int itemPad, int accountPad) {
    return content(header) + 2 * headerPad + itemsHeight + 2 * itemPad * static_cast<int>(items.size()) +
           content(account) + 2 * accountPad;
  };
  const bool tight = needs(28, 16, 16) > height();
  const int headerPad = tight ? 14 : 28;
  const int itemPad = tight ? 10 : 16;
  const int accountPad = tight ? 8 : 16;
  header->layout()->setContentsMargins(0, headerPad, 0, headerPad);
  for (RailItem* item : items) item->layout()->setContentsMargins(8, itemPad, 8, itemPad);
  account->layout()->setContentsMargins(16, accountPad, 16, accountPad);
}

void DesktopFrame::resizeEvent(QResizeEvent*) {
  const bool wide = width() >= kWideRailThreshold && 14 * _textScale <= 21;
  if (wide != _wide) {
    _wide = wide;
    rebuildRail();
  }
  fitRail();
  _rail->setGeometry(0, 0, railWidth(), height());
  _content->setGeometry(railWidth(), 0, width() - railWidth(), height());
}

void DesktopFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Take focus once, so the shortcuts work right after start-up without a click; then on into the page that
  // shows, as a destination chosen by its shortcut does: a screen reader heard the frame alone, a container.
  if (!_focusedOnce) {
    _focusedOnce = true;
    setFocus(Qt::OtherFocusReason);
    QTimer::singleShot(0, this, [this] {
      if (hasFocus()) emit destinationKeyed(_index);
    });
  }
}

void DesktopFrame::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) setAccessibleName(longTitle(this, _index));
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) rebuildRail();
}

namespace {

bool isBackKey(const QKeyEvent* key) {
  return key->key() == Qt::Key_Left && (key->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier;
}

}  // namespace

// Alt+Left inside the frame is the frame's own back key: it takes the key before any window-wide
// back shortcut, since closing the open conversation is something only the frame knows to do.
bool DesktopFrame::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && isBackKey(static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void DesktopFrame::keyPressEvent(QKeyEvent* event) {
  if (isBackKey(event)) {
    if (_onBack) _onBack();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The back key goes to the frame before the control that has the keyboard: a button read Alt+Left as a plain
// arrow and moved the keyboard to a neighbour instead of leaving the conversation.
bool DesktopFrame::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched != this && watched == QApplication::focusWidget() &&
      isBackKey(static_cast<QKeyEvent*>(event))) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && isAncestorOf(widget) && widget->window() == window()) {
      if (_onBack) _onBack();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- VekoShell ----

// The page: the column of the destinations plus the drawer and the compose button over it.
class VekoShell::Page : public QWidget {
 public:
  using QWidget::QWidget;
  std::function<void()> onResize;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (onResize) onResize();
  }
};

// The area right of the rail: places the page, the divider and the conversation side.
class VekoShell::Content : public QWidget {
 public:
  explicit Content(VekoShell* shell) : QWidget(), _shell(shell) {}

 protected:
  void resizeEvent(QResizeEvent*) override { _shell->relayout(); }

 private:
  VekoShell* _shell;
};

VekoShell::VekoShell(ShellFacts* facts, const ShellRoutes& routes, const ShellScreens& screens, QWidget* parent)
    : QWidget(parent), _facts(facts), _routes(routes), _screens(screens), _toolbar(new ui::ToolbarController(this)) {
  setObjectName(QStringLiteral("veko-shell"));
  _scope = new DesktopChatScope(this, [this](const QVariantMap& chat) { openChat(chat); });
  _content = new Content(this);
  _frame = new DesktopFrame(
      facts, _index, [this](int i) { selectDestination(i); }, [this] { desktopBack(); }, _content, this);
  connect(_frame, &DesktopFrame::destinationKeyed, this, &VekoShell::focusDestination);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The user's picture behind the whole frame; the frame itself paints nothing of its own.
  outer->addWidget(new DesktopAppBackdrop(nullptr, facts, _frame, this));

  _page = new Page(_content);
  _page->setObjectName(QStringLiteral("shell-page"));
  // The themed artwork behind the column, on the feed and the conversations; on the desktop layout it
  // only shows the column (the desktop background lies behind everything).
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("shell-body"));
  _rime = new RimeBackdrop(body, _index == 0 || _index == 2, _page);
  // The me tab's background, behind the whole body while the me tab shows.
  _profileBackdrop = new ProfileBackdrop(facts, _rime, _index == 4, {}, _page);
  auto* pageLayout = new QVBoxLayout(_page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(_profileBackdrop);
  _column = new QVBoxLayout(body);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  for (int i : {1, 4}) {
    _fixedTitles[i] = titleBar(i);
    _fixedTitles[i]->setParent(_page);
    _column->addWidget(_fixedTitles[i]);
  }
  _banner = new LoginStatusBanner(facts, routes, _page);
  _column->addWidget(_banner);

  auto reveal = [this] { revealToolbar(); };
  ShellScreenContext feedContext{facts, _toolbar, titleBar(0), reveal, [this](const ListScroll& s) {
                                   if (_index == 0) onListScroll(s);
                                 }};
  ShellScreenContext chatsContext{facts, _toolbar, titleBar(2), reveal, [this](const ListScroll& s) {
                                    if (_index == 2) onListScroll(s);
                                  }};
  QWidget* feed = screens.feed ? screens.feed(feedContext)
                               : placeholderList(feedContext, Glyph::globe, DesktopFrame::longTitle(this, 0));
  QWidget* features = new QuietEmpty(
      Glyph::blocks, veko::tr(this, QStringLiteral("生活服务，稍后相见")),
      veko::tr(this, QStringLiteral("地图、出行与更多服务将逐步加入。\n这一版先把沟通和分享做好。")), _page);
  _chatList = screens.chats ? screens.chats(chatsContext)
                            : placeholderList(chatsContext, Glyph::forum, DesktopFrame::longTitle(this, 2));
  QWidget* agent =
      screens.agent ? screens.agent(facts) : new QuietEmpty(Glyph::sparkles, QStringLiteral("Agent"), QString(), _page);
  QWidget* me = screens.me ? screens.me(facts, [this] { selectDestination(2); })
                           : new QuietEmpty(Glyph::person, DesktopFrame::longTitle(this, 4), QString(), _page);
  _tabs = new ui::RetainedTabView({feed, features, _chatList, agent, me}, _page);
  _column->addWidget(_tabs, 1);

  // The compose button floats over the world feed only.
  auto* compose = new QToolButton(_page);
  compose->setObjectName(QStringLiteral("compose-button"));
  _restylers.push_back([this, compose] {
    compose->setToolTip(veko::tr(this, QStringLiteral("发布动态")));
    compose->setAccessibleName(compose->toolTip());
  });
  for (auto& restyle : _restylers) restyle();
  compose->setFixedSize(56, 56);
  compose->setIcon(FeatherComposeIcon::icon(32, Qt::white));
  compose->setIconSize(QSize(32, 32));
  compose->setCursor(Qt::PointingHandCursor);
  compose->setStyleSheet(QStringLiteral("QToolButton{background:#168BE0;border:none;border-radius:28px;}"));
  connect(compose, &QToolButton::clicked, this, [this] { run(_routes.compose); });
  _compose = compose;
  _page->onResize = [this] {
    _compose->move(_page->width() - 56 - 16, _page->height() - 56 - 16);
    _compose->raise();
  };

  _divider = new QWidget(_content);
  _divider->setObjectName(QStringLiteral("split-divider"));
  _empty = new QuietEmpty(Glyph::forum, veko::tr(this, QStringLiteral("选择一个会话")),
                          veko::tr(this, QStringLiteral("在左侧打开私聊或群组，继续你的对话。")), _content);
  _empty->setObjectName(QStringLiteral("split-empty"));

  if (facts) connect(facts, &ShellFacts::changed, this, &VekoShell::refreshColumn);
  _tabs->setIndex(_index);
  refreshColumn();
}

VekoShell::~VekoShell() {
  // Screens may still hold the drafts' documents while they go; they are deleted with this shell.
  _toolbar->stop();
}

QWidget* VekoShell::page() const { return _page; }

double VekoShell::toolbarExtent() const { return feedToolbarExtent(_textScale); }

void VekoShell::setTextScale(double scale) {
  _textScale = scale;
  if (_facts) _facts->setTextScale(scale);  // screens inside read it from there
  _frame->setTextScale(scale);
  for (QWidget* bar : _bars)
    if (bar) bar->setFixedHeight(int(std::ceil(toolbarExtent())));
}

QWidget* VekoShell::titleBar(int index) {
  if (_bars[index]) return _bars[index];
  auto* bar = new TitleBarSurface();
  bar->setObjectName(QStringLiteral("shell-title-bar-%1").arg(index));
  bar->setFixedHeight(int(std::ceil(toolbarExtent())));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(16, 4, 8, 4);
  row->setSpacing(0);
  auto iconButton = [&](const QString& key, Glyph glyph, const QString& tip, int size = 24) {
    auto* b = new QToolButton(bar);
    b->setObjectName(key);
    b->setAutoRaise(true);
    // `tip` is a source text: the restyler translates it, also after a change of language.
    _restylers.push_back([this, b, glyph, size, tip] {
      b->setIcon(ui::glyphIcon(glyph, size, VekoPalette::of(this).text()));
      b->setToolTip(veko::tr(this, tip));
      b->setAccessibleName(b->toolTip());
    });
    b->setIconSize(QSize(size, size));
    b->setMinimumSize(48, 48);
    b->setCursor(Qt::PointingHandCursor);
    return b;
  };
  if (index == 0) {
    auto* drawerButton = new QToolButton(bar);
    drawerButton->setObjectName(QStringLiteral("personal-drawer-button"));
    _restylers.push_back([this, drawerButton] {
      drawerButton->setToolTip(veko::tr(this, QStringLiteral("打开个人面板")));
      drawerButton->setAccessibleName(drawerButton->toolTip());
    });
    drawerButton->setAutoRaise(true);
    drawerButton->setFixedSize(36, 36);
    drawerButton->setCursor(Qt::PointingHandCursor);
    auto* avatar = new PersonAvatar(_facts ? _facts->user() : QVariantMap(), 18, _facts, drawerButton);
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (_facts) connect(_facts, &ShellFacts::changed, avatar, [this, avatar] { avatar->setPerson(_facts->user()); });
    connect(drawerButton, &QToolButton::clicked, this, [this] { openDrawer(); });
    row->addWidget(drawerButton);
    row->addSpacing(8);
  }
  auto* title = new ElidingTitle(bar);
  title->setObjectName(QStringLiteral("shell-title"));
  _restylers.push_back([this, title, index] {
    title->setTitle(DesktopFrame::longTitle(this, index), DesktopFrame::shortLabel(this, index));
    const QColor text = VekoPalette::of(this).text();
    ui::setScaledStyleSheet(title, QStringLiteral("font-size:20px;font-weight:700;color:%1;").arg(css(text)));
    title->setColour(text);
  });
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title, 1);
  auto* badge = new QLabel(veko::tr(this, QStringLiteral("演示")), bar);
  badge->setObjectName(QStringLiteral("demo-badge"));
  _restylers.push_back([this, badge] {
    badge->setText(veko::tr(this, QStringLiteral("演示")));
    const VekoPalette p = VekoPalette::of(this);
    ui::setScaledStyleSheet(badge,
                            QStringLiteral("font-size:9px;color:%1;background:%2;border-radius:6px;padding:2px 6px;")
                                .arg(css(p.accent()), css(p.softSurface())));
  });
  badge->setVisible(_facts && _facts->demo());
  if (_facts) connect(_facts, &ShellFacts::changed, badge, [this, badge] { badge->setVisible(_facts->demo()); });
  row->addWidget(badge, 0, Qt::AlignVCenter);
  if (index == 0) {
    if (_screens.notificationButton) row->addWidget(_screens.notificationButton(_facts));
    if (_routes.openWorldSearch) {
      auto* search = iconButton(QStringLiteral("world-search-button"), Glyph::search, QStringLiteral("搜索动态"));
      connect(search, &QToolButton::clicked, this, [this] { run(_routes.openWorldSearch); });
      row->addWidget(search);
    }
  } else if (index == 2) {
    auto* search = iconButton(QStringLiteral("conversation-search-button"), Glyph::search, QStringLiteral("搜索会话"));
    connect(search, &QToolButton::clicked, this, [this] {
      if (_chatList && _chatList->metaObject()->indexOfMethod("search()") >= 0)
        QMetaObject::invokeMethod(_chatList, "search");
    });
    row->addWidget(search);
    auto* filter = iconButton(QStringLiteral("conversation-filter-button"), Glyph::tune, QStringLiteral("筛选会话"));
    connect(filter, &QToolButton::clicked, this, [this] {
      if (_chatList && _chatList->metaObject()->indexOfMethod("filters()") >= 0)
        QMetaObject::invokeMethod(_chatList, "filters");
    });
    row->addWidget(filter);
    auto* add = iconButton(QStringLiteral("conversation-add-button"), Glyph::add, QStringLiteral("添加"), 27);
    auto* menu = new QMenu(add);
    menu->setStyleSheet(QStringLiteral("QMenu::item{min-height:48px;padding:0 16px;}"));
    menu->addAction(veko::tr(this, QStringLiteral("添加好友 / 发起私聊")), this,
                    [this] { addAction(QStringLiteral("friends")); });
    menu->addAction(veko::tr(this, QStringLiteral("创建群组")), this, [this] { addAction(QStringLiteral("group")); });
    ui::attachMenu(add, menu);
    row->addWidget(add);
  }
  row->addSpacing(8);
  _bars[index] = bar;
  for (auto& restyle : _restylers) restyle();
  return bar;
}

void VekoShell::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::PaletteChange && event->type() != QEvent::LanguageChange) return;
  for (auto& restyle : _restylers) restyle();
  if (_pane) {
    if (auto* close = _pane->findChild<QToolButton*>(QStringLiteral("close-conversation-button")))
      close->setIcon(ui::glyphIcon(Glyph::close, 24, VekoPalette::of(this).text()));
  }
  relayout();
}

void VekoShell::addAction(const QString& value) {
  if (value == QStringLiteral("group")) {
    run(_routes.createGroup);
  } else {
    run(_routes.openFriends);
  }
}

QTextDocument* VekoShell::draftFor(const QString& chatId) {
  QTextDocument*& draft = _drafts[chatId];
  if (!draft) {
    draft = new QTextDocument(this);
    draft->setDocumentLayout(new QPlainTextDocumentLayout(draft));
  }
  return draft;
}

QWidget* VekoShell::buildConversation(const QVariantMap& chat) {
  auto* pane = new QWidget(_content);
  pane->setObjectName(QStringLiteral("conversation-pane"));
  pane->setProperty("chatId", chat.value(QStringLiteral("id")));
  pane->installEventFilter(this);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // A real conversation closes through its own header; the placeholder gets a close button.
  if (!_screens.conversation) {
    auto* close = new QToolButton(pane);
    close->setObjectName(QStringLiteral("close-conversation-button"));
    close->setAutoRaise(true);
    close->setToolTip(veko::tr(this, QStringLiteral("关闭会话")));
    close->setAccessibleName(close->toolTip());
    close->setIcon(ui::glyphIcon(Glyph::close, 24, VekoPalette::of(this).text()));
    close->setIconSize(QSize(24, 24));
    close->setMinimumSize(48, 48);
    connect(close, &QToolButton::clicked, this, [this] { closeDesktopChat(); });
    column->addWidget(close, 0, Qt::AlignRight);
  }
  QTextDocument* draft = draftFor(chat.value(QStringLiteral("id")).toString());
  _paneActivity = new PaneActivity(_index == 2, pane);
  QWidget* screen = _screens.conversation ? _screens.conversation(
                                                chat, draft, [this] { closeDesktopChat(); }, _paneActivity)
                                          : placeholderConversation(chat, draft);
  screen->setParent(pane);
  column->addWidget(screen, 1);
  return pane;
}

void VekoShell::openChat(const QVariantMap& chat) {
  const QString id = chat.value(QStringLiteral("id")).toString();
  // The same chat keeps its screen; another chat gets a new one (its draft survives separately).
  if (!_pane || _pane->property("chatId").toString() != id) {
    if (_pane) _pane->deleteLater();
    _pane = buildConversation(chat);
  }
  QWidget* focus = QApplication::focusWidget();
  const bool fromList = focus && _page->isAncestorOf(focus);
  if (fromList) {
    _chatOpener = focus;
    _chatOpenerName = focus->objectName();
  }
  _open = chat;
  // A conversation opened from the list takes the keyboard onto its text, to be written in at once; where it
  // covers the list, the list's control goes out of sight, and Qt would hand the keyboard on to the rail first.
  ui::KeyboardHandover handover(fromList ? _page : nullptr);
  relayout();
  focus = QApplication::focusWidget();
  if (_pane && (fromList || !focus || !focus->isVisible()) && !(focus && _pane->isAncestorOf(focus))) {
    QWidget* target = _pane->findChild<QWidget*>(QStringLiteral("chat-input"));
    if (!target || !target->isVisibleTo(_pane) || !target->isEnabled()) {
      target = _pane;
      for (QWidget* w = _pane->nextInFocusChain(); w && w != _pane; w = w->nextInFocusChain()) {
        if (_pane->isAncestorOf(w) && w->isVisibleTo(_pane) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
          target = w;
          break;
        }
      }
    }
    target->setFocus(Qt::OtherFocusReason);
  }
}

void VekoShell::closeDesktopChat() {
  if (!_open) return;
  _open.reset();
  QWidget* focus = QApplication::focusWidget();
  const bool fromPane = !focus || (_pane && _pane->isAncestorOf(focus));
  ui::KeyboardHandover handover(_pane);
  if (_pane) {
    _pane->hide();
    _pane->deleteLater();
    _pane = nullptr;
  }
  relayout();
  // The keyboard goes back to the list's control that opened the conversation (or its namesake, when the
  // list made it again), as it comes back to the opener of any page that closes.
  focus = QApplication::focusWidget();
  if (!fromPane && focus && focus->isVisible()) return;
  QWidget* back = _chatOpener;
  if ((!back || !back->isVisible()) && !_chatOpenerName.isEmpty()) back = _page->findChild<QWidget*>(_chatOpenerName);
  if (back && back->isVisible() && back->isEnabled()) {
    back->setFocus(Qt::OtherFocusReason);
  } else if (_page->isVisible()) {
    for (QWidget* w = _page->nextInFocusChain(); w && w != _page; w = w->nextInFocusChain()) {
      if (_page->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        w->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
}

bool VekoShell::eventFilter(QObject* watched, QEvent* event) {
  // Escape that nothing in the conversation took leaves it where it covers the list, as Escape leaves a page.
  if (watched == _pane && event->type() == QEvent::KeyPress && !_split) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      closeDesktopChat();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void VekoShell::desktopBack() {
  auto* navigator = ui::Navigator::of(this);
  if (navigator && navigator->depth() > 1) {
    navigator->maybePop();
    return;
  }
  if (_index == 2 && _open) closeDesktopChat();
}

void VekoShell::selectDestination(int index) {
  if (index == _index || index < 0 || index > 4) return;
  // A way to a page from within the page it leaves (a tile of the me tab, a link on the feed) takes the keyboard
  // into the page it shows: the switch hides what held it, and Qt would hand it on to the rail, where a screen
  // reader names a destination that did not open. From the rail it stays on the rail, as on a row of tabs.
  QWidget* focus = QApplication::focusWidget();
  const bool fromPage = focus && _content->isAncestorOf(focus);
  std::optional<ui::KeyboardHandover> handover;
  if (fromPage) handover.emplace(_page);
  ++_generation;
  _pending.reset();
  _direction = 0;
  _distance = 0;
  _toolbar->setValue(1.0);
  _index = index;
  _frame->setIndex(index);
  _rime->setArtworkEnabled(index == 0 || index == 2);
  _profileBackdrop->setPainted(index == 4);
  _tabs->setIndex(index);
  refreshColumn();
  relayout();
  if (fromPage) focusDestination();
}

// A destination chosen by its shortcut takes the keyboard into what it shows, as a page that opens does:
// otherwise the keys stay on the rail or on a control the switch just hid.
void VekoShell::focusDestination() {
  if (!shellRouteIsCurrent() || !isVisible()) return;
  const bool covered = _index == 2 && _open && !_split && _pane;
  QWidget* area = covered ? _pane : _page;
  QWidget* focus = QApplication::focusWidget();
  const bool inside = focus && focus->isVisible() &&
                      (area->isAncestorOf(focus) || (_index == 2 && _pane && _pane->isAncestorOf(focus)));
  if (inside || !area->isVisible()) return;
  // Over the list, the open conversation is written in at once, as when it opened.
  QWidget* target = covered ? _pane->findChild<QWidget*>(QStringLiteral("chat-input")) : nullptr;
  if (!target || !target->isVisible() || !target->isEnabled()) {
    target = nullptr;
    for (QWidget* w = area->nextInFocusChain(); w && w != area; w = w->nextInFocusChain()) {
      if (area->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        target = w;
        break;
      }
    }
  }
  // Arriving as by Tab, so a list hands the keyboard on to its first row in view. A page with no control
  // of its own leaves it on the frame, which a screen reader names after the page.
  if (target) {
    target->setFocus(Qt::TabFocusReason);
  } else {
    _frame->setFocus(Qt::ShortcutFocusReason);
  }
}

void VekoShell::refreshColumn() {
  for (int i : {1, 4}) _fixedTitles[i]->setVisible(i == _index);
  const bool expired = _facts && _facts->expired();
  _banner->setVisible((_index == 2 || expired) && _facts && (_facts->expired() || _facts->windowsLoggedIn()));
  const QString notice = _facts ? _facts->statusNotice() : QString();
  if (_notice && (notice.isEmpty() || _notice->property("source").toString() != notice)) {
    _notice->deleteLater();
    _notice = nullptr;
  }
  if (!notice.isEmpty() && !_notice) {
    _notice = new Notice(notice, true, _page);
    _notice->setProperty("source", notice);
    _column->insertWidget(_column->indexOf(_tabs), _notice);
  }
  // Publishing belongs to the feed family; without it the world page offers no compose button.
  _compose->setVisible(_index == 0 && _routes.compose);
  if (_index != 0) closeDrawer();
}

void VekoShell::relayout() {
  const QRect area = _content->rect();
  const int width = area.width();
  _split = _index == 2 && width >= kSplitThreshold;
  QRect stack = area;
  if (_split) {
    _page->setGeometry(0, 0, kListPaneWidth, area.height());
    _divider->setGeometry(kListPaneWidth, 0, 1, area.height());
    _divider->setStyleSheet(QStringLiteral("background:%1;").arg(css(VekoPalette::of(this).line())));
    _divider->show();
    stack = QRect(kListPaneWidth + 1, 0, width - kListPaneWidth - 1, area.height());
    _page->show();
    _page->setEnabled(true);
  } else {
    _divider->hide();
    const int limit = kWidestContent[_index];
    const int w = limit > 0 ? std::min(width, limit) : width;
    _page->setGeometry((width - w) / 2, 0, w, area.height());
    // A conversation open on the chats destination covers the list in the narrow layout.
    const bool covered = _index == 2 && _open.has_value();
    _page->setVisible(!covered);
    _page->setEnabled(!covered);
  }
  _empty->setVisible(_split && !_open);
  if (_split && !_open) _empty->setGeometry(stack);
  if (_pane) {
    if (_paneActivity) _paneActivity->setActive(_index == 2);
    _pane->setGeometry(stack);
    _pane->setVisible(_index == 2);
    _pane->setEnabled(_index == 2);
    _pane->raise();
  }
  // The drawer slides over the whole area beside the rail, two thirds of the window wide.
  if (_scrim) {
    _scrim->setGeometry(area);
    _scrim->raise();
  }
  if (_drawer) {
    _drawer->setGeometry(0, 0, std::min(width, window()->width() * 2 / 3), area.height());
    _drawer->raise();
  }
}

void VekoShell::revealToolbar() {
  ++_generation;
  _pending.reset();
  _direction = 0;
  _distance = 0;
  _toolbar->animateTo(1.0, 180);
}

bool VekoShell::shellRouteIsCurrent() const {
  auto* navigator = ui::Navigator::of(this);
  if (!navigator || navigator->depth() <= 1) return true;
  const QWidget* top = navigator->top();
  return top && (top == this || top->isAncestorOf(this));
}

void VekoShell::onListScroll(const ListScroll& s) {
  if ((_index != 0 && _index != 2) || !s.vertical || s.depth > 1 || !shellRouteIsCurrent()) return;
  std::optional<double> target;
  bool animated = false;
  const bool atTop = s.pixels <= s.minExtent;
  const double current = _pending.value_or(_toolbar->value());
  switch (s.kind) {
    case ListScroll::Kind::start:
      if (s.byDrag) {
        _toolbar->stop();
        _direction = 0;
        _distance = 0;
      }
      break;
    case ListScroll::Kind::update:
      if (!s.byDrag || s.maxExtent <= 0) break;
      if (atTop) {
        target = 1.0;
      } else if (std::abs(s.delta) > 0.01) {
        const int direction = s.delta > 0 ? 1 : -1;
        if (direction != _direction) {
          _direction = direction;
          _distance = 0;
        }
        const double previous = _distance;
        _distance = previous + std::abs(s.delta);
        // The first 4 px in a direction never move the bar, so a resting finger does not flicker it.
        const double effective = std::max(0.0, _distance - 4) - std::max(0.0, previous - 4);
        target = std::clamp(current - direction * effective / toolbarExtent(), 0.0, 1.0);
      }
      break;
    case ListScroll::Kind::overscroll:
      if (s.byDrag && atTop) target = 1.0;
      break;
    case ListScroll::Kind::end:
      target = s.pixels > s.minExtent + 1 ? (current >= 0.5 ? 1.0 : 0.0) : 1.0;
      animated = true;
      _direction = 0;
      _distance = 0;
      break;
    case ListScroll::Kind::other:
      break;
  }
  if (!target) return;
  _pending = target;
  applyToolbar(*target, animated, ++_generation, _index);
}

void VekoShell::applyToolbar(double target, bool animated, quint64 generation, int index) {
  if (index != _index || generation != _generation) return;
  _pending.reset();
  if (animated) {
    _toolbar->animateTo(target, 180);
  } else {
    _toolbar->setValue(target);
  }
}

void VekoShell::openDrawer() {
  if (_drawer || !_facts) return;
  QColor scrim = VekoPalette::of(this).scrim();
  // The scrim itself is the button that closes the drawer on a tap.
  auto* overlay = new QPushButton(_content);
  overlay->setObjectName(QStringLiteral("drawer-scrim"));
  overlay->setFlat(true);
  overlay->setFocusPolicy(Qt::NoFocus);
  // Read out as what a tap on it does.
  overlay->setAccessibleName(veko::tr(this, QStringLiteral("关闭个人面板")));
  overlay->setStyleSheet(QStringLiteral("#drawer-scrim{background:%1;border:none;}").arg(css(scrim)));
  connect(overlay, &QPushButton::clicked, this, [this] { closeDrawer(); });
  _scrim = overlay;
  // A destination chosen in the drawer takes the keyboard into its page, as one chosen by its shortcut does;
  // it stayed on the rail's account button that had opened the drawer.
  _drawer = new PersonalDrawer(
      _facts, _routes,
      [this](int i) {
        // Straight into the page, not first back to the drawer's opener as the drawer closes.
        _drawerOpener = nullptr;
        ui::KeyboardHandover handover(_drawer);
        selectDestination(i);
        closeDrawer();
        focusDestination();
      },
      [this] { closeDrawer(); }, _content);
  relayout();
  overlay->show();
  overlay->raise();
  _drawer->show();
  _drawer->raise();
  ui::Motion::fadeIn(_drawer, 200);
  // The keyboard goes with the eyes into the drawer, and back to what opened it when it closes.
  _drawerOpener = QApplication::focusWidget();
  _drawer->focusFirst();
}

void VekoShell::closeDrawer() {
  if (_drawer) {
    const QWidget* focused = QApplication::focusWidget();
    const bool held = !focused || focused == _drawer || _drawer->isAncestorOf(focused);
    ui::KeyboardHandover handover(_drawer);
    _drawer->hide();
    if (QWidget* opener = _drawerOpener; held && opener && opener->isVisible() && opener->isEnabled())
      opener->setFocus(Qt::OtherFocusReason);
    _drawer->deleteLater();
    _drawer = nullptr;
  }
  if (_scrim) {
    _scrim->hide();
    _scrim->deleteLater();
    _scrim = nullptr;
  }
}

}  // namespace veko
