// The report form against the loopback server: limits of the pictures and texts, the account search,
// uploads resumed under the same key, and an account switch in the middle.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

#include "app/core/reports/reports.h"
#include "app/ui/reports/report_form.h"
#include "tests/reports/reports_ui_support.h"
#include "tests/support/shown_chinese.h"

namespace veko::test {
namespace {

class ReportFormTest : public ReportsTest {
 protected:
  ReportFormTest() {
    server.route("POST", "/reports", TestResponse::json({{"ok", true}}));
    server.route("POST", "/reports/images", [this](const TestRequest&) {
      ++uploads;
      if (uploads == failUpload) return TestResponse::json({{"error", "图片上传失败"}}, 500);
      return TestResponse::json({{"imageId", QStringLiteral("img-%1").arg(uploads)}});
    });
  }

  ReportFormScreen* open(const QString& type = "user", std::optional<QString> target = std::nullopt) {
    auto* form = new ReportFormScreen(session.get(), type, target, {dialogs});
    show(form);
    return form;
  }
  void pick(ReportFormScreen* form, const QString& path) {
    dialogs->opens.append(ScriptedDialogs::file(path));
    await(form->addImage());
    settle();
  }
  QList<QJsonObject> bodies(const QByteArray& method, const QString& path) const {
    QList<QJsonObject> out;
    for (const TestRequest& r : server.requests()) {
      if (r.method == method && r.path() == path) out << r.json();
    }
    return out;
  }

