// The kit's lazy list: only rows in view are made, kept ids keep their widgets, a pull at the top
// (drag or wheel) refreshes and is no tap; the swipe view's sideways wheel and its hard ends.
#include <gtest/gtest.h>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>

#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/swipe_view.h"
#include "app/ui/kit/theme.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"

using namespace veko;
using namespace veko::ui;

namespace {

// A fixed-height row that counts its taps.
class Row : public QWidget {
 public:
  Row(int* taps) : _taps(taps) {}
  QSize sizeHint() const override { return {200, 50}; }

 protected:
  void mouseReleaseEvent(QMouseEvent*) override { ++*_taps; }

 private:
  int* _taps;
};

// A row whose height depends on its width, as wrapped text does: 10,000 px² of it.
class WrappingRow : public QWidget {
 public:
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return 10000 / width; }
};

// A row that paints itself red, 50 px tall.
class PaintedRow : public QWidget {
 public:
  QSize sizeHint() const override { return {200, 50}; }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::red); }
};

QStringList keys(int n, const QString& prefix = QStringLiteral("k")) {
  QStringList out;
  for (int i = 0; i < n; ++i) out << prefix + QString::number(i);
  return out;
}

void wheel(QWidget* target, QPoint delta) {
  QWheelEvent event(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), QPoint(), delta, Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

}  // namespace

TEST(LazyList, MakesOnlyRowsInViewAndKeepsRowsOfKeptIds) {
  int taps = 0;
  LazyList list([&](const QString&) { return new Row(&taps); });
  list.setEstimatedRowHeight(50);
  list.resize(300, 500);
  list.setKeys(keys(2000));
  list.show();
  QCoreApplication::processEvents();
  EXPECT_LE(list.builtCount(), 25);  // 500 px of 50 px rows plus the margins around the view
  EXPECT_EQ(list.verticalScrollBar()->maximum(), 2000 * 50 - 500);
  QWidget* first = list.rowWidget("k0");
  ASSERT_NE(first, nullptr);

  // New ids in front: the kept rows keep their widgets; only the new one is made.
  const qint64 made = list.rowsMade();
  list.setKeys(QStringList{"new"} + keys(2000));
  EXPECT_EQ(list.rowWidget("k0"), first);
  EXPECT_EQ(list.rowsMade(), made + 1);
  list.refresh("k1");
  EXPECT_EQ(list.rowsMade(), made + 2);
  list.refresh("k1999");  // out of view: nothing to remake
  EXPECT_EQ(list.rowsMade(), made + 2);

  list.verticalScrollBar()->setValue(50 * 1000);
  QCoreApplication::processEvents();
  EXPECT_EQ(list.rowWidget("k0"), nullptr);
  EXPECT_NE(list.rowWidget("k1000"), nullptr);
  EXPECT_LE(list.builtCount(), 25);
}

// A list told to wait makes no rows while it is made and filled before it first shows (its width is still a
// child widget's default then), and makes them at its shown width, at the end it was scrolled to.
// A row that is a button holding a layout of its own (an avatar beside a name), made as tall as it asks:
// rows stand one below the other from the first show, never overlapping.
TEST(LazyList, RowsStandAtTheHeightTheyAskForNotTheirButtonsHint) {
  LazyList list([](const QString& key) {
    auto* row = new QPushButton();
    row->setAccessibleName(key);
    row->setMinimumHeight(60);
    auto* line = new QHBoxLayout(row);
    line->addWidget(new QLabel(key, row));
    return row;
  });
  list.resize(300, 400);
  list.setKeys(keys(4));
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QWidget* previous = nullptr;
  for (const QString& key : keys(4)) {
    QWidget* row = list.rowWidget(key);
    ASSERT_TRUE(row) << key.toStdString();
    EXPECT_GE(row->height(), 60) << key.toStdString();
    if (previous) {
      EXPECT_GE(row->y(), previous->geometry().bottom() + 1) << key.toStdString();
    }
    previous = row;
  }
}

