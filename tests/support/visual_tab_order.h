#pragma once
// Whether the keyboard walks a part of a window as it is drawn: Tab visits its shown controls top to
// bottom and, on one line, left to right (a control that holds others, such as a card the keyboard opens,
// before them); Shift+Tab goes back the same way; and no shown control is left out.
#include <gtest/gtest.h>
#include <QApplication>
#include <QList>
#include <QRect>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <string>

#include "tests/support/accessibility.h"

namespace veko::test {

// Where `w` is drawn in its window.
inline QRect drawnInWindow(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

// Whether a reader of the window meets `a` before `b`.
inline bool drawnBefore(const QWidget* a, const QWidget* b) {
  if (a->isAncestorOf(b)) return true;
  if (b->isAncestorOf(a)) return false;
  // One is above the other when its middle is above the other's top (a bar drawn over the top of a list
  // is above the list's first card); else they stand on one line.
  const QRect ra = drawnInWindow(a), rb = drawnInWindow(b);
  const bool aAbove = ra.center().y() < rb.top(), bAbove = rb.center().y() < ra.top();
  if (aAbove != bAbove) return aAbove;
  return ra.left() < rb.left();
}

// The controls under `root` (and `root` itself) that Tab can reach now: shown, enabled, and stops of
// their own (not a proxy's).
inline QList<QWidget*> shownTabStops(QWidget* root) {
  QList<QWidget*> out;
  QList<QWidget*> all{root};
  all += root->findChildren<QWidget*>();
  for (QWidget* w : all) {
    if (w->isWindow() && w != root) continue;
    if (w->window() != root->window() || !w->isVisible() || !w->isEnabled() || w->focusProxy()) continue;
    if (w->focusPolicy() & Qt::TabFocus) out << w;
  }
  // A lazy list hands Tab on to the first control of its rows; it keeps the keyboard only when they take
  // none.
  QList<QWidget*> kept;
  for (QWidget* w : out) {
    bool handsOn = false;
    if (w->inherits("veko::ui::LazyList"))
      for (QWidget* other : out) handsOn = handsOn || w->isAncestorOf(other);
    if (!handsOn) kept << w;
  }
  return kept;
}

// The stops' names, joined by " | ".
struct TabWalk {
  std::string drawn;       // the shown stops as they are drawn
  std::string tabbed;      // Tab from the first of them
  std::string backTabbed;  // Shift+Tab from the last of them, read back to front
};

// A stop's name as it is heard: the marks that set a person's name apart from the program's words draw
// and say nothing, so they are left out.
inline QString tabStopName(QWidget* w) {
  const AccessibleStop stop = accessibleStop(w);
  if (stop.name.isEmpty())
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('#') + w->objectName();
  QString heard = stop.name;
  heard.remove(QChar(0x2068)).remove(QChar(0x2069));
  return heard;
}

// Walks the shown stops under `root` with Tab from the first as drawn, and back with Shift+Tab from the
// last. A walk that follows the drawing has all three lists equal.
inline TabWalk walkTabStops(QWidget* root) {
  QStringList drawnNames, tabbed, backTabbed;
  // The drawn order: each time the stop that no other remaining stop is drawn before.
  QList<QWidget*> left = shownTabStops(root);
  QList<QWidget*> drawn;
  while (!left.isEmpty()) {
    qsizetype pick = 0;
    for (qsizetype i = 0; i < left.size(); ++i) {
      bool first = true;
      for (qsizetype j = 0; j < left.size() && first; ++j)
        if (j != i && drawnBefore(left[j], left[i])) first = false;
      if (first) {
        pick = i;
        break;
      }
    }
    drawn << left.takeAt(pick);
  }
  for (QWidget* w : drawn) drawnNames << tabStopName(w);

  auto step = [](Qt::Key key, Qt::KeyboardModifiers modifiers) {
    if (QWidget* focus = QApplication::focusWidget()) QTest::keyClick(focus, key, modifiers);
  };
  auto focused = [] {
    QWidget* focus = QApplication::focusWidget();
    return focus ? tabStopName(focus) : QStringLiteral("(nothing)");
  };
  if (!drawn.isEmpty()) {
    drawn.first()->setFocus(Qt::TabFocusReason);
    tabbed << focused();
    for (qsizetype i = 1; i < drawn.size(); ++i) {
      step(Qt::Key_Tab, Qt::NoModifier);
      tabbed << focused();
    }
    drawn.last()->setFocus(Qt::BacktabFocusReason);
    backTabbed << focused();
    for (qsizetype i = 1; i < drawn.size(); ++i) {
      step(Qt::Key_Backtab, Qt::ShiftModifier);
      backTabbed.prepend(focused());
    }
  }
  const QString between = QStringLiteral(" | ");
  return {drawnNames.join(between).toStdString(), tabbed.join(between).toStdString(),
          backTabbed.join(between).toStdString()};
}

// With `window` active, Tab from the first shown stop under `root` and Shift+Tab from the last visit the
// stops as they are drawn, and those are `drawn`.
inline void expectTabWalksAsDrawn(QWidget* window, QWidget* root, const std::string& drawn) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const TabWalk walk = walkTabStops(root);
  EXPECT_EQ(walk.drawn, drawn);
  EXPECT_EQ(walk.tabbed, walk.drawn);
  EXPECT_EQ(walk.backTabbed, walk.drawn);
}

}  // namespace veko::test
