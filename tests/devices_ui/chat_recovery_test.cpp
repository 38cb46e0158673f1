// The chat recovery page over a chat encryption client the test controls: the status card, the
// four actions and what they leave on the page, the failure texts, and the capture protection asked of
// the real host channels (which cannot give it here) while the page is open.

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include "app/platform/common/method_codec.h"
#include "app/platform/method_channel.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/login_devices.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"
#include "tests/chats_ui/chats_ui_support.h"
#include "tests/devices_ui/recovery_crypto.h"
#include "tests/support/accessibility.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

using namespace veko;
using namespace veko::test;

namespace {

// The host's messenger, with a log of every call the application sends over it.
class LoggingMessenger final : public embed::BinaryMessenger {
 public:
  // Logs the call first and then passes the untouched message on, so the real host answers and the
  // log keeps the order in which the application called. Handlers for the other direction go
  // straight to the inner messenger and are not logged.
  void send(const QString& channel, const QByteArray& message, Reply reply) override {
    try {
      const platform::MethodCall call = platform::MethodCodec::decodeMethodCall(message);
      // A missing key, or arguments that are no map, give an invalid QVariant, and the entry then
      // ends with the method's name. With the key it reads like "app.veko/security_storage
      // secureDisplay true", the form the tests compare with.
      const QVariant enabled = call.arguments.toMap().value("enabled");
      log << channel + " " + call.method + (enabled.isValid() ? (enabled.toBool() ? " true" : " false") : "");
    } catch (...) {
      log << channel + " <undecodable>";
    }
    inner.send(channel, message, std::move(reply));
  }
  void setMessageHandler(const QString& channel, Handler handler) override {
    inner.setMessageHandler(channel, std::move(handler));
  }
  QStringList log;

 private:
  host::HostMessenger inner;
};

class ChatRecoveryTest : public ChatScreensTest {
 protected:
  // start() comes first because the client and the pages need its session. The session and the
  // test then share one RecoveryCrypto, so a test can script its answers and read its calls while
  // the page uses it. The messenger is made the default before any page opens, so the page's
  // capture requests reach the log.
  ChatRecoveryTest() {
    start();
    crypto = std::make_shared<RecoveryCrypto>(
        "me", std::dynamic_pointer_cast<RemoteBackend>(session->backend()), [] { return true; }, chatStore);
    SessionProbe::chatCrypto(*session) = crypto;
    platform::MethodChannel::setDefaultMessenger(&messenger);
    host::HostChannelsOptions options;
    options.settingsPath = dir.filePath("desktop.ini");
    options.keySource = {QString(), QString(), dir.filePath("user-data.key")};
    hostWindow = std::make_unique<QWidget>();
    channels = std::make_unique<host::HostChannels>(messenger, hostWindow.get(), options);  // this platform's guard
  }
  ~ChatRecoveryTest() override {
    // The window goes while the messenger and the host channels still exist, because a closing
    // page sends one more call to lift the capture protection. Left to the base class, it would be
    // destroyed only after the members here. The default messenger is then cleared, as it points
    // to a member about to go.
    window.reset();
    platform::MethodChannel::setDefaultMessenger(nullptr);
  }

  ChatRecoveryScreen* openPage(bool dark = false) {
    page = new ChatRecoveryScreen(session.get());
    show(page, {1280, 860}, dark);
    // Waits for a status or an error, because a failed first load never brings a status and
    // waiting for that alone would time out.
    EXPECT_TRUE(waitUntil([&] { return page->status().has_value() || !page->error().isEmpty(); }));
    settle();
    return page;
  }
  // Gives an empty string for a label that is missing, hidden or empty, so comparing with "" means
  // that nothing can be read there. Visibility is taken relative to the page, which works even if
  // the window itself is not on screen.
  QString textOf(const char* name) const {
    auto* label = page->findChild<QLabel*>(name);
    return label && label->isVisibleTo(page) ? label->text() : QString();
  }
  // Runs the named button's action and waits until the page is idle again.
  void press(const char* name) {
    // The page must be idle and the button enabled. It cannot be used while the client is on hold,
    // since the page would never become idle; those tests click directly. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    auto* button = page->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    click(button);
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    settle();
  }
  // Expected times are converted with the machine's own zone, so the tests pass wherever they run.
  static QString local(const QDateTime& utc) { return utc.toLocalTime().toString("yyyy-MM-dd HH:mm"); }