TEST(LazyList, RowsWaitingForShowAreMadeOnceAtTheShownWidth) {
  QList<int> measuredAt;
  class MeasuredRow : public QWidget {
   public:
    explicit MeasuredRow(QList<int>* widths) : _widths(widths) {}
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
      _widths->append(width);
      return 10000 / width;
    }

   private:
    QList<int>* _widths;
  };
  QWidget window;
  window.resize(400, 300);
  window.show();
  QCoreApplication::processEvents();
  auto* host = new QWidget(&window);
  auto* list = new LazyList([&](const QString&) { return new MeasuredRow(&measuredAt); }, host);
  list->setRowsWaitForShow(true);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setEstimatedRowHeight(40);
  list->setKeys(keys(1000));
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  list->setGeometry(0, 0, 400, 300);
  EXPECT_EQ(list->rowsMade(), 0);
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);  // the places are there to scroll to

  host->setGeometry(0, 0, 400, 300);
  host->show();
  QCoreApplication::processEvents();
  EXPECT_GT(list->rowsMade(), 0);
  EXPECT_NE(list->rowWidget("k999"), nullptr);
  for (int width : std::as_const(measuredAt)) EXPECT_EQ(width, 400);
}

TEST(LazyList, HeightsMeasuredAtAWidthComeBackWithIt) {
  LazyList list([&](const QString&) { return new WrappingRow(); });
  list.setEstimatedRowHeight(10);
  list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the rows get the list's whole width
  list.resize(200, 300);
  list.setKeys(keys(100));
  list.show();
  QCoreApplication::processEvents();
  const auto scrollThrough = [&] {
    for (int i = 0; i < 60; ++i) {
      list.verticalScrollBar()->setValue(list.verticalScrollBar()->value() + 100);
      QCoreApplication::processEvents();
    }
    list.verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
  };
  // Scrolled through at 200 wide, then at 400: every row measured at both widths.
  scrollThrough();
  ASSERT_EQ(list.rowTop("k99"), 99 * 50);
  list.resize(400, 300);
  QCoreApplication::processEvents();
  scrollThrough();
  ASSERT_EQ(list.rowTop("k99"), 99 * 25);

  // Back at 200: the rows out of view are placed at their heights of that width, not of the last one.
  list.resize(200, 300);
  QCoreApplication::processEvents();
  EXPECT_EQ(list.rowTop("k99"), 99 * 50);
  EXPECT_EQ(list.verticalScrollBar()->maximum(), 100 * 50 - 300);
}

namespace {

// A row of wrapped text, as a settings row or a message is: its height follows its font.
QWidget* wrappedTextRow(const QString& key) {
  auto* row = new QWidget();
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(8, 8, 8, 8);
  auto* text = new QLabel(key + QStringLiteral(": a line of text long enough to wrap once the font grows"), row);
  text->setWordWrap(true);
  column->addWidget(text);
  return row;
}

}  // namespace

// A new font (a live switch of language, whose text takes another face, or of text size) reaches the rows
// through the window's style sheet after the list: each row made is placed at its new height and none
// overlaps the next; so are the rows made as the list scrolls on, measured before with the old font.
TEST(LazyList, RowsTakeTheirHeightsOfANewFont) {
  struct Change {
    const char* what;
    const char* language;
    double size;
  };
  for (const Change& change : {Change{"language", "en", 1.0}, Change{"text size", "zh", 1.6}}) {
    SCOPED_TRACE(change.what);
    QWidget window;
    applyTheme(&window, buildVekoTheme(false, true, QStringLiteral("zh")), PreferenceTextScaler(1.0, 1.0));
    window.resize(240, 400);
    auto* list = new LazyList(wrappedTextRow, &window);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setEstimatedRowHeight(20);
    list->setGeometry(window.rect());
    list->setKeys(keys(40));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Through the whole list and back: every row measured with the first font.
    for (int y = 0; y <= list->verticalScrollBar()->maximum(); y += 100) list->verticalScrollBar()->setValue(y);
    list->verticalScrollBar()->setValue(0);

    const auto placed = [&] {
      int end = -1;
      for (const QString& key : list->keys()) {
        QWidget* row = list->rowWidget(key);
        if (!row || row->isHidden()) continue;
        const int wanted = row->heightForWidth(list->viewport()->width());
        if (row->height() != wanted || list->rowTop(key) - list->verticalScrollBar()->value() != row->y()) return false;
        if (end >= 0 && row->y() < end) return false;
        end = row->y() + row->height();
      }
      return end > 0;
    };
    ASSERT_TRUE(test::waitUntil(placed, test::Waiting{}));
    const int before = list->rowWidget(QStringLiteral("k0"))->height();
    applyTheme(&window, buildVekoTheme(false, true, QString::fromLatin1(change.language)),
               PreferenceTextScaler(1.0, change.size));
    ASSERT_TRUE(test::waitUntil([&] { return list->rowWidget("k0")->heightForWidth(240) != before; }, test::Waiting{}))
        << "the change leaves the rows' text as it was";
    EXPECT_TRUE(test::waitUntil(placed, test::Waiting{})) << "rows made keep their heights of the old font";
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    EXPECT_TRUE(test::waitUntil(placed, test::Waiting{})) << "rows met after the change placed at old heights";
  }
}

