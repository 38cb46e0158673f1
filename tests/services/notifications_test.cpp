// Local notifications against a notification server on the test's own D-Bus daemon.
#include "app/platform/notifications.h"
#include "app/core/services/push_service.h"
#include "app/core/services/translation.h"
#include "app/ui/shell/session_root.h"
#include "tests/events/events_fixture.h"
#include "tests/services/private_bus.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>

namespace veko::test {
namespace {

QJsonObject messageEvent(const QString& chatId, const QJsonObject& message) {
  return {{"type", "message"}, {"chatId", chatId}, {"message", message}};
}

// Sets the process-wide language for one test, as the root does from the appearance preference.
struct WindowLanguage {
  explicit WindowLanguage(const QString& language) { setCurrentLanguage(language); }
  ~WindowLanguage() { setCurrentLanguage(saved); }
  QString saved = currentLanguage();
};

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest() {
    EXPECT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    prefsPath = dir.filePath("preferences.ini");
    prefs = std::make_shared<Preferences>(prefsPath);
    service = makeService();
    service->bindSession("https://127.0.0.1:1", "tok");
    scope = PushService::scopeFor("https://127.0.0.1:1", "tok");
  }

  std::shared_ptr<PushService> makeService() {
    return std::make_shared<PushService>(
        platform::LocalNotifications::freedesktop(bus.connect()), [this] { return prefs; }, &clock);
  }
  // A notification server appears on the bus.
  FakeNotificationServer& startServer() {
    fake = std::make_unique<FakeNotificationServer>(bus.connect());
    EXPECT_TRUE(fake->start());
    return *fake;
  }
  void deliver(const QJsonObject& event, std::optional<QString> expected = std::nullopt) {
    await(service->fromEvent(event, expected));
  }
  QStringList delivered() {
    prefs->sync();
    QStringList ids;
    const auto stored = prefs->string(PushService::kDeliveredKeyPrefix + scope);
    for (const QJsonValue& v : QJsonDocument::fromJson(stored.value_or("[]").toUtf8()).array())
      ids.append(v.toString());
    return ids;
  }

