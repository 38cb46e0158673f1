// guarded, toast, confirm, relativeTime and moderationDeadline; the parts of a search field; sizes of a
// widget's own style sheet under a live text size.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <ctime>

#include <QCoro/QCoroTimer>

#include "app/core/backend/api.h"
#include "app/core/services/translation.h"
#include "app/ui/bounded_text_probe.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/layout_cost.h"
#include "app/ui/page_parts.h"
#include "app/ui/relative_times.h"
#include "app/ui/search_field.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/text_work.h"
#include "tests/ui/ui_test_support.h"

using namespace veko;
using veko::test::waitUntilSettled;

namespace {

struct Screen {
  QWidget root;
  ui::Navigator* nav;
  ui::SnackBarHost* host;
  explicit Screen(const QString& language) {
    ui::Motion::setReduced(true);
    root.resize(800, 600);
    VekoStrings::install(&root, language);
    nav = new ui::Navigator(&root);
    nav->resize(800, 600);
    nav->setHome(new QWidget());
    host = ui::SnackBarHost::install(&root);
    root.show();
  }
};

QCoro::Task<void> failWith(QString message) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  throw ApiException(message, 0);
}

}  // namespace

TEST(Guarded, ShowsTheTranslatedFailureAndNeverRethrows) {
  for (const auto& [language, expected] :
       {std::pair{"en", "Image temporarily unavailable"}, std::pair{"zh", "图片暂时无法加载"}}) {
    Screen screen(QString::fromUtf8(language));
    bool finished = false;
    auto body = [&]() -> QCoro::Task<void> {
      co_await guarded(screen.nav->home(), [] { return failWith(QStringLiteral("图片暂时无法加载")); });
      finished = true;
    };
    auto task = body();
    ASSERT_TRUE(waitUntilSettled([&] { return finished; }));
    EXPECT_EQ(screen.host->currentText(), QString::fromUtf8(expected));
  }
}

TEST(Guarded, SuccessShowsNothingAndAFailureAfterCloseIsDropped) {
  Screen screen(QStringLiteral("zh"));
  bool finished = false;
  auto okBody = [&]() -> QCoro::Task<void> {
    co_await guarded(screen.nav->home(), []() -> QCoro::Task<void> { co_return; });
    finished = true;
  };
  auto ok = okBody();
  ASSERT_TRUE(waitUntilSettled([&] { return finished; }));
  EXPECT_EQ(screen.host->currentText(), QString());

  auto* page = new QWidget();
  auto pushed = screen.nav->push(page);
  finished = false;
  auto lateBody = [&]() -> QCoro::Task<void> {
    co_await guarded(page, [] { return failWith(QStringLiteral("请求未完成")); });
    finished = true;
  };
  auto late = lateBody();
  delete page;  // the screen closed while its action ran
  ASSERT_TRUE(waitUntilSettled([&] { return finished; }));
  EXPECT_EQ(screen.host->currentText(), QString());
}

TEST(Toast, QueuesBehindTheShowingMessage) {
  Screen screen(QStringLiteral("en"));
  toast(screen.nav->home(), QStringLiteral("已复制"));
  toast(screen.nav->home(), QStringLiteral("不在表里"));
  EXPECT_EQ(screen.host->currentText(), QStringLiteral("Copied"));
  EXPECT_EQ(screen.host->queued(), 1);
  screen.host->dismissCurrent();
  EXPECT_EQ(screen.host->currentText(), QStringLiteral("不在表里"));
  toast(nullptr, QStringLiteral("已复制"));  // a gone context shows nothing and does not crash
}

// A toast reads as a notification named by its message, which a screen reader speaks as it shows; a long
// message stays long enough to be read to its end, within a limit.
TEST(Toast, ReadsAsANotificationAndALongOneStaysLonger) {
  Screen screen(QStringLiteral("en"));
  toast(screen.nav->home(), QStringLiteral("已复制"));
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(screen.host);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::Notification);
  EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("Copied"));
  const QString shortText = QStringLiteral("Copied");
  const QString longText = QString(120, QLatin1Char('x'));
  EXPECT_EQ(ui::SnackBarHost::displayMs(shortText), ui::SnackBarHost::kDisplayMs);
  EXPECT_GT(ui::SnackBarHost::displayMs(longText), ui::SnackBarHost::kDisplayMs);
  EXPECT_LE(ui::SnackBarHost::displayMs(QString(5000, QLatin1Char('x'))), 10000);
}

