// The widget kit: navigator routes and results, the focus rule, sheets, pickers, the theme and the drawn
// icons.
#include <gtest/gtest.h>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/drawn_icons.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/pickers.h"
#include "app/ui/kit/theme.h"
#include "tests/ui/ui_test_support.h"

using namespace veko::ui;
using veko::test::waitUntilSettled;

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
  ASSERT_TRUE(waitUntilSettled([&] { return result.has_value(); }));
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
  ASSERT_TRUE(waitUntilSettled([&] { return completed == 3; }));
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
  ASSERT_TRUE(waitUntilSettled(
      [&] { return QApplication::focusWidget() && card->parentWidget()->isAncestorOf(QApplication::focusWidget()); }));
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

namespace {

void grab(QWidget* widget, const QString& name) {
  const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
  if (!dir.isEmpty()) widget->grab().save(dir + QLatin1Char('/') + name);
}

template <typename Picker>
Picker* shownPicker(Navigator* nav) {
  return nav->top() ? nav->top()->findChild<Picker*>() : nullptr;
}

}  // namespace

// A sheet that is sending refuses Escape and a tap on the scrim until it says otherwise; the refusal
// changes while the sheet shows.
TEST(Navigator, SheetRefusesEscapeAndScrimWhileNotDismissible) {
  const std::vector<std::pair<const char*, std::function<void(QWidget*)>>> dismissals = {
      {"Escape", [](QWidget* frame) { QTest::keyClick(frame, Qt::Key_Escape); }},
      {"scrim", [](QWidget* frame) { QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(3, 3)); }},
  };
  for (const auto& [name, dismiss] : dismissals) {
    SCOPED_TRACE(name);
    Fixture f;
    auto* content = new QLineEdit();
    std::optional<std::optional<QVariant>> result;
    auto body = [&]() -> QCoro::Task<void> { result = co_await f.nav->showSheet(content, false); };
    auto task = body();
    QWidget* frame = f.nav->top()->parentWidget();
    EXPECT_FALSE(f.nav->isDismissible(content));
    dismiss(frame);
    QTest::qWait(20);
    EXPECT_EQ(f.nav->depth(), 2);
    EXPECT_FALSE(result.has_value());

    f.nav->setDismissible(content, true);
    EXPECT_TRUE(f.nav->isDismissible(content));
    dismiss(frame);
    EXPECT_EQ(f.nav->depth(), 1);
    ASSERT_TRUE(waitUntilSettled([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
  }
}

TEST(Navigator, SheetTakesItsShareOfTheHeight) {
  Fixture f;
  applyTheme(&f.window, buildVekoTheme(false));
  f.window.resize(1000, 600);
  f.nav->resize(1000, 600);
  auto* content = new QLabel(QStringLiteral("转发到"));
  content->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  auto sheet = f.nav->showSheet(content, true, 0.72);
  QWidget* frame = f.nav->top();
  EXPECT_EQ(frame->height(), 432);
  EXPECT_EQ(frame->geometry().bottom(), 599);
  EXPECT_GT(content->height(), 300);  // the content fills it
  grab(frame->parentWidget(), QStringLiteral("sheet_72.png"));
  f.nav->resize(1000, 500);
  EXPECT_EQ(frame->height(), 360);
}

// A page that ends itself under another page (a voice page hanging up under a call pushed over it)
// leaves the page above alone.
TEST(Navigator, RemoveRouteKeepsTheRoutesAbove) {
  Fixture f;
  auto* voice = new QWidget();
  auto* call = new QLineEdit();
  std::optional<std::optional<QVariant>> voiceResult;
  auto body = [&]() -> QCoro::Task<void> { voiceResult = co_await f.nav->push(voice); };
  auto task = body();
  auto pushed = f.nav->push(call);
  auto sheet = f.nav->showSheet(new QWidget());
  ASSERT_EQ(f.nav->depth(), 4);

  f.nav->removeRoute(voice, QVariant(7));
  EXPECT_EQ(f.nav->depth(), 3);
  EXPECT_TRUE(call->isVisible());
  EXPECT_EQ(f.nav->topKind(), Navigator::RouteKind::sheet);
  ASSERT_TRUE(waitUntilSettled([&] { return voiceResult.has_value(); }));
  EXPECT_EQ(voiceResult->value_or(QVariant()).toInt(), 7);
  // The first route is never removed; a widget in no route changes nothing.
  f.nav->removeRoute(f.nav->home());
  QWidget stray;
  f.nav->removeRoute(&stray);
  EXPECT_EQ(f.nav->depth(), 3);
  // The sheet above goes, the call stays on top.
  f.nav->removeRoute(f.nav->top());
  EXPECT_EQ(f.nav->top(), call);
  EXPECT_TRUE(call->isVisible());
}

// Days outside the range cannot be chosen, not by setting them, not by the keyboard, not by a click.
TEST(Pickers, DatePickerKeepsToItsRange) {
  const QDate today(2026, 12, 15);
  const QDate last = today.addDays(730);
  DatePicker outside(today, last, today.addDays(-3));
  EXPECT_EQ(outside.date(), today) << "an initial date before the range starts at its first day";
  for (const auto& [wanted, held] : std::vector<std::pair<QDate, QDate>>{
           {today.addDays(-1), today}, {last.addDays(1), last}, {QDate(2027, 3, 1), QDate(2027, 3, 1)}}) {
    outside.setDate(wanted);
    EXPECT_EQ(outside.date(), held) << wanted.toString(Qt::ISODate).toStdString();
  }

  Fixture f;
  applyTheme(&f.window, buildVekoTheme(false));
  std::optional<std::optional<QDate>> result;
  // Named before the await: g++ 12 destroys a default-built argument inside a co_await twice.
  auto body = [&]() -> QCoro::Task<void> {
    auto picking = showDatePicker(f.nav, today, last, today);
    result = co_await picking;
  };
  auto task = body();
  auto* picker = shownPicker<DatePicker>(f.nav);
  ASSERT_NE(picker, nullptr);
  auto* grid = picker->calendar()->findChild<QTableView*>();
  ASSERT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == grid; }));
  grab(f.nav->top()->parentWidget(), QStringLiteral("date_picker.png"));
  // Before the first day: the keyboard stays; a click on yesterday's cell does nothing.
  QTest::keyClick(grid, Qt::Key_Left);
  QTest::keyClick(grid, Qt::Key_Up);
  EXPECT_EQ(picker->date(), today);
  const QModelIndex yesterday =
      grid->indexAt(grid->visualRect(grid->currentIndex()).center() - QPoint(grid->columnWidth(0), 0));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(yesterday).center());
  EXPECT_EQ(picker->date(), today);
  EXPECT_TRUE(picker->heading()->text().contains(QStringLiteral("2026年12月15日")))
      << picker->heading()->text().toStdString();
  // A day, a week and a month on, then Enter.
  QTest::keyClick(grid, Qt::Key_Right);
  QTest::keyClick(grid, Qt::Key_Down);
  QTest::keyClick(grid, Qt::Key_PageDown);
  EXPECT_EQ(picker->date(), today.addDays(8).addMonths(1));
  EXPECT_EQ(picker->calendar()->accessibleDescription(), picker->heading()->text());
  QTest::keyClick(grid, Qt::Key_Return);
  ASSERT_TRUE(waitUntilSettled([&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::optional<QDate>(today.addDays(8).addMonths(1)));

  // Past the last day the keyboard stops; Escape cancels.
  result.reset();
  auto again = [&]() -> QCoro::Task<void> {
    auto picking = showDatePicker(f.nav, today, last, last);
    result = co_await picking;
  };
  auto second = again();
  picker = shownPicker<DatePicker>(f.nav);
  ASSERT_NE(picker, nullptr);
  grid = picker->calendar()->findChild<QTableView*>();
  ASSERT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == grid; }));
  QTest::keyClick(grid, Qt::Key_Right);
  QTest::keyClick(grid, Qt::Key_PageDown);
  EXPECT_EQ(picker->date(), last);
  QTest::keyClick(grid, Qt::Key_Escape);
  ASSERT_TRUE(waitUntilSettled([&] { return result.has_value(); }));
  EXPECT_FALSE(result->has_value());
}

