// The tab strip's indicator between pages, the segmented control's thumb, and the collapsing header.
#include <gtest/gtest.h>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "app/ui/kit/motion.h"
#include "app/ui/kit/tab_panes.h"

using namespace veko::ui;

TEST(SwipePageTabs, IndicatorFollowsThePageAndTapsOnlyReport) {
  std::vector<int> tapped;
  SwipePageTabs tabs(
      {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}, 0, [&](int i) { tapped.push_back(i); },
      QStringLiteral("feed"));
  tabs.resize(300, 48);
  tabs.show();
  QWidget* indicator = tabs.findChild<QWidget*>(QStringLiteral("feed-page-indicator"));
  ASSERT_EQ(indicator, tabs.indicator());
  EXPECT_EQ(indicator->geometry(), QRect(30, 45, 40, 3));
  tabs.setPagePosition(0.5);  // halfway through a swipe
  EXPECT_EQ(indicator->x(), 80);
  tabs.setPagePosition(7.0);  // clamped to the last tab
  EXPECT_EQ(indicator->x(), 230);
  tabs.setPagePosition(std::nullopt);
  QTest::mouseClick(tabs.findChild<QPushButton*>(QStringLiteral("feed-tab-2")), Qt::LeftButton);
  EXPECT_EQ(tapped, std::vector<int>{2});
  EXPECT_EQ(indicator->x(), 30);  // the owner has not moved the index
  tabs.setIndex(2);
  EXPECT_EQ(indicator->x(), 230);
}

TEST(SegmentTabs, ThumbSitsUnderTheSelectedSegment) {
  Motion::setReduced(true);
  SegmentTabs one({QStringLiteral("Only")}, 0, {});
  one.resize(210, 58);
  EXPECT_EQ(one.thumbRect(), QRectF(5, 5, 200, 48));  // one label: the whole control
  SegmentTabs three({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}, 0, {});
  three.resize(310, 58);
  EXPECT_DOUBLE_EQ(three.thumbRect().left(), 5);
  three.setIndex(2);  // immediate under reduced motion
  EXPECT_DOUBLE_EQ(three.thumbRect().right(), 305);
  three.setIndex(1);
  EXPECT_DOUBLE_EQ(three.thumbAlignment(), 0);
  Motion::setReduced(false);
}

TEST(RevealingToolbar, CollapsesFromTheTopAndIgnoresTapsWhilePartlyHidden) {
  ToolbarController controller;
  auto* header = new QLabel(QStringLiteral("Title"));
  header->setFixedHeight(56);
  RevealingToolbar toolbar(&controller, header);
  toolbar.resize(300, toolbar.sizeHint().height());
  EXPECT_EQ(toolbar.height(), 56);
  controller.setValue(0.5);
  EXPECT_EQ(toolbar.height(), 28);
  EXPECT_EQ(header->geometry().bottom(), toolbar.height() - 1);  // aligned to the bottom edge
  EXPECT_TRUE(toolbar.testAttribute(Qt::WA_TransparentForMouseEvents));
  controller.setValue(0.99);
  EXPECT_FALSE(toolbar.testAttribute(Qt::WA_TransparentForMouseEvents));
}

// The newly shown pane paints as always while the one shown before fades out over it as a picture: an
// opacity effect on the new pane left the rows a lazy list made during the fade unpainted in the real window.
TEST(RetainedTabView, TheShownPaneCarriesNoEffectWhileThePreviousFadesOutOverIt) {
  Motion::setReduced(false);
  QPointer<QLabel> first = new QLabel(QStringLiteral("first"));
  QPointer<QLabel> second = new QLabel(QStringLiteral("second"));
  RetainedTabView view({first, second});
  view.resize(200, 100);
  view.setIndex(0);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.setIndex(1);
  EXPECT_TRUE(second->isVisible());
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(second->graphicsEffect(), nullptr);
  auto* picture = view.findChild<QWidget*>(QStringLiteral("tab-fade-picture"));
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(picture->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !view.findChild<QWidget*>(QStringLiteral("tab-fade-picture")); }, 5000));
  // A second switch clears the picture of the first one, and nothing else.
  view.setIndex(0);
  view.setIndex(1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(view.findChildren<QWidget*>(QStringLiteral("tab-fade-picture")).size(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !view.findChild<QWidget*>(QStringLiteral("tab-fade-picture")); }, 5000));
  // Without motion nothing fades.
  Motion::setReduced(true);
  view.setIndex(0);
  EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("tab-fade-picture")), nullptr);
  EXPECT_EQ(first->graphicsEffect(), nullptr);
}
