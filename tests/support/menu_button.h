#pragma once
// A button that opens a menu, pressed every way a person presses it, for the tests of the pages that have
// such buttons.
//
//   EXPECT_EQ(waysThatOpenNoMenu(button), QStringList());
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <utility>

#include "tests/support/pace.h"

namespace veko::test {

// The ways of pressing `button` after which no menu of its own showed: each pressing action its
// accessible reading offers (a screen reader presses whichever it finds, and a button that offers none
// is dead to it), then Space and Enter while it has the keyboard. A menu is closed as soon as it shows,
// whether it was opened with popup() or runs a loop of its own (Qt's instant-popup mode does), so a way
// that opens nothing is reported instead of waited on.
inline QStringList waysThatOpenNoMenu(QToolButton* button) {
  QStringList failed;
  QPointer<QToolButton> pressed(button);
  bool opened = false;
  QTimer closer;
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QObject* up = menu->parent(); up; up = up->parent())
      if (up == pressed.data()) opened = true;
    menu->close();
  });
  closer.start();
  const auto menuShown = [&] {
    QElapsedTimer timer;
    timer.start();
    while (!opened && timer.elapsed() < patience(3000)) QTest::qWait(10);
    while (QApplication::activePopupWidget() && timer.elapsed() < patience(6000)) QTest::qWait(10);
    return std::exchange(opened, false);
  };

  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(button);
  QStringList actions = read && read->actionInterface() ? read->actionInterface()->actionNames() : QStringList();
  actions.removeAll(QAccessibleActionInterface::setFocusAction());
  if (actions.isEmpty()) failed << QStringLiteral("a screen reader (no action)");
  for (const QString& action : std::as_const(actions)) {
    read->actionInterface()->doAction(action);
    if (!menuShown()) failed << QStringLiteral("a screen reader's ") + action;
    if (!pressed) return failed << QStringLiteral("(the button was deleted)");
  }
  for (const auto& [key, name] : {std::pair{Qt::Key_Space, "Space"}, std::pair{Qt::Key_Return, "Enter"}}) {
    // The window takes the keyboard back from the closed menu in its own time: the key goes to the button
    // once the button has the keyboard, as it does for a person who tabs to it.
    QElapsedTimer focusing;
    focusing.start();
    while (!button->hasFocus() && focusing.elapsed() < patience(3000)) {
      button->window()->activateWindow();
      button->setFocus(Qt::TabFocusReason);
      QTest::qWait(10);
    }
    if (!button->hasFocus()) failed << QStringLiteral("(the keyboard did not reach the button)");
    QTest::keyClick(button, key);
    if (!menuShown()) failed << QString::fromLatin1(name);
    if (!pressed) return failed << QStringLiteral("(the button was deleted)");
  }
  return failed;
}

}  // namespace veko::test