// A hidden tab's list takes a new size only when shown, unless a picture is taken of anything in the
// window first: QWidget::grab sends every postponed resize of the window with the widget's updates held,
// and a row made in that resize took the hold from the viewport for good. Shown, it painted nothing.
TEST(LazyList, RowsMadeWhileThePictureOfAnotherPaneIsTakenPaintOnceShown) {
  QWidget window;
  window.resize(300, 600);
  auto* shown = new QWidget(&window);
  shown->setGeometry(0, 0, 300, 600);
  auto* pane = new QWidget(&window);
  pane->hide();
  auto* list = new LazyList([](const QString&) { return new PaintedRow(); }, pane);
  list->setEstimatedRowHeight(50);
  list->setKeys(keys(30));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  pane->setGeometry(0, 0, 300, 600);
  list->setGeometry(0, 0, 300, 600);
  (void)shown->grab();
  shown->hide();
  pane->show();
  QCoreApplication::processEvents();

  ASSERT_NE(list->rowWidget("k9"), nullptr);
  for (const QString& key : list->keys()) {
    if (QWidget* row = list->rowWidget(key)) {
      EXPECT_TRUE(row->updatesEnabled()) << qPrintable(key);
    }
  }
  // What the window shows: the tenth row paints its colour.
  const QImage picture = window.grab().toImage();
  EXPECT_EQ(picture.pixelColor(150, 9 * 50 + 25).name(), QColor(Qt::red).name());
}

// Rows made ahead of need while the list is idle: the row made ahead is the widget shown when it comes
// into view, placed there at its measured height; rows above the view are made ahead only when their
// height is known, so the rows in view never move while nothing scrolls.
TEST(LazyList, RowsMadeAheadAreTheOnesShownAndMoveNothingInView) {
  int taps = 0;
  class TallRow : public Row {
   public:
    using Row::Row;
    QSize sizeHint() const override { return {200, 80}; }
  };
  LazyList list([&](const QString&) { return new TallRow(&taps); });
  list.setEstimatedRowHeight(50);
  list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list.resize(300, 300);
  list.setKeys(keys(1000));
  list.setPreparesAhead(200);
  list.show();
  // Until the idle turns have made every row there is to make ahead: Qt runs a timer that fired once only
  // when nothing else waits, so a turn may pass without one.
  const auto idle = [&] {
    for (int still = 0, i = 0; still < 10 && i < 1000; ++i) {
      const qint64 made = list.rowsMade();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      still = list.rowsMade() == made ? still + 1 : 0;
    }
  };
  idle();
  // 300 px in view, 240 px of margin and 200 px ahead: rows down to 740 px, at 80 px each.
  QWidget* ahead = list.rowWidget("k9");
  ASSERT_NE(ahead, nullptr);
  EXPECT_EQ(list.rowWidget("k10"), nullptr);

  const qint64 made = list.rowsMade();
  list.verticalScrollBar()->setValue(200);
  EXPECT_EQ(list.rowWidget("k9"), ahead);
  EXPECT_EQ(list.rowsMade(), made);
  EXPECT_EQ(ahead->geometry(), QRect(0, 9 * 80 - 200, 300, 80));
  EXPECT_TRUE(ahead->isVisible());

  // Far down and partway back: a row above the margin measured before is made ahead again.
  list.verticalScrollBar()->setValue(2000);
  idle();
  EXPECT_EQ(list.rowWidget("k9"), nullptr);
  list.verticalScrollBar()->setValue(1200);
  idle();
  EXPECT_NE(list.rowWidget("k9"), nullptr);  // 720 to 800 px, above the margin from 960 px
  EXPECT_EQ(list.verticalScrollBar()->value(), 1200);

  // A jump past rows never measured: those above the view are not made ahead, and the view stays where it is.
  list.scrollToKey("k500");
  QCoreApplication::processEvents();
  const int top = list.rowTop("k500");
  const int offset = list.verticalScrollBar()->value();
  idle();
  EXPECT_EQ(list.rowTop("k500"), top);
  EXPECT_EQ(list.verticalScrollBar()->value(), offset);
  EXPECT_EQ(list.rowWidget("k493"), nullptr);
  EXPECT_NE(list.rowWidget("k506"), nullptr);
}