  QTemporaryDir dir;
  PrivateBus bus;
  ManualClock clock;
  QString prefsPath;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<PushService> service;
  std::unique_ptr<FakeNotificationServer> fake;
  QString scope;
};

TEST_F(NotificationsTest, StableIdsFollowTheChatId) {
  EXPECT_EQ(PushService::stableNotificationId(""), 0);
  EXPECT_EQ(PushService::stableNotificationId("a"), 97);
  EXPECT_EQ(PushService::stableNotificationId("ab"), 3105);
  // Wraps modulo 2^31 instead of overflowing.
  qint64 h = 0;
  const QString longId = QString(40, QChar(0x9a6c));
  for (QChar c : longId) h = (h * 31 + c.unicode()) % 2147483648LL;
  EXPECT_EQ(PushService::stableNotificationId(longId), int(h));
}

TEST_F(NotificationsTest, TitlesBodiesAndRepeatsOfOneScope) {
  auto& server = startServer();
  struct Case {
    const char* name;
    QJsonObject message;
    QString title, body;
  };
  const QList<Case> cases = {
      {"sender and body", {{"id", "m1"}, {"sender", QJsonObject{{"name", "Ann"}}}, {"body", "hi"}}, "Ann", "hi"},
      {"encrypted, whatever its sender",
       {{"id", "m2"}, {"sender", QJsonObject{{"name", "Ann"}}}, {"body", "x"}, {"encryption", QJsonObject{}}},
       "VEKO",
       "收到一条加密消息，点击查看"},
      {"no sender, no body", {{"id", "m3"}}, "新消息", "[图片]"},
      // The server reads markup: the peer's tags arrive escaped and show as typed.
      {"markup in the body",
       {{"id", "m4"}, {"body", "<b>bold</b> & co"}},
       "新消息",
       "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server.shown.size();
    deliver(messageEvent("c1", c.message), scope);
    ASSERT_EQ(server.shown.size(), before + 1);
    EXPECT_EQ(server.shown.last().app, "VEKO");
    EXPECT_EQ(server.shown.last().summary, c.title);
    EXPECT_EQ(server.shown.last().body, c.body);
    EXPECT_TRUE(server.shown.last().actions.contains("default"));
  }
  // One chat keeps one notification: later ones replace the server's id of the first.
  EXPECT_EQ(server.shown[0].replaces, 0u);
  for (int i = 1; i < server.shown.size(); ++i) EXPECT_EQ(server.shown[i].replaces, server.shown[0].id);

  // The same message again shows nothing; a message without an id shows every time and is not kept.
  deliver(messageEvent("c1", {{"id", "m1"}, {"body", "hi"}}), scope);
  EXPECT_EQ(server.shown.size(), cases.size());
  deliver(messageEvent("c2", {{"body", "no id"}}));
  deliver(messageEvent("c2", {{"body", "no id"}}));
  EXPECT_EQ(server.shown.size(), cases.size() + 2);
  EXPECT_EQ(delivered(), (QStringList{"m4", "m3", "m2", "m1"}));

  // Not a message: nothing.
  deliver({{"type", "message"}, {"chatId", "c1"}, {"message", "m9"}});
  deliver({{"type", "post"}, {"chatId", "c1"}, {"message", QJsonObject{{"id", "m9"}}}});
  EXPECT_EQ(server.shown.size(), cases.size() + 2);
}

// A notice on its way to the desktop when the withdrawal runs (an incoming call's, shown outside the
// delivery queue) was shown before it: it is withdrawn as soon as the desktop names it. One shown after
// the withdrawal stays.
TEST_F(NotificationsTest, ANoticeStillOnItsWayIsWithdrawnToo) {
  auto& server = startServer();
  await(service->init());
  auto ringing = service->notify("alice", "邀请你语音通话", "d1");
  await(service->withdrawShown());
  EXPECT_TRUE(await(ringing));
  ASSERT_EQ(server.shown.size(), 1);
  EXPECT_TRUE(waitUntil([&] { return server.closed.contains(server.shown[0].id); }));

  EXPECT_TRUE(await(service->notify("VEKO", "邀请你语音通话", "d1")));
  ASSERT_EQ(server.shown.size(), 2);
  EXPECT_EQ(server.shown[1].replaces, 0u);  // the withdrawn one is not replaced, it is gone
  waitUntil([] { return false; }, 100);
  EXPECT_FALSE(server.closed.contains(server.shown[1].id));
}

// The texts the service writes itself follow the window's language; a peer's name and text are shown as
// sent, whatever the language.
TEST_F(NotificationsTest, ItsOwnTextsFollowTheWindowsLanguage) {
  auto& server = startServer();
  const WindowLanguage english(QStringLiteral("en"));
  struct Case {
    const char* name;
    QJsonObject message;
    QString title, body;
  };
  const QList<Case> cases = {
      {"encrypted",
       {{"id", "e1"}, {"sender", QJsonObject{{"name", "王"}}}, {"encryption", QJsonObject{}}},
       "VEKO",
       "New encrypted message, click to view"},
      {"no sender", {{"id", "e2"}, {"body", "新年快乐"}}, "New message", "新年快乐"},
      {"no body", {{"id", "e4"}, {"sender", QJsonObject{{"name", "王"}}}}, "王", "[Image]"},
      {"a peer's own words",
       {{"id", "e3"}, {"sender", QJsonObject{{"name", "新消息"}}}, {"body", "你好"}},
       "新消息",
       "你好"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(messageEvent("c1", c.message), scope);
    ASSERT_FALSE(server.shown.isEmpty());
    EXPECT_EQ(server.shown.last().summary, c.title);
    EXPECT_EQ(server.shown.last().body, c.body);
  }
}

TEST_F(NotificationsTest, WithoutAChatTheIdComesFromTheMillisecondClock) {
  auto& server = startServer();
  // The same millisecond gives the same id, so the second replaces the first; a later one does not.
  EXPECT_TRUE(await(service->notify("VEKO", "one")));
  EXPECT_TRUE(await(service->notify("VEKO", "two")));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(await(service->notify("VEKO", "three")));
  ASSERT_EQ(server.shown.size(), 3);
  EXPECT_EQ(server.shown[1].replaces, server.shown[0].id);
  EXPECT_EQ(server.shown[2].replaces, 0u);
}

TEST_F(NotificationsTest, PlainServersGetThePeersTextUnescaped) {
  auto& server = startServer();
  server.markup = false;
  deliver(messageEvent("c1", {{"id", "m1"}, {"body", "<b>x</b>"}}));
  ASSERT_EQ(server.shown.size(), 1);
  EXPECT_EQ(server.shown[0].body, "<b>x</b>");
}

TEST_F(NotificationsTest, TheHundredNewestIdsStayAcrossARestart) {
  auto& server = startServer();
  for (int i = 1; i <= 101; ++i) deliver(messageEvent("c1", {{"id", QString("m%1").arg(i)}}), scope);
  ASSERT_EQ(server.shown.size(), 101);
  const QStringList ids = delivered();
  ASSERT_EQ(ids.size(), 100);
  EXPECT_EQ(ids.first(), "m101");
  EXPECT_EQ(ids.last(), "m2");

  // A new process over the same preferences file.
  service.reset();
  prefs = std::make_shared<Preferences>(prefsPath);
  service = makeService();
  deliver(messageEvent("c1", {{"id", "m2"}}), scope);
  EXPECT_EQ(server.shown.size(), 101);
  deliver(messageEvent("c1", {{"id", "m1"}}), scope);
  EXPECT_EQ(server.shown.size(), 102);
}

// What the server names is kept and shown bounded: ids of a megabyte keep the list of notified ids
// small (and still tell a repeat), a list written whole by an earlier version shrinks at the next
// notice, and a peer's name and text of a million letters reach the notice cut.
TEST_F(NotificationsTest, IdsNamesAndTextsFromTheServerAreBounded) {
  auto& server = startServer();
  const auto longId = [](int i) { return QString(1 << 20, QChar('a' + i % 26)) + QString::number(i); };
  for (int i = 0; i < 12; ++i) deliver(messageEvent("c1", {{"id", longId(i)}}), scope);
  ASSERT_EQ(server.shown.size(), 12);
  const auto storedSize = [&] {
    prefs->sync();
    return prefs->string(PushService::kDeliveredKeyPrefix + scope).value_or(QString()).size();
  };
  EXPECT_LT(storedSize(), 64 * 1024);
  EXPECT_EQ(delivered().size(), 12);
  deliver(messageEvent("c1", {{"id", longId(3)}}), scope);  // a repeat shows nothing
  EXPECT_EQ(server.shown.size(), 12);

  // A list kept whole before.
  QStringList old;
  for (int i = 0; i < 20; ++i) old << longId(i + 100);
  prefs->setString(PushService::kDeliveredKeyPrefix + scope,
                   QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(old)).toJson(QJsonDocument::Compact)));
  prefs->sync();
  deliver(messageEvent("c1", {{"id", longId(105)}}), scope);  // known: nothing shown, the list shrinks
  EXPECT_EQ(server.shown.size(), 12);
  EXPECT_LT(storedSize(), 64 * 1024);

  const QString huge(1000000, QChar(0x4e00));
  deliver(messageEvent("c1", {{"id", "m-long"}, {"sender", QJsonObject{{"name", huge}}}, {"body", huge}}), scope);
  ASSERT_EQ(server.shown.size(), 13);
  EXPECT_LE(server.shown.last().summary.size(), PushService::kTitleLength + 1);
  EXPECT_LE(server.shown.last().body.size(), PushService::kBodyLength + 1);
  EXPECT_TRUE(server.shown.last().body.startsWith(QString(100, QChar(0x4e00))));
}

TEST_F(NotificationsTest, AnotherSignInsEventShowsNothing) {
  auto& server = startServer();
  deliver(messageEvent("c1", {{"id", "m1"}}), PushService::scopeFor("https://127.0.0.1:1", "old-token"));
  EXPECT_TRUE(server.shown.isEmpty());
  // Without a stored scope the current one is the empty text.
  await(service->clearSession());
  deliver(messageEvent("c1", {{"id", "m1"}}), scope);
  EXPECT_TRUE(server.shown.isEmpty());
  deliver(messageEvent("c1", {{"id", "m1"}}), QString());
  EXPECT_EQ(server.shown.size(), 1);
  // No expected scope: no check.
  service->bindSession("https://127.0.0.1:1", "tok");
  deliver(messageEvent("c1", {{"id", "m2"}}));
  EXPECT_EQ(server.shown.size(), 2);
}

TEST_F(NotificationsTest, AClickOnOurNotificationWaitsAsThePendingChat) {
  auto& server = startServer();
  int changes = 0;
  QObject::connect(service.get(), &PushService::pendingChatChanged, [&] { ++changes; });
  deliver(messageEvent("chat-7", {{"id", "m1"}}), scope);
  ASSERT_EQ(server.shown.size(), 1);

  // Clicks are broadcast: one on another program's notification changes nothing.
  server.click(server.shown[0].id + 100);
  server.click(server.shown[0].id);
  ASSERT_TRUE(waitUntil([&] { return service->pendingChat() == "chat-7"; }));
  EXPECT_EQ(changes, 1);

  await(service->clearSession());
  EXPECT_EQ(service->pendingChat(), "");
}

TEST_F(NotificationsTest, WithoutABusNotificationsAreQuietlyUnavailable) {
  // The attempt fails before it ever waits; every caller still gets its answer, and each call retries.
  auto busless = std::make_shared<PushService>(
      platform::LocalNotifications::freedesktop(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "no-bus")),
      [this] { return prefs; }, &clock);
  EXPECT_FALSE(await(busless->notify("t", "b", QString("c1"))));
  await(busless->fromEvent(messageEvent("c1", {{"id", "m1"}}), scope));
  EXPECT_FALSE(await(busless->notify("t", "b")));
  EXPECT_FALSE(busless->initialized());
  EXPECT_TRUE(delivered().isEmpty());
  QDBusConnection::disconnectFromBus("no-bus");
}

