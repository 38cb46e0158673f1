// Pictures of the report pages, light and dark, Chinese and English (written when VEKO_GRAB_DIR names a
// folder), with what each picture must show.
#include <gtest/gtest.h>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QUrlQuery>

#include "app/core/session/social_inbox.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/reports/moderation.h"
#include "app/ui/reports/notification_center.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/reports/report_parts.h"
#include "app/ui/reports/report_photo.h"
#include "app/ui/reports/report_tickets.h"
#include "tests/reports/reports_ui_support.h"
#include "tests/support/session_probe.h"

namespace veko::test {
namespace {

// Canned answers for reports, moderated posts and notifications feed the real pages, which are
// shown once per look and handed to picture() under a name ending in that look. The fixture's
// routes and the tests' waits belong together: three tickets, two posts, two records and an unread
// total of 14 are fixed in the constructor and expected below. Pages fed by the server are shown,
// waited on until their data is in, settled and only then pictured. This helper makes the PNG
// bytes for both the image routes and the files picked in the form.
QByteArray picturePng(QColor colour, QSize size = {320, 200}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return data;
}

struct Look {
  QString language;
  bool dark;
  // {"zh", true} gives "zh-dark"; the suffix keeps the four looks from sharing a picture name.
  QString suffix() const { return language + (dark ? "-dark" : "-light"); }
};
const QList<Look> kLooks{{"zh", false}, {"zh", true}, {"en", false}, {"en", true}};

class ReportPictures : public ReportsTest {
 protected:
  ReportPictures() {
    // The current user is copied, given a moderation role and signed in again on the same backend
    // before a test builds its pages. user() is dereferenced, so the base fixture must already
    // have signed someone in.
    QJsonObject user = *session->user();
    user.insert("moderation", QJsonObject{{"role", "founder"}});
    SessionProbe::signIn(*session, session->backend(), user);
    server.route("GET", "/reports/images/*", TestResponse::raw(200, picturePng(QColor("#7BA7C9")), "image/png"));
    server.route("GET", "/moderation/posts/*", TestResponse::raw(200, picturePng(QColor("#C99A7B")), "image/png"));
    // One handler serves the ticket list, single tickets and the post image, so the order of
    // checks matters: a path ending in /post-image gets PNG bytes first, /reports exactly gets the
    // list, and whatever is left is answered as a ticket.
    server.route("GET", "/reports*", [](const TestRequest& r) {
      if (r.path().endsWith("/post-image")) return TestResponse::raw(200, picturePng(QColor("#8FBF8F")), "image/png");
      if (r.path() == "/reports") {
        // The three tickets differ in state: open, open with a handoff time, and resolved with a
        // decision.
        QJsonArray list{
            QJsonObject{
                {"id", "r1"}, {"type", "post"}, {"reason", "这条动态冒用他人照片并附带骚扰言论"}, {"status", "open"}},
            QJsonObject{{"id", "r2"},
                        {"type", "message"},
                        {"reason", "私信中反复索要验证码"},
                        {"status", "open"},
                        {"handoffAt", "2026-01-01T00:00:00Z"}},
            QJsonObject{{"id", "r3"},
                        {"type", "agent-module"},
                        {"reason", "模块说明与实际行为不符"},
                        {"status", "resolved"},
                        {"decision", "remove"}},
        };
        return TestResponse::json({{"reports", list}, {"hasMore", true}});
      }
      // Only r3 is resolved; another id would get the open ticket, named r1.
      const bool resolved = r.path() == "/reports/r3";
      // One attached image and one post image make up the two photos the detail test counts.
      QJsonObject ticket{
          {"id", resolved ? "r3" : "r1"},
          {"type", "post"},
          {"reason", "这条动态冒用他人照片并附带骚扰言论"},
          {"status", resolved ? "resolved" : "open"},
          {"canResolve", true},
          {"images", QJsonArray{QJsonObject{{"id", "i1"}}}},
          {"post",
           QJsonObject{
               {"scope", "public"}, {"body", "周末去爬山，风景很好。"}, {"imageId", "img"}, {"canModerate", true}}}};
      if (resolved) {
        ticket.insert("decision", "warning");
        ticket.insert("decisionReason", "已公开警告该动态");
        ticket.insert("handoffAt", "2026-01-01T00:00:00Z");
        ticket.insert("handoffReason", "涉及冒用照片，需要高级审核确认");
      }
      return TestResponse::json({{"report", ticket}});
    });
    server.route("GET", "/moderation/posts", [](const TestRequest&) {
      // p1 has a picture and no moderation state, p2 a warning and no picture, so one list shows
      // both kinds of row.
      QJsonArray posts{
          QJsonObject{{"id", "p1"},
                      {"author", QJsonObject{{"name", "林一"}}},
                      {"scope", "public"},
                      {"body", "今天的晚霞很漂亮。"},
                      {"imageId", "x"}},
          QJsonObject{{"id", "p2"},
                      {"author", QJsonObject{{"name", "Mia"}}},
                      {"scope", "friends"},
                      {"body", "周末聚会改到周日。"},
                      {"moderation", QJsonObject{{"state", "warned"}, {"reason", "含有不实信息"}}}},
      };
      return TestResponse::json({{"posts", posts}, {"hasMore", true}});
    });
    server.route("GET", "/social/notifications/unread",
                 TestResponse::json({{"counts", QJsonObject{{"likes", 2}, {"comments", 12}}}}));
    server.route(
        "GET", "/social/notifications/settings",
        TestResponse::json({{"settings", QJsonObject{{"likes", true}, {"followers", true}, {"comments", false}}}}));
    server.route("GET", "/social/notifications", [](const TestRequest& r) {
      const QString kind = QUrlQuery(r.query()).queryItemValue("kind");
      // Five minutes before the request, worked out on each call so the age shown doesn't depend
      // on when the test runs. The second record has an empty time instead.
      const QString now = QDateTime::currentDateTimeUtc().addSecs(-300).toString(Qt::ISODate);
      QJsonArray items{
          QJsonObject{{"id", "n1"},
                      {"actor", QJsonObject{{"id", "a"}, {"name", "林一"}}},
                      {"read", false},
                      {"createdAt", now},
                      {"comment", "拍得真好！在哪里？"},
                      {"postPreview", "今天的晚霞很漂亮。"},
                      {"chatId", "c"},
                      {"messageId", "m"}},
          QJsonObject{{"id", "n2"},
                      {"actor", QJsonObject{{"id", "b"}, {"name", "Mia"}}},
                      {"read", true},
                      {"createdAt", ""},
                      {"comment", "同意"},
                      {"postPreview", "周末聚会改到周日。"}},
      };
      // Other kinds get both records; this empty answer is what the empty-list picture needs.
      if (kind == "followers") items = QJsonArray{};
      return TestResponse::json({{"items", items}, {"hasMore", false}});
    });
    // The message id and sender match chatId, messageId and actor of record n1, which the test
    // opens for its greeting.
    server.route("GET", "/chats/*",
                 TestResponse::json(
                     {{"messages",
                       QJsonArray{QJsonObject{{"id", "m"}, {"senderId", "a"}, {"body", "你好，很喜欢你的照片！"}}}}}));
  }

