#include "app/ui/kit/accessibility.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <typeinfo>
#include <utility>

#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"

namespace veko::ui {
namespace {

// Focusing a control inside a scroll area scrolls it into view, so the area itself needs no stop; as a
// stop it has nothing a screen reader could name. Text fields and item views are scroll areas of
// another kind and keep their focus.
class ScrollAreasOutOfTabOrder : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish) {
      auto* area = qobject_cast<QScrollArea*>(watched);
      if (area && area->focusPolicy() == Qt::StrongFocus) area->setFocusPolicy(Qt::NoFocus);
    }
    return false;
  }
};

bool pressKey(const QKeyEvent* key, bool space) {
  if (key->isAutoRepeat() || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || (space && key->key() == Qt::Key_Space);
}

// Enter on a focused button presses it. Qt presses buttons with Space only (Enter belongs to a dialog's
// default button, and this program has no such dialogs), so a keyboard user's Enter did nothing.
class EnterPressesButtons : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !pressKey(static_cast<QKeyEvent*>(event), false))
      return false;
    button->animateClick();
    return true;
  }
};

// Shift+F10 opens the context menu of the control that has the keyboard, as the Menu key does (the window
// system's plugin turns that key into the menu's event itself): what a right-click offers (a message's
// actions, a text's copy) is otherwise out of reach of a keyboard without that key. The event goes up to
// the parents as a right-click's does, so a row's menu answers for its parts.
class KeysOpenContextMenus : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    const bool menuKey = key->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!menuKey || !widget || widget != QApplication::focusWidget() || key->isAutoRepeat()) return false;
    // A menu's own keys stay with the menu.
    if (widget->window()->windowType() == Qt::Popup) return false;
    const QPoint at = widget->rect().center();
    QContextMenuEvent open(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at), modifiers);
    QApplication::sendEvent(widget, &open);
    return true;
  }
};

// A menu the keyboard opened (a menu button pressed by Space or Enter, a context menu by Shift+F10) starts on
// its first item, as a list box opens on its choice: Qt shows it with no item active, and a screen reader then
// reads nothing until an arrow key happens to be pressed. One opened by the mouse stays as Qt shows it.
class KeyboardMenusStartOnTheirFirstItem : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        _byKeyboard = true;
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        _byKeyboard = false;
        break;
      case QEvent::Show:
        // Once shown: the menu settles its own active item as it opens.
        if (auto* menu = qobject_cast<QMenu*>(watched); menu && _byKeyboard) {
          QTimer::singleShot(0, menu, [menu] {
            if (!menu->isVisible() || menu->activeAction()) return;
            for (QAction* action : menu->actions()) {
              if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
                menu->setActiveAction(action);
                return;
              }
            }
          });
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  bool _byKeyboard = false;
};

// The ring around a pressable widget while it has the keyboard: a child on top that takes no input.
class FocusRing : public QWidget {
 public:
  explicit FocusRing(QWidget* target) : QWidget(target) {
    setObjectName(QStringLiteral("vekoFocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const VekoPalette palette = VekoPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette.accent(), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    // A chosen row or switch is edged or filled in the accent itself, where the ring alone would add a pixel
    // to what it shows at rest: a line in the text's colour inside the ring sets it apart.
    if (auto* button = qobject_cast<QAbstractButton*>(parentWidget()); button && button->isChecked()) {
      p.setPen(QPen(palette.text(), 2));
      p.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 4, 4);
    }
  }
};

// Whether the keyboard (or the program, for the keyboard) moved the focus, not a click.
bool keyboardReason(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason ||
         reason == Qt::OtherFocusReason;
}

// Shows a ring over its target while the target has the keyboard; `keyboardOnly`, only when the keyboard
// brought it there (a click on a row leaves no ring behind, as a clicked push button has none).
class RingWhileFocused : public QObject {
 public:
  explicit RingWhileFocused(QWidget* target, bool keyboardOnly = false)
      : QObject(target), _target(target), _ring(new FocusRing(target)), _keyboardOnly(keyboardOnly) {
    setObjectName(QStringLiteral("vekoRingWhileFocused"));
    target->installEventFilter(this);
    if (auto* button = qobject_cast<QAbstractButton*>(target))
      connect(button, &QAbstractButton::toggled, _ring, qOverload<>(&QWidget::update));
  }
  void showRing() {
    _ring->setGeometry(_target->rect());
    _ring->show();
    _ring->raise();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::FocusIn:
        if (_keyboardOnly && !keyboardReason(static_cast<QFocusEvent*>(event)->reason())) {
          _ring->hide();
        } else if (_target->hasFocus()) {
          showRing();
        }
        return false;
      case QEvent::Resize:
        if (_target->hasFocus() && _ring->isVisible()) showRing();
        return false;
      case QEvent::FocusOut:
        _ring->hide();
        return false;
      default:
        return false;
    }
  }

