#pragma once
// What a screen reader and a keyboard user meet, read through Qt's accessibility interface: the stops
// of the Tab order, and the controls of a widget tree with their names.
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <functional>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "tests/support/wait_until.h"

namespace veko::test {

struct AccessibleStop {
  QWidget* widget = nullptr;
  QString name;
  QAccessible::Role role = QAccessible::NoRole;
  bool invisible = true;
};

inline AccessibleStop accessibleStop(QWidget* widget) {
  AccessibleStop stop;
  stop.widget = widget;
  if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget)) {
    stop.name = iface->text(QAccessible::Name);
    stop.role = iface->role();
    stop.invisible = iface->state().invisible;
  }
  return stop;
}

inline QString describe(const AccessibleStop& stop) {
  return QString::fromLatin1(stop.widget->metaObject()->className()) + QLatin1Char('#') + stop.widget->objectName() +
         QStringLiteral(" \"") + stop.name + QLatin1Char('"');
}

// Presses Tab from the widget that has the keyboard until a stop comes round again (or Tab no longer
// moves); the stops in order. `trapped` names a stop that kept the keyboard on Tab.
inline QList<AccessibleStop> tabOrder(QString* trapped = nullptr, int limit = 400) {
  QList<AccessibleStop> stops;
  QSet<QWidget*> seen;
  for (int i = 0; i < limit; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus || seen.contains(focus)) break;
    seen.insert(focus);
    stops << accessibleStop(focus);
    QTest::keyClick(focus, Qt::Key_Tab);
    if (QApplication::focusWidget() == focus) {
      if (trapped) *trapped = describe(stops.last());
      break;
    }
  }
  return stops;
}

// The stops that a screen reader could not announce: hidden or without a name.
inline QStringList unannouncedStops(const QList<AccessibleStop>& stops) {
  QStringList faults;
  for (const AccessibleStop& stop : stops) {
    if (stop.invisible || !stop.widget->isVisible()) faults << QStringLiteral("invisible stop ") + describe(stop);
    if (stop.name.trimmed().isEmpty()) faults << QStringLiteral("stop without a name ") + describe(stop);
  }
  return faults;
}

// The shown controls under `root` (buttons, boxes, fields, sliders) whose accessible name is empty.
inline QStringList unnamedControls(QWidget* root) {
  QStringList faults;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
                         qobject_cast<QTextEdit*>(w) || qobject_cast<QAbstractSlider*>(w);
    if (!control) continue;
    // The line edit inside an editable box and the buttons inside a scroll bar belong to their owner.
    if (qobject_cast<QComboBox*>(w->parentWidget())) continue;
    const AccessibleStop stop = accessibleStop(w);
    if (stop.name.trimmed().isEmpty()) faults << describe(stop);
  }
  return faults;
}

// What a screen reader does not hear of `label`, an error shown in place (`what` names it in the faults): it must
// read as an alert by its words and be the description of the control it is about.
inline QStringList errorHeardFaults(QLabel* label, QString what = {}) {
  if (what.isEmpty())
    what = QStringLiteral("\"") + label->text() + QStringLiteral("\" (") + label->objectName() + QLatin1Char(')');
  QStringList faults;
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
  if (!read || read->role() != QAccessible::AlertMessage || read->text(QAccessible::Name) != label->text())
    faults << QStringLiteral("an error shown in place is not heard as it shows: ") + what;
  auto* error = qobject_cast<ui::InlineError*>(label);
  QWidget* control = error ? error->control() : nullptr;
  if (!control) {
    faults << QStringLiteral("an error shown in place belongs to no control: ") + what;
  } else if (QAccessibleInterface* on = QAccessible::queryAccessibleInterface(control);
             !on || !on->text(QAccessible::Description).contains(label->text())) {
    faults << QStringLiteral("an error shown in place is not on its control: ") + what;
  }
  return faults;
}