  // The wait ends when no photo in the window is idle or loading; a photo in another state counts
  // as finished, whether or not it shows an image. With no photos it ends at the first check, so
  // wait for the page's data before calling this.
  void waitPhotos() {
    waitUntil([&] {
      for (auto* photo : window->findChildren<ProtectedReportPhoto*>()) {
        if (photo->state() == ProtectedReportPhoto::State::idle ||
            photo->state() == ProtectedReportPhoto::State::loading)
          return false;
      }
      return true;
    });
    settle();
  }
};

TEST_F(ReportPictures, TheFormTicketsAndATicket) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.suffix().toStdString());
    setCurrentLanguage(look.language);
    // A new script of dialogs for each look, so no file choice is carried over from the look
    // before.
    auto dialogs = std::make_shared<ScriptedDialogs>();
    auto* form = new ReportFormScreen(session.get(), "user", std::nullopt, {dialogs});
    show(form, look.dark);
    for (QColor colour : {QColor("#6C8EBF"), QColor("#D6B656")}) {
      // The colour's name without its leading # becomes the file name, such as 6c8ebf.png. Later
      // looks write the same files again.
      const QString path = dir.filePath(colour.name().mid(1) + ".png");
      QFile file(path);
      file.open(QIODevice::WriteOnly);
      file.write(picturePng(colour, {400, 300}));
      // Closing flushes the bytes to disk before the form reads the file.
      file.close();
      dialogs->opens.append(ScriptedDialogs::file(path));
      await(form->addImage());
    }
    form->reasonField()->setPlainText("对方冒用我的照片注册账号，并在评论中骚扰我的朋友。");
    await(form->submit());  // no account: the form says what is missing
    settle();
    EXPECT_EQ(form->findChildren<QLabel*>("report-image-tile").size(), 2);
    picture("report-form-" + look.suffix());