TEST_F(NotificationsTest, WithoutAServerNothingIsRecordedUntilOneAppears) {
  EXPECT_FALSE(await(service->notify("t", "b", QString("c1"))));
  deliver(messageEvent("c1", {{"id", "m1"}}), scope);
  EXPECT_FALSE(service->initialized());
  EXPECT_TRUE(delivered().isEmpty());

  auto& server = startServer();
  deliver(messageEvent("c1", {{"id", "m1"}}), scope);
  EXPECT_TRUE(service->initialized());
  ASSERT_EQ(server.shown.size(), 1);
  EXPECT_EQ(delivered(), QStringList{"m1"});

  // A refusal is not recorded either, so the message is tried again.
  server.refuse = true;
  deliver(messageEvent("c1", {{"id", "m2"}}), scope);
  EXPECT_EQ(delivered(), QStringList{"m1"});
  server.refuse = false;
  deliver(messageEvent("c1", {{"id", "m2"}}), scope);
  EXPECT_EQ(delivered(), (QStringList{"m2", "m1"}));
}

// A real session on the loopback stream, the real notification service, and the root's view of it.
class LiveNotificationsTest : public EventsTest {
 protected:
  LiveNotificationsTest() {
    session->dispose();
    live = std::make_shared<PushService>(
        platform::LocalNotifications::freedesktop(bus.connect()), [this] { return prefs; }, &clock);
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.desktopServicesActive = [] { return false; };
    env.push = live;
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                            std::shared_ptr<ChatStore> s) {
      auto made = std::make_shared<FakeCrypto>(id, b, current, s);
      cryptos.append(made);
      return made;
    };
    session = std::make_shared<Session>(chatStore, env);
    QObject::connect(session.get(), &Session::reportUpdates,
                     [this](const std::optional<QString>& id) { reports.append(id); });
  }

  PrivateBus bus;
  std::shared_ptr<PushService> live;
};