 private:
  QWidget* _target;
  FocusRing* _ring;
  bool _keyboardOnly;
};

// The style draws the keyboard's ring on push buttons and fields; tool buttons, buttons drawn by hand (rows,
// tiles, the avatar), list boxes and sliders under a style sheet of their own showed none, or only the same
// faint fill as under the mouse. Check boxes and radio choices had only the toolkit's dotted box round their
// words (about 1.5:1 against the page), and nothing at all where they have no words (a switch beside its
// row's title). Each gets the kit's ring the first time the keyboard reaches it.
bool drawsNoRingOfItsOwn(const QWidget* w) {
  if (qobject_cast<const QPushButton*>(w)) return false;
  if (qobject_cast<const QScrollBar*>(w)) return false;
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QAbstractSlider*>(w) || w->inherits("veko::ui::LazyList");
}

class KeyboardRings : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (!keyboardReason(static_cast<QFocusEvent*>(event)->reason()) || !drawsNoRingOfItsOwn(widget) ||
        widget->findChild<QObject*>(QStringLiteral("vekoRingWhileFocused"), Qt::FindDirectChildrenOnly))
      return false;
    (new RingWhileFocused(widget, /*keyboardOnly=*/true))->showRing();
    return false;
  }
};

// What makePressable hangs on its widget: the press, the key handling and the ring.
class Pressable : public QObject {
 public:
  Pressable(QWidget* target, std::function<void()> press) : QObject(target), _target(target), _press(std::move(press)) {
    setObjectName(QStringLiteral("vekoPressable"));
    new RingWhileFocused(target);
    target->installEventFilter(this);
  }
  void press() {
    if (_press && _target && _target->isEnabled()) _press();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !pressKey(static_cast<QKeyEvent*>(event), true)) return false;
    press();
    return true;
  }

 private:
  QPointer<QWidget> _target;
  std::function<void()> _press;
};

const char* const kPressableKind = "vekoPressable";
const char* const kListItemKind = "vekoListItem";
const char* const kChoiceKind = "vekoChoice";
const char* const kActsOnKind = "vekoActsOn";
// A widget that reads as an alert (a notice, an error shown in place), named by these words when it has no
// name of its own.
const char* const kAlertKind = "vekoAlert";
const char* const kAlertWords = "vekoAlertWords";

// The words an alert is heard by: its own name, else the words it was given, else the text it shows.
QString alertWords(const QWidget* widget) {
  if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
  const QString words = widget->property(kAlertWords).toString();
  if (!words.isEmpty()) return words;
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
  return {};
}

// An alert: the platform's bridge carries no alert event, but it does carry an alert's showing, which a
// screen reader speaks by the alert's name.
class AlertAccessible : public QAccessibleWidget {
 public:
  explicit AlertAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::AlertMessage) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return alertWords(widget());
    return QAccessibleWidget::text(t);
  }
};

// Whether `button` is one of several of which one is chosen: choosing it unchooses the others (an exclusive
// group, an auto-exclusive button) or the page marked it so (makeChoice: a set that keeps its choice itself).
bool isChoice(const QAbstractButton* button) {
  if (!button->isCheckable()) return false;
  if (button->property(kChoiceKind).toBool() || button->autoExclusive()) return true;
  const QButtonGroup* group = button->group();
  return group && group->exclusive();
}

// A mnemonic's '&' is no letter a screen reader should speak; "&&" is a plain '&'.
QString withoutMnemonic(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == QLatin1Char('&') && ++i >= text.size()) break;
    out += text.at(i);
  }
  return out;
}

