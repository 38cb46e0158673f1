// The widget kit: navigator routes and results, the focus rule, sheets, the theme and the drawn icons.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "app/ui/drawn_icons.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "tests/ui/ui_test_support.h"

using namespace veko::ui;
using veko::test::waitUntil;

namespace {

struct Fixture {
  QWidget window;
  Navigator* nav;
  Fixture() {
    Motion::setReduced(true);
    window.resize(640, 480);
    nav = new Navigator(&window);
    nav->resize(640, 480);
    nav->setHome(new QLineEdit());
    window.show();
    window.activateWindow();
  }
};

}  // namespace

TEST(Navigator, PushReturnsThePoppedValueAndBackStopsAtTheFirstRoute) {
  Fixture f;
  std::optional<std::optional<QVariant>> result;
  auto body = [&]() -> QCoro::Task<void> { result = co_await f.nav->push(new QWidget()); };
  auto task = body();
  EXPECT_EQ(f.nav->depth(), 2);
  f.nav->pop(QVariant(42));
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->value_or(QVariant()).toInt(), 42);

  EXPECT_FALSE(f.nav->maybePop());  // the home stays
  EXPECT_EQ(f.nav->depth(), 1);

  int completed = 0;
  std::vector<QCoro::Task<std::optional<QVariant>>> tasks;
  auto count = [&](QCoro::Task<std::optional<QVariant>> t) -> QCoro::Task<void> {
    const auto value = co_await std::move(t);
    EXPECT_FALSE(value.has_value());
    ++completed;
  };
  auto a = count(f.nav->push(new QWidget()));
  auto b = count(f.nav->showDialog(new DialogCard(QStringLiteral("t"))));
  auto c = count(f.nav->showSheet(new QWidget()));
  EXPECT_EQ(f.nav->depth(), 4);
  f.nav->popToFirst();
  EXPECT_EQ(f.nav->depth(), 1);
  ASSERT_TRUE(waitUntil([&] { return completed == 3; }));
}

TEST(Navigator, OnlyTheTopRouteAndWhatShowsThroughAreVisibleAndFocusable) {
  Fixture f;
  QWidget* home = f.nav->home();
  auto* page = new QLineEdit();
  auto pushed = f.nav->push(page);
  EXPECT_FALSE(home->isVisible());
  EXPECT_TRUE(page->isVisible());
  auto* card = new DialogCard(QStringLiteral("t"), new QLineEdit());
  auto dialog = f.nav->showDialog(card);
  EXPECT_TRUE(page->isVisible());  // seen through the scrim
  EXPECT_TRUE(card->isVisible());
  // Focus may not stay on the page under the dialog.
  page->setFocus();
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() && card->parentWidget()->isAncestorOf(QApplication::focusWidget()); }));
  // A click on the page's area lands on the barrier and dismisses the dialog.
  QTest::mouseClick(card->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(f.nav->depth(), 2);
  f.nav->popRoute(page);
  EXPECT_EQ(f.nav->depth(), 1);
  EXPECT_TRUE(home->isVisible());
}

TEST(Navigator, SheetSitsAtTheBottomAtMost640Wide) {
  Fixture f;
  f.window.resize(1000, 600);
  f.nav->resize(1000, 600);
  auto* content = new QWidget();
  content->setMinimumHeight(120);
  auto sheet = f.nav->showSheet(content);
  QWidget* frame = f.nav->top();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->property("role").toString(), QStringLiteral("sheet"));
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->geometry().bottom(), 599);
  EXPECT_EQ(frame->x(), 180);
  QTest::keyClick(frame->parentWidget(), Qt::Key_Escape);
  EXPECT_EQ(f.nav->depth(), 1);
}

TEST(Navigator, SetHomeReplacesOnlyTheFirstRoute) {
  Fixture f;
  auto pushed = f.nav->push(new QWidget());
  QPointer<QWidget> old = f.nav->home();
  auto* next = new QWidget();
  f.nav->setHome(next);
  EXPECT_EQ(f.nav->home(), next);
  EXPECT_EQ(f.nav->depth(), 2);
  ASSERT_TRUE(waitUntil([&] { return old.isNull(); }));
}