TEST_F(LiveNotificationsTest, AStreamedMessageShowsAndItsClickReachesTheRoot) {
  FakeNotificationServer notices(bus.connect());
  ASSERT_TRUE(notices.start());
  SessionRootAdapter root(session, dir.filePath("root.ini"));
  int pending = 0;
  QObject::connect(&root, &RootSession::pendingChatChanged, [&] { ++pending; });

  open();
  live->bindSession(server.url(), "tok");
  SessionProbe::foreground(*session) = false;
  send({{"type", "message"},
        {"chatId", "c1"},
        {"message", QJsonObject{{"id", "m1"}, {"body", "hello"}, {"sender", QJsonObject{{"name", "Bo"}}}}}});
  // Shown, and the answer taken in: the message is recorded only once the server's id came back.
  const QString delivered = PushService::kDeliveredKeyPrefix + PushService::scopeFor(server.url(), "tok");
  ASSERT_TRUE(waitUntil([&] {
    prefs->sync();
    return notices.shown.size() == 1 && prefs->string(delivered).value_or("").contains("m1");
  }));
  EXPECT_EQ(notices.shown[0].summary, "Bo");
  EXPECT_EQ(notices.shown[0].body, "hello");

  notices.click(notices.shown[0].id);
  ASSERT_TRUE(waitUntil([&] { return root.pendingChatId() == "c1"; }));
  EXPECT_EQ(pending, 1);
  root.clearPendingChat();
  EXPECT_EQ(live->pendingChat(), "");
}