TEST(LazyList, PullingDownAtTheTopRefreshesAndIsNoTap) {
  int taps = 0;
  int refreshes = 0;
  LazyList list([&](const QString&) { return new Row(&taps); });
  list.setRefresh([&]() -> QCoro::Task<void> {
    ++refreshes;
    co_return;
  });
  list.resize(300, 500);
  list.setKeys(keys(30));
  list.show();
  QCoreApplication::processEvents();

  // A short drag is too little; a long one refreshes. Neither taps the row it started on.
  QWidget* row = list.rowWidget("k1");
  for (int distance : {40, 200}) {
    QTest::mousePress(row, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    for (int dy = 10; dy <= distance; dy += 10) QTest::mouseMove(row, QPoint(20, 10 + dy));
    QTest::mouseRelease(row, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10 + distance));
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(taps, 0);
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_EQ(taps, 1);

  // Wheel notches past the top pull too; away from the top they only scroll.
  for (int i = 0; i < 3; ++i) wheel(list.viewport(), QPoint(0, 120));
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 2);
  list.verticalScrollBar()->setValue(200);
  for (int i = 0; i < 3; ++i) wheel(list.viewport(), QPoint(0, 120));
  EXPECT_EQ(refreshes, 2);
}

TEST(SwipeView, SidewaysWheelMovesBetweenPagesAndStopsAtTheEnds) {
  Motion::setReduced(true);
  auto* a = new QWidget();
  auto* b = new QWidget();
  SwipeView view({a, b});
  view.resize(400, 300);
  view.show();
  QCoreApplication::processEvents();
  QList<int> pages;
  QObject::connect(&view, &SwipeView::pageChanged, [&](int p) { pages << p; });
  wheel(a, QPoint(-120, 0));
  EXPECT_GT(view.position(), 0.0);
  ASSERT_TRUE(test::waitUntil([&] { return view.position() == 0.0; }, 10000));  // a small turn settles back
  EXPECT_TRUE(pages.isEmpty());
  for (int i = 0; i < 4; ++i) wheel(a, QPoint(-120, 0));
  EXPECT_DOUBLE_EQ(view.position(), 1.0);  // hard stop at the last page
  ASSERT_TRUE(test::waitUntil([&] { return !pages.isEmpty(); }, 10000));
  EXPECT_EQ(view.current(), 1);
  EXPECT_FALSE(a->isVisible());
  EXPECT_TRUE(b->isVisible());
  Motion::setReduced(false);
}

namespace {

// Rows of 40 px: each with a button, none with anything to press, or only the first with one.
enum class Stops { every, none, first };

class PathRow : public QWidget {
 public:
  QSize sizeHint() const override { return {200, 40}; }
};

QWidget* pathRow(Stops stops, const QString& key) {
  auto* row = new PathRow();
  row->setObjectName(key);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  if (stops == Stops::every || (stops == Stops::first && key == QLatin1String("k0"))) {
    auto* button = new QPushButton(key, row);
    button->setObjectName(QStringLiteral("button-") + key);
    line->addWidget(button);
  } else {
    line->addWidget(new QLabel(key, row));
  }
  return row;
}

// A list between two buttons in an active window.
struct PathWindow {
  QWidget window;
  QPushButton* before;
  LazyList* list;
  QPushButton* after;
  PathWindow(Stops stops, int length) {
    auto* column = new QVBoxLayout(&window);
    before = new QPushButton(QStringLiteral("before"), &window);
    before->setObjectName(QStringLiteral("before"));
    list = new LazyList([stops](const QString& key) { return pathRow(stops, key); }, &window);
    list->setObjectName(QStringLiteral("list"));
    after = new QPushButton(QStringLiteral("after"), &window);
    after->setObjectName(QStringLiteral("after"));
    column->addWidget(before);
    column->addWidget(list, 1);
    column->addWidget(after);
    list->setEstimatedRowHeight(40);
    list->setKeys(keys(length));
    window.resize(300, 500);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    QCoreApplication::processEvents();
  }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    QCoreApplication::processEvents();
  }
  // Where the keyboard is: a button of a row in view reads "in view".
  QString focus() const {
    QWidget* focused = QApplication::focusWidget();
    if (!focused) return QStringLiteral("nothing");
    const QString name = focused->objectName();
    if (!name.startsWith(QLatin1String("button-")) || name == QLatin1String("button-k0") ||
        name == QLatin1String("button-k1"))
      return name;
    const QRect box(focused->mapTo(list->viewport(), QPoint()), focused->size());
    return list->viewport()->rect().contains(box) ? QStringLiteral("in view") : name + QStringLiteral(" out of view");
  }
};

}  // namespace