// How a button reads. Qt makes and keeps a button's reading the first time anything is announced about it,
// which a button made with its text does before the page can make it checkable, put it in a group or mark it
// as a choice: so the reading decides its role each time it is asked. A choice of several reads as a radio
// button, checked while it is the one chosen, pressed by a screen reader's press; another checkable button as
// a check box with its toggle; the rest as Qt reads them.
class ButtonAccessible : public QAccessibleWidget {
 public:
  explicit ButtonAccessible(QWidget* button) : QAccessibleWidget(button, QAccessible::Button) {}
  QAccessible::Role role() const override {
    if (auto* push = qobject_cast<QPushButton*>(button()); push && push->menu()) return QAccessible::ButtonMenu;
    if (isChoice(button())) return QAccessible::RadioButton;
    if (button()->isCheckable()) return QAccessible::CheckBox;
    return QAccessible::Button;
  }
  QString text(QAccessible::Text t) const override {
    QString value = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) value = withoutMnemonic(button()->text());
    if (t == QAccessible::Name) {
      const QString item = widget()->property(kActsOnKind).toString();
      if (!item.isEmpty() && !value.isEmpty()) value += QLatin1Char(' ') + item;
    }
    return value;
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = button()->isCheckable();
    s.checked = button()->isChecked();
    s.pressed = button()->isDown();
    if (auto* push = qobject_cast<QPushButton*>(button())) {
      s.defaultButton = push->isDefault();
      s.hasPopup = push->menu() != nullptr;
    }
    return s;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (!button()->isEnabled()) return names;
    switch (role()) {
      case QAccessible::ButtonMenu:
        names.prepend(showMenuAction());
        break;
      case QAccessible::CheckBox:
        names.prepend(toggleAction());
        break;
      default:
        names.prepend(pressAction());
    }
    return names;
  }
  void doAction(const QString& action) override {
    if (!button()->isEnabled()) return;
    if (action == showMenuAction()) {
      if (auto* push = qobject_cast<QPushButton*>(button())) push->showMenu();
    } else if (action == pressAction() || action == toggleAction()) {
      button()->click();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// How a plain widget, a pressable widget and a page tab read to a screen reader. Plain widgets get this
// reading too, with the role Qt gives them, so that makePressable can turn one into a button at any time:
// the bridge to the screen reader may already hold the widget's reading (made when a change was announced
// while the widget was built), and a reading it holds must never be deleted or replaced under it.
class KitAccessible : public QAccessibleWidget {
 public:
  KitAccessible(QWidget* widget, QAccessible::Role plainRole) : QAccessibleWidget(widget, plainRole) {}
  QAccessible::Role role() const override {
    if (pressable()) return QAccessible::Button;
    if (widget()->property(kListItemKind).toBool()) return QAccessible::ListItem;
    if (widget()->property(kAlertKind).toBool()) return QAccessible::AlertMessage;
    return QAccessibleWidget::role();
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (pressable() || isTab()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& action) override {
    if (action != pressAction() || !(pressable() || isTab())) {
      QAccessibleWidget::doAction(action);
      return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget())) {
      if (button->isEnabled()) button->click();
    } else if (QObject* press =
                   widget()->findChild<QObject*>(QStringLiteral("vekoPressable"), Qt::FindDirectChildrenOnly)) {
      static_cast<Pressable*>(press)->press();
    }
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (isTab()) {
      auto* button = qobject_cast<QAbstractButton*>(widget());
      s.selectable = true;
      s.selected = (button && button->isChecked()) || widget()->property("selected").toBool();
      s.checkable = false;
      s.checked = false;
    }
    return s;
  }
  QString text(QAccessible::Text t) const override {
    QString value = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && value.isEmpty())
      if (auto* button = qobject_cast<QAbstractButton*>(widget())) value = button->text();
    if (t == QAccessible::Name && value.isEmpty() && widget()->property(kAlertKind).toBool())
      value = alertWords(widget());
    return value;
  }

 private:
  bool pressable() const { return widget()->property(kPressableKind).toBool(); }
  bool isTab() const { return QAccessibleWidget::role() == QAccessible::PageTab; }
};

// A page tab is its own class, so its reading is a tab's from the moment it is made. Widgets Qt reads as
// plain containers get the reading that makePressable can turn into a button.
QAccessibleInterface* kitFactory(const QString& className, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  if (className == QLatin1String("veko::ui::PageTab")) return new KitAccessible(widget, QAccessible::PageTab);
  // A widget made pressable before it was first read (a label a click follows) reads as the button it is,
  // whatever its class would read as.
  if (widget->property(kPressableKind).toBool()) return new KitAccessible(widget, QAccessible::Button);
  // Every button Qt would read as a plain button (a push button, a button a page draws itself), and any
  // button marked as a choice: its reading follows what the button becomes after it was first read.
  if (qobject_cast<QAbstractButton*>(widget) &&
      (className == QLatin1String("QPushButton") || className == QLatin1String("QAbstractButton") ||
       widget->property(kChoiceKind).toBool()))
    return new ButtonAccessible(widget);
  // An error shown in place, and any other widget marked as an alert before it was first read.
  if (className == QLatin1String("veko::ui::InlineError") ||
      (widget->property(kAlertKind).toBool() && className != QLatin1String("QWidget") &&
       className != QLatin1String("QFrame")))
    return new AlertAccessible(widget);
  // A list holds the keyboard while its rows take none (or it has none): it reads as the list it is.
  if (className == QLatin1String("veko::ui::LazyList")) return new KitAccessible(widget, QAccessible::List);
  if (className == QLatin1String("QFrame")) return new KitAccessible(widget, QAccessible::Border);
  if (className == QLatin1String("QWidget")) return new KitAccessible(widget, QAccessible::Client);
  return nullptr;
}

// Qt asks the factory installed last first, and its own factory for the toolkit's widgets is installed at
// the end of the application's construction: the kit's goes in after it, before the first widget is read.
void installPressableFactory() {
  [[maybe_unused]] static const bool installed = [] {
    QAccessible::removeFactory(&kitFactory);
    QAccessible::installFactory(&kitFactory);
    return true;
  }();
}

// Installs the kit's reading as the first widget is made (a widget's reading is made and kept as it is built),
// whether or not anything of the kit runs before.
class FactoryAtFirstWidget : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Create && object->isWidgetType()) {
      installPressableFactory();
      deleteLater();
      qApp->removeEventFilter(this);
    }
    return false;
  }
};