// Under the desktop lock the session hands over a notice that names nobody; it reads in the window's
// language like the service's own texts.
TEST_F(LiveNotificationsTest, AMessageUnderTheLockIsAnnouncedInTheWindowsLanguage) {
  FakeNotificationServer notices(bus.connect());
  ASSERT_TRUE(notices.start());
  open();
  live->bindSession(server.url(), "tok");
  SessionProbe::foreground(*session) = false;
  await(SessionProbe::setDesktopLock(*session, true));
  const WindowLanguage english(QStringLiteral("en"));
  send({{"type", "message"},
        {"chatId", "c1"},
        {"message", QJsonObject{{"id", "m1"}, {"body", "hello"}, {"sender", QJsonObject{{"name", "Bo"}}}}}});
  ASSERT_TRUE(waitUntil([&] { return notices.shown.size() == 1; }));
  EXPECT_EQ(notices.shown[0].summary, "VEKO");
  EXPECT_EQ(notices.shown[0].body, "New message, click to view");
}

// What the desktop listed of the account before the lock is withdrawn when it comes; the lock's own
// notices that follow stay, and still lead to their chat.
TEST_F(LiveNotificationsTest, TheLockWithdrawsWhatWasShownBeforeIt) {
  FakeNotificationServer notices(bus.connect());
  ASSERT_TRUE(notices.start());
  open();
  live->bindSession(server.url(), "tok");
  SessionProbe::foreground(*session) = false;
  for (const char* chat : {"c1", "c2"}) {
    send({{"type", "message"},
          {"chatId", chat},
          {"message",
           QJsonObject{
               {"id", QString("m-") + chat}, {"body", "meet at noon"}, {"sender", QJsonObject{{"name", "Bo"}}}}}});
  }
  ASSERT_TRUE(waitUntil([&] { return notices.shown.size() == 2; }));
  EXPECT_TRUE(notices.closed.isEmpty());

  await(SessionProbe::setDesktopLock(*session, true));
  ASSERT_TRUE(waitUntil([&] { return notices.closed.size() == 2; }));
  EXPECT_EQ(QSet<uint>(notices.closed.begin(), notices.closed.end()),
            (QSet<uint>{notices.shown[0].id, notices.shown[1].id}));

  send({{"type", "message"}, {"chatId", "c1"}, {"message", QJsonObject{{"id", "m3"}, {"body", "later"}}}});
  // Shown, and the server's answer taken in (a click before that is not yet known to be ours).
  const QString delivered = PushService::kDeliveredKeyPrefix + PushService::scopeFor(server.url(), "tok");
  ASSERT_TRUE(waitUntil([&] {
    prefs->sync();
    return notices.shown.size() == 3 && prefs->string(delivered).value_or("").contains("m3");
  }));
  EXPECT_EQ(notices.closed.size(), 2);
  // A click on a withdrawn notice is not ours any more; the lock's own notice still is.
  // The clicks arrive in order: had the first counted, it would have come before the second.
  QStringList pending;
  QObject::connect(live.get(), &PushService::pendingChatChanged, [&] { pending.append(live->pendingChat()); });
  notices.click(notices.shown[1].id);
  notices.click(notices.shown[2].id);
  ASSERT_TRUE(waitUntil([&] { return !pending.isEmpty(); }));
  EXPECT_EQ(pending, QStringList{"c1"});
}

