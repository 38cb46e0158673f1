#pragma once
// Application-wide rules for keyboard and screen reader users that no single widget can keep. The root
// installs them once it exists; installing again is harmless.
//
//   ui::installAccessibilityRules();   // in the root's constructor

#include <QAccessible>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <functional>

class QAbstractButton;
class QMenu;
class QToolButton;
class QWidget;

namespace veko::ui {

// - Enter and Return press the button that has the keyboard, as Space does.
// - Shift+F10 opens the context menu of the control that has the keyboard, as the Menu key does.
// - A menu the keyboard opened starts on its first item.
// - A scroll area is no stop of the Tab order of its own (the controls it holds are).
// - Objects of a popup that is not shown (the list of a closed list box, built with the box) do not
//   announce themselves: a screen reader would otherwise list the hidden popup beside the window.
void installAccessibilityRules();

// Makes `widget` (a card, a row that a tap opens) one control for the keyboard and screen readers: a
// Tab stop that Enter and Space press, read as a button whose press action runs `press`, with a ring
// drawn around it while it has the keyboard. The mouse keeps going through the widget's own events.
void makePressable(QWidget* widget, std::function<void()> press);

// Makes `button` (a checkable row, card or chip that is one of several, of which one is chosen) read as the
// radio choice it is, not as a check box: checked while it is the one chosen, pressed by a screen reader's
// press. Tab still stops at each choice and Space or Enter chooses it (an exclusive button would switch the
// choice at each arrow). For a set the page keeps itself; a push button or a button the page draws reads so
// whenever it is marked, another kind (a tool button) only if marked before it is first read.
void makeChoice(QAbstractButton* button);

// Makes `choices` (checkable chips or rows, of which one is chosen) one set: choosing one unchooses the others,
// choosing the chosen one again keeps it, and each reads as a radio choice, checked while it is the one chosen.
// Any button already in an exclusive group or auto-exclusive reads so too, whenever it joined: this is for a
// set the page would otherwise keep by hand.
void makeChoices(const QList<QAbstractButton*>& choices);
template <typename Button>
void makeChoices(const QList<Button*>& choices) {
  makeChoices(QList<QAbstractButton*>(choices.begin(), choices.end()));
}

// Draws the kit's ring around `widget` (a button the style draws no visible focus on) while it has the
// keyboard, as makePressable's widgets have it. A second call changes nothing.
void ringWhileFocused(QWidget* widget);

// Opens `menu` under `button` whenever the button is pressed: by the mouse, the keyboard (Space, Enter) or
// a screen reader's press action. Qt's instant-popup mode opens it for the first two only; the reading it
// gives such a button offers a "show menu" action that does nothing, so to a screen reader the button was
// dead. A press on the button while its menu is open closes the menu.
void attachMenu(QToolButton* button, QMenu* menu);

// Makes `widget` (a row of a list that nothing presses, such as a member of a group) a Tab stop that reads
// as an item of a list by its accessible name, with the ring while it has the keyboard.
void makeListItem(QWidget* widget);

// Tab and Shift+Tab within `modal` (a popup over the window that is no route of a navigator): the next or
// previous of its shown controls, round from the last to the first, never to what lies under it. For a
// modal's focusNextPrevChild; always true.
bool cycleTabWithin(QWidget* modal, bool next);

// An action that hides, disables or deletes what holds the keyboard (a route that closes, a panel, a list
// covered by what it opened, a button greyed while its work runs) would have Qt hand the keyboard on down
// the window's chain at once, and a screen reader speaks every control it passes before the action gives it
// to where it belongs. The action lets go of the keyboard first and gives it straight to its target once
// that shows; while it lives, the keyboard is with no control. Whatever took nothing by its end gets the
// keyboard back where it was when that can still take it, else on the control made in its place within
// `leaving` (the one of the same object name: a page or row remade meanwhile), else on the next stop after it. A page
// that remakes its controls (a new theme, a new language, a new state) does so under a handover.
//
//   ui::KeyboardHandover handover(panel);   // only if `panel` holds the keyboard
//   panel->hide();
//   opener->setFocus(Qt::OtherFocusReason);
class KeyboardHandover {
 public:
  explicit KeyboardHandover(QWidget* leaving);
  ~KeyboardHandover();
  KeyboardHandover(const KeyboardHandover&) = delete;
  KeyboardHandover& operator=(const KeyboardHandover&) = delete;
  // Ends without giving the keyboard anywhere: what it was to go to goes too.
  void forget();
  // Whether `leaving` held the keyboard, which was let go.
  bool released() const { return _released; }
  // The control of `window` whose keyboard a live handover let go of, if any: a part that remakes or removes
  // it meanwhile (a list refreshed under a button greyed while it works) treats it as holding the keyboard.
  static QWidget* awaiting(const QWidget* window);