// A screen reader keeps the name it last heard for an object: every toast, the first and each that follows
// (the same words again included), tells its name as it shows and asks to be spoken, so nobody hears
// "Copied" when a call was refused.
TEST(Toast, EachToastIsAnnouncedWithItsOwnWords) {
  Screen screen(QStringLiteral("en"));
  struct Heard {
    QAccessible::Event type;
    QString name;
  };
  static QList<Heard> heard;
  static ui::SnackBarHost* host = nullptr;
  heard.clear();
  host = screen.host;
  const ui::AnnouncementWatcher previous = ui::watchAnnouncements([](QObject* object, QAccessible::Event type) {
    if (object != host) return;
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(host);
    heard << Heard{type, read ? read->text(QAccessible::Name) : QString()};
  });
  for (const char* text : {"已复制", "通话被拒绝", "通话被拒绝"}) toast(screen.nav->home(), QString::fromUtf8(text));
  for (int i = 0; i < 3; ++i) {
    const QString showing = screen.host->currentText();
    bool renamed = false;
    bool alerted = false;
    for (const Heard& h : heard) {
      renamed = renamed || (h.type == QAccessible::NameChanged && h.name == showing);
      alerted = alerted || (h.type == QAccessible::Alert && h.name == showing);
    }
    EXPECT_TRUE(renamed) << "toast " << i << " \"" << showing.toStdString() << "\" never told its name";
    EXPECT_TRUE(alerted) << "toast " << i << " \"" << showing.toStdString() << "\" was not announced";
    heard.clear();
    screen.host->dismissCurrent();
  }
  ui::watchAnnouncements(previous);
  host = nullptr;
}

// A server's refusal is shown as written: a label that read it as markup would draw "<b>上限</b>" as a
// bold "上限" and could be made to load pictures.
TEST(Toast, ShowsMarkupAsWritten) {
  Screen screen(QStringLiteral("zh"));
  toast(screen.nav->home(), QStringLiteral("<b>上限</b>"));
  auto* label = screen.host->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("<b>上限</b>"));
  EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(label->text()));
}