// Desktop notices go with the account that showed them: whenever it stops being the account shown
// unlocked (signed out, another account signed in, or the lock), what it showed leaves the desktop,
// the notices on their way included.
TEST_F(LiveNotificationsTest, NoticesGoWithTheAccountThatShowedThem) {
  FakeNotificationServer notices(bus.connect());
  ASSERT_TRUE(notices.start());
  SessionRootAdapter root(session, dir.filePath("root.ini"));
  server.route("POST", "/auth/login",
               TestResponse::json({{"token", "tok-b"}, {"user", QJsonObject{{"id", "b"}, {"name", "b"}}}}));
  server.route("GET", "/auth/sessions", TestResponse::json({{"sessions", QJsonArray{}}}));
  server.route("POST", "/auth/session-device", TestResponse::json({{"ok", true}}));
  server.route("POST", "/auth/logout", TestResponse::json({{"ok", true}}));
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const Case cases[]{
      {"signed out", [&] { await(session->logout()); }},
      {"another account signed in", [&] { await(session->login("b@example.org", "pw")); }},
      {"locked", [&] { await(SessionProbe::setDesktopLock(*session, true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn("u1");
    live->bindSession(server.url(), "tok");
    SessionProbe::foreground(*session) = false;
    const qsizetype first = notices.shown.size();
    for (const char* chat : {"c1", "c2"}) {
      const QJsonObject message{{"id", QString("%1-%2").arg(c.name, chat)},
                                {"body", "door code 4471"},
                                {"sender", QJsonObject{{"name", "Bo"}}}};
      await(SessionProbe::onEvent(*session, messageEvent(chat, message)));
    }
    ASSERT_TRUE(waitUntil([&] { return notices.shown.size() == first + 2; }));
    QList<uint> mine;
    for (qsizetype i = first; i < notices.shown.size(); ++i) mine.append(notices.shown[i].id);

    c.leave();
    const auto left = [&] {
      return std::count_if(mine.begin(), mine.end(), [&](uint id) { return !notices.closed.contains(id); });
    };
    waitUntil([&] { return left() == 0; });
    EXPECT_EQ(left(), 0);
  }
}

}  // namespace
}  // namespace veko::test
