#pragma once
// What the screen that shows now does wrong for a keyboard or screen reader user, walked with Tab from where
// the keyboard lands: an unnamed landing or stop, a container as a stop, a list box without a label, a
// control the mouse can use that Tab never reaches, a stop whose focus looks like nothing or like hover.
// The demo's sweep and the signed-in screens' fixtures share it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include <algorithm>
#include <cmath>
#include <utility>

#include "tests/support/accessibility.h"

namespace veko::test {

// Every widget the keyboard reaches while it moves, in order, as a screen reader hears each.
class FocusPath : public QObject {
 public:
  FocusPath() {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (now) stops << QPointer<QWidget>(now), names << describe(accessibleStop(now)), windows << now->window();
    });
  }
  QList<QPointer<QWidget>> stops;
  QStringList names;
  QList<QPointer<QWidget>> windows;
};

inline bool containerRole(QAccessible::Role role) {
  return role == QAccessible::Client || role == QAccessible::Pane || role == QAccessible::Grouping ||
         role == QAccessible::Border || role == QAccessible::Window || role == QAccessible::Form ||
         role == QAccessible::NoRole;
}

// A control that a mouse user can press or type into where it stands now: shown, enabled, and the widget
// the window finds under its middle (not covered by a scrim, a sheet or a panel over it).
inline bool mouseUsable(QWidget* w) {
  if (!w->isVisible() || !w->isEnabled() || w->isWindow()) return false;
  if (qobject_cast<QScrollBar*>(w) || qobject_cast<QScrollBar*>(w->parentWidget())) return false;
  if (qobject_cast<QComboBox*>(w->parentWidget())) return false;  // the field inside an editable box
  bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) ||
                 qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractSlider*>(w);
  if (auto* text = qobject_cast<QTextEdit*>(w)) control = !text->isReadOnly();
  if (auto* text = qobject_cast<QPlainTextEdit*>(w)) control = !text->isReadOnly();
  // A card or row that a click opens says so with the pointing hand.
  if (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor) control = true;
  if (!control) return false;
  QWidget* window = w->window();
  const QPoint middle = w->mapTo(window, w->rect().center());
  if (!window->rect().contains(middle)) return false;
  QWidget* hit = window->childAt(middle);
  return hit && (hit == w || w->isAncestorOf(hit));
}