// Every path of the keyboard and every change costs about the rows in view, whatever the length of the list
// and whether its rows have anything to press; Tab past rows with nothing to press leaves the list, and the
// list's own keys bring the rows further down into view, where Tab finds them.
TEST(LazyList, EveryKeyAndChangeCostsTheRowsInViewAtAnyLength) {
  Motion::setReduced(true);
  struct Path {
    const char* name;
    std::function<void(PathWindow&)> before;  // brings the list to where the path starts (not counted)
    std::function<void(PathWindow&)> act;
    // Where the keyboard lands for rows with a stop each, none, and only the first; empty: not looked at.
    const char* lands[3];
  };
  const auto tabOnto = [](PathWindow& w) {
    w.before->setFocus(Qt::TabFocusReason);
    w.key(Qt::Key_Tab);
  };
  const auto scrolledHalf = [](PathWindow& w) {
    w.list->verticalScrollBar()->setValue(w.list->verticalScrollBar()->maximum() / 2);
    w.before->setFocus(Qt::TabFocusReason);
  };
  const QList<Path> paths{
      // Where the reader is: the list is not taken back to its top.
      {"Tab onto a scrolled list",
       scrolledHalf,
       [](PathWindow& w) {
         const int before = w.list->verticalScrollBar()->value();
         w.key(Qt::Key_Tab);
         EXPECT_NEAR(w.list->verticalScrollBar()->value(), before, 40);
       },
       {"in view", "list", "list"}},
      {"Tab along", tabOnto, [](PathWindow& w) { w.key(Qt::Key_Tab); }, {"button-k1", "after", "after"}},
      {"Shift+Tab",
       tabOnto,
       [](PathWindow& w) { w.key(Qt::Key_Backtab, Qt::ShiftModifier); },
       {"before", "before", "before"}},
      {"Shift+Tab onto",
       [](PathWindow& w) { w.after->setFocus(Qt::TabFocusReason); },
       [](PathWindow& w) { w.key(Qt::Key_Backtab, Qt::ShiftModifier); },
       {"in view", "list", "button-k0"}},
      {"End, then Tab",
       tabOnto,
       [](PathWindow& w) {
         w.key(Qt::Key_End);
         EXPECT_EQ(w.list->verticalScrollBar()->value(), w.list->verticalScrollBar()->maximum());
         w.key(Qt::Key_Tab);
       },
       {"in view", "after", "after"}},
      {"Home, then Tab",
       [](PathWindow& w) {
         w.list->setFocus(Qt::OtherFocusReason);
         w.list->verticalScrollBar()->setValue(w.list->verticalScrollBar()->maximum());
       },
       [](PathWindow& w) {
         w.key(Qt::Key_Home);
         EXPECT_EQ(w.list->verticalScrollBar()->value(), 0);
         w.key(Qt::Key_Tab);
       },
       {"button-k0", "after", "button-k0"}},
      {"Page Down, then Tab",
       tabOnto,
       [](PathWindow& w) {
         w.key(Qt::Key_PageDown);
         w.key(Qt::Key_Tab);
       },
       {"in view", "after", "after"}},
      {"a refresh", nullptr, [](PathWindow& w) { w.list->refresh(QStringLiteral("k3")); }, {}},
      {"a move",
       nullptr,
       [](PathWindow& w) {
         QStringList moved = w.list->keys();
         moved.move(5, 0);
         w.list->setKeys(moved);
         EXPECT_EQ(w.list->keys().first(), QStringLiteral("k5"));
       },
       {}},
      {"a repeated key",
       nullptr,
       [](PathWindow& w) {
         const QStringList listed = w.list->keys();
         QStringList repeated = listed;
         repeated.insert(7, QStringLiteral("k3"));
         repeated.append(QStringLiteral("k0"));
         w.list->setKeys(repeated);
         EXPECT_EQ(w.list->keys(), listed);
         // Named again before its place: its first place stands, and it is shown there alone.
         w.list->setKeys(QStringList{QStringLiteral("k2")} + listed);
         QStringList moved = listed;
         moved.move(2, 0);
         EXPECT_EQ(w.list->keys(), moved);
       },
       {}},
  };
  const std::pair<Stops, const char*> kinds[] = {
      {Stops::every, "a stop on every row"}, {Stops::none, "no stops"}, {Stops::first, "a stop on the first row"}};
  for (const int length : {20, 2000, 20000}) {
    for (const auto& [stops, kind] : kinds) {
      for (const Path& path : paths) {
        SCOPED_TRACE(std::string(path.name) + ", " + kind + ", " + std::to_string(length) + " rows");
        PathWindow w(stops, length);
        // The rows made around the view at rest: the measure of what one step may cost.
        const qint64 around = w.list->builtCount();
        ASSERT_GT(around, 0);
        if (path.before) path.before(w);
        const qint64 made = w.list->rowsMade();
        const qint64 placed = w.list->rowsPlaced();
        const qint64 layouts = w.list->layoutsRun();
        const qint64 looked = w.list->rowsLookedAt();
        path.act(w);
        const char* lands = path.lands[static_cast<int>(stops)];
        if (lands) {
          EXPECT_EQ(w.focus().toStdString(), lands);
        }
        EXPECT_LE(w.list->rowsMade() - made, 3 * around);
        EXPECT_LE(w.list->rowsPlaced() - placed, 2 * around);
        EXPECT_LE(w.list->layoutsRun() - layouts, 12);
        // Each row made looks for its place in the Tab order among the rows around the view only.
        EXPECT_LE(w.list->rowsLookedAt() - looked, 2 * around * around);
      }
    }
  }
}

