// The AI account dialog: loading, limits, saving, enabling group replies and the photo.

#include "app/ui/ai/ai_account.h"
#include "app/ui/ai/ai_whole_text.h"
#include "tests/ai/ai_screen_fixture.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

#include "app/core/store/chat_store.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QPushButton>
#include <QTemporaryFile>
#include <QToolButton>

namespace veko::test {
namespace {

// Sets up the same start for each test: account X in the listing, a runner token for it, and no
// conversations. A test changes the server's behaviour by calling `server.route` again for the
// same method and path, before the step that should meet the new answer.
class AccountDialogTest : public AiScreenTest {
 protected:
  AccountDialogTest() {
    server.route("GET", "/ai/accounts",
                 TestResponse::json({{"accounts", QJsonArray{QJsonObject{{"id", "X"},
                                                                         {"profileName", QString::fromUtf8("小助手")},
                                                                         {"model", "deepseek-chat"}}}}}));
    server.route("POST", "/ai/accounts/X/runner", TestResponse::json({{"token", "runner-token"}}));
    server.route("GET", "/ai/conversations", TestResponse::json({{"conversations", QJsonArray{}}}));
    // These hooks stand between the runner and the encryption client. Readiness is read from the
    // client's status text, the device id is built from the account id ("dev-X" for X), and
    // syncing fetches nothing, so group messages exist only when a test saves them in the store.
    AiAccountRunner::Device device;
    device.ready = [](const ChatCrypto& c) { return !c.isClosed() && c.statusText() == "加密设备已就绪"; };
    device.deviceId = [](const ChatCrypto& c) { return "dev-" + c.accountId(); };
    device.sync = [](ChatCrypto&) -> QCoro::Task<void> { co_return; };
    session->aiRunner().device = device;
  }
  // Returns once the form is there or a toast has text, so it covers both an account that loads
  // and one that is not found. The result of the wait is not asserted here: the caller has to
  // check which of the two happened. The task is kept in `opening` rather than awaited, so the
  // test can work on the open dialog.
  void open(const QString& id = "X", bool dark = false, const QString& language = "zh") {
    opener = show(new QWidget(), dark, language);
    opening.emplace(openAiAccount(opener, session.get(), id, filePhotoPicker(dialogs)));
    waitUntil([&] { return find<QWidget>("ai-account-form") != nullptr || !toastText().isEmpty(); });
  }
  QLineEdit* field(const char* name) { return find<QLineEdit>(name); }
  // Has the file dialog answer the next pick with `file`, holding a few bytes of picture.
  void pickPhoto(QTemporaryFile& file) {
    // A fatal failure here leaves only this helper, not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The caller owns the file and must keep it alive until the upload
    // has read it, because QTemporaryFile deletes it on destruction.
    ASSERT_TRUE(file.open());
    file.write("picture bytes");
    // Pushes the buffered bytes to disk, since the picked photo is handed over by file name.
    file.flush();
    dialogs->opens = {platform::PickedFile{file.fileName(), "p.png", "image/png"}};
  }