TEST(Confirm, AnswersByButtonAndFalseForAnyOtherDismissal) {
  enum class How { confirm, cancel, barrier, escape };
  for (How how : {How::confirm, How::cancel, How::barrier, How::escape}) {
    Screen screen(QStringLiteral("en"));
    std::optional<bool> answer;
    auto body = [&]() -> QCoro::Task<void> {
      answer = co_await confirm(screen.nav->home(), QStringLiteral("Delete?"), QStringLiteral("Gone for good."));
    };
    auto task = body();
    ASSERT_EQ(screen.nav->depth(), 2);
    auto* card = qobject_cast<ui::DialogCard*>(screen.nav->top());
    ASSERT_NE(card, nullptr);
    QStringList labels;
    for (auto* b : card->findChildren<QPushButton*>()) labels << b->text();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Confirm")}));
    switch (how) {
      case How::confirm:
        card->findChildren<QPushButton*>().at(1)->click();
        break;
      case How::cancel:
        card->findChildren<QPushButton*>().at(0)->click();
        break;
      case How::barrier:
        QTest::mouseClick(card->parentWidget(), Qt::LeftButton, {}, QPoint(5, 5));
        break;
      case How::escape:
        QTest::keyClick(card->parentWidget(), Qt::Key_Escape);
        break;
    }
    ASSERT_TRUE(waitUntilSettled([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, how == How::confirm);
    EXPECT_EQ(screen.nav->depth(), 1);
  }
}

// A counted text (a name) is read only as far as the letters it keeps can reach: what is shown is as
// before, and a name of a megabyte is cut as a name of a hundred letters is.
TEST(ShownName, ReadsOnlyAsFarAsTheLettersItKeeps) {
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
  const QString ellipsis(QChar(0x2026));
  const QString marked = QStringLiteral("a") + QString(100, QChar(0x0301));
  const struct {
    const char* what;
    QString name;
    QString shown;
  } cases[] = {
      {"a short name", QStringLiteral("Ann"), QStringLiteral("Ann")},
      {"exactly the letters kept", QString(kNameLetters, 'a'), QString(kNameLetters, 'a')},
      {"a hundred letters", QString(100, 'a'), QString(kNameLetters, 'a') + ellipsis},
      {"a megabyte", QString(1 << 20, 'a'), QString(kNameLetters, 'a') + ellipsis},
      {"joined emoji, all kept", family.repeated(kNameLetters), family.repeated(kNameLetters)},
      {"joined emoji, one too many", family.repeated(kNameLetters + 1), family.repeated(kNameLetters) + ellipsis},
      // Letters longer than a letter may be are each cut; past what the kept letters can hold, the rest.
      {"letters under a hundred marks", marked.repeated(200),
       marked.left(kLongestLetter).repeated(20) + marked.left(kNameLetters * kLongestLetter + 1 - 20 * 101) + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(shownName(c.name), c.shown) << c.what;
  // What it costs: a megabyte's name is looked at no further than the letters a name keeps can hold.
  const QString megabyte(1 << 20, 'a');
  const qint64 before = boundedUnitsLookedAt();
  shownName(megabyte);
  const qint64 looked = boundedUnitsLookedAt() - before;
  EXPECT_LE(looked, qint64(kNameLetters) * kLongestLetter + 1)
      << "looked at " << looked << " code units of a name of a megabyte; at most "
      << qint64(kNameLetters) * kLongestLetter + 1 << " for a name of any length";
}

// Every line break Unicode knows ends a line of an excerpt: a text of a hundred short lines keeps as many
// lines as asked, whatever breaks them (a carriage return and line feed are one break).
TEST(ExcerptText, EveryLineBreakUnicodeKnowsEndsALine) {
  QList<test::HostileText> texts = test::lineBrokenTexts(100);
  texts.prepend({"line feeds", QStringLiteral("line\n").repeated(100)});
  for (const test::HostileText& text : texts) {
    SCOPED_TRACE(text.name);
    bool cut = false;
    const QString shown = excerptText(text.text, kBlockLetters, 60, &cut);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(text.text.startsWith(shown.chopped(1))) << "the excerpt is the text's start";
    int breaks = 0;
    for (qsizetype i = 0; i < shown.size(); ++i)
      if (isLineBreak(shown[i].unicode()) && !(shown[i] == u'\n' && i > 0 && shown[i - 1] == u'\r')) ++breaks;
    EXPECT_EQ(breaks, 59) << "sixty lines";
  }
}

// A text whose writing direction or script changes at every letter is cut where its runs cost what the
// letters of a block of words cost to draw (items and characters counted as a label draws them), and a
// name the same; prose, mixed chat and emoji are shown as they were, however they arrive.
TEST(ExcerptText, RunsOfChangingDirectionAreCutAsTheyCostAndHonestTextsAreWhole) {
  QWidget window;
  window.resize(600, 4000);
  auto* label = new QLabel(&window);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setGeometry(0, 0, 600, 4000);
  window.show();
  const auto drawn = [&](const QString& text) {
    label->setText(text);
    return test::textWorkOf(label);
  };
  const QString words = test::repeatedTo(QStringLiteral("word "), 15000);
  const test::TextWork ordinary = drawn(excerptText(words, kBlockLetters, kBlockLines));
  QList<test::HostileText> hostiles = test::directionChangingTexts(15000);
  hostiles += test::runSplittingTexts(15000);
  for (const test::HostileText& hostile : hostiles) {
    SCOPED_TRACE(hostile.name);
    bool cut = false;
    const test::TextWork work = drawn(excerptText(hostile.text, kBlockLetters, kBlockLines, &cut));
    EXPECT_TRUE(cut);
    EXPECT_LE(work.work(), 4 * ordinary.work() + test::TextWork::kFloor)
        << work.items << " items, " << work.characters << " characters against " << ordinary.items << " items, "
        << ordinary.characters << " characters of words";
    EXPECT_LT(shownName(hostile.text).size(), kNameLetters / 4) << "a name is cut as its runs cost";
  }
  // Code indented by tabs, a block of it, shows whole: a tab costs what it lays out to, not more.
  const QString code = QStringLiteral("\tif (ready) {\n\t\treturn launch(now);\n\t}\n").repeated(kBlockLines / 3 - 1);
  EXPECT_EQ(excerptText(code, kBlockLetters, kBlockLines), code);
  // Letters alternating between Han, kana and Hangul cost what Japanese prose of their length costs (its
  // script changes every letter or few), and a name of them is cut where it costs what such a name does.
  const test::TextWork prose = drawn(excerptText(test::japaneseProse(15000), kBlockLetters, kBlockLines));
  for (const test::HostileText& hostile : test::eastAsianAlternatingTexts(15000)) {
    SCOPED_TRACE(hostile.name);
    const test::TextWork work = drawn(excerptText(hostile.text, kBlockLetters, kBlockLines));
    EXPECT_LE(work.work(), 2 * prose.work() + test::TextWork::kFloor)
        << work.items << " items, " << work.characters << " characters against " << prose.items << " items, "
        << prose.characters << " characters of Japanese prose";
    EXPECT_LT(shownName(hostile.text).size(), kNameLetters * 3 / 4) << "a name is cut as its runs cost";
  }
  const struct {
    const char* what;
    QString piece;
  } honest[] = {
      {"Chinese prose", QStringLiteral("今天天气很好，我们去公园散步吧。")},
      {"Japanese prose", QStringLiteral("私は東京に住んでいます。毎日電車で会社に行きます。")},
      {"Arabic prose with a year", QStringLiteral("مرحبا بكم في هذا المكان الجميل في عام 2024 ")},
      {"Hebrew prose", QStringLiteral("שלום לכולם, זה טקסט בעברית עם מילים רבות. ")},
      {"Hebrew with English words", QStringLiteral("אני עובד עם React כל יום, וזה מעולה. ")},
      {"Chinese and English chat", QStringLiteral("今天 meeting 改到 3pm 了，记得带 laptop 哦 ")},
      {"Chinese and English run together", QStringLiteral("我觉得这个PR可以merge了，CI都过了，LGTM。")},
      {"Russian with English words", QStringLiteral("Я использую Docker и Kubernetes каждый день. ")},
      {"emoji among Chinese", QStringLiteral("你好\U0001F600世界\U0001F389 ")},
      {"emoji", QStringLiteral("\U0001F600\U0001F44D\U0001F3FD\U0001F1E8\U0001F1F3")},
  };
  for (const auto& c : honest) {
    SCOPED_TRACE(c.what);
    const QString text = test::repeatedTo(c.piece, kBlockLetters * 9 / 10);
    bool cut = true;
    EXPECT_EQ(excerptText(text, kBlockLetters, kBlockLines, &cut), text);
    EXPECT_FALSE(cut);
    const QString name = c.piece.left(kNameLetters / 2);
    EXPECT_EQ(shownName(name), name);
    // Its cost is the same whether it arrives whole or in pieces, as a streamed answer does.
    LayoutCost pieces;
    for (qsizetype at = 0; at < text.size(); at += 7) pieces.add(QStringView(text).mid(at, 7));
    EXPECT_EQ(pieces.total(), layoutCost(text));
  }
}

TEST(RelativeTime, NormalAndCompactForms) {
  const QString saved = currentLanguage();
  const QDateTime now = QDateTime(QDate(2026, 3, 8), QTime(12, 0), Qt::UTC);
  auto ago = [&](qint64 secs) { return now.addSecs(-secs).toString(Qt::ISODateWithMs); };
  struct Case {
    QVariant value;
    const char* zh;
    const char* en;
    const char* compactEn;
  };
  const Case cases[] = {
      {ago(59), "刚刚", "Just now", "Now"},
      {ago(5 * 60), "5分钟前", "5 minutes ago", "5m"},
      {ago(60 * 60), "1小时前", "1 hours ago", "1h"},
      {ago(23 * 3600 + 59 * 60), "23小时前", "23 hours ago", "23h"},
      {ago(24 * 3600 + 12 * 3600), "3月7日", "3/7", "3/7"},
      {now.addSecs(3600).toString(Qt::ISODate), "刚刚", "Just now", "Now"},  // the future counts as now
      {QVariant(), "", "", ""},
      {QStringLiteral("yesterday"), "", "", ""},
      {QStringLiteral("2026-02-30T10:00:00Z"), "", "", ""},
  };
  for (const Case& c : cases) {
    setCurrentLanguage(QStringLiteral("zh"));
    EXPECT_EQ(relativeTime(c.value, false, now), QString::fromUtf8(c.zh)) << c.value.toString().toStdString();
    EXPECT_EQ(relativeTime(c.value, true, now), QString::fromUtf8(c.zh));
    setCurrentLanguage(QStringLiteral("en"));
    EXPECT_EQ(relativeTime(c.value, false, now), QString::fromUtf8(c.en));
    EXPECT_EQ(relativeTime(c.value, true, now), QString::fromUtf8(c.compactEn));
  }
  setCurrentLanguage(saved);
}

// Every shown age moves on with one minute tick; a text whose owner went is never refreshed (its label is
// gone with it), and the tick reads "now" from the clock it runs on.
TEST(RelativeTimes, TheMinuteTickRefreshesOnlyWhatStillStands) {
  test::ManualClock clock;
  setRelativeTimeClock(&clock);
  struct Restore {
    ~Restore() { setRelativeTimeClock(nullptr); }
  } restore;
  EXPECT_EQ(relativeTimeNow(), clock.now());
  QObject kept;
  int keptRuns = 0, goneRuns = 0;
  followRelativeTime(&kept, [&] { ++keptRuns; });
  {
    QObject gone;
    followRelativeTime(&gone, [&] { ++goneRuns; });
  }
  // Many rows made and dropped between two ticks (a list scrolled) are let go of as well.
  for (int i = 0; i < 1000; ++i) {
    QObject row;
    followRelativeTime(&row, [&] { ++goneRuns; });
  }
  EXPECT_EQ(keptRuns, 1);  // at once, as the text is first set
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(keptRuns, 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(keptRuns, 2);
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(keptRuns, 4);
  EXPECT_EQ(goneRuns, 1001);
}

TEST(Timestamps, AcceptedForms) {
  const QDateTime expected(QDate(2026, 12, 13), QTime(8, 5, 0), Qt::UTC);
  for (const char* text : {"2026-12-13T08:05:00Z", "2026-12-13 08:05:00Z", "2026-12-13T16:05:00+08:00",
                           "2026-12-13T16:05:00.000+0800", "2026-12-13T05:35:00-02:30", "2026-12-13T08:05Z"}) {
    const auto parsed = parseTimestamp(QString::fromUtf8(text));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->toUTC(), expected) << text;
  }
  const auto local = parseTimestamp(QStringLiteral("2026-12-13 08:05"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->timeSpec(), Qt::LocalTime);
  EXPECT_EQ(local->time(), QTime(8, 5));
}

TEST(ModerationDeadline, LocalTimeWithItsZone) {
  const QByteArray savedTz = qgetenv("TZ");
  const auto at = [](const char* tz, const char* value) {
    qputenv("TZ", tz);
    tzset();
    return moderationDeadline(QString::fromUtf8(value));
  };
  EXPECT_EQ(at("Asia/Kathmandu", "2026-12-13T08:05:00Z"), QStringLiteral("2026-12-13 13:50 (UTC+05:45)"));
  EXPECT_EQ(at("Asia/Shanghai", "2026-12-13T08:05:00Z"), QStringLiteral("2026-12-13 16:05 (UTC+08:00)"));
  EXPECT_EQ(at("UTC", "2026-12-13T08:05:00Z"), QStringLiteral("2026-12-13 08:05 (UTC+00:00)"));
  EXPECT_EQ(at("America/St_Johns", "2026-07-13T08:05:00Z"), QStringLiteral("2026-07-13 05:35 (UTC-02:30)"));
  EXPECT_EQ(at("UTC", "no date"), QStringLiteral("—"));
  EXPECT_EQ(moderationDeadline(QVariant()), QStringLiteral("—"));
  if (savedTz.isEmpty())
    qunsetenv("TZ");
  else
    qputenv("TZ", savedTz);
  tzset();
}

// The clear button stands inside the field's frame, as far in from its end as the mark from its start, and
// never over the text; it shows only while its action does, and presses its action.
TEST(SearchField, TheClearButtonStandsInsideTheFrameClearOfTheText) {
  QWidget root;
  ui::applyTheme(&root, ui::buildVekoTheme(false, true));
  auto* column = new QVBoxLayout(&root);
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "with the mark" : "alone");
    auto* field = marked ? makeSearchField(&root) : new QLineEdit(&root);
    QAction* clear = addSearchClear(field, QStringLiteral("search-clear"), QIcon(), 18);
    QObject::connect(clear, &QAction::triggered, field, &QLineEdit::clear);
    field->setMinimumHeight(44);
    column->addWidget(field);
    root.resize(360, 200);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    auto* button = field->findChild<QToolButton*>(QStringLiteral("search-clear-button"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->defaultAction(), clear);
    EXPECT_FALSE(button->isVisible());
    field->setText(QStringLiteral("一段很长很长很长很长很长很长很长很长很长很长很长很长的搜索文字"));
    clear->setVisible(true);
    ASSERT_TRUE(waitUntilSettled([&] { return button->isVisible() && button->width() > 0; }));
    const QRect box = button->geometry();
    EXPECT_GE(box.left(), 0);
    EXPECT_LE(box.right(), field->width() - 1 - 12) << "the field's padding is 12";
    EXPECT_GE(box.top(), 2);
    EXPECT_LE(box.bottom(), field->height() - 3);
    // The text ends before the button begins: the end of a long text is cut, not drawn under it.
    field->end(false);
    field->repaint();  // the text scrolls to its cursor as it is painted
    EXPECT_LT(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().right(), box.left());
    if (marked) {
      auto* mark = field->findChild<QLabel*>(QStringLiteral("search-mark"));
      ASSERT_NE(mark, nullptr);
      EXPECT_EQ(mark->geometry().left(), field->width() - 1 - box.right()) << "as far in as the mark";
    }
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(field->text().isEmpty());
    clear->setVisible(false);
    EXPECT_FALSE(button->isVisible());
  }
}

// A size written in a widget's own style sheet follows a live change of the text size as the window's do:
// a page's title and its rows' lines kept the size they were made with. A label made before it is placed
// takes the size of where it lands; a sheet set plainly afterwards is the widget's own again.
TEST(ScaledStyleSheet, OwnSizesFollowALiveTextSize) {
  QWidget root;
  const ui::VekoTheme theme = ui::buildVekoTheme(false, true);
  ui::applyTheme(&root, theme, ui::PreferenceTextScaler(1.0, 1.0));
  auto* column = new QVBoxLayout(&root);
  QLabel* title = nullptr;
  column->addWidget(detailsTitleBar(&root, QStringLiteral("page"), QStringLiteral("标题"), &title));
  auto* row = new OptionRow(
      QStringLiteral("row"), QStringLiteral("一行"), QStringLiteral("说明"), true, [] {}, &root);
  column->addWidget(row);
  auto* plain = new QLabel(QStringLiteral("自己的"), &root);
  ui::setScaledStyleSheet(plain, QStringLiteral("font-size:17px;"));
  plain->setStyleSheet(QStringLiteral("font-size:18px;"));  // set plainly after: its own from then on
  column->addWidget(plain);
  // A label held to two lines keeps room for two lines of its size.
  auto* capped = new QLabel(QStringLiteral("两行"), &root);
  ui::setScaledStyleSheet(capped, QStringLiteral("font-size:17px;"));
  ui::capLines(capped, 2);
  column->addWidget(capped);
  root.show();
  const auto px = [](QLabel* label) {
    label->ensurePolished();
    return label->fontInfo().pixelSize();
  };
  const struct {
    double factor;
    int title, rowTitle, rowSubtitle, late;
  } steps[] = {{1.0, 20, 15, 12, 17}, {1.3, 26, 20, 16, 22}, {0.85, 17, 13, 10, 14}, {1.0, 20, 15, 12, 17}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.factor);
    ui::applyTheme(&root, theme, ui::PreferenceTextScaler(1.0, step.factor));
    auto* late = new QLabel(QStringLiteral("后来的"));
    ui::setScaledStyleSheet(late, QStringLiteral("font-size:17px;font-weight:600;"));
    column->addWidget(late);
    EXPECT_EQ(px(title), step.title);
    EXPECT_EQ(px(row->titleLabel()), step.rowTitle);
    EXPECT_EQ(px(row->subtitleLabel()), step.rowSubtitle);
    EXPECT_EQ(px(late), step.late);
    EXPECT_EQ(px(plain), 18);
    EXPECT_EQ(px(capped), step.late);
    EXPECT_EQ(capped->maximumHeight(), 2 * QFontMetrics(capped->font()).lineSpacing() + 2);
  }
}