void watchForFirstWidget() { qApp->installEventFilter(new FactoryAtFirstWidget(qApp)); }
Q_COREAPP_STARTUP_FUNCTION(watchForFirstWidget)

QAccessible::UpdateHandler previousHandler = nullptr;
int heldBack = 0;

bool inHiddenPopup(const QAccessibleEvent* event) {
  auto* widget = qobject_cast<QWidget*>(event->object());
  if (!widget) return false;
  const QWidget* window = widget->window();
  return window && window->windowType() == Qt::Popup && !window->isVisible();
}

void forward(QAccessibleEvent* event);

void readAsAlert(QWidget* widget);

void filterAnnouncement(QAccessibleEvent* event) {
  if (inHiddenPopup(event)) {
    ++heldBack;
    return;
  }
  // The bridge drops an alert event on the floor: what it carries is the showing of an object that reads as an
  // alert, so an alert goes out as that.
  if (event->type() == QAccessible::Alert) {
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (!widget || !widget->isVisible()) return;
    readAsAlert(widget);
    QAccessibleEvent shown(widget, QAccessible::ObjectShow);
    forward(&shown);
    return;
  }
  forward(event);
}

// Marks `widget` as an alert; a reading made before as something else (a label's static text) is forgotten, so
// the next one is the alert's.
void readAsAlert(QWidget* widget) {
  if (widget->property(kAlertKind).toBool()) return;
  widget->setProperty(kAlertKind, true);
  // A reading that is heard already (a toast's notification) stays.
  if (QAccessibleInterface* read = QAccessible::queryAccessibleInterface(widget);
      read && !dynamic_cast<KitAccessible*>(read) && read->role() != QAccessible::AlertMessage &&
      read->role() != QAccessible::Notification)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(read));
}

// To the handler installed before this one, else to the platform's screen reader bridge.
void forward(QAccessibleEvent* event) {
  if (previousHandler) {
    previousHandler(event);
    return;
  }
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&filterAnnouncement);
}

}  // namespace