  int uploads = 0;
  int failUpload = -1;
};

TEST(ReportKeys, AKeyIsTheTimeAndARandomNumberBelowTwoToTheThirty) {
  EXPECT_EQ(reportClientId(1700000000123456, 42), "report-1700000000123456-42");
  EXPECT_EQ(reportClientId(1, 0xFFFFFFFFu), "report-1-1073741823");
  static const QRegularExpression shape(QRegularExpression::anchoredPattern("report-(\\d+)-(\\d+)"));
  const auto match = shape.match(newReportClientId());
  ASSERT_TRUE(match.hasMatch());
  EXPECT_LT(match.captured(2).toLongLong(), 1LL << 30);
  EXPECT_GT(match.captured(1).toLongLong(), 1'700'000'000'000'000LL);
}

// Four pictures at most, each up to 3 MiB exactly; the fifth is not even asked for.
TEST_F(ReportFormTest, PicturesStopAtFourAndAtThreeMebibytes) {
  auto* form = open("post", "p1");
  pick(form, pictureFile("big.png", kReportImageMaxBytes + 1));
  EXPECT_EQ(toastText(), "举报图片不能超过3MB");
  EXPECT_TRUE(form->images().isEmpty());
  pick(form, pictureFile("exact.png", kReportImageMaxBytes));
  ASSERT_EQ(form->images().size(), 1);
  EXPECT_EQ(form->images().first().size(), kReportImageMaxBytes);
  for (int i = 0; i < 3; ++i) pick(form, pictureFile(QStringLiteral("p%1.png").arg(i)));
  EXPECT_EQ(form->images().size(), 4);
  EXPECT_FALSE(form->addButton()->isEnabled());
  const int asked = dialogs->opened;
  await(form->addImage());
  EXPECT_EQ(dialogs->opened, asked);
  EXPECT_EQ(form->findChildren<QLabel*>("report-image-tile").size(), 4);
  // A removed picture frees its place again.
  form->removeButtons().first()->click();
  settle();
  EXPECT_EQ(form->images().size(), 3);
  EXPECT_TRUE(form->addButton()->isEnabled());
  // Nothing reached the server while picking.
  EXPECT_EQ(server.count("POST", "/reports/images"), 0);
}

// The tiles are kept by picture: removing one before a tile leaves that tile's remove button the same
// widget with the keyboard, and its name follows its new place.
TEST_F(ReportFormTest, RemovingAPictureKeepsTheKeyboardOnAnotherTile) {
  auto* form = open("post", "p1");
  for (int i = 0; i < 3; ++i) pick(form, pictureFile(QStringLiteral("k%1.png").arg(i)));
  settle();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ASSERT_EQ(form->removeButtons().size(), 3);
  const QPointer<QPushButton> last = form->removeButtons().last();
  last->setFocus(Qt::TabFocusReason);
  form->removeButtons().first()->click();
  settle();
  ASSERT_TRUE(last);
  EXPECT_EQ(QApplication::focusWidget(), last.data());
  EXPECT_EQ(form->removeButtons(), (QList<QPushButton*>{form->removeButtons().first(), last.data()}));
  EXPECT_EQ(last->parentWidget()->accessibleName(), QString::fromUtf8("图片 2"));
  EXPECT_EQ(form->images().size(), 2);
}

// The second of three uploads fails: the first id is kept, the tiles lock, and the next try uploads
// only the second and third pictures and files the ticket under the key of the first try.
TEST_F(ReportFormTest, ARetryUploadsOnlyTheMissingPicturesUnderTheSameKey) {
  auto* form = open("post", "p/1");
  for (int i = 0; i < 3; ++i) {
    pick(form, pictureFile(QStringLiteral("s%1.png").arg(i), 0, QColor::fromHsv(i * 90, 200, 200)));
  }
  form->reasonField()->setPlainText("  spam  ");
  failUpload = 2;
  await(form->submit());
  settle();
  EXPECT_EQ(form->error(), "图片上传失败");
  EXPECT_EQ(form->uploadedIds(), QStringList{"img-1"});
  const QString key = form->clientId();
  EXPECT_TRUE(key.startsWith("report-"));
  EXPECT_EQ(server.count("POST", "/reports"), 0);
  for (QPushButton* remove : form->removeButtons()) EXPECT_FALSE(remove->isEnabled());
  EXPECT_TRUE(form->addButton()->isEnabled());
  EXPECT_EQ(form->reasonField()->toPlainText(), "  spam  ");

  const QByteArray third = form->images().at(2);
  await(form->submit());
  settle();
  const QList<QJsonObject> sent = bodies("POST", "/reports/images");
  ASSERT_EQ(sent.size(), 4);
  EXPECT_EQ(sent.at(2).value("base64"), sent.at(1).value("base64"));
  EXPECT_EQ(sent.at(3).value("base64").toString(), QString::fromLatin1(third.toBase64()));
  const QJsonObject ticket = bodies("POST", "/reports").value(0);
  EXPECT_EQ(ticket.value("imageIds"), (QJsonArray{"img-1", "img-3", "img-4"}));
  EXPECT_EQ(ticket.value("clientId").toString(), key);
  EXPECT_EQ(ticket.value("reason"), "spam");
  EXPECT_EQ(ticket.value("type"), "post");
  EXPECT_EQ(ticket.value("targetId"), "p/1");
  EXPECT_EQ(toastText(), "举报工单已提交");
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
}

// Without a target the form names the account: exactly one person found is the target; none or two
// are refused before any picture leaves.
TEST_F(ReportFormTest, TheAccountSearchMustFindExactlyOnePerson) {
  struct Case {
    const char* name;
    QJsonArray users;
    QString error;
  };
  const QList<Case> cases{
      {"none", QJsonArray{}, "未找到此账号"},
      {"two", QJsonArray{QJsonObject{{"id", "a"}}, QJsonObject{{"id", "b"}}}, "未找到此账号"},
      {"one", QJsonArray{QJsonObject{{"id", "u/9"}, {"name", "Nine"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/users", TestResponse::json({{"users", c.users}}));
    const int before = server.count("POST", "/reports/images");
    auto* form = open();
    ASSERT_NE(form->accountField(), nullptr);
    pick(form, pictureFile("a.png"));
    form->accountField()->setText("  nine & co?  ");
    form->reasonField()->setPlainText("abuse");
    QPointer<ReportFormScreen> alive(form);
    await(form->submit());
    settle();
    const auto search = server.last("GET", "/users");
    ASSERT_TRUE(search.has_value());
    EXPECT_EQ(QUrlQuery(search->query()).queryItemValue("search", QUrl::FullyDecoded), "nine & co?");
    if (!c.error.isEmpty()) {
      EXPECT_EQ(alive->error(), c.error);
      EXPECT_EQ(server.count("POST", "/reports/images"), before);
    } else {
      EXPECT_EQ(bodies("POST", "/reports").last().value("targetId"), "u/9");
      EXPECT_EQ(bodies("POST", "/reports").last().value("type"), "user");
    }
  }
}

// In English no text of the form stays Chinese: its fields, a picture over the limit, the blank fields'
// errors, an account that is not found and a submission that did not finish. (The errors read Chinese.)
TEST_F(ReportFormTest, InEnglishNoTextOfTheFormStaysChinese) {
  setCurrentLanguage("en");
  const auto chinese = [&] { return chineseTextsShownIn(window.get(), true).join(u'\n').toStdString(); };
  auto* form = open();
  EXPECT_EQ(chinese(), "");
  pick(form, pictureFile("big.png", kReportImageMaxBytes + 1));
  EXPECT_EQ(toastText(), "A report picture can be at most 3 MB");
  EXPECT_EQ(chinese(), "");
  await(form->submit());
  settle();
  EXPECT_EQ(chinese(), "");

  struct Case {
    const char* name;
    QJsonArray users;
    QString shown;
  };
  const QList<Case> cases{
      {"nobody", QJsonArray{}, "This account was not found"},
      // The picture's upload answers without its id: the submission stops with the general text.
      {"unfinished", QJsonArray{QJsonObject{{"id", "u9"}}}, "The report was not submitted. Try again later"},
  };
  server.route("POST", "/reports/images", TestResponse::json({{"ok", true}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/users", TestResponse::json({{"users", c.users}}));
    form = open();
    pick(form, pictureFile("a.png"));
    form->accountField()->setText("nine");
    form->reasonField()->setPlainText("abuse");
    await(form->submit());
    settle();
    EXPECT_TRUE(shownTexts(form).contains(c.shown)) << shownTexts(form).join(" | ").toStdString();
    EXPECT_EQ(chinese(), "");
  }
}

// Blank fields are refused by the form; a ticket without pictures sends an empty list; the reason
// takes 2000 characters and no more.
TEST_F(ReportFormTest, BlankFieldsAreRefusedAndAReportWithoutPicturesSendsAnEmptyList) {
  auto* form = open();
  form->reasonField()->setPlainText("   \n ");
  await(form->submit());
  settle();
  QStringList texts = shownTexts(form);
  EXPECT_TRUE(texts.contains("请输入完整账号"));
  EXPECT_TRUE(texts.contains("请填写举报理由"));
  EXPECT_TRUE(server.requests().isEmpty() || server.count("GET", "/users") == 0);
  EXPECT_EQ(server.count("POST", "/reports"), 0);
  EXPECT_TRUE(form->clientId().isEmpty());

  auto* message = open("message", "m1");
  EXPECT_EQ(message->accountField(), nullptr);
  message->reasonField()->setPlainText(QString(2001, u'x'));
  EXPECT_EQ(message->reasonField()->toPlainText().size(), 2000);
  EXPECT_TRUE(shownTexts(message).contains("2000/2000"));
  await(message->submit());
  const QJsonObject ticket = bodies("POST", "/reports").value(0);
  EXPECT_EQ(ticket.value("imageIds"), QJsonArray());
  EXPECT_EQ(ticket.value("type"), "message");
  EXPECT_EQ(ticket.value("targetId"), "m1");
  EXPECT_EQ(ticket.value("reason").toString().size(), 2000);
}

// Another account signs in while a picture is on its way: the flow stops without a word and sends
// nothing more; the page stays.
TEST_F(ReportFormTest, AnAccountSwitchDuringAnUploadStopsSilently) {
  server.route("POST", "/reports/images", TestResponse::held());
  auto* form = open("post", "p1");
  pick(form, pictureFile("a.png"));
  pick(form, pictureFile("b.png"));
  form->reasonField()->setPlainText("spam");
  QPointer<ReportFormScreen> alive(form);
  auto submitting = form->submit();
  ASSERT_TRUE(server.waitForRequest("POST", "/reports/images"));
  EXPECT_TRUE(form->submitButton()->text() == "正在提交…" && !form->submitButton()->isEnabled());
  EXPECT_FALSE(form->reasonField()->isEnabled());
  signIn("u2");
  ASSERT_TRUE(server.answerHeld("/reports/images", TestResponse::json({{"imageId", "img-a"}})));
  await(std::move(submitting));
  settle();
  ASSERT_TRUE(alive);
  EXPECT_EQ(server.count("POST", "/reports/images"), 1);
  EXPECT_EQ(server.count("POST", "/reports"), 0);
  EXPECT_TRUE(alive->error().isEmpty());
  EXPECT_FALSE(alive->submitting());
  EXPECT_EQ(toastText(), "");
  EXPECT_EQ(nav->top(), alive.data());
  // Picking under the other account attaches nothing.
  pick(alive, pictureFile("c.png"));
  EXPECT_EQ(alive->images().size(), 2);
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// A report sent from the keyboard and refused by the server leaves the keyboard on 提交, and it gets there
// straight: the form greyed while it waits does not hand it through its other controls (a screen reader
// speaks each).
TEST_F(ReportFormTest, ARefusedReportLeavesTheKeyboardOnSubmitStraight) {
  server.route("POST", "/reports", TestResponse::json({{"error", "举报过于频繁"}}, 429));
  auto* form = open("message", "m1");
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  form->reasonField()->setPlainText("spam");
  QPushButton* submit = form->submitButton();
  submit->setFocus(Qt::TabFocusReason);
  QStringList passed;
  const QMetaObject::Connection watching =
      QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        if (now && now != submit) passed << now->objectName() + QLatin1Char('/') + now->metaObject()->className();
      });
  QTest::keyClick(submit, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/reports") == 1 && submit->isEnabled(); }));
  settle();
  QObject::disconnect(watching);
  EXPECT_EQ(QApplication::focusWidget(), submit);
  EXPECT_TRUE(passed.isEmpty()) << "passes through " << passed.join(u' ').toStdString();
}

}  // namespace
}  // namespace veko::test