namespace {

// A row of 50 px (or another height) that is not the height the list guesses (72 px): every row that comes
// into view is measured anew, as every real row is.
class UnguessedRow : public QWidget {
 public:
  explicit UnguessedRow(int height) : _height(height) {}
  QSize sizeHint() const override { return {200, _height}; }

 private:
  int _height;
};

struct UnguessedWindow {
  QWidget window;
  LazyList* list;
  explicit UnguessedWindow(int length, int height = 50) {
    auto* column = new QVBoxLayout(&window);
    list = new LazyList([height](const QString&) { return new UnguessedRow(height); }, &window);
    // The scroll bar stands from the start: one that comes with a page of rows narrows every row, and every
    // row is placed again at the new width, as it should be.
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    column->addWidget(list);
    list->setKeys(keys(length));
    window.resize(300, 500);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
  }
};

}  // namespace

// Rows whose height the list only learns when it makes them: a scroll step, a resize and a page added at the
// end place about the rows in view (and the rows added), whatever the length of the list.
struct UnguessedPath {
  const char* name;
  std::function<void(UnguessedWindow&)> act;
  int added = 0;
};

void expectPathsCostTheRowsInView(const QList<UnguessedPath>& paths, int height = 50) {
  Motion::setReduced(true);
  for (const int length : {20, 2000, 20000}) {
    for (const UnguessedPath& path : paths) {
      SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(length) + " rows");
      UnguessedWindow w(length, height);
      const qint64 around = w.list->builtCount();
      ASSERT_GT(around, 0);
      const qint64 made = w.list->rowsMade();
      const qint64 placed = w.list->rowsPlaced();
      const qint64 layouts = w.list->layoutsRun();
      path.act(w);
      EXPECT_LE(w.list->rowsMade() - made, 3 * around);
      EXPECT_LE(w.list->rowsPlaced() - placed, 3 * around + path.added);
      EXPECT_LE(w.list->layoutsRun() - layouts, 12);
    }
  }
}

TEST(LazyList, ScrollsAndResizesOverRowsOfUnguessedHeightCostTheRowsInView) {
  expectPathsCostTheRowsInView({
      {"a scroll step", [](UnguessedWindow& w) { w.list->verticalScrollBar()->setValue(400); }},
      {"a scroll step past the middle",
       [](UnguessedWindow& w) {
         w.list->verticalScrollBar()->setValue(w.list->verticalScrollBar()->maximum() / 2);
         QCoreApplication::processEvents();
       }},
      {"a taller window",
       [](UnguessedWindow& w) {
         w.window.resize(300, 520);
         QCoreApplication::processEvents();
       }},
      {"a page added at the end", [](UnguessedWindow& w) { w.list->setKeys(w.list->keys() + keys(50, "p")); }, 50},
  });
}