void installAccessibilityRules() {
  [[maybe_unused]] static ScrollAreasOutOfTabOrder* const scrollAreas = [] {
    auto* filter = new ScrollAreasOutOfTabOrder(qApp);
    qApp->installEventFilter(filter);
    qApp->installEventFilter(new EnterPressesButtons(qApp));
    qApp->installEventFilter(new KeysOpenContextMenus(qApp));
    qApp->installEventFilter(new KeyboardRings(qApp));
    qApp->installEventFilter(new KeyboardMenusStartOnTheirFirstItem(qApp));
    return filter;
  }();
  installPressableFactory();
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&filterAnnouncement);
  if (previous != &filterAnnouncement) previousHandler = previous;
}

void makePressable(QWidget* widget, std::function<void()> press) {
  if (!widget) return;
  installPressableFactory();
  widget->setProperty(kPressableKind, true);
  // Qt makes and keeps a widget's reading the first time anything is announced about it (a name set while
  // it is built): one made before the kit's reading was installed is the toolkit's plain container and
  // would stay one. Forget it, so the next reading is the button's.
  if (QAccessibleInterface* read = QAccessible::queryAccessibleInterface(widget);
      read && typeid(*read) == typeid(QAccessibleWidget))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(read));
  // A Tab stop only: a tap keeps going to the widget's own mouse handling and draws no ring.
  widget->setFocusPolicy(Qt::TabFocus);
  new Pressable(widget, std::move(press));
}

namespace {
AnnouncementWatcher announcementWatcher = nullptr;
}  // namespace

void announce(QObject* object, QAccessible::Event type) {
  if (!object) return;
  // Read as an alert from now on, whether or not a bridge listens yet.
  if (auto* widget = qobject_cast<QWidget*>(object); widget && type == QAccessible::Alert) readAsAlert(widget);
  QAccessibleEvent event(object, type);
  QAccessible::updateAccessibility(&event);
  if (announcementWatcher) announcementWatcher(object, type);
}

AnnouncementWatcher watchAnnouncements(AnnouncementWatcher watcher) {
  return std::exchange(announcementWatcher, watcher);
}

namespace {

// What bindRetryToNotice hangs on its notice: the words, heard each time the notice shows.
class RetryNotice : public QObject {
 public:
  explicit RetryNotice(QWidget* notice) : QObject(notice), _notice(notice) {
    setObjectName(QStringLiteral("vekoRetryNotice"));
    notice->installEventFilter(this);
  }
  void bind(const QString& words, QAbstractButton* retry) {
    const bool changed = words != _words;
    _words = words;
    // The notice itself reads as an alert named by its words: its showing is what a screen reader hears.
    _notice->setProperty(kAlertWords, words);
    readAsAlert(_notice);
    if (retry) retry->setAccessibleDescription(words);
    if (changed && _notice->isVisible()) announce(_notice, QAccessible::Alert);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show && !_words.isEmpty()) announce(_notice, QAccessible::Alert);
    return false;
  }

 private:
  QWidget* _notice;
  QString _words;
};

}  // namespace

void bindRetryToNotice(QWidget* notice, const QString& words, QAbstractButton* retry) {
  if (!notice) return;
  QObject* bound = notice->findChild<QObject*>(QStringLiteral("vekoRetryNotice"), Qt::FindDirectChildrenOnly);
  if (!bound) bound = new RetryNotice(notice);
  static_cast<RetryNotice*>(bound)->bind(words, retry);
}

void makeChoice(QAbstractButton* button) {
  if (!button) return;
  installPressableFactory();
  button->setProperty(kChoiceKind, true);
  button->setCheckable(true);
  button->setAutoExclusive(false);
}

namespace {

// What makeChoices hangs on each choice: the set it is one of, which a click on it leaves with it alone chosen.
class ChoiceOfSet : public QObject {
 public:
  ChoiceOfSet(QAbstractButton* choice, std::shared_ptr<const QList<QPointer<QAbstractButton>>> set)
      : QObject(choice), _set(std::move(set)) {
    setObjectName(QStringLiteral("vekoChoiceOfSet"));
    connect(choice, &QAbstractButton::clicked, this, [this, choice] {
      for (const QPointer<QAbstractButton>& other : *_set)
        if (other) other->setChecked(other == choice);
    });
  }