    auto* tickets = new ReportTicketsScreen(session.get());
    show(tickets, look.dark);
    ASSERT_TRUE(waitUntil([&] { return tickets->tickets().size() == 3 && !tickets->loading(); }));
    settle();
    picture("report-tickets-" + look.suffix());
    // A live larger text size: each ticket's title keeps room for both its lines.
    ui::applyTheme(window.get(), ui::buildVekoTheme(look.dark, true), ui::PreferenceTextScaler(1.0, 1.5));
    settle();
    const auto rows = tickets->findChildren<OptionRow*>(QStringLiteral("report-ticket"));
    // Without this check an empty list would skip the loop and the title heights would pass
    // untested.
    EXPECT_FALSE(rows.isEmpty());
    for (OptionRow* row : rows) {
      QLabel* title = row->titleLabel();
      // Polishing applies the style's font first, so the metrics below measure the enlarged text.
      // With a line spacing of 30 the title must be allowed at least 60 pixels.
      title->ensurePolished();
      EXPECT_GE(title->maximumHeight(), 2 * QFontMetrics(title->font()).lineSpacing());
    }
    // Back to the normal text size, so the following pictures aren't enlarged.
    ui::applyTheme(window.get(), ui::buildVekoTheme(look.dark, true), ui::PreferenceTextScaler(1.0, 1.0));
    settle();

    for (const QString id : {"r1", "r3"}) {
      auto* page = new ReportDetailScreen(session.get(), id);
      show(page, look.dark);
      ASSERT_TRUE(waitUntil([&] { return page->ticket().has_value(); }));
      settle();
      waitPhotos();
      EXPECT_EQ(page->findChildren<ProtectedReportPhoto*>().size(), 2);
      picture((id == "r1" ? "report-detail-open-" : "report-detail-resolved-") + look.suffix());
    }
    // The loop ended on the resolved r3, so the open ticket is shown afresh for the dialog.
    auto* page = new ReportDetailScreen(session.get(), "r1");
    show(page, look.dark);
    ASSERT_TRUE(waitUntil([&] { return page->ticket().has_value(); }));
    // Spawned because the dialog it raises is left unanswered here; awaiting it would hold up the
    // test before the picture.
    spawn(page->resolve("warning"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(nav->top()) != nullptr; }));
    settle();
    picture("report-reason-dialog-" + look.suffix());
  }
}

TEST_F(ReportPictures, TheReviewAndTheCenter) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.suffix().toStdString());
    setCurrentLanguage(look.language);
    auto* review = new ModerationPostsScreen(session.get());
    show(review, look.dark);
    ASSERT_TRUE(waitUntil([&] { return review->posts().size() == 2 && !review->loading(); }));
    settle();
    waitPhotos();
    picture("moderation-review-" + look.suffix());

    auto* center = new NotificationCenterScreen(session.get(), {});
    show(center, look.dark);
    center->setIndex(2);
    ASSERT_TRUE(waitUntil([&] { return center->list(2) && center->list(2)->records().size() == 2; }));
    // The unread counts come from a different route than the records, so they need their own wait:
    // 2 likes and 12 comments make 14.
    ASSERT_TRUE(waitUntil([&] { return session->socialInbox().total() == 14; }));
    settle();
    picture("notification-center-" + look.suffix());
    center->setIndex(1);
    // Zero records is also what a list holds before its answer arrives, so the wait looks at
    // loading() instead of the count.
    ASSERT_TRUE(waitUntil([&] { return !center->list(1)->loading(); }));
    settle();
    picture("notification-center-empty-" + look.suffix());
    center->setIndex(3);
    ASSERT_TRUE(waitUntil([&] { return center->list(3)->records().size() == 2; }));
    // Row 0 is n1, the only record with a chat and message id.
    spawn(center->list(3)->open(0));
    ASSERT_TRUE(waitUntil([&] { return window->findChild<QLabel*>("notification-greeting-body") != nullptr; }));
    settle();
    picture("notification-greeting-" + look.suffix());
    // The greeting is closed first, so that the center is in front again for its settings button.
    nav->maybePop();
    settle();
    center->settingsButton()->click();
    ASSERT_TRUE(
        waitUntil([&] { return window->findChild<ConfirmedSwitch*>("notification-setting-likes") != nullptr; }));
    settle();
    picture("notification-settings-" + look.suffix());
  }
}

}  // namespace
}  // namespace veko::test