  QWidget* opener = nullptr;
  std::optional<QCoro::Task<void>> opening;
};

TEST_F(AccountDialogTest, LoadsTheAccountAndLimitsItsTexts) {
  for (bool dark : {false, true}) {
    open("X", dark);
    ASSERT_NE(find<QWidget>("ai-account-form"), nullptr);
    grab(QString("ai-account-dialog-%1").arg(dark ? "dark" : "light"));
  }
  EXPECT_EQ(field("ai-account-name")->text(), QString::fromUtf8("小助手"));
  // Emptied first so that the typed letters alone count: 41 go in and 40 stay. The listing gives
  // no bio, so that field starts empty and 170 letters become 160.
  field("ai-account-name")->clear();
  QTest::keyClicks(field("ai-account-name"), QString(41, 'n'));
  EXPECT_EQ(field("ai-account-name")->text().size(), 40);
  QTest::keyClicks(field("ai-account-bio"), QString(170, 'b'));
  EXPECT_EQ(field("ai-account-bio")->text().size(), 160);
  expectNamedIconButtons();

  open("missing");
  EXPECT_EQ(find<QWidget>("ai-account-form"), nullptr);
  EXPECT_EQ(toastText(), QString::fromUtf8("找不到该 AI 账号"));
}

// In English no text of the dialog stays Chinese: its title, labels, fields, buttons, the notice after
// enabling group replies, a refusal of the runner and the toast for an account that is gone. (All of
// them read Chinese.)
TEST_F(AccountDialogTest, InEnglishNoTextOfTheDialogStaysChinese) {
  // Puts the language back on each way out of the test, a failed ASSERT included, because the
  // tests that follow look buttons up by their Chinese text.
  struct Restore {
    ~Restore() { setCurrentLanguage(QStringLiteral("zh")); }
  } restore;
  setCurrentLanguage(QStringLiteral("en"));
  // The account's own name and model are its data, shown as written: English ones here.
  server.route(
      "GET", "/ai/accounts",
      TestResponse::json(
          {{"accounts", QJsonArray{QJsonObject{{"id", "X"}, {"profileName", "Helper"}, {"model", "deepseek-chat"}}}}}));
  // Joins the texts found instead of counting them, so a failed comparison with "" prints the ones
  // that stayed Chinese.
  const auto chinese = [&] { return chineseTextsShownIn(host.get(), true).join(u'\n').toStdString(); };
  open("X", false, "en");
  ASSERT_NE(find<QWidget>("ai-account-form"), nullptr);
  EXPECT_EQ(chinese(), "");
  ASSERT_NE(buttonWithText("Save"), nullptr);

  // A device whose encryption is not ready: the runner refuses with the encryption client's status text,
  // one of the program's own texts.
  const auto ready = session->aiRunner().device.ready;
  // Swapped only after the dialog is open. The saved hook goes back below, so the same dialog
  // shows a refusal first and then a success.
  session->aiRunner().device.ready = [](const ChatCrypto&) { return false; };
  buttonWithText("Enable group replies on this device")->click();
  ASSERT_TRUE(waitUntil([&] { return find<QLabel>("ai-account-notice") != nullptr; }));
  EXPECT_FALSE(find<QLabel>("ai-account-notice")->text().isEmpty());
  EXPECT_EQ(chinese(), "");

  session->aiRunner().device.ready = ready;
  // Clicking a disabled QPushButton does nothing, so the second attempt must wait until the first
  // has released the button.
  ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("ai-account-enable")->isEnabled(); }));
  find<QPushButton>("ai-account-enable")->click();
  // The label already exists from the refusal, so the wait has to be for its new text and not for
  // the label itself.
  ASSERT_TRUE(waitUntil([&] {
    return find<QLabel>("ai-account-notice")->text() ==
           "This device is authorised: while it is online, it answers @ mentions and quotes in groups.";
  }));
  EXPECT_EQ(chinese(), "");
  buttonWithText("Close")->click();
  // The old form must be gone before the next `open`, which would otherwise take it for the new
  // one and return at once.
  settle();

  open("missing", false, "en");
  EXPECT_EQ(find<QWidget>("ai-account-form"), nullptr);
  EXPECT_EQ(toastText(), "This AI account was not found");
  EXPECT_EQ(chinese(), "");
}

TEST_F(AccountDialogTest, SaveFailureKeepsTheDialogAndSuccessCloses) {
  server.route("PATCH", "/ai/accounts/X", TestResponse::json({{"error", QString::fromUtf8("昵称已被占用")}}, 409));
  open();
  field("ai-account-bio")->setText(QString::fromUtf8("你好"));
  buttonWithText(QString::fromUtf8("保存"))->click();
  ASSERT_TRUE(waitUntil([&] { return find<QLabel>("ai-account-notice") != nullptr; }));
  EXPECT_EQ(find<QLabel>("ai-account-notice")->text(), QString::fromUtf8("昵称已被占用"));
  EXPECT_TRUE(buttonWithText(QString::fromUtf8("保存"))->isEnabled());

  // The server took the change but the conversations could not be read again: still a failure to show,
  // and the dialog must not stay busy.
  server.route("PATCH", "/ai/accounts/X", TestResponse::json({}));
  server.route("GET", "/ai/conversations", TestResponse::json({{"error", QString::fromUtf8("服务暂时不可用")}}, 503));
  buttonWithText(QString::fromUtf8("保存"))->click();
  // The notice of the first refusal is still on show, so only the changed text proves that the
  // second save has failed too.
  ASSERT_TRUE(
      waitUntil([&] { return find<QLabel>("ai-account-notice")->text() == QString::fromUtf8("服务暂时不可用"); }));
  EXPECT_NE(find<QWidget>("ai-account-form"), nullptr);
  EXPECT_TRUE(buttonWithText(QString::fromUtf8("保存"))->isEnabled());
  EXPECT_TRUE(buttonWithText(QString::fromUtf8("在此设备启用群回复"))->isEnabled());

  server.route("GET", "/ai/conversations", TestResponse::json({{"conversations", QJsonArray{}}}));
  buttonWithText(QString::fromUtf8("保存"))->click();
  ASSERT_TRUE(waitUntil([&] { return find<QWidget>("ai-account-form") == nullptr; }));
  // The bio was typed before the first save, so finding it here shows that both failures kept the
  // input. With no photo picked the body must carry an explicit null: a missing key would read as
  // undefined, for which `isNull` is false.
  const QJsonObject body = server.last("PATCH", "/ai/accounts/X")->json();
  EXPECT_EQ(body.value("name").toString(), QString::fromUtf8("小助手"));
  EXPECT_EQ(body.value("bio").toString(), QString::fromUtf8("你好"));
  EXPECT_TRUE(body.value("avatarImageId").isNull());
  // The refused save stops before the conversations are read; the save that met the 503 and the
  // one that succeeded read them once each: 0 + 1 + 1 = 2.
  EXPECT_EQ(server.count("GET", "/ai/conversations"), 2);
}