// What a screen reader does not hear of what shows under `root`: an error shown in place (a text in the error
// tone) that does not read as an alert by its words, or that is not the description of the control it is about;
// a dialog card that does not read as a dialog named by its title and described by its message, or whose
// control with the keyboard does not carry its question.
inline QStringList unheardFaults(QWidget* root) {
  QStringList faults;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty() || label->property("tone").toString() != QLatin1String("error"))
      continue;
    const QString what = QStringLiteral("\"") + label->text() + QStringLiteral("\" (") +
                         QString::fromLatin1(label->metaObject()->className()) + QLatin1Char('#') +
                         label->objectName() + QLatin1Char(')');
    // Part of a notice that is heard as a whole (a failure with its retry, whose description it is).
    bool inNotice = false;
    for (QWidget* up = label->parentWidget(); up && up != root && !inNotice; up = up->parentWidget()) {
      QAccessibleInterface* notice = QAccessible::queryAccessibleInterface(up);
      inNotice = notice && notice->role() == QAccessible::AlertMessage &&
                 notice->text(QAccessible::Name).contains(label->text());
    }
    if (inNotice) continue;
    faults << errorHeardFaults(label, what);
  }
  for (ui::DialogCard* card : root->findChildren<ui::DialogCard*>()) {
    if (!card->isVisible()) continue;
    const QString title = card->titleLabel()->text();
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(card);
    if (!read || read->role() != QAccessible::Dialog || read->text(QAccessible::Name) != title ||
        read->text(QAccessible::Description) != card->messages())
      faults << QStringLiteral("a dialog card does not read as its question: ") + title;
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !card->isAncestorOf(focus)) continue;
    QAccessibleInterface* landed = QAccessible::queryAccessibleInterface(focus);
    const QString heard =
        landed ? landed->text(QAccessible::Name) + QLatin1Char('\n') + landed->text(QAccessible::Description)
               : QString();
    if (!heard.contains(title) || !heard.contains(card->messages()))
      faults << QStringLiteral("the keyboard lands in a dialog card without its question: ") + title;
  }
  // Every other dialog or sheet on top of a navigator: something around its content reads as a dialog with a
  // name, and the control with the keyboard in it carries that name.
  QList<ui::Navigator*> navigators = root->findChildren<ui::Navigator*>();
  if (auto* own = qobject_cast<ui::Navigator*>(root)) navigators << own;
  for (ui::Navigator* nav : navigators) {
    QWidget* top = nav->top();
    if (!nav->isVisible() || !top || nav->topKind() == ui::Navigator::RouteKind::page ||
        qobject_cast<ui::DialogCard*>(top))
      continue;
    const QString what = QString::fromLatin1(top->metaObject()->className()) + QLatin1Char('#') + top->objectName();
    QString name;
    for (QWidget* up = top; up && up != nav && name.isEmpty(); up = up->parentWidget()) {
      QAccessibleInterface* read = QAccessible::queryAccessibleInterface(up);
      if (read && read->role() == QAccessible::Dialog) name = read->text(QAccessible::Name);
    }
    if (name.trimmed().isEmpty()) {
      faults << QStringLiteral("a dialog or sheet does not read as a dialog with a name: ") + what;
      continue;
    }
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !top->isAncestorOf(focus)) continue;
    QAccessibleInterface* landed = QAccessible::queryAccessibleInterface(focus);
    const QString heard =
        landed ? landed->text(QAccessible::Name) + QLatin1Char('\n') + landed->text(QAccessible::Description)
               : QString();
    if (!heard.contains(name))
      faults << QStringLiteral("the keyboard lands in a dialog or sheet without its name: ") + name +
                    QStringLiteral(" (") + what + QLatin1Char(')');
  }
  return faults;
}

// The windows that the application object lists to a screen reader while they are not shown.
inline QStringList hiddenTopLevels() {
  QStringList faults;
  QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
  if (!app) return {QStringLiteral("no application object")};
  for (int i = 0; i < app->childCount(); ++i) {
    QAccessibleInterface* child = app->child(i);
    if (!child) continue;
    auto* widget = qobject_cast<QWidget*>(child->object());
    if (child->state().invisible || (widget && !widget->isVisible())) {
      faults << (widget
                     ? QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char('#') + widget->objectName()
                     : child->text(QAccessible::Name));
    }
  }
  return faults;
}

// Records, while it lives, the objects of popups that are not shown (a closed list box's list) that
// announce themselves to screen readers: the accessibility bridge then lists them in the tree.
class HiddenWindowAnnouncements {
 public:
  HiddenWindowAnnouncements() {
    QAccessible::setActive(true);
    _previous = QAccessible::installUpdateHandler(&HiddenWindowAnnouncements::handle);
    current() = this;
  }
  ~HiddenWindowAnnouncements() {
    QAccessible::installUpdateHandler(_previous);
    current() = nullptr;
  }
  HiddenWindowAnnouncements(const HiddenWindowAnnouncements&) = delete;
  HiddenWindowAnnouncements& operator=(const HiddenWindowAnnouncements&) = delete;
  QStringList found() const { return QStringList(_found.begin(), _found.end()); }