TEST(Theme, PaletteTablesAndScaledSheet) {
  const VekoTheme light = buildVekoTheme(false, true);
  const VekoTheme dark = buildVekoTheme(true, true);
  EXPECT_EQ(light.palette.color(QPalette::Window), QColor(0xFFFFFF));
  EXPECT_EQ(dark.palette.color(QPalette::Window), QColor(0x090B0E));
  EXPECT_EQ(dark.surface, QColor(0x171A1F));
  EXPECT_EQ(light.font.families().value(0), QStringLiteral("Noto Sans CJK SC"));
  EXPECT_EQ(VekoPalette(true).scrim(), QColor(0, 0, 0, 0x99));
  EXPECT_EQ(VekoPalette(false).scrim(), QColor(0x0F, 0x14, 0x19, 0x66));
  EXPECT_TRUE(light.styleSheet(PreferenceTextScaler(1.0, 1.3)).contains(QStringLiteral("font-size: 29px")));  // 22 x 1.3

  QWidget root;
  QWidget child(&root);
  applyTheme(&root, dark);
  EXPECT_TRUE(VekoPalette::of(&child).dark());

  const PreferenceTextScaler scaler(1.0, 1.3);
  EXPECT_DOUBLE_EQ(scaler.scale(10), 13);
  EXPECT_DOUBLE_EQ(scaler.textScaleFactor(), 1.3);
  EXPECT_EQ(scaler, PreferenceTextScaler(1.0, 1.3));
  EXPECT_EQ(qHash(scaler), qHash(PreferenceTextScaler(1.0, 1.3)));
  EXPECT_FALSE(scaler == PreferenceTextScaler(1.0, 1.15));
}

TEST(Theme, ErrorToneDiffersPerThemeAndFollowsASwitch) {
  EXPECT_NE(VekoPalette(false).error(), VekoPalette(true).error());
  EXPECT_EQ(buildVekoTheme(false).error, VekoPalette(false).error());
  EXPECT_EQ(buildVekoTheme(true).error, VekoPalette(true).error());

  QWidget root;
  auto* error = new QLabel(QStringLiteral("出错了"), &root);
  error->setProperty("role", "body");  // a role keeps its size; the tone only colours
  error->setProperty("tone", "error");
  auto* plain = new QLabel(QStringLiteral("正常"), &root);
  for (const bool dark : {false, true, false}) {
    applyTheme(&root, buildVekoTheme(dark));
    error->ensurePolished();
    plain->ensurePolished();
    SCOPED_TRACE(dark ? "dark" : "light");
    EXPECT_EQ(error->palette().color(QPalette::WindowText), VekoPalette(dark).error());
    EXPECT_EQ(plain->palette().color(QPalette::WindowText), VekoPalette(dark).text());
  }
}

TEST(DrawnIcons, ColourFallbacksAndUnevenScaling) {
  QWidget root;
  applyTheme(&root, buildVekoTheme(false));
  veko::FeatherComposeIcon feather(32, &root);
  veko::PaperPlaneSendIcon plane(20, &root);
  EXPECT_EQ(feather.effectiveColor(), QColor(0xFFFFFF));  // on-primary of the light theme
  EXPECT_EQ(plane.effectiveColor(), QColor(Qt::white));
  feather.setColor(QColor(Qt::red));
  plane.setColor(QColor(Qt::red));
  EXPECT_EQ(feather.effectiveColor(), QColor(Qt::red));
  EXPECT_EQ(plane.effectiveColor(), QColor(Qt::red));

  // Drawn into a wide, flat box the plane's nose (upper right of its grid) lands at the box's right.
  QImage image(96, 24, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  veko::PaperPlaneSendIcon::paint(painter, QRectF(0, 0, 96, 24), Qt::black);
  painter.end();
  EXPECT_GT(qAlpha(image.pixel(84, 5)), 0);    // near (21, 5) of the grid, x scaled by 4
  EXPECT_EQ(qAlpha(image.pixel(10, 22)), 0);   // lower left corner stays empty
}