 private:
  std::shared_ptr<const QList<QPointer<QAbstractButton>>> _set;
};

}  // namespace

// No button group: any group (exclusive or not) takes its unchosen buttons out of the Tab order, and an
// exclusive one switches the choice at each arrow. The kit keeps the one choice itself.
void makeChoices(const QList<QAbstractButton*>& choices) {
  auto set = std::make_shared<QList<QPointer<QAbstractButton>>>();
  for (QAbstractButton* choice : choices) set->append(choice);
  for (QAbstractButton* choice : choices) {
    makeChoice(choice);
    delete choice->findChild<QObject*>(QStringLiteral("vekoChoiceOfSet"), Qt::FindDirectChildrenOnly);
    new ChoiceOfSet(choice, set);
  }
}

void makeListItem(QWidget* widget) {
  if (!widget) return;
  installPressableFactory();
  widget->setProperty(kListItemKind, true);
  widget->setFocusPolicy(Qt::TabFocus);
  ringWhileFocused(widget);
}

bool cycleTabWithin(QWidget* modal, bool next) {
  QList<QWidget*> stops;
  for (QWidget* w = modal->nextInFocusChain(); w && w != modal; w = w->nextInFocusChain()) {
    // A part that hands its keyboard to another (a spin box's field) is that other's stop, not one of its own.
    if (modal->isAncestorOf(w) && w->isVisibleTo(modal) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
        !w->focusProxy() && !stops.contains(w))
      stops << w;
  }
  if (stops.isEmpty()) return true;
  QWidget* focus = QApplication::focusWidget();
  while (focus && focus->focusProxy()) focus = focus->focusProxy();
  const qsizetype at = stops.indexOf(focus);
  const qsizetype count = stops.size();
  const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void ringWhileFocused(QWidget* widget) {
  if (!widget || widget->findChild<QObject*>(QStringLiteral("vekoRingWhileFocused"), Qt::FindDirectChildrenOnly))
    return;
  new RingWhileFocused(widget);
}

namespace {

void collectStops(QWidget* widget, QList<QWidget*>& stops, QSet<const QWidget*>& seen);

void collectLayout(QLayout* layout, QList<QWidget*>& stops, QSet<const QWidget*>& seen) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      collectStops(w, stops, seen);
    } else if (QLayout* inner = item->layout()) {
      collectLayout(inner, stops, seen);
    }
  }
}

void collectStops(QWidget* widget, QList<QWidget*>& stops, QSet<const QWidget*>& seen) {
  if (seen.contains(widget) || widget->isWindow()) return;
  seen.insert(widget);
  if ((widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy()) stops << widget;
  // A lazy list places its rows itself; a scroll area's content sits outside its layout.
  if (widget->inherits("veko::ui::LazyList")) return;
  if (auto* area = qobject_cast<QScrollArea*>(widget)) {
    if (area->widget()) collectStops(area->widget(), stops, seen);
    return;
  }
  if (QLayout* layout = widget->layout()) collectLayout(layout, stops, seen);
  // Children no layout holds (floating buttons, overlays) follow in the order they were made.
  for (QObject* child : widget->children())
    if (auto* w = qobject_cast<QWidget*>(child)) collectStops(w, stops, seen);
}

}  // namespace

