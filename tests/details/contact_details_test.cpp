// The contact details page against the loopback server: both reads at once, retry after a failure,
// the remark rules and a mute switch that follows the server's answer.
#include "tests/details/details_support.h"
#include "tests/support/session_probe.h"

#include <QLineEdit>
#include <QPointer>
#include <functional>

#include "app/core/backend/api.h"
#include "app/ui/chat_links.h"
#include "app/ui/chats/contact_details.h"
#include "app/ui/helpers.h"
#include "tests/support/retry_notice.h"
#include "tests/support/shown_text.h"

namespace veko::test {
namespace {

// Opens the contact details page against a loopback server and checks its requests, its labels and
// its controls. The constructor signs in and sets good answers for the profile and the chat
// preferences; a test replaces a route before the request it should affect. Held routes keep a
// request unanswered so that the state in between can be examined. Requests finish through the
// event loop, so tests wait for loading or saving to end before they look at the page.
class ContactDetailsTest : public DetailsTest {
 protected:
  ContactDetailsTest() {
    signIn("me");
    server.route(
        "GET", "/users/peer",
        TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", "Peer"}, {"statusText", "在路上"}}}}));
    server.route("GET", "/chats/c1/preferences",
                 TestResponse::json({{"preferences", QJsonObject{{"remark", ""}, {"muted", false}}}}));
  }
  // Routes must be set before this call when they are to shape the first load. The person comes
  // from the chat's members, so the page has a name to show before the server answers.
  ContactDetailsScreen* open(QSize size = {1280, 860}, bool dark = false, const QVariantMap& chat = direct()) {
    // The profile family is there, so the page offers the person's posts and profile.
    DetailsLinks links;
    // Records the request as id and flag and finishes at once, so no other page opens.
    links.social.openUserProfile = [this](QWidget*, QVariantMap person, bool postsOnly) -> QCoro::Task<void> {
      profiles << QStringLiteral("%1:%2").arg(person.value("id").toString()).arg(postsOnly);
      co_return;
    };
    page =
        push(new ContactDetailsScreen(session.get(), chat, privateChatPerson(chat, session.get()), links), size, dark);
    return page;
  }
  // The handler runs after this function has returned, so it keeps its own copy of the
  // preferences. It answers the same whatever was sent, which lets a test tell the server's answer
  // from the page's request.
  void answerPatch(QJsonObject preferences) {
    server.route("PATCH", "/chats/c1/preferences", [preferences](const TestRequest&) {
      return TestResponse::json({{"preferences", preferences}});
    });
  }
  // Inside the fixture this name hides veko::shownName, so a test that wants the shared function
  // has to qualify it.
  QString shownName() const { return find<QLabel>("contact-name")->text(); }
  // Refers to the page from the latest open(); opening again replaces it.
  ContactDetailsScreen* page = nullptr;
  QStringList profiles;
};

TEST_F(ContactDetailsTest, SendsBothReadsBeforeEitherAnswers) {
  server.route("GET", "/users/peer", TestResponse::held());
  server.route("GET", "/chats/c1/preferences", TestResponse::held());
  open();
  // If the page waited for one answer before sending the other request, the count would stop at 1
  // and this wait would fail.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 2; }));
  EXPECT_TRUE(page->loading());
  EXPECT_NE(find("contact-loading"), nullptr);
  // The remark cannot be edited until the current one is known.
  EXPECT_FALSE(find<OptionRow>("contact-remark")->isEnabled());
  server.answerHeld("/chats/c1/preferences", TestResponse::json({{"preferences", QJsonObject{{"remark", "老王"}}}}));
  server.answerHeld("/users/peer", TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", "Peer Fresh"}}}}));
  // Loading ends only when both answers are in, whichever comes first.
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(find("contact-loading"), nullptr) << "the bar goes once the page is loaded";
  EXPECT_EQ(shownName(), "老王");
  // The remark took the title, so the person's own name moves to a line of its own.
  EXPECT_EQ(find<QLabel>("contact-nickname")->text(), "昵称：" + isolatedName("Peer Fresh"));
  // A reply without "muted" reads as off; a status that is missing shows the placeholder.
  EXPECT_FALSE(page->muted());
  EXPECT_EQ(find<QLabel>("contact-status")->text(), "未设置状态");
  EXPECT_EQ(find<QLabel>("contact-tag")->text(), "VEKO · peer");
  EXPECT_TRUE(find<OptionRow>("contact-remark")->isEnabled());
  picture("contact_details_remark_zh_light");
}

TEST_F(ContactDetailsTest, PeopleTextIsShownAsTypedNeverAsMarkup) {
  // The id holds a slash as well as markup, so it has to be encoded to stay one path segment in
  // the route. The tag keeps what comes before the first hyphen, here "<i>peer</i>".
  const QString id = QStringLiteral("<i>peer</i>-1");
  server.route(
      "GET", "/users/" + encodePathSegment(id),
      TestResponse::json({{"user", QJsonObject{{"id", id}, {"name", "<b>Peer</b>"}, {"statusText", "<i>忙</i>"}}}}));
  server.route("GET", "/chats/c1/preferences",
               TestResponse::json({{"preferences", QJsonObject{{"remark", "<u>老王</u>"}}}}));
  QVariantMap chat = direct();
  // The page takes the person from the members, so the id has to be replaced here for it to ask
  // for the encoded route.
  chat.insert("members",
              QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}}, QVariantMap{{"id", id}, {"name", "Peer"}}});
  open({1280, 860}, false, chat);
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  const QList<std::pair<QLabel*, QString>> shown{
      {find<QLabel>("contact-name"), "<u>老王</u>"},
      {find<QLabel>("contact-nickname"), "昵称：" + isolatedName("<b>Peer</b>")},
      {find<QLabel>("contact-status"), "<i>忙</i>"},
      {find<QLabel>("contact-tag"), "VEKO · <i>peer</i>"},
      {find<OptionRow>("contact-remark")->subtitleLabel(), "<u>老王</u>"}};
  for (const auto& [label, text] : shown) {
    ASSERT_NE(label, nullptr) << text.toStdString();
    EXPECT_EQ(label->text(), text);
    // The text alone proves little, since text() returns the same string when a label draws it as
    // markup. The plain format is what keeps the tags visible.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << text.toStdString();
  }
}

// The person chose their name: the page's title shows it bounded and as plain text.
TEST_F(ContactDetailsTest, TheNameIsBoundedAndPlain) {
  for (const auto& [what, hostile] : hostileNames()) {
    SCOPED_TRACE(what);
    server.route("GET", "/users/peer", TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", hostile}}}}));
    open();
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
    // Compared with the shared helper that bounds names, so the page must apply the same rule as
    // that function.
    EXPECT_EQ(shownName(), veko::shownName(hostile));
    EXPECT_EQ(markupLeaks(page, "<img"), QStringList{});
  }
}

TEST_F(ContactDetailsTest, RetryAfterAFailureLoadsAgain) {
  server.route("GET", "/users/peer", TestResponse::json({{"error", "服务器忙"}}, 500));
  HeardAlerts alerts;
  open();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  // The preferences read succeeded, so one failed read of the two is enough to fail the whole
  // load.
  ASSERT_TRUE(page->error().has_value());
  ASSERT_NE(find("contact-error"), nullptr);
  // The notice stands where the profile would: a screen reader hears it, and its retry says what failed.
  EXPECT_EQ(retryNoticeFaults(alerts, find<QPushButton>("contact-retry"), "服务器忙"), "");
  // Changes wait for a good load; the other entries stay usable.
  EXPECT_FALSE(find<OptionRow>("contact-remark")->isEnabled());
  EXPECT_FALSE(find<OptionRow>("contact-mute")->isEnabled());
  EXPECT_TRUE(find<OptionRow>("contact-profile")->isEnabled());
  EXPECT_TRUE(find<OptionRow>("contact-safety")->isEnabled());
  picture("contact_details_error_zh_light");

  // Held so that the page can be examined while the retry is still running.
  server.route("GET", "/users/peer", TestResponse::held());
  find<QPushButton>("contact-retry")->click();
  settle();
  EXPECT_TRUE(page->loading());
  EXPECT_NE(find("contact-error"), nullptr) << "the notice stays until the new load ends";
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  server.answerHeld("/users/peer", TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", "Peer"}}}}));
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_FALSE(page->error().has_value());
  EXPECT_EQ(find("contact-error"), nullptr);
  // One request from opening the page and one from the retry; nothing asks again on its own.
  EXPECT_EQ(server.count("GET", "/users/peer"), 2);
}

TEST_F(ContactDetailsTest, RemarkIsTrimmedAndEmptyClearsIt) {
  struct Case {
    QString typed, sent;
  };
  // Spaces around a remark are cut, and a remark of spaces alone becomes empty, which clears it.
  // Thirty Chinese characters pass whole, so the limit counts characters and not bytes.
  const QList<Case> cases{
      {"  老王 ", "老王"}, {"", ""}, {"   ", ""}, {QString(30, QChar(u'字')), QString(30, QChar(u'字'))}};
  open();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    answerPatch({{"remark", c.sent}, {"muted", false}});
    // Counted before the save so that the wait below is for this case's own request and not an
    // earlier one.
    const int before = server.count("PATCH", "/chats/c1/preferences");
    tapRow("contact-remark");
    auto* field = find<QLineEdit>("remark-field");
    ASSERT_NE(field, nullptr);
    field->setText(c.typed);
    dialogButton("保存")->click();
    ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/c1/preferences", before + 1));
    ASSERT_TRUE(waitUntil([&] { return !page->saving(); }));
    // Only the changed field is sent. Sending the mute state along could overwrite a change made
    // elsewhere.
    EXPECT_EQ(server.last("PATCH", "/chats/c1/preferences")->json(), (QJsonObject{{"remark", c.sent}}));
    EXPECT_EQ(shownName(), c.sent.isEmpty() ? QString("Peer") : c.sent);
    // The nickname line exists only while a remark covers the real name. Clearing the remark puts
    // "Peer" back in the title and removes the line.
    EXPECT_EQ(find("contact-nickname") != nullptr, !c.sent.isEmpty());
    EXPECT_EQ(find<OptionRow>("contact-remark")->subtitleLabel()->text(),
              c.sent.isEmpty() ? QString("设置仅自己可见的备注名") : c.sent);
  }
  // A 31st character cannot be typed.
  tapRow("contact-remark");
  auto* field = find<QLineEdit>("remark-field");
  field->clear();
  // Typed as key presses, as a person would: 31 go in and 30 stay, and the counter agrees.
  QTest::keyClicks(field, QString(31, QChar('a')));
  EXPECT_EQ(field->text().size(), 30);
  EXPECT_EQ(find<QLabel>("remark-counter")->text(), "30/30");
  // Cancelling sends nothing.
  const int sent = server.count("PATCH", "/chats/c1/preferences");
  dialogButton("取消")->click();
  settle();
  EXPECT_EQ(server.count("PATCH", "/chats/c1/preferences"), sent);
}

TEST_F(ContactDetailsTest, MuteSwitchFollowsTheAnswerAndIgnoresTapsWhileSaving) {
  open();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  server.route("PATCH", "/chats/c1/preferences", TestResponse::held());
  auto* toggle = find<QCheckBox>("contact-mute-switch");
  toggle->click();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/c1/preferences"));
  settle();
  // The click alone must not move the switch; its position shows what the server last confirmed.
  EXPECT_FALSE(find<QCheckBox>("contact-mute-switch")->isChecked()) << "not before the answer";
  EXPECT_NE(find("contact-saving"), nullptr);
  // Calls save() directly instead of clicking, so the refusal of a second save is tested in save()
  // itself and not just in the switch.
  auto again = page->save(QJsonObject{{"muted", false}});
  Q_UNUSED(again);
  settle();
  // The second save was dropped, not queued, and the body checked next is still that of the first.
  EXPECT_EQ(server.count("PATCH", "/chats/c1/preferences"), 1);
  EXPECT_EQ(server.last("PATCH", "/chats/c1/preferences")->json(), (QJsonObject{{"muted", true}}));
  // The server decides: it answers unmuted, and so the switch stays off.
  server.answerHeld("/chats/c1/preferences", TestResponse::json({{"preferences", QJsonObject{{"remark", ""}}}}));
  // The answer carries no "muted" field, which reads as off even though true was requested.
  ASSERT_TRUE(waitUntil([&] { return !page->saving(); }));
  EXPECT_EQ(find("contact-saving"), nullptr) << "the line goes once the save ends";
  EXPECT_FALSE(find<QCheckBox>("contact-mute-switch")->isChecked());
  answerPatch({{"muted", true}});
  find<QCheckBox>("contact-mute-switch")->click();
  // Waits for both the new value and the end of the save, as the switch is checked right after.
  ASSERT_TRUE(waitUntil([&] { return page->muted() && !page->saving(); }));
  EXPECT_TRUE(find<QCheckBox>("contact-mute-switch")->isChecked());
  // A refused change keeps what was shown and tells why.
  server.route("PATCH", "/chats/c1/preferences", TestResponse::json({{"error", "无权限"}}, 403));
  find<QCheckBox>("contact-mute-switch")->click();
  // The held save, the accepted one and this refused one make three. Without the count the wait
  // could pass before the last request had gone out.
  ASSERT_TRUE(waitUntil([&] { return server.count("PATCH", "/chats/c1/preferences") == 3 && !page->saving(); }));
  // The request was to unmute. Its refusal leaves the page muted, as the server last confirmed.
  EXPECT_TRUE(page->muted());
  EXPECT_EQ(toastText(), "无权限");
}

TEST_F(ContactDetailsTest, TheControlWithTheKeyboardStaysThroughASaveOrALoad) {
  open();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  window->activateWindow();
  // A widget reports focus only in an active window, so the checks below would fail without this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  answerPatch({{"remark", "老王"}, {"muted", true}});
  struct Case {
    QString control;
    std::function<QCoro::Task<void>()> change;
  };
  // The controls a save disables meanwhile get the keyboard back when it ends.
  const QList<Case> cases{
      {"contact-mute-switch", [&] { return page->load(); }},
      {"contact-mute-switch",
       [&] {
         return page->save(QJsonObject{{"muted", true}});
       }},
      {"contact-remark",
       [&] {
         return page->save(QJsonObject{{"remark", "老王"}});
       }},
      {"contact-posts",
       [&] {
         return page->save(QJsonObject{{"muted", true}});
       }},
  };
  for (const Case& c : cases) {
    // The pointer clears itself if the page deletes the widget, so a control rebuilt under the
    // same name counts as lost instead of passing for the old one.
    QPointer<QWidget> control = find(c.control);
    ASSERT_TRUE(control) << c.control.toStdString();
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    // The task is kept in a variable so that it stays alive until it has been awaited.
    auto changing = c.change();
    await(changing);
    settle();
    ASSERT_TRUE(control) << c.control.toStdString();
    EXPECT_TRUE(control->hasFocus()) << c.control.toStdString();
  }
  // The reload in the first case brought back an empty remark and unmuted, so these values come
  // from the saves after it.
  EXPECT_EQ(shownName(), "老王");
  EXPECT_EQ(find<OptionRow>("contact-remark")->subtitleLabel()->text(), "老王");
  EXPECT_TRUE(find<QCheckBox>("contact-mute-switch")->isChecked());
}

TEST_F(ContactDetailsTest, RetryKeepsTheKeyboardWhenTheLoadFailsAgain) {
  server.route("GET", "/users/peer", TestResponse::json({{"error", "服务器忙"}}, 500));
  open();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // Watches this very button: it must survive the second failure, not be replaced by a new one.
  QPointer<QPushButton> retry = find<QPushButton>("contact-retry");
  ASSERT_TRUE(retry);
  retry->setFocus(Qt::TabFocusReason);
  // Another reason this time: the notice tells it, and the retry that was pressed keeps the keyboard.
  server.route("GET", "/users/peer", TestResponse::json({{"error", "网络不可用"}}, 500));
  QTest::keyClick(retry, Qt::Key_Space);
  // Checked with no wait, so the key press must start the load at once. Otherwise the next wait
  // could end before the retry began.
  ASSERT_TRUE(page->loading());
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  settle();
  auto* notice = find("contact-error");
  ASSERT_NE(notice, nullptr);
  ASSERT_NE(notice->findChild<QLabel*>(), nullptr);
  // The notice was kept, so its label must have taken the new reason; the first one would mislead
  // a screen reader.
  EXPECT_EQ(notice->findChild<QLabel*>()->accessibleName(), "网络不可用");
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->hasFocus());
}

TEST_F(ContactDetailsTest, ALateAnswerForAnotherAccountIsDropped) {
  server.route("GET", "/users/peer", TestResponse::held());
  open();
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  // The account changes while the profile request is still out, so the answer belongs to a session
  // that has ended.
  signIn("other");
  server.answerHeld("/users/peer",
                    TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", "Someone Else"}}}}));
  settle(10);
  // A dropped answer gives no sign to wait for, so the test allows some time in which a wrong
  // update would show.
  QTest::qWait(50);
  EXPECT_FALSE(page->current());
  // The page keeps the person it was opened with; the late record changes neither the data nor the
  // title.
  EXPECT_EQ(page->person().value("name").toString(), "Peer");
  EXPECT_EQ(shownName(), "Peer");
}

// The server answers for the person the page asked about: a record of someone else would show their
// name, and its id would be the one the page's later requests ask for. It is refused as malformed.
TEST_F(ContactDetailsTest, ARecordOfAnotherPersonIsRefused) {
  server.route("GET", "/users/peer",
               TestResponse::json({{"user", QJsonObject{{"id", "someone"}, {"name", "Someone Else"}}}}));
  open();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  // The record is well formed but its id differs from the one requested, and that alone makes the
  // load fail.
  EXPECT_EQ(page->error().value_or(QString()), QStringLiteral("资料格式不正确"));
  // The id stays the one the page was opened for, so a retry asks about the same person.
  EXPECT_EQ(page->person().value("id").toString(), "peer");
  EXPECT_EQ(shownName(), "Peer");
}

TEST_F(ContactDetailsTest, AccountTagAndDemo) {
  // The tag keeps the id up to the first hyphen; an id without one, as in the next check, is used
  // whole.
  EXPECT_EQ(ContactDetailsScreen::accountTag("peer-42-x"), "VEKO · peer");
  EXPECT_EQ(ContactDetailsScreen::accountTag("plain"), "VEKO · plain");
  // Set before the page opens, so the page is built for a demo session.
  SessionProbe::demo(*session) = true;
  open();
  EXPECT_FALSE(find<OptionRow>("contact-safety")->isEnabled());
}

TEST_F(ContactDetailsTest, Pictures) {
  for (bool dark : {false, true}) {
    for (const QString& language : {QString("zh"), QString("en")}) {
      // The language is set before the page is built so that its texts are created in it. Two
      // themes and two languages give four pictures.
      setCurrentLanguage(language);
      server.route("GET", "/chats/c1/preferences",
                   TestResponse::json({{"preferences", QJsonObject{{"remark", "老王"}, {"muted", true}}}}));
      open({1280, 860}, dark);
      ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
      picture(QStringLiteral("contact_details_%1_%2").arg(language, dark ? "dark" : "light"));
      // Destroys the window before the next combination builds its own. The page pointer must not
      // be used again until open() has set it anew.
      window.reset();
    }
  }
}

}  // namespace
}  // namespace veko::test