TEST_F(AccountDialogTest, TheModelAndServerRefusalsAreNeverMarkup) {
  server.route(
      "GET", "/ai/accounts",
      TestResponse::json(
          {{"accounts", QJsonArray{QJsonObject{{"id", "X"}, {"profileName", "x"}, {"model", "<b>model</b>"}}}}}));
  server.route("PATCH", "/ai/accounts/X", TestResponse::json({{"error", "<b>refused</b>"}}, 409));
  open();
  buttonWithText(QString::fromUtf8("保存"))->click();
  ASSERT_TRUE(waitUntil([&] { return find<QLabel>("ai-account-notice") != nullptr; }));
  EXPECT_EQ(expectShownLiterally("<b>model</b>"), 1);
  EXPECT_EQ(expectShownLiterally("<b>refused</b>"), 1);
}

// A refusal the server wrote shows on a line's length, whatever it holds: a notice of a megabyte of
// words or of emoji was laid out whole at every height asked.
TEST_F(AccountDialogTest, AServerRefusalShowsNoLongerThanALine) {
  open();
  for (const QString& unit : {QString("refused "), QString::fromUtf8("\xF0\x9F\x98\x80")}) {
    // `size` counts UTF-16 units: "refused " has 8 and is repeated 125,000 times, the emoji has 2
    // and is repeated 500,000 times, so both refusals are 1,000,000 units long.
    const QString refusal = unit.repeated(1000000 / unit.size());
    server.route("PATCH", "/ai/accounts/X", TestResponse::json({{"error", refusal}}, 409));
    buttonWithText(QString::fromUtf8("保存"))->click();
    // Checking the start of the text keeps the second round from accepting the first round's
    // notice, and the enabled button means the next click will count.
    ASSERT_TRUE(waitUntil([&] {
      auto* notice = find<QLabel>("ai-account-notice");
      return notice && notice->text().startsWith(unit) && buttonWithText(QString::fromUtf8("保存"))->isEnabled();
    }));
    const QString shown = find<QLabel>("ai-account-notice")->text();
    // Counted in code points, so an emoji of two UTF-16 units is one letter. The extra one is for
    // the closing ellipsis, U+2026.
    EXPECT_LE(shown.toUcs4().size(), kAiLineLetters + 1) << shown.size();
    EXPECT_LE(aiTextCost(shown), kAiLineCost + 1);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  }
}

TEST_F(AccountDialogTest, SavingAfterAnAccountSwitchDoesNothing) {
  // The route would accept the change, so a count of zero can only mean that no request was sent.
  server.route("PATCH", "/ai/accounts/X", TestResponse::json({}));
  open();
  signIn("someone-else");
  buttonWithText(QString::fromUtf8("保存"))->click();
  settle();
  EXPECT_EQ(server.count("PATCH", "/ai/accounts/X"), 0);
}

TEST_F(AccountDialogTest, EnablingTwiceKeepsOneEntry) {
  open();
  for (int i = 0; i < 2; ++i) {
    buttonWithText(QString::fromUtf8("在此设备启用群回复"))->click();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("ai-account-notice") != nullptr; }));
    EXPECT_EQ(find<QLabel>("ai-account-notice")->text(),
              QString::fromUtf8("本设备已获授权，在线时响应群内 @ 和引用。"));
    // The next round's click needs an enabled button, and after the last round this makes sure
    // enabling has finished before the lists are read.
    ASSERT_TRUE(waitUntil([&] { return buttonWithText(QString::fromUtf8("在此设备启用群回复"))->isEnabled(); }));
  }
  EXPECT_EQ(session->aiRunner().enabledIds(), QStringList({"X"}));
  // The list is checked in the runner's memory and in the store, where it lies under the signed-in
  // owner's scope, not under X's.
  const auto stored = await(chatStore->snapshot(session->chatScope().value(), "ai-runner-accounts"));
  EXPECT_EQ(stored->value("ids").toArray(), QJsonArray({"X"}));
}