void orderTabStops(QWidget* root) {
  if (!root) return;
  QList<QWidget*> stops;
  QSet<const QWidget*> seen;
  // A root that is a stop itself (a card the keyboard opens) comes before what it holds: its parts made
  // later would otherwise stand wherever the window's focus chain put them.
  if ((root->focusPolicy() & Qt::TabFocus) && !root->focusProxy()) stops << root;
  if (QLayout* layout = root->layout()) collectLayout(layout, stops, seen);
  for (QObject* child : root->children())
    if (auto* w = qobject_cast<QWidget*>(child)) collectStops(w, stops, seen);
  for (qsizetype i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
  // A list moved so takes none of its rows along: their stops would stay where they were, out of the walk
  // between the list and what follows it.
  for (QWidget* stop : std::as_const(stops))
    if (auto* list = qobject_cast<LazyList*>(stop)) list->placeRowsInTabOrder();
}

void attachMenu(QToolButton* button, QMenu* menu) {
  QObject::connect(button, &QAbstractButton::clicked, menu, [button, menu] {
    if (!menu->isVisible()) menu->popup(button->mapToGlobal(QPoint(0, button->height())));
  });
  // The press on the button that closes its menu goes no further, as with Qt's own menu buttons: handed on
  // to the button, it would open the menu again at once.
  QObject::connect(menu, &QMenu::aboutToHide, button, [button, menu] {
    menu->setAttribute(Qt::WA_NoMouseReplay, button->rect().contains(button->mapFromGlobal(QCursor::pos())));
  });
}

PageTab::PageTab(QWidget* parent) : QPushButton(parent) { installPressableFactory(); }

PageTab::PageTab(const QString& text, QWidget* parent) : QPushButton(parent) {
  installPressableFactory();
  setText(text);
}

int heldBackPopupAnnouncements() { return heldBack; }

void actsOn(QAbstractButton* action, const QString& item) {
  if (!action) return;
  installPressableFactory();
  action->setProperty(kActsOnKind, item);
  // A button the kit does not read (a tool button: Qt reads it) carries the item in its name.
  if (dynamic_cast<ButtonAccessible*>(QAccessible::queryAccessibleInterface(action))) return;
  QString base = action->property("vekoActsOnBase").toString();
  if (base.isEmpty()) {
    base = action->accessibleName().isEmpty() ? withoutMnemonic(action->text()) : action->accessibleName();
    action->setProperty("vekoActsOnBase", base);
  }
  action->setAccessibleName(item.isEmpty() ? base : base + QLatin1Char(' ') + item);
}

InlineError::InlineError(QWidget* parent) : QLabel(parent) {
  installPressableFactory();
  setProperty(kAlertKind, true);
  // A reading made while the label part was built is a static text's: the error's is an alert.
  if (QAccessibleInterface* read = QAccessible::queryAccessibleInterface(this);
      read && !dynamic_cast<AlertAccessible*>(read))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(read));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setProperty("tone", "error");
  hide();
}

void InlineError::belongsTo(QWidget* control) {
  if (control == _control) return;
  if (_control && _describing) _control->setAccessibleDescription(_controlOwnDescription);
  _describing = false;
  _control = control;
  describeControl();
}

void InlineError::describeControl() {
  if (!_control) return;
  if (_error.isEmpty()) {
    if (_describing) _control->setAccessibleDescription(_controlOwnDescription);
    _describing = false;
    return;
  }
  if (!_describing) _controlOwnDescription = _control->accessibleDescription();
  _describing = true;
  // On the control with the keyboard, a new description is itself heard.
  _control->setAccessibleDescription(
      _controlOwnDescription.isEmpty() ? _error : _error + QLatin1Char('\n') + _controlOwnDescription);
}

void InlineError::setError(const QString& text) {
  const bool shownBefore = !isHidden() && !_error.isEmpty();
  const bool changed = text != _error;
  _error = text;
  setText(text);
  describeControl();
  setVisible(!text.isEmpty());
  // Its showing is heard by itself (the toolkit tells of it); words that change while it shows are heard as it
  // shows again.
  if (!text.isEmpty() && changed && shownBefore) announce(this, QAccessible::Alert);
}

namespace {
const char* const kTakeWhenOn = "vekoTakeWhenOn";

// Gives the keyboard to a control made off once it is on, unless another control of its window took the
// keyboard meanwhile.
class TakeWhenOn : public QObject {
 public:
  explicit TakeWhenOn(QWidget* control) : QObject(control), _control(control) {
    setObjectName(QString::fromLatin1(kTakeWhenOn));
    control->installEventFilter(this);
  }
  QWidget* control() const { return _control; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::EnabledChange || !_control->isEnabled()) return false;
    if (!_control->window()->focusWidget() && _control->isVisible()) _control->setFocus(Qt::OtherFocusReason);
    _control->removeEventFilter(this);
    deleteLater();
    return false;
  }

 private:
  QWidget* _control;
};

QList<KeyboardHandover*>& liveHandovers() {
  static QList<KeyboardHandover*> live;
  return live;
}
}  // namespace

namespace {
bool laidOutIn(const QLayout* layout, const QWidget* w) {
  for (int i = 0; layout && i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == w || (item->layout() && laidOutIn(item->layout(), w))) return true;
  }
  return false;
}
}  // namespace