  std::shared_ptr<RecoveryCrypto> crypto;
  LoggingMessenger messenger;
  std::unique_ptr<QWidget> hostWindow;
  // Declared after the messenger and the host window, which it was given, and so destroyed before
  // both of them.
  std::unique_ptr<host::HostChannels> channels;
  ChatRecoveryScreen* page = nullptr;
};

TEST_F(ChatRecoveryTest, DisplayTimeIsLocalToTheMinuteOrUnknown) {
  const QDateTime utc(QDate(2026, 12, 14), QTime(8, 5, 59), Qt::UTC);
  // The first two values are the same instant, 16:05:59 at +08:00 being 08:05:59 UTC. Seconds are
  // cut off and not rounded, so 08:05:59.789 stays at minute 05. A date that does not exist, such
  // as 30 February, is unknown and does not roll over into March, and a bare number is not read as
  // a time.
  const struct {
    QJsonValue value;
    QString shown;
  } cases[] = {
      {QJsonValue("2026-12-14T08:05:59.789Z"), local(utc)},
      {QJsonValue("2026-12-14T16:05:59+08:00"), local(utc)},
      {QJsonValue("2026-01-02T03:04:59"), "2026-01-02 03:04"},  // no zone: already local
      {QJsonValue("+12026-01-02T03:04:00"), "12026-01-02 03:04"},
      {QJsonValue(QJsonValue::Null), "时间未知"},
      {QJsonValue(QJsonValue::Undefined), "时间未知"},
      {QJsonValue("soon"), "时间未知"},
      {QJsonValue("2026-02-30T00:00:00Z"), "时间未知"},
      {QJsonValue(1765699506), "时间未知"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatRecoveryScreen::displayTime(c.value), c.shown) << c.value.toVariant().toString().toStdString();
  }
}

TEST_F(ChatRecoveryTest, TheCardFollowsTheStatus) {
  // Set before the page opens, because the page asks for the status as soon as it is there.
  crypto->statusFailure = std::make_exception_ptr(ApiException("网络不可用", 0));
  openPage();
  // A failed first load keeps the reading line and shows the failure.
  EXPECT_EQ(textOf("chat-recovery-status"), "正在读取备份状态…");
  EXPECT_EQ(page->error(), "网络不可用");
  EXPECT_EQ(textOf("chat-recovery-error"), "网络不可用");
  EXPECT_EQ(textOf("chat-recovery-verified"), "这份备份尚未在本机验证恢复凭据");
  crypto->statusFailure = nullptr;

  const QDateTime updated(QDate(2026, 12, 14), QTime(8, 5), Qt::UTC);
  // Sizes are divided by 1,048,576: 5,242,880 bytes show as 5.00 MiB, 16,777,216 as 16 MiB, and a
  // single byte as 0.00. A missing "verifiedAt" means not verified, while an unreadable one still
  // counts as verified, at an unknown time. A summary that is no object and an error that is no
  // text are left out.
  const struct {
    const char* name;
    QJsonObject status;
    QString line, usage, summary, verified, backupError;
  } cases[] = {
      {"no backup",
       {{"backup", QJsonValue::Null}, {"maxCiphertextBytes", 16777216}, {"summary", QJsonValue::Null}},
       "尚未创建备份",
       "",
       "",
       "这份备份尚未在本机验证恢复凭据",
       ""},
      {"backup",
       {{"backup", QJsonObject{{"updatedAt", "2026-12-14T08:05:00Z"}, {"bytes", 5242880}}},
        {"maxCiphertextBytes", 16777216},
        {"summary", QJsonObject{{"chats", 3}, {"messages", 120}, {"attachmentKeys", 4}}},
        {"verifiedAt", "2026-12-14T08:05:00Z"},
        {"error", "备份超过当前恢复上限，原数据已保留"}},
       "最近成功：" + local(updated),
       "已用 5.00 MiB / 16 MiB",
       "3 个会话 · 120 条记录 · 4 份附件解密信息",
       "凭据已验证：" + local(updated),
       "最近备份未完成：备份超过当前恢复上限，原数据已保留"},
      {"odd values",
       {{"backup", QJsonObject{{"updatedAt", "last week"}, {"bytes", 1}}},
        {"maxCiphertextBytes", 16777216},
        {"summary", "3 个会话"},
        {"verifiedAt", "garbage"},
        {"error", 5}},
       "最近成功：时间未知",
       "已用 0.00 MiB / 16 MiB",
       "",
       "凭据已验证：时间未知",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one page, so each also has to remove what the one before left: the last one
    // must clear the summary and the backup error of the full card.
    crypto->status = c.status;
    press("chat-recovery-refresh");
    EXPECT_EQ(textOf("chat-recovery-status"), c.line);
    EXPECT_EQ(textOf("chat-recovery-usage"), c.usage);
    EXPECT_EQ(textOf("chat-recovery-summary"), c.summary);
    EXPECT_EQ(textOf("chat-recovery-verified"), c.verified);
    EXPECT_EQ(textOf("chat-recovery-backup-error"), c.backupError);
  }
  // The error of the failed first load is still there: only an action clears it.
  EXPECT_EQ(page->error(), "网络不可用");
  picture("chat-recovery-backup-light-zh");
}

TEST_F(ChatRecoveryTest, CreateShowsTheSameCodeTwiceAndBackupNowSaysSo) {
  openPage();
  EXPECT_EQ(page->findChild<QLabel*>("chat-recovery-code")->isVisibleTo(page), false);
  picture("chat-recovery-none-light-zh");
  // Holding the client keeps the action unfinished, so the page can be looked at halfway. The
  // button is therefore clicked directly, as press() would wait for an end that cannot come yet.
  crypto->hold = true;
  click(page->findChild<QPushButton*>("chat-recovery-create"));
  // While it runs every button and the entry are disabled, with a progress bar.
  EXPECT_TRUE(page->busy());
  for (const char* name : {"chat-recovery-refresh", "chat-recovery-create", "chat-recovery-backup-now",
                           "chat-recovery-verify", "chat-recovery-recover"}) {
    EXPECT_FALSE(page->findChild<QPushButton*>(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(page->codeEntry()->isEnabled());
  EXPECT_TRUE(page->findChild<QProgressBar*>("chat-recovery-progress")->isVisibleTo(page));
  crypto->hold = false;
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  settle();
  EXPECT_EQ(page->shownCode(), RecoveryCrypto::kCode);
  EXPECT_TRUE(textOf("chat-recovery-code").contains(RecoveryCrypto::kCode));
  press("chat-recovery-create");
  EXPECT_EQ(page->shownCode(), RecoveryCrypto::kCode);
  // The client was asked both times, so the equal code is its answer and not one the page
  // remembered.
  EXPECT_EQ(crypto->calls.count("create"), 2);
  picture("chat-recovery-code-light-zh");

  // The code stays through other actions; a fresh backup says so and every action reloads the status.
  const int statuses = crypto->calls.count("status");
  press("chat-recovery-backup-now");
  EXPECT_EQ(textOf("chat-recovery-notice"), "加密备份已更新");
  EXPECT_EQ(page->shownCode(), RecoveryCrypto::kCode);
  EXPECT_EQ(crypto->calls.count("status"), statuses + 1);
  EXPECT_FALSE(page->findChild<QProgressBar*>("chat-recovery-progress")->isVisibleTo(page));
}

TEST_F(ChatRecoveryTest, VerifyAndRecoverEmptyTheEntryOnlyOnSuccess) {
  openPage();
  QLineEdit* entry = page->codeEntry();
  EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(entry->inputMethodHints() & Qt::ImhSensitiveData);
  EXPECT_TRUE(entry->inputMethodHints() & Qt::ImhNoPredictiveText);

  // A bad code keeps the entry and shows the client's refusal.
  entry->setText("too-short");
  press("chat-recovery-verify");
  EXPECT_EQ(textOf("chat-recovery-error"), "请输入完整的聊天恢复凭据");
  // Heard as it shows, and on the button whose work failed.
  auto* error = page->findChild<QLabel*>("chat-recovery-error");
  EXPECT_EQ(errorHeardFaults(error), QStringList());
  EXPECT_TRUE(page->findChild<QPushButton*>("chat-recovery-verify")->accessibleDescription().contains(error->text()));
  EXPECT_EQ(entry->text(), "too-short");
  EXPECT_EQ(textOf("chat-recovery-notice"), "");
  picture("chat-recovery-error-light-zh");

  // Surrounding spaces go; the counts show and the entry empties. The next action clears the error.
  entry->setText("  " + RecoveryCrypto::kCode + "\t");
  press("chat-recovery-verify");
  // The last verify call is picked out because the status reload after the action is the newest
  // entry in the list. Its text shows that the spaces and the tab were removed before the client
  // got the code.
  EXPECT_EQ(crypto->calls.filter("verify:").last(), "verify:" + RecoveryCrypto::kCode);
  EXPECT_EQ(textOf("chat-recovery-notice"), "凭据验证通过：2 个会话、37 条记录。本机聊天和设备批准状态未改变。");
  EXPECT_EQ(textOf("chat-recovery-error"), "");
  EXPECT_TRUE(entry->text().isEmpty());

  // An empty entry is not stopped by the page: the client is called with nothing after "recover:"
  // and gives the refusal itself. The status is reloaded after this failure too, which is why
  // "status" is the last call.
  entry->setText("");
  press("chat-recovery-recover");
  EXPECT_EQ(crypto->calls.last(), "status");
  EXPECT_TRUE(crypto->calls.contains("recover:"));
  EXPECT_EQ(textOf("chat-recovery-error"), "请输入完整的聊天恢复凭据");
  entry->setText(RecoveryCrypto::kCode);
  press("chat-recovery-recover");
  EXPECT_EQ(textOf("chat-recovery-notice"), "聊天身份与备份已恢复；新消息将使用新的设备密钥");
  EXPECT_TRUE(entry->text().isEmpty());
}

TEST_F(ChatRecoveryTest, FailureTextsIncludingAChannelErrorWithoutMessage) {
  openPage();
  // Exception pointers let one table hold different types for the client to throw. The code
  // "seal_failed" is not shown to the user: the message is, or a general text when the message is
  // empty.
  const struct {
    const char* name;
    std::exception_ptr failure;
    QString shown;
  } cases[] = {
      {"api", std::make_exception_ptr(ApiException("请先生成并保存聊天恢复凭据", 0)), "请先生成并保存聊天恢复凭据"},
      {"channel with message", std::make_exception_ptr(platform::PlatformError("seal_failed", "恢复凭据生成未完成")),
       "恢复凭据生成未完成"},
      // Nothing at all would look as if the button did nothing.
      {"channel without message", std::make_exception_ptr(platform::PlatformError("seal_failed", "")),
       "操作未完成，请重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto->actionFailure = c.failure;
    press("chat-recovery-backup-now");
    EXPECT_EQ(textOf("chat-recovery-error"), c.shown);
    EXPECT_EQ(textOf("chat-recovery-notice"), "");
  }
  // Without a real account the client itself is refused.
  crypto->actionFailure = nullptr;
  SessionProbe::demo(*session) = true;
  press("chat-recovery-create");
  EXPECT_EQ(textOf("chat-recovery-error"), "请先登录真实账号");
  EXPECT_FALSE(page->shownCode().has_value());
}

// In English no text of the page stays Chinese, whatever it shows: the reading line with a failure, a
// full card with the encryption client's own failure, an unknown time, a shown code, the client's
// refusal, both results, a demo account and a server without encryption. (The whole page was Chinese.)
TEST_F(ChatRecoveryTest, InEnglishNoTextOfThePageStaysChinese) {
  // The language is set before the page is built, so that its first texts are already English.
  setCurrentLanguage("en");
  // Looks up the window at each call and not once here, since the window is closed and replaced
  // near the end.
  const auto chinese = [&] { return veko::test::chineseTextsShownIn(window.get(), true); };

  crypto->statusFailure = std::make_exception_ptr(platform::PlatformError("status_failed", ""));
  openPage();
  EXPECT_EQ(textOf("chat-recovery-status"), "Reading backup status…");
  EXPECT_EQ(textOf("chat-recovery-error"), "The action did not finish. Try again");
  EXPECT_EQ(page->codeEntry()->accessibleName(), "Chat recovery code");
  EXPECT_EQ(chinese(), QStringList());

  crypto->statusFailure = nullptr;
  const QDateTime updated(QDate(2026, 12, 14), QTime(8, 5), Qt::UTC);
  // The backup error is stored in Chinese, as the client words it, and has to be translated when
  // it is shown. The unreadable "verifiedAt" brings the text for an unknown time into the same
  // card.
  crypto->status = {{"backup", QJsonObject{{"updatedAt", "2026-12-14T08:05:00Z"}, {"bytes", 5242880}}},
                    {"maxCiphertextBytes", 16777216},
                    {"summary", QJsonObject{{"chats", 3}, {"messages", 120}, {"attachmentKeys", 4}}},
                    {"verifiedAt", "garbage"},
                    {"error", "备份超过当前恢复上限，原数据已保留"}};
  press("chat-recovery-refresh");
  EXPECT_EQ(textOf("chat-recovery-status"), "Last successful backup: " + local(updated));
  EXPECT_EQ(textOf("chat-recovery-usage"), "5.00 MiB of 16 MiB used");
  EXPECT_EQ(textOf("chat-recovery-summary"), "3 chats · 120 messages · 4 attachment keys");
  EXPECT_EQ(textOf("chat-recovery-verified"), "Code verified: Time unknown");
  EXPECT_EQ(textOf("chat-recovery-backup-error"),
            "Last backup did not finish: The backup exceeds the current recovery limit; the original data is kept");
  EXPECT_EQ(chinese(), QStringList());

  press("chat-recovery-create");
  ASSERT_EQ(page->shownCode(), RecoveryCrypto::kCode);
  EXPECT_EQ(page->findChild<QLabel*>("chat-recovery-code")->accessibleName(), "Chat recovery code");
  EXPECT_EQ(chinese(), QStringList());

  page->codeEntry()->setText("too-short");
  press("chat-recovery-verify");
  EXPECT_EQ(textOf("chat-recovery-error"), "Enter the complete chat recovery code");
  EXPECT_EQ(chinese(), QStringList());
  for (const auto& [name, notice] :
       {std::pair{"chat-recovery-verify",
                  "Code verified: 2 chats, 37 messages. Chats and device approvals on this device are unchanged."},
        std::pair{"chat-recovery-recover",
                  "Chat identity and backup recovered; new messages use the new device keys"}}) {
    SCOPED_TRACE(name);
    // Filled in again for each round, because a successful verify or recover empties the entry.
    page->codeEntry()->setText(RecoveryCrypto::kCode);
    press(name);
    EXPECT_EQ(textOf("chat-recovery-notice"), notice);
    EXPECT_EQ(chinese(), QStringList());
  }
  press("chat-recovery-backup-now");
  EXPECT_EQ(textOf("chat-recovery-notice"), "Encrypted backup updated");
  SessionProbe::demo(*session) = true;
  press("chat-recovery-create");
  EXPECT_EQ(textOf("chat-recovery-error"), "Sign in with a real account first");
  EXPECT_EQ(chinese(), QStringList());
  // The demo mark is taken back before the second page opens, so that its text comes from the
  // failed status request and not from the account.
  SessionProbe::demo(*session) = false;
  window.reset();

  // A 404 for the status is read as a server without encryption: the card says so in its status
  // line, where other failures leave the reading line standing.
  crypto->statusFailure = std::make_exception_ptr(ApiException("not found", 404));
  openPage();
  ASSERT_TRUE(page->noEncryption());
  EXPECT_EQ(textOf("chat-recovery-status"), "This service does not offer end-to-end encryption yet");
  EXPECT_EQ(chinese(), QStringList());
}

TEST_F(ChatRecoveryTest, ErrorTextsTakeTheThemesErrorColour) {
  // The stored backup error and the failing action together put both error labels on the page, so
  // one opening checks the two of them.
  crypto->status.insert("error", "备份回执校验失败，请检查云端备份后重试");
  crypto->actionFailure = std::make_exception_ptr(ApiException("请先生成并保存聊天恢复凭据", 0));
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    openPage(dark);
    press("chat-recovery-backup-now");
    for (const char* name : {"chat-recovery-error", "chat-recovery-backup-error"}) {
      SCOPED_TRACE(name);
      auto* label = page->findChild<QLabel*>(name);
      ASSERT_TRUE(label && label->isVisibleTo(page));
      // A style may set a widget's palette only when it is polished, so this is forced before the
      // colour is read.
      label->ensurePolished();
      EXPECT_EQ(label->palette().color(QPalette::WindowText), ui::VekoPalette(dark).error());
    }
    window.reset();
  }
}

TEST_F(ChatRecoveryTest, CaptureProtectionIsAskedWhileOpenAndThePageWorksWithoutIt) {
  openPage();
  // The host here cannot keep the window out of captures: it answers with an error, and the page works on.
  EXPECT_EQ(messenger.log, QStringList{"app.veko/security_storage secureDisplay true"});
  page->codeEntry()->setText(RecoveryCrypto::kCode);
  crypto->hold = true;
  click(page->findChild<QPushButton*>("chat-recovery-create"));
  ASSERT_TRUE(page->busy());
  // Closed while the action runs: the action finishes without showing anything; the protection goes.
  QPointer<ChatRecoveryScreen> gone(page);
  window.reset();
  settle();
  EXPECT_TRUE(gone.isNull());
  EXPECT_EQ(messenger.log, (QStringList{"app.veko/security_storage secureDisplay true",
                                        "app.veko/security_storage secureDisplay false"}));
  // Released only now, so that the action ends after its page is gone. Nothing visible follows
  // that could be waited for, hence the fixed pause. The single status call is the one from
  // opening.
  crypto->hold = false;
  QTest::qWait(40);
  EXPECT_EQ(crypto->calls.count("create"), 1);
  EXPECT_EQ(crypto->calls.count("status"), 1) << "a page that is gone reloads nothing";
}

TEST_F(ChatRecoveryTest, ACodeMadeForOneAccountIsNeverShownToTheNextOne) {
  openPage();
  crypto->hold = true;
  click(page->findChild<QPushButton*>("chat-recovery-create"));
  ASSERT_TRUE(page->busy());
  // The account changes while the code is still being made. The request for "me" then runs to its
  // end, but the page must drop the answer, as that code belongs to the account that asked for it.
  signIn("someone-else");
  crypto->hold = false;
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  settle();
  EXPECT_EQ(crypto->calls.count("create"), 1);
  EXPECT_FALSE(page->shownCode().has_value());
  EXPECT_EQ(textOf("chat-recovery-code"), "");
}

TEST_F(ChatRecoveryTest, TheLoginDevicesRowOpensIt) {
  auto* devices = new LoginDevicesScreen(session.get());
  show(devices);
  click(devices->findChild<QWidget*>("login-devices-recovery"));
  ASSERT_TRUE(waitUntil([&] { return window->findChild<ChatRecoveryScreen*>() != nullptr; }));
  // This page was opened by the row and not by openPage(), so the fixture's pointer is set by
  // hand. Its status is awaited before leaving, so that the first load is over.
  page = window->findChild<ChatRecoveryScreen*>();
  ASSERT_TRUE(waitUntil([&] { return page->status().has_value(); }));
  nav->pop();
  settle();
  EXPECT_EQ(window->findChild<ChatRecoveryScreen*>(), nullptr);
  // One call when the page opened and one when it closed. Leaving by the navigator has to lift the
  // protection just as closing the window does.
  EXPECT_EQ(messenger.log.filter("secureDisplay").size(), 2);
}

TEST_F(ChatRecoveryTest, Pictures) {
  crypto->status = {{"backup", QJsonObject{{"updatedAt", "2026-12-14T08:05:00Z"}, {"bytes", 5242880}}},
                    {"maxCiphertextBytes", 16777216},
                    {"summary", QJsonObject{{"chats", 3}, {"messages", 120}, {"attachmentKeys", 4}}},
                    {"verifiedAt", QJsonValue::Null},
                    {"error", QJsonValue::Null}};
  for (const bool dark : {false, true}) {
    for (const char* language : {"zh", "en"}) {
      if (!dark && QLatin1String(language) == QLatin1String("zh")) continue;  // taken with the cases above
      setCurrentLanguage(QString::fromLatin1(language));
      openPage(dark);
      press("chat-recovery-create");
      // Too short on purpose: the picture then has the shown code, which stays through the failed
      // action, and the refusal together.
      page->codeEntry()->setText("short");
      press("chat-recovery-verify");
      picture(QStringLiteral("chat-recovery-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
}

}  // namespace