 private:
  static bool canTake(const QWidget* w);
  static QWidget* showsSoon(QWidget* w);

  QPointer<QWidget> _from;
  QString _name;
  QPointer<QWidget> _leaving;
  QPointer<QWidget> _window;
  bool _released = false;
};

// A button that reads as a page tab (not a check box or a plain button), selected while it is checked or
// its "selected" property is true.
class PageTab : public QPushButton {
  Q_OBJECT

 public:
  explicit PageTab(QWidget* parent = nullptr);
  PageTab(const QString& text, QWidget* parent = nullptr);
};

// Puts the Tab stops under `root` in the order of its layouts (top to bottom, then left to right, as
// they are laid out), whatever order they were made in: a part made later (a list of choices that
// arrived) otherwise joins the Tab order at its end. Widgets outside every layout come last; lazy lists
// order their own rows. A root that is a Tab stop itself comes first.
void orderTabStops(QWidget* root);

// An inline notice that stands where content failed to come (an error with the retry that fetches it again):
// a screen reader hears it as it shows, without looking for it, and the retry's description is the notice's
// words, so a keyboard user on the retry hears what failed. `words` is what the notice says; call again when
// it changes (it is heard again if it shows).
void bindRetryToNotice(QWidget* notice, const QString& words, QAbstractButton* retry);

// Tells screen readers what changed about `object` (its name, an alert to speak it now). Qt tells them only
// while a bridge listens; a test sees each such word through the watcher it set (the previous one returned).
// The platform's bridge carries no alert event: an alert goes out as the showing of `object`, which reads as
// an alert named by its words (a notice, an error), and that showing is what a screen reader speaks.
void announce(QObject* object, QAccessible::Event type);
using AnnouncementWatcher = void (*)(QObject* object, QAccessible::Event type);
AnnouncementWatcher watchAnnouncements(AnnouncementWatcher watcher);

// How many announcements of hidden popups were held back so far (for tests).
int heldBackPopupAnnouncements();

// Makes `action` (a button of a row that acts on the row's one item: unblock, remove, reply) read with the
// item it acts on, "Unblock Lin", so two rows' buttons never read alike.
void actsOn(QAbstractButton* action, const QString& item);

// An error shown in place, beside or under the control it is about. A screen reader hears it as it shows
// or changes (it reads as an alert named by its words) and finds it again on that control, whose description
// it is while it shows. Hidden while it has no words.
//
//   auto* error = new ui::InlineError(form);
//   error->belongsTo(emailField);
//   error->setError(veko::tr(this, "请输入有效邮箱"));   // an empty text hides it again
class InlineError : public QLabel {
  Q_OBJECT

 public:
  explicit InlineError(QWidget* parent = nullptr);
  // The control the error is about (a field, or the button whose work failed).
  void belongsTo(QWidget* control);
  QWidget* control() const { return _control; }
  void setError(const QString& text);
  QString error() const { return _error; }

 private:
  void describeControl();

  QPointer<QWidget> _control;
  QString _error;
  // What the control described itself by before the error; it does so again once the error goes.
  QString _controlOwnDescription;
  bool _describing = false;
};

}  // namespace veko::ui