// The outermost part of `w` not shown yet that a shown parent's layout shows a moment later (put into the layout,
// never hidden by hand); null when `w` shows already or stays hidden.
QWidget* KeyboardHandover::showsSoon(QWidget* w) {
  QWidget* pending = nullptr;
  for (QWidget* up = w; up && !up->isWindow(); up = up->parentWidget()) {
    if (up->isVisible()) return pending && laidOutIn(up->layout(), pending) ? pending : nullptr;
    if (!up->isHidden()) continue;
    if (up->testAttribute(Qt::WA_WState_ExplicitShowHide)) return nullptr;
    pending = up;
  }
  return nullptr;
}

bool KeyboardHandover::canTake(const QWidget* w) {
  return w && w->isVisible() && w->isEnabled() && w->focusPolicy() != Qt::NoFocus;
}

QWidget* KeyboardHandover::awaiting(const QWidget* window) {
  if (!window || window->focusWidget()) return nullptr;
  for (KeyboardHandover* handover : liveHandovers())
    if (handover->_window == window && handover->_from) return handover->_from;
  return nullptr;
}

KeyboardHandover::KeyboardHandover(QWidget* leaving) {
  if (!leaving) return;
  QWidget* focus = leaving->window()->focusWidget();
  if (focus && focus != leaving && !leaving->isAncestorOf(focus)) return;
  if (!focus) {
    // A control made off that waits for the keyboard is remade again (a theme restyled twice while it saves):
    // the wait goes on to its namesake.
    for (QObject* waiting : leaving->findChildren<QObject*>(QString::fromLatin1(kTakeWhenOn))) {
      if (!focus) focus = static_cast<TakeWhenOn*>(waiting)->control();
      delete waiting;
    }
    // So does the control a live handover let go of (one greyed while its work runs) when it goes meanwhile.
    if (QWidget* awaited = awaiting(leaving->window());
        !focus && awaited && (awaited == leaving || leaving->isAncestorOf(awaited)))
      focus = awaited;
    if (!focus) return;
  }
  _from = focus;
  _name = focus->objectName();
  _leaving = leaving;
  _window = leaving->window();
  _released = true;
  liveHandovers().append(this);
  if (focus == _window->focusWidget()) focus->clearFocus();
}

void KeyboardHandover::forget() {
  if (_released) liveHandovers().removeOne(this);
  _released = false;
}

KeyboardHandover::~KeyboardHandover() {
  if (_released) liveHandovers().removeOne(this);
  if (!_released || !_window || _window->focusWidget()) return;
  if (canTake(_from)) {
    _from->setFocus(Qt::OtherFocusReason);
    return;
  }
  // A part remade meanwhile (a page rebuilt for a new theme or language, a row made again with its new
  // state): the control made in its place within what was left, known by the same name, takes it. The newest of them:
  // the one it was made from may still wait for its deletion.
  if (!_name.isEmpty() && _leaving) {
    const QList<QWidget*> namesakes = _leaving->findChildren<QWidget*>(_name);
    for (qsizetype i = namesakes.size(); i-- > 0;) {
      QWidget* again = namesakes[i];
      if (canTake(again)) {
        again->setFocus(Qt::OtherFocusReason);
        return;
      }
      // Made into the layout of a part that shows, as most rows are made again: the layout shows it a moment
      // later. Shown now, it takes the keyboard straight, not the window's next stop first.
      if (QWidget* pending = showsSoon(again); pending && again->isEnabled() && again->focusPolicy() != Qt::NoFocus) {
        pending->show();
        again->setFocus(Qt::OtherFocusReason);
        return;
      }
      // Made off while the work that remade it runs (a theme still saving): it takes the keyboard once on.
      if (again->isVisible() && !again->isEnabled() && again->focusPolicy() != Qt::NoFocus) {
        new TakeWhenOn(again);
        return;
      }
    }
  }
  // As Qt would have done at once: the next stop after where it was (a navigator sends one below its top route
  // on to that route).
  QWidget* start = _from ? _from.data() : _window.data();
  for (QWidget* w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain()) {
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && w->window() == _window) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

}  // namespace veko::ui