// Rows far shorter than the list's guess (a line of text, 10 px against 72): each placing that makes rows
// finds room for more rows than it made, as many times as it looks again, and a scroll step, a jump to the
// end or back, or a page added places about the rows in view all the same, never every row of the list.
TEST(LazyList, ScrollsOverRowsFarShorterThanTheGuessCostTheRowsInView) {
  const auto settle = [] {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  };
  expectPathsCostTheRowsInView(
      {
          {"a scroll step",
           [&](UnguessedWindow& w) {
             w.list->verticalScrollBar()->setValue(40);
             settle();
           }},
          {"two scroll steps",
           [&](UnguessedWindow& w) {
             w.list->verticalScrollBar()->setValue(40);
             settle();
             w.list->verticalScrollBar()->setValue(80);
             settle();
           }},
          {"a jump to the end and back",
           [&](UnguessedWindow& w) {
             w.list->verticalScrollBar()->setValue(w.list->verticalScrollBar()->maximum());
             settle();
             w.list->verticalScrollBar()->setValue(0);
             settle();
           }},
          {"a page added at the end",
           [&](UnguessedWindow& w) {
             w.list->setKeys(w.list->keys() + keys(50, "p"));
             settle();
           },
           50},
      },
      10);
}

// Shows that a row moved, inserted or removed far from the end places every row below it again (the tops are
// one flat array): 20,000 placings for one chat moved to the top of a list of 20,000.
TEST(LazyList, MovesInsertsAndRemovesFarFromTheEndCostTheRowsInView) {
  expectPathsCostTheRowsInView({
      {"a move from the end to the top",
       [](UnguessedWindow& w) {
         QStringList moved = w.list->keys();
         moved.move(moved.size() - 1, 0);
         w.list->setKeys(moved);
       }},
      {"an insert in the middle",
       [](UnguessedWindow& w) {
         QStringList grown = w.list->keys();
         grown.insert(grown.size() / 2, QStringLiteral("new"));
         w.list->setKeys(grown);
       },
       1},
      {"a removal in the middle",
       [](UnguessedWindow& w) {
         QStringList shrunk = w.list->keys();
         shrunk.removeAt(shrunk.size() / 2);
         w.list->setKeys(shrunk);
       }},
      // An older page of a chat comes in above its first row, as large as the server makes it.
      {"a page of 100 put before the first row",
       [](UnguessedWindow& w) { w.list->setKeys(keys(100, "p") + w.list->keys()); }, 100},
      {"a page of 100 put in the middle",
       [](UnguessedWindow& w) {
         const QStringList listed = w.list->keys();
         const qsizetype half = listed.size() / 2;
         w.list->setKeys(listed.mid(0, half) + keys(100, "p") + listed.mid(half));
       },
       100},
  });
}

// Random changes of keys (moves, additions, removals, repeats, several at once) against a plain list: the
// list takes each key once at its first place, and every row's place and top are those the plain list gives.
TEST(LazyList, ChangesOfKeysKeepEveryPlaceAndTop) {
  LazyList list([](const QString&) { return new PaintedRow(); });
  list.setEstimatedRowHeight(50);
  list.resize(300, 400);
  list.show();
  QStringList shown = keys(300);
  list.setKeys(shown);
  QCoreApplication::processEvents();
  quint32 seed = 12345;
  const auto next = [&seed](int below) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<quint32>(below));
  };
  int fresh = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    QStringList asked = shown;
    const int changes = 1 + next(round % 20 == 0 ? 80 : 4);
    for (int c = 0; c < changes; ++c) {
      const int n = static_cast<int>(asked.size());
      switch (next(4)) {
        case 0:
          if (n > 1) asked.move(next(n), next(n));
          break;
        case 1:
          asked.insert(next(n + 1), QStringLiteral("n%1").arg(fresh++));
          break;
        case 2:
          if (n > 1) asked.removeAt(next(n));
          break;
        default:
          asked.insert(next(n + 1), asked.value(next(std::max(1, n))));
          break;
      }
    }
    QStringList once;
    for (const QString& key : asked)
      if (!once.contains(key)) once << key;
    list.setKeys(asked);
    ASSERT_EQ(list.keys(), once);
    for (int i = 0; i < once.size(); ++i) {
      ASSERT_EQ(list.indexOf(once.at(i)), i) << once.at(i).toStdString();
      ASSERT_EQ(list.rowTop(once.at(i)), i * 50) << once.at(i).toStdString();
    }
    shown = once;
  }
}