TEST(Pickers, TimePickerByKeyboardAndConfirmButton) {
  Fixture f;
  applyTheme(&f.window, buildVekoTheme(false));
  std::optional<std::optional<QTime>> result;
  auto body = [&]() -> QCoro::Task<void> {
    auto picking = showTimePicker(f.nav, QTime(23, 0));
    result = co_await picking;
  };
  auto task = body();
  auto* picker = shownPicker<TimePicker>(f.nav);
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->hourField()->accessibleName(), QStringLiteral("小时"));
  EXPECT_EQ(picker->minuteField()->accessibleName(), QStringLiteral("分钟"));
  const auto holds = [](QWidget* field) {
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == field || field->isAncestorOf(focus));
  };
  ASSERT_TRUE(waitUntilSettled([&] { return holds(picker->hourField()); }));
  grab(f.nav->top()->parentWidget(), QStringLiteral("time_picker.png"));
  // Up from 23 wraps to 00; Tab reaches the minutes, Down from 00 wraps to 59.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(holds(picker->minuteField()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(picker->time(), QTime(0, 59));
  EXPECT_EQ(picker->heading()->text(), QStringLiteral("00:59"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntilSettled([&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::optional<QTime>(QTime(0, 59)));

  // Typed digits, then the confirm button answers what the fields hold at that moment.
  result.reset();
  auto again = [&]() -> QCoro::Task<void> {
    auto picking = showTimePicker(f.nav, QTime(9, 30));
    result = co_await picking;
  };
  auto second = again();
  picker = shownPicker<TimePicker>(f.nav);
  ASSERT_NE(picker, nullptr);
  picker->minuteField()->setValue(45);
  QPushButton* confirm = nullptr;
  for (auto* button : f.nav->top()->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("确定")) confirm = button;
  }
  ASSERT_NE(confirm, nullptr);
  confirm->click();
  ASSERT_TRUE(waitUntilSettled([&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::optional<QTime>(QTime(9, 45)));
}

TEST(Navigator, SetHomeReplacesOnlyTheFirstRoute) {
  Fixture f;
  auto pushed = f.nav->push(new QWidget());
  QPointer<QWidget> old = f.nav->home();
  auto* next = new QWidget();
  f.nav->setHome(next);
  EXPECT_EQ(f.nav->home(), next);
  EXPECT_EQ(f.nav->depth(), 2);
  ASSERT_TRUE(waitUntilSettled([&] { return old.isNull(); }));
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
  EXPECT_TRUE(
      light.styleSheet(PreferenceTextScaler(1.0, 1.3)).contains(QStringLiteral("font-size: 29px")));  // 22 x 1.3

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

// English is drawn in a Latin face first, so its quotes, dashes and ellipses are not the CJK face's
// full-width marks; Chinese characters fall through to the CJK face. Chinese keeps the CJK face first.
TEST(Theme, EnglishTextIsDrawnInALatinFaceFirst) {
  const struct {
    const char* language;
    const char* first;
  } cases[] = {{"en", "Noto Sans"}, {"zh", "Noto Sans CJK SC"}};
  for (const auto& c : cases) {
    const VekoTheme theme = buildVekoTheme(false, true, QString::fromLatin1(c.language));
    const QStringList families = theme.font.families();
    EXPECT_EQ(families.value(0), QString::fromLatin1(c.first)) << c.language;
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans CJK SC"))) << c.language;
    // The window's style sheet names the same faces in the same order.
    EXPECT_TRUE(
        theme.styleSheet().contains(QStringLiteral("font-family: \"") + families.join(QStringLiteral("\", \""))))
        << c.language;
  }
  const QStringList english = fontFamilies(QStringLiteral("en"));
  EXPECT_LT(english.indexOf(QStringLiteral("DejaVu Sans")), english.indexOf(QStringLiteral("Noto Sans CJK SC")));
  EXPECT_LT(english.indexOf(QStringLiteral("Noto Color Emoji")), english.indexOf(QStringLiteral("DejaVu Sans")));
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

// A button that has the keyboard is ringed round its whole box, as a field is: the ring was drawn round what
// the padding leaves for the text, so it touched the glyphs. Every button look of the kit, each with its padding.
TEST(Theme, AFocusedButtonIsRingedRoundItsPaddingNotItsText) {
  QWidget root;
  applyTheme(&root, buildVekoTheme(false, true), PreferenceTextScaler(), /*applicationWide=*/true);
  auto* column = new QVBoxLayout(&root);
  auto* field = new QLineEdit(&root);
  column->addWidget(field);
  const struct {
    const char* variant;
    int padding;
  } cases[] = {{"", 21}, {"filled", 21}, {"outlined", 21}, {"text", 12}};
  QList<QPushButton*> buttons;
  for (const auto& c : cases) {
    auto* button = new QPushButton(QStringLiteral("发送消息"), &root);
    if (*c.variant) button->setProperty("variant", c.variant);
    column->addWidget(button, 0, Qt::AlignLeft);  // as wide as its text and padding
    buttons << button;
  }
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Tab);  // the keyboard moves the focus, as a user's Tab does
  for (qsizetype i = 0; i < buttons.size(); ++i) {
    QPushButton* button = buttons[i];
    SCOPED_TRACE(cases[i].variant);
    field->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntilSettled([&] { return field->hasFocus(); }));
    const QImage plain = button->grab().toImage();
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntilSettled([&] { return button->hasFocus(); }));
    const QImage ringed = button->grab().toImage();
    ASSERT_EQ(plain.size(), ringed.size());
    // What the focus changed, left and right.
    int left = plain.width(), right = -1;
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x)
        if (plain.pixel(x, y) != ringed.pixel(x, y)) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    ASSERT_GE(right, 0) << "the focus shows nothing";
    const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
    const int textLeft = (button->width() - textWidth) / 2;
    const int textRight = textLeft + textWidth;
    EXPECT_LE(left, textLeft - cases[i].padding / 2) << "left " << left << ", text from " << textLeft;
    EXPECT_GE(right, textRight + cases[i].padding / 2) << "right " << right << ", text to " << textRight;
  }
}

// A drop-down reads as one rounded field with an arrow in both themes, whether or not its page colours its face: the
// toolkit drew a bevelled box of its own at the right, a full-height line beside the arrow.
TEST(Theme, ADropDownsArrowSitsInItsFieldWithNoBoxOfItsOwn) {
  for (const bool dark : {false, true})
    for (const bool pageColoured : {false, true}) {
      SCOPED_TRACE(testing::Message() << (dark ? "dark" : "light") << (pageColoured ? ", page-coloured" : ""));
      QWidget root;
      applyTheme(&root, buildVekoTheme(dark, true));
      auto* column = new QVBoxLayout(&root);
      auto* box = new QComboBox(&root);
      box->addItems({QStringLiteral("基础群组"), QStringLiteral("高级群组")});
      const VekoPalette p(dark);
      if (pageColoured)
        box->setStyleSheet(QStringLiteral("QComboBox{background:%1;border:1px solid %2;border-radius:12px;"
                                          "padding:8px 12px;}")
                               .arg(p.fieldFill().name(), p.line().name()));
      column->addWidget(box);
      root.resize(320, 80);
      root.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
      const QImage face = box->grab().toImage();
      // A rounded field's right edge mirrors its left; the arrow sits well inside. The toolkit's box put a
      // bevelled frame along the right edge that the left one has not.
      auto gap = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
      };
      int worst = 0, at = -1;
      for (int x = 0; x < 6; ++x)
        for (int y = 0; y < face.height(); ++y) {
          const int g = gap(face.pixel(x, y), face.pixel(face.width() - 1 - x, y));
          if (g > worst) worst = g, at = x;
        }
      EXPECT_LT(worst, 40) << "the right edge differs from the left by " << worst << ", " << at << " px in";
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
  EXPECT_GT(qAlpha(image.pixel(84, 5)), 0);   // near (21, 5) of the grid, x scaled by 4
  EXPECT_EQ(qAlpha(image.pixel(10, 22)), 0);  // lower left corner stays empty
}

namespace {

// A widget that asks for one size and may be given another.
class Sized : public QWidget {
 public:
  Sized(QSize size, QWidget* parent) : QWidget(parent), _size(size) {}
  QSize sizeHint() const override { return _size; }
  QSize minimumSizeHint() const override { return _size; }

 private:
  QSize _size;
};

}  // namespace

// Items wrap at the width and hidden ones take no room; the options place each line at the start or
// the end, stretch its items to its height, and say whether the size hint is one line.
TEST(FlowLayout, WrapsLinesAndPlacesThemByItsOptions) {
  struct Case {
    FlowLayout::Options options;
    QList<QRect> placed;  // a, b, d
    QSize hint;
  };
  const QList<Case> cases = {
      {{.spacing = 5}, {{0, 0, 40, 10}, {45, 0, 30, 20}, {0, 25, 50, 10}}, {50, 20}},
      {{.spacing = 5, .alignEnd = true, .fillLine = true, .oneLineHint = true},
       {{25, 0, 40, 20}, {70, 0, 30, 20}, {50, 25, 50, 10}},
       {130, 20}},
  };
  for (const Case& c : cases) {
    QWidget host;
    auto* flow = new FlowLayout(&host, c.options);
    QList<QWidget*> items;
    for (const QSize size : {QSize(40, 10), QSize(30, 20), QSize(50, 10), QSize(50, 10)}) {
      auto* item = new Sized(size, &host);
      flow->addWidget(item);
      items.append(item);
    }
    items[2]->hide();
    host.resize(100, 100);
    host.show();
    flow->setGeometry(QRect(0, 0, 100, 100));
    EXPECT_EQ(items[0]->geometry(), c.placed[0]);
    EXPECT_EQ(items[1]->geometry(), c.placed[1]);
    EXPECT_EQ(items[3]->geometry(), c.placed[2]);
    EXPECT_EQ(flow->heightForWidth(100), 35);
    EXPECT_EQ(flow->heightForWidth(45), 50);  // three lines, the wide item cut to the width
    EXPECT_EQ(flow->sizeHint(), c.hint);
  }
}