// The owner pays for the account's answers, so the dialog says when the call budget left messages of
// the groups unanswered on this device.
TEST_F(AccountDialogTest, ShowsHowManyMessagesTheCallBudgetLeftUnanswered) {
  open();
  EXPECT_EQ(find<QLabel>("ai-account-budget"), nullptr);
  nav->pop();
  settle();
  // A model service that refuses every connection: each pass buys nothing, but each try is a call.
  AiProvider bound = provider("p1", "本地");
  bound.baseUrl = "http://127.0.0.1:9/v1";
  bound.model = "m";
  await(session->aiProviders()->add(bound));
  // Endpoint and model must match the provider added above, or the runner skips the account
  // without a call. `modelEndpoint` gives the address the same form the runner compares.
  SessionProbe::setAiConversations(*session,
                                   {QJsonObject{{"id", "c-x"},
                                                {"aiAccountId", "X"},
                                                {"boundEndpoint", AiAccountRunner::modelEndpoint(bound.baseUrl)},
                                                {"boundModel", "m"}}});
  server.route("GET", "/ai/runner/groups",
               TestResponse::json({{"groups", QJsonArray{QJsonObject{{"id", "g1"}, {"afterSequence", 0}}}}}));
  server.route("POST", "/ai/runner/claim", TestResponse::json({{"state", "claimed"}}));
  // All three come from member B, so they draw on one member's budget.
  QList<QJsonObject> mentions;
  for (int i = 1; i <= 3; ++i) {
    mentions << QJsonObject{{"id", QString("m%1").arg(i)},
                            {"sequence", i},
                            {"senderId", "B"},
                            {"sender", QJsonObject{{"name", "B"}}},
                            {"mentions", QJsonArray{"X"}},
                            {"createdAt", "2026-01-01T09:00:00Z"},
                            {"body", "@X"},
                            {"decrypted", true}};
  }
  // Saved under X's own scope, since the runner reads the groups as the AI account and not as the
  // owner.
  await(chatStore->saveMessages(ChatStore::scope(server.url(), "X"), "g1", mentions));
  await(session->aiRunner().enable("X"));
  // Each pass spends a call on m1 without getting an answer, so the member's budget runs out after
  // `kMemberCalls` tries. The two further passes are slack, and the loop ends as soon as a stop is
  // counted.
  for (int pass = 0; pass < AiAccountRunner::kMemberCalls + 2 && session->aiRunner().budgetStops("X") == 0; ++pass) {
    ASSERT_TRUE(waitUntil([&] { return !session->aiRunner().busy(); }));
    await(session->aiRunner().tick());
  }
  ASSERT_TRUE(waitUntil([&] { return !session->aiRunner().busy(); }));
  // m1 is among the three: its failed calls did not move the runner past it, so it is stopped
  // together with m2 and m3.
  EXPECT_EQ(session->aiRunner().budgetStops("X"), 3);
  open();
  QLabel* budget = find<QLabel>("ai-account-budget");
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->text(), QString::fromUtf8("已达到调用上限：3 条 @ 或引用未回答。"));
}

TEST_F(AccountDialogTest, PickedPhotoShowsAndIsSaved) {
  server.route("POST", "/uploads", TestResponse::json({{"imageId", "img-7"}}));
  server.route("PATCH", "/ai/accounts/X", TestResponse::json({}));
  QTemporaryFile file;
  ASSERT_NO_FATAL_FAILURE(pickPhoto(file));
  open();
  find<QToolButton>("ai-account-avatar")->click();
  ASSERT_TRUE(server.waitForRequest("POST", "/uploads"));
  // The request having reached the server does not mean its answer is in. The button is enabled
  // again when the upload is over, and only then can a save carry the new image id.
  ASSERT_TRUE(waitUntil([&] { return find<QToolButton>("ai-account-avatar")->isEnabled(); }));
  buttonWithText(QString::fromUtf8("保存"))->click();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/ai/accounts/X"));
  EXPECT_EQ(server.last("PATCH", "/ai/accounts/X")->json().value("avatarImageId").toString(), "img-7");
}

TEST_F(AccountDialogTest, APhotoThatArrivesAfterTheDialogClosedIsDropped) {
  // Held back until `answerHeld`, which lets the dialog close while the upload is still under way.
  server.route("POST", "/uploads", TestResponse::held());
  QTemporaryFile file;
  ASSERT_NO_FATAL_FAILURE(pickPhoto(file));
  open();
  find<QToolButton>("ai-account-avatar")->click();
  ASSERT_TRUE(server.waitForRequest("POST", "/uploads"));
  EXPECT_FALSE(find<QToolButton>("ai-account-avatar")->isEnabled());  // busy: no second pick
  buttonWithText(QString::fromUtf8("关闭"))->click();
  settle();
  ASSERT_EQ(find<QWidget>("ai-account-form"), nullptr);
  server.answerHeld("/uploads", TestResponse::json({{"imageId", "img-late"}}));
  // The condition is never true, so this simply gives the late answer time to do harm before the
  // checks that nothing was saved or shown.
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(server.count("PATCH", "/ai/accounts/X"), 0);
  EXPECT_EQ(toastText(), "");
}

}  // namespace
}  // namespace veko::test