 private:
  static HiddenWindowAnnouncements*& current() {
    static HiddenWindowAnnouncements* instance = nullptr;
    return instance;
  }
  static void handle(QAccessibleEvent* event) {
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (!current() || !widget) return;
    QWidget* window = widget->window();
    if (window && window->windowType() == Qt::Popup && !window->isVisible() && window->parentWidget()) {
      current()->_found.insert(QString::fromLatin1(window->metaObject()->className()) + QStringLiteral(" of ") +
                               QString::fromLatin1(window->parentWidget()->metaObject()->className()) +
                               QLatin1Char('#') + window->parentWidget()->objectName());
    }
  }
  QAccessible::UpdateHandler _previous = nullptr;
  QSet<QString> _found;
};

// What a set of choices of which one is chosen (chips, rows: `shown` finds the set as it stands now, a page may
// make it again on each choice) does wrong for a keyboard or screen reader user: each must read as a radio
// choice with its name, at most one checked, and a choice made by Space, by Enter and by a screen reader's press
// leaves exactly that one checked; choosing the chosen one again keeps it.
inline QStringList oneOfSeveralFaults(const std::function<QList<QAbstractButton*>()>& shown) {
  ui::installAccessibilityRules();  // Enter presses the button that has the keyboard, as in the program
  QStringList faults;
  auto checkedAt = [&] {
    QList<int> checked;
    const QList<QAbstractButton*> set = shown();
    for (int i = 0; i < set.size(); ++i)
      if (QAccessibleInterface* read = QAccessible::queryAccessibleInterface(set[i]); read && read->state().checked)
        checked << i;
    return checked;
  };
  const QList<QAbstractButton*> set = shown();
  if (set.size() < 2) return {QStringLiteral("fewer than two choices shown")};
  for (QAbstractButton* choice : set) {
    const AccessibleStop stop = accessibleStop(choice);
    if (stop.role != QAccessible::RadioButton)
      faults << QStringLiteral("not read as a radio choice: ") + describe(stop);
    if (stop.name.trimmed().isEmpty()) faults << QStringLiteral("unnamed choice: ") + describe(stop);
  }
  if (checkedAt().size() > 1) faults << QStringLiteral("more than one checked before any choice");
  // Each way of choosing, on a choice that is not the chosen one; last, the chosen one again.
  enum Way { space, enter, press, again };
  for (const Way way : {space, enter, press, again}) {
    const QList<int> before = checkedAt();
    int target = before.isEmpty() ? 0 : (before.first() + 1) % int(shown().size());
    if (way == again) target = before.isEmpty() ? 0 : before.first();
    // A page may grey its choices while the last one is applied.
    QAbstractButton* choice = nullptr;
    if (!waitUntil([&] { return (choice = shown().value(target)) && choice->isEnabled(); }, Waiting{5000, true}))
      return faults << QStringLiteral("no choice to make");
    const QString what = QStringList{"Space", "Enter", "the press action", "Space again"}[way] +
                         QStringLiteral(" on ") + describe(accessibleStop(choice));
    if (way == press) {
      QAccessibleInterface* read = QAccessible::queryAccessibleInterface(choice);
      QAccessibleActionInterface* actions = read ? read->actionInterface() : nullptr;
      if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
        faults << QStringLiteral("no press action: ") + what;
        continue;
      }
      actions->doAction(QAccessibleActionInterface::pressAction());
    } else {
      choice->setFocus(Qt::TabFocusReason);
      QTest::keyClick(choice, way == enter ? Qt::Key_Return : Qt::Key_Space);
    }
    // A page may make its choices again on a choice: what it let go of is deleted as the event loop would.
    // Looked at after the events of a moment: a set made again shows its new state only once the old is gone.
    const auto chosen = [&] {
      QTest::qWait(20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return checkedAt() == QList<int>{target};
    };
    if (!waitUntil(chosen, Waiting{5000, true}))
      faults << QStringLiteral("not exactly the chosen one checked after ") + what;
  }
  return faults;
}

}  // namespace veko::test