// The contrast of two colours as the eye weighs it (1 for the same colour, 21 for black on white).
inline double contrastRatio(QRgb a, QRgb b) {
  auto luminance = [](QRgb c) {
    auto channel = [](int v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many pixels of `focused` stand out from the same pixel of `rest` as clearly as the kit's rings do (3:1,
// as an outline must against what it is drawn on).
inline qsizetype markedPixels(const QImage& focused, const QImage& rest) {
  if (focused.size() != rest.size()) return 0;
  const QImage a = focused.convertToFormat(QImage::Format_RGB32), b = rest.convertToFormat(QImage::Format_RGB32);
  qsizetype marked = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (contrastRatio(a.pixel(x, y), b.pixel(x, y)) >= 3.0) ++marked;
  return marked;
}

// Whether a stop with the keyboard looks different from itself at rest and from itself under the mouse and,
// with `clearly`, by a mark as clear as a ring: at 3:1 against what it covers along at least half the stop's
// outline (a faint dotted box round a check box's words, or a fill a shade off, is no mark a keyboard user
// finds).
inline QString focusSeen(QWidget* root, QWidget* w, bool clearly) {
  QWidget* window = w->window();
  const QPoint away(window->width() - 2, window->height() - 2);
  w->setFocus(Qt::TabFocusReason);
  // Tab brings a stop into view as it reaches it; a focus given by hand does not, and the grab of a stop
  // scrolled away would show the page round it, the same with the keyboard as without.
  for (QWidget* up = w->parentWidget(); up; up = up->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(up)) area->ensureWidgetVisible(w, 0, 8);
  QTest::qWait(15);
  if (QApplication::focusWidget() != w) return {};
  const QRect box = QRect(w->mapTo(window, QPoint(0, 0)), w->size()).adjusted(-3, -3, 3, 3) & window->rect();
  const QImage focused = window->grab(box).toImage();
  QWidget* holder = root;
  holder->setFocus(Qt::OtherFocusReason);
  if (QApplication::focusWidget() == w) w->clearFocus();
  QTest::mouseMove(window, away);
  QTest::qWait(15);
  const QImage rest = window->grab(box).toImage();
  QTest::mouseMove(window, w->mapTo(window, w->rect().center()));
  QTest::qWait(15);
  const QImage hovered = window->grab(box).toImage();
  QTest::mouseMove(window, away);
  if (focused == rest) return QStringLiteral("focus not shown on ");
  if (focused == hovered) return QStringLiteral("focus looks like hover on ");
  if (!clearly) return {};
  // Text shows the keyboard by its caret and its field's edge, as text does everywhere: the rule is for controls.
  // (A label that takes the keyboard is a text read with a caret.)
  if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
      qobject_cast<QLabel*>(w))
    return {};
  const qsizetype needed = std::min(w->width(), box.width()) + std::min(w->height(), box.height());
  if (const qsizetype marked = markedPixels(focused, rest); marked < needed)
    return QStringLiteral("focus shown too faintly (%1 pixels at 3:1 of %2) on ").arg(marked).arg(needed);
  return {};
}

// Whether a stop the mouse presses (a button, a row or card under the pointing hand) reads as something a
// screen reader can press: a control's role with a press or toggle action, not a container whose only action
// is to take the keyboard.
inline QString pressableFault(QWidget* w, const AccessibleStop& stop) {
  const bool pressedByMouse = qobject_cast<QAbstractButton*>(w) ||
                              (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor);
  if (!pressedByMouse || qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) ||
      qobject_cast<QAbstractSlider*>(w) || qobject_cast<QAbstractSpinBox*>(w))
    return {};
  static const QList<QAccessible::Role> pressable = {
      QAccessible::Button,     QAccessible::CheckBox,       QAccessible::RadioButton,
      QAccessible::PageTab,    QAccessible::ListItem,       QAccessible::MenuItem,
      QAccessible::ButtonMenu, QAccessible::ButtonDropDown, QAccessible::Link};
  if (!pressable.contains(stop.role)) return QStringLiteral("pressed by the mouse, read as no control ");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(w);
  QAccessibleActionInterface* actions = read ? read->actionInterface() : nullptr;
  const QStringList names = actions ? actions->actionNames() : QStringList();
  if (!names.contains(QAccessibleActionInterface::pressAction()) &&
      !names.contains(QAccessibleActionInterface::toggleAction()) &&
      !names.contains(QAccessibleActionInterface::showMenuAction()))
    return QStringLiteral("pressed by the mouse, no press for a screen reader ");
  return {};
}

// What the screen that shows now does wrong for a keyboard or screen reader user. `clearMarks`: each stop's
// mark stands out as a ring does (the program's root, themed as it runs; a fixture's window may not be).
inline QStringList keyboardFaults(QWidget* root, bool clearMarks = false) {
  QTest::qWait(80);
  QStringList faults;
  if (!QApplication::focusWidget()) QTest::keyClick(root, Qt::Key_Tab);
  QWidget* landing = QApplication::focusWidget();
  if (!landing) return {QStringLiteral("nothing takes the keyboard")};
  // Where the keyboard lands as the screen opens is heard first: it says what it is too.
  const AccessibleStop first = accessibleStop(landing);
  if (first.name.trimmed().isEmpty()) faults << QStringLiteral("the keyboard lands on an unnamed ") + describe(first);
  // What shows is heard: an error in place, a dialog card's question.
  faults << unheardFaults(root);
  QString trapped;
  QList<AccessibleStop> stops = tabOrder(&trapped);
  // A page with no control of its own leaves the keyboard on a holder that is no Tab stop.
  if (!stops.isEmpty() && !(stops.first().widget->focusPolicy() & Qt::TabFocus)) stops.removeFirst();
  if (!trapped.isEmpty() && stops.size() > 1) faults << QStringLiteral("Tab stays on ") + trapped;
  QSet<QWidget*> reached;
  for (const AccessibleStop& stop : stops) {
    reached.insert(stop.widget);
    // As it was reached: a long page puts away the parts scrolled far out of view.
    if (stop.invisible) faults << QStringLiteral("hidden stop ") + describe(stop);
    if (stop.name.trimmed().isEmpty())
      faults << (containerRole(stop.role) ? QStringLiteral("unnamed container ") : QStringLiteral("unnamed stop ")) +
                    describe(stop);
    else if (containerRole(stop.role))
      faults << QStringLiteral("a container as a stop (says nothing of what it does) ") + describe(stop);
    if (const QString fault = pressableFault(stop.widget, stop); !fault.isEmpty()) faults << fault + describe(stop);
    // A list box reads by its value here (the toolkit's rule on this desktop): what it chooses comes from
    // the label that names it, which a screen reader reads with it.
    if (qobject_cast<QComboBox*>(stop.widget)) {
      QAccessibleInterface* box = QAccessible::queryAccessibleInterface(stop.widget);
      if (!box || box->relations(QAccessible::Label).isEmpty())
        faults << QStringLiteral("list box without a label ") + describe(stop);
    }
  }
  // Where the keyboard is kept inside one part (a panel, a sheet, a popup), only that part's controls
  // count: what lies outside it answers the mouse by closing it, as Escape does.
  QWidget* kept = stops.size() < 2 ? root : stops.first().widget->parentWidget();
  for (const AccessibleStop& stop : stops)
    while (kept && kept != root && !kept->isAncestorOf(stop.widget)) kept = kept->parentWidget();
  if (!kept) kept = root;
  for (QWidget* w : kept->findChildren<QWidget*>()) {
    if (!mouseUsable(w)) continue;
    bool stop = false;
    for (QWidget* up = w; up && !stop; up = up->parentWidget())
      stop = reached.contains(up) || (up->focusProxy() && reached.contains(up->focusProxy()));
    if (!stop) faults << QStringLiteral("the mouse uses it, Tab never reaches it: ") + describe(accessibleStop(w));
  }
  // Looking at a stop may remake what shows (a row that the keyboard scrolled to).
  QList<std::pair<QPointer<QWidget>, QString>> looked;
  for (const AccessibleStop& stop : stops) looked.append({stop.widget, describe(stop)});
  for (const auto& [widget, what] : looked) {
    if (!widget || !widget->isVisible()) continue;
    const QString seen = focusSeen(root, widget, clearMarks);
    if (!seen.isEmpty()) faults << seen + what;
  }
  return faults;
}

// The screen `window` shows now, given the keyboard, has none of keyboardFaults' faults; `what` names it.
inline void expectWholeForTheKeyboard(QWidget* window, const char* what) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window)) << what;
  const QStringList faults = keyboardFaults(window);
  EXPECT_TRUE(faults.isEmpty()) << what << ":\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
}

}  // namespace veko::test
