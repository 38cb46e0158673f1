#pragma once
// Counts the widgets made anywhere in the program while it stands: the work a list multiplies by its
// length when it makes a widget per item instead of per row in view.
//
//   WidgetsMade made;
//   picker->load(true);
//   EXPECT_LE(made.count, bound);
#include <QChildEvent>
#include <QCoreApplication>
#include <QObject>

namespace veko::test {

class WidgetsMade : public QObject {
 public:
  WidgetsMade() { qApp->installEventFilter(this); }
  ~WidgetsMade() override { qApp->removeEventFilter(this); }
  WidgetsMade(const WidgetsMade&) = delete;
  WidgetsMade& operator=(const WidgetsMade&) = delete;
  qint64 count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType()) ++count;
    return false;
  }
};

}  // namespace veko::test