// A key that is empty (an item the server sent with no id) is a row like any other: Tab goes on from it to
// the next row, and it keeps the keyboard while the view scrolls away from it and back.
TEST(LazyList, AnEmptyKeyIsARowLikeAnyOther) {
  Motion::setReduced(true);
  PathWindow w(Stops::every, 0);
  w.list->setKeys(QStringList{QString()} + keys(200));
  QCoreApplication::processEvents();
  // Where the keyboard is: on the empty key's button (in view or not), or as PathWindow reads it.
  const auto focus = [&w]() -> std::string {
    QWidget* row = w.list->rowWidget(QString());
    QWidget* focused = QApplication::focusWidget();
    if (!row || !focused || focused->parentWidget() != row) return w.focus().toStdString();
    const QRect box(focused->mapTo(w.list->viewport(), QPoint()), focused->size());
    return w.list->viewport()->rect().contains(box) ? "the empty key's button" : "the empty key's button out of view";
  };
  ASSERT_NE(w.list->rowWidget(QString()), nullptr);
  w.list->rowWidget(QString())->findChild<QPushButton*>()->setFocus(Qt::TabFocusReason);
  w.key(Qt::Key_Tab);
  EXPECT_EQ(focus(), "button-k0");
  w.key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focus(), "the empty key's button");
  w.list->verticalScrollBar()->setValue(w.list->verticalScrollBar()->maximum());
  QCoreApplication::processEvents();
  EXPECT_EQ(focus(), "the empty key's button out of view");
  w.list->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(focus(), "the empty key's button");
  w.list->refresh(QString());
  QCoreApplication::processEvents();
  EXPECT_EQ(focus(), "the empty key's button");
}

// A paged list (a footer after its last row) whose keyboard is on a row near its end while the view goes back
// to the top: each scroll step that makes rows places the footer's stops after the last row made, looking at
// the rows around the view and the keyboard's row, not at every row between them.
TEST(LazyList, AFooterIsPlacedByTheRowsMadeWhileTheKeyboardIsFarAway) {
  Motion::setReduced(true);
  for (const int length : {20, 2000, 20000}) {
    SCOPED_TRACE(std::to_string(length) + " rows");
    PathWindow w(Stops::every, length);
    auto* more = new QPushButton(QStringLiteral("more"));
    more->setObjectName(QStringLiteral("more"));
    w.list->setFooter(more);
    w.list->setPaging(LazyList::Paging::more);
    QCoreApplication::processEvents();
    const qint64 around = w.list->builtCount();
    w.list->setFocus(Qt::OtherFocusReason);
    w.key(Qt::Key_End);
    w.key(Qt::Key_Tab);
    ASSERT_EQ(w.focus().toStdString(), "in view");
    const qint64 looked = w.list->rowsLookedAt();
    QScrollBar* bar = w.list->verticalScrollBar();
    for (const int to : {0, 40, 80}) {
      bar->setValue(to);
      QCoreApplication::processEvents();
    }
    EXPECT_LE(w.list->rowsLookedAt() - looked, 6 * around);
    // The footer still follows the last row made: Shift+Tab from after the list reaches it.
    w.after->setFocus(Qt::TabFocusReason);
    w.key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(w.focus().toStdString(), "more");
  }
}

// A list without an anchor of its own, scrolled away from its top: the row the reader is on stays where it is
// on screen while rows come, go or move above it (a chat moved to the top of the list, a reply put first);
// at the top, the row put first is the one seen.
TEST(LazyList, TheRowReadStaysInPlaceWhileRowsAboveItChange) {
  const struct {
    const char* name;
    std::function<QStringList(QStringList)> change;
  } changes[] = {
      {"a row below moved to the top",
       [](QStringList listed) {
         listed.move(listed.size() - 1, 0);
         return listed;
       }},
      {"a row put first", [](QStringList listed) { return QStringList{QStringLiteral("new")} + listed; }},
      {"a row above removed",
       [](QStringList listed) {
         listed.removeAt(1);
         return listed;
       }},
      {"a row above moved below",
       [](QStringList listed) {
         listed.move(1, listed.size() - 1);
         return listed;
       }},
  };
  for (const auto& change : changes) {
    for (const bool atTop : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (atTop ? ", at the top" : ", scrolled"));
      LazyList list([](const QString&) { return new PaintedRow(); });
      list.setEstimatedRowHeight(50);
      list.resize(300, 400);
      list.show();
      list.setKeys(keys(200));
      QCoreApplication::processEvents();
      QScrollBar* bar = list.verticalScrollBar();
      bar->setValue(atTop ? 0 : 2025);
      QCoreApplication::processEvents();
      // The row at the view's top, and how far above the view it begins.
      const QString read = list.keys().at(bar->value() / 50);
      const int shift = list.rowTop(read) - bar->value();
      list.setKeys(change.change(list.keys()));
      QCoreApplication::processEvents();
      if (atTop) {
        EXPECT_EQ(bar->value(), 0);
      } else {
        EXPECT_EQ(list.rowTop(read) - bar->value(), shift);
      }
    }
  }
}
