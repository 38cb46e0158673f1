// The live event stream and the poll against the loopback server: the 45 s watchdog, the backoff and
// its reset on "ready", expiry on 401, lines that must be ignored, stale connections, what each event
// does to the session, the 5 s poll with its sixth-tick jobs, and no poll or stream in the demo.

#include "tests/events/events_fixture.h"

#include "app/core/session/presence.h"
#include "app/core/session/social_inbox.h"
#include "tests/support/session_probe.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QPointer>
#include <vector>

using namespace veko;
using namespace veko::test;
using namespace std::chrono_literals;

namespace {

// Real time for a line with no visible effect to reach the client.
void settle() {
  waitUntil([] { return false; }, 300);
}

QList<QString> reportIds(const QList<std::optional<QString>>& reports) {
  QList<QString> ids;
  for (const auto& id : reports) {
    if (id && !id->startsWith("mark-")) ids.append(*id);
  }
  return ids;
}

}  // namespace

// ---- the stream: watchdog, backoff, expiry ----

TEST_F(EventsTest, WatchdogReopensAStreamSilentFor45Seconds) {
  open();
  send({{"type", "presence"}, {"userId", "p1"}, {"online", true}});
  sync();
  ASSERT_TRUE(session->presence().online("p1"));

  // Keep-alive comments count as life.
  clock.advance(30s);
  // Waited for until the session has read it (its watchdog starts again): a data line sent as a marker
  // would count as life itself.
  const TimerHandle* watchdog = SessionProbe::eventsWatchdog(*session);
  stream()->sendLine(": keep-alive");
  ASSERT_TRUE(waitUntil([&] { return SessionProbe::eventsWatchdog(*session) != watchdog; }));
  clock.advance(44s);
  EXPECT_FALSE(reconnectPending());
  EXPECT_EQ(stream()->connections(), 1);

  // 45 s after the last line: peers are no longer known, and the stream is reopened after 0.5 s.
  const int before = notifications;
  clock.advance(1s);
  EXPECT_TRUE(reconnectPending());
  EXPECT_FALSE(session->presence().online("p1"));
  EXPECT_GT(notifications, before);
  clock.advance(499ms);
  EXPECT_TRUE(reconnectPending());
  clock.advance(1ms);
  connected(2);
}

TEST_F(EventsTest, BackoffDoublesUpTo16SecondsAndOnlyReadyResetsIt) {
  signIn("u1");
  stream()->setStatus(503);
  session->startRealtime();
  ASSERT_TRUE(stream()->waitForConnection(1));
  failed();

  const QList<int> delays{500, 1000, 2000, 4000, 8000, 16000, 16000};
  for (int i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(std::chrono::milliseconds(delays[i] - 1));
    ASSERT_TRUE(reconnectPending());
    clock.advance(1ms);
    ASSERT_FALSE(reconnectPending());
    ASSERT_TRUE(stream()->waitForConnection(i + 2));
    failed();
  }

  // A restart is no "ready": the failing stream keeps the long delay.
  session->startRealtime();
  ASSERT_TRUE(stream()->waitForConnection(delays.size() + 2));
  failed();
  clock.advance(15999ms);
  EXPECT_TRUE(reconnectPending());

  // The next attempt gets through and says "ready"; the next failure starts over at 0.5 s.
  stream()->setStatus(200);
  clock.advance(1ms);
  connected(delays.size() + 3);
  send({{"type", "ready"}});
  sync();
  stream()->drop();
  failed();
  clock.advance(499ms);
  EXPECT_TRUE(reconnectPending());
  clock.advance(1ms);
  EXPECT_FALSE(reconnectPending());
  connected(delays.size() + 4);
}

TEST_F(EventsTest, StreamRefusedWith401ExpiresTheSessionWithoutRetry) {
  signIn("u1");
  secure->values.insert("veko_session", "tok");
  stream()->setStatus(401);
  session->startRealtime();
  ASSERT_TRUE(waitUntil([&] { return session->expired(); }));
  EXPECT_EQ(session->statusNotice(), Session::kExpiredNoticeText);
  EXPECT_FALSE(reconnectPending());
  EXPECT_TRUE(session->user());  // the account stays visible
  clock.advance(60s);
  EXPECT_EQ(stream()->connections(), 1);

  // Restarting an expired session opens nothing.
  session->startRealtime();
  settle();
  EXPECT_EQ(stream()->connections(), 1);
}

TEST_F(EventsTest, OnlyWellFormedDataLinesCarryEvents) {
  open();
  for (const char* text :
       {"data: {not json", "data: [1,2]", "data: 42", "data: \"ready\"", "data:", "", "event: report-update", "id: 7",
        ": comment", " data: {\"type\":\"report-update\",\"reportId\":\"indented\"}",
        "data: {\"type\":\"report-update\"}", "data: {\"type\":\"report-update\",\"reportId\":7}",
        "data:{\"type\":\"report-update\",\"reportId\":\"tight\"}",
        "data:  {\"type\":\"report-update\",\"reportId\":\"spaced\"}  "}) {
    stream()->sendLine(QString::fromUtf8(text));
  }
  sync();
  EXPECT_EQ(reportIds(reports), (QList<QString>{"tight", "spaced"}));
  EXPECT_EQ(stream()->connections(), 1);
  EXPECT_FALSE(reconnectPending());
}

namespace {

// A backend whose streams the test drives by hand, to play lines from a connection the session has
// already replaced.
class ScriptedStream final : public EventStream {
 public:
  void start() override { started = true; }
  void cancel() override { cancelled = true; }
  bool started = false;
  bool cancelled = false;
};

class ScriptedBackend final : public Backend {
 public:
  QList<QPointer<ScriptedStream>> streams;
  QCoro::Task<QJsonObject> call(QString, QString, QJsonValue) override { co_return QJsonObject{}; }
  std::unique_ptr<EventStream> events() override {
    auto made = std::make_unique<ScriptedStream>();
    streams.append(made.get());
    return made;
  }
  QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
};

}  // namespace

TEST_F(EventsTest, LinesAndEndOfAReplacedConnectionAreDropped) {
  auto scripted = std::make_shared<ScriptedBackend>();
  SessionProbe::signIn(*session, scripted, QJsonObject{{"id", "u1"}});
  auto report = [](const QString& id) { return line({{"type", "report-update"}, {"reportId", id}}); };

  session->startRealtime();
  ASSERT_EQ(scripted->streams.size(), 1);
  QPointer<ScriptedStream> first = scripted->streams[0];
  EXPECT_TRUE(first->started);
  emit first->lineReceived(report("one"));

  session->startRealtime();
  ASSERT_EQ(scripted->streams.size(), 2);
  EXPECT_TRUE(first->cancelled);
  // The old stream object is still alive here: what it says now must change nothing.
  ASSERT_TRUE(first);
  emit first->lineReceived(report("late"));
  emit first->finished(nullptr);
  EXPECT_FALSE(reconnectPending());

  emit scripted->streams[1]->lineReceived(report("two"));
  EXPECT_EQ(reportIds(reports), (QList<QString>{"one", "two"}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);  // released once control returns to the event loop
}

// ---- what the events do ----

TEST_F(EventsTest, ReadyReloadsReportsInboxChatsAndTakesANewerWorldControl) {
  server.route("GET", "/social/notifications/unread", TestResponse::json({{"counts", QJsonObject{{"likes", 2}}}}));
  open();
  const int chats = count("GET", "/chats");
  SessionProbe::worldPosts(*session) = {QJsonObject{{"id", "w1"}, {"scope", "public"}}};
  send({{"type", "ready"}, {"worldControl", QJsonObject{{"revision", 4}, {"paused", true}}}});
  sync();
  EXPECT_TRUE(reports.contains(std::nullopt));
  EXPECT_EQ(session->worldControl().revision, 4);
  EXPECT_TRUE(session->worldControl().paused);
  EXPECT_TRUE(session->worldPosts().isEmpty());
  EXPECT_TRUE(waitUntil([&] { return session->socialInbox().total() == 2; }));
  EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));

  // A "ready" without a world control keeps the one we have.
  send({{"type", "ready"}});
  sync();
  EXPECT_EQ(session->worldControl().revision, 4);
}

TEST_F(EventsTest, WorldControlOnlyMovesForward) {
  open();
  SessionProbe::worldPosts(*session) = {QJsonObject{{"id", "w1"}, {"scope", "public"}}};
  SessionProbe::friendPosts(*session) = {QJsonObject{{"id", "w2"}, {"scope", "public"}},
                                         QJsonObject{{"id", "f1"}, {"scope", "friends"}}};
  SessionProbe::worldHasMore(*session) = true;
  const int social = session->socialRevision();

  send({{"type", "world-control"}, {"worldControl", QJsonObject{{"revision", 2}, {"announcementId", "a1"}}}});
  sync();
  EXPECT_EQ(session->worldControl().revision, 2);
  EXPECT_EQ(session->worldControl().announcementId, QStringLiteral("a1"));
  EXPECT_TRUE(session->worldPosts().isEmpty());
  ASSERT_EQ(session->friendPosts().size(), 1);
  EXPECT_EQ(session->friendPosts()[0]["id"], "f1");
  EXPECT_FALSE(session->worldHasMore());
  EXPECT_EQ(session->socialRevision(), social + 1);

  for (const QJsonValue& stale : {QJsonValue(QJsonObject{{"revision", 2}, {"paused", true}}),
                                  QJsonValue(QJsonObject{{"revision", 1}, {"paused", true}}), QJsonValue("3")}) {
    send({{"type", "world-control"}, {"worldControl", stale}});
  }
  sync();
  EXPECT_EQ(session->worldControl().revision, 2);
  EXPECT_FALSE(session->worldControl().paused);
  EXPECT_EQ(session->socialRevision(), social + 1);
}

TEST_F(EventsTest, ModerationAndPresenceSettingsUpdateTheUser) {
  open();
  SessionProbe::user(*session)->insert("presenceRevision", 5);
  send({{"type", "moderation-update"}, {"moderation", QJsonObject{{"role", "moderator"}}}});
  send({{"type", "moderation-update"}, {"moderation", "banned"}});
  sync();
  EXPECT_EQ(session->user()->value("moderation").toObject().value("role"), "moderator");

  send({{"type", "presence"}, {"userId", "p1"}, {"online", true}});
  struct Case {
    QJsonObject event;
    bool applied;
  } cases[] = {
      {{{"revision", 4}, {"visible", false}}, false},    // older than ours
      {{{"revision", 5.5}, {"visible", false}}, false},  // not an integer
      {{{"revision", 6}, {"visible", "no"}}, false},     // not a boolean
      {{{"visible", false}}, false},                     // no revision
      {{{"revision", 5}, {"visible", false}}, true},     // an equal revision is applied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QJsonDocument(c.event).toJson(QJsonDocument::Compact).toStdString());
    sync();
    ASSERT_TRUE(session->presence().online("p1"));
    const int chats = count("GET", "/chats");
    QJsonObject event = c.event;
    event.insert("type", "presence-settings");
    send(event);
    sync();
    EXPECT_EQ(session->user()->value("presenceVisible") == QJsonValue(false), c.applied);
    EXPECT_EQ(!session->presence().online("p1"), c.applied);  // applying forgets the peers
    if (c.applied) {
      EXPECT_EQ(session->user()->value("presenceRevision").toInt(), 5);
      EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
    }
  }
}

TEST_F(EventsTest, PresenceChatAndSocialEventsReachTheirTargets) {
  server.route("GET", "/social/notifications/unread",
               TestResponse::json({{"counts", QJsonObject{{"likes", 2}, {"comments", 1}}}}));
  open();
  const int before = notifications;
  send({{"type", "presence"}, {"userId", "p1"}, {"online", true}});
  sync();
  EXPECT_TRUE(session->presence().online("p1"));
  EXPECT_GT(notifications, before);

  for (const char* type : {"chat-update", "group-update"}) {
    SCOPED_TRACE(type);
    const int chats = count("GET", "/chats");
    send({{"type", type}});
    EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
    ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
  }

  send({{"type", "social-notification"}});
  EXPECT_TRUE(waitUntil([&] { return session->socialInbox().total() == 3; }));

  // A follow change forgets who is online and reloads the account.
  const int chats = count("GET", "/chats");
  send({{"type", "follow-change"}});
  sync();
  EXPECT_FALSE(session->presence().online("p1"));
  EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
}

TEST_F(EventsTest, SocialEventsShareOneSlotPerHalfSecond) {
  open();
  // Loads are held until the test lets them end, so "a refresh started" cannot slip by unseen.
  const QStringList reads{"/chats", "/posts", "/friends", "/ai/messages"};
  for (const QString& path : reads) server.route("GET", path, TestResponse::held());
  auto burst = [&](const QList<QJsonObject>& events) {
    static int bursts = 0;
    const QString mark = QStringLiteral("burst-%1").arg(++bursts);
    QByteArray chunk;
    for (const QJsonObject& event : events) chunk += line(event).toUtf8() + "\n";
    chunk += line({{"type", "report-update"}, {"reportId", mark}}).toUtf8() + "\n";
    stream()->sendRaw(chunk);
    ASSERT_TRUE(waitUntil([&] { return reports.contains(mark); }));
  };
  auto refreshStarted = [&] { return SessionProbe::snapshotLoading(*session); };
  // Each read is answered whenever it arrives, until no load is left: on a loaded machine the reads of
  // one refresh may reach the server far apart.
  auto idle = [&] {
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const QString& path : reads) {
            while (server.answerHeld(path, TestResponse::json({{"chats", QJsonArray{}}}))) {
            }
          }
          return !SessionProbe::snapshotLoading(*session);
        },
        20000));
  };

  burst({{{"type", "group-invite"}}});
  EXPECT_TRUE(refreshStarted());
  idle();

  clock.advance(200ms);
  burst({{{"type", "friend-request"}}});
  EXPECT_FALSE(refreshStarted());

  // 500 ms after the slot was taken (a dropped event takes nothing); "call-" events are not social.
  clock.advance(300ms);
  burst({{{"type", "call-whatever-follows"}}, {{"type", "friend-request"}}});
  EXPECT_TRUE(refreshStarted());
  idle();

  // An event of any other type takes the slot too.
  clock.advance(600ms);
  burst({{{"type", "post-liked"}}});
  clock.advance(100ms);
  burst({{{"type", "group-invite"}}});
  EXPECT_FALSE(refreshStarted());
}

TEST_F(EventsTest, MessageEventsAreStoredAndNotifiedUnlessMutedOrOnScreen) {
  open();
  struct Case {
    const char* name;
    bool muted;
    bool foreground;
    bool open;
    bool notified;
  } cases[] = {
      {"background", false, false, false, true},
      {"foreground, other chat open", false, true, false, true},
      {"open but in the background", false, false, true, true},
      {"muted", true, false, false, false},
      {"open in the foreground", false, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString chatId = QStringLiteral("c%1").arg(++n);
    const QJsonObject chat{{"id", chatId}, {"muted", c.muted}};
    QJsonObject listed = chat;
    listed.insert("listed", true);
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{listed}}}));
    SessionProbe::chats(*session) = {chat};
    SessionProbe::foreground(*session) = c.foreground;
    SessionProbe::openChatId(*session) = c.open ? std::optional<QString>(chatId) : std::optional<QString>("other");
    const int pushed = push->events.size();
    const int chats = count("GET", "/chats");
    send({{"type", "message"}, {"chatId", chatId}, {"message", QJsonObject{{"id", "m1"}, {"text", "hi"}}}});
    // The chat list refresh is the handling's last step.
    ASSERT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
    ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
    // The refreshed list has landed, so it cannot overwrite the next case's rows.
    ASSERT_TRUE(waitUntil([&] { return !session->chats().isEmpty() && session->chats()[0]["listed"] == true; }));
    const QList<QJsonObject> cached = SessionProbe::messageCache(*session).value(chatId);
    ASSERT_EQ(cached.size(), 1);
    EXPECT_EQ(cached[0]["id"], "m1");
    EXPECT_EQ(push->events.size() - pushed, c.notified ? 1 : 0);
  }
  ASSERT_FALSE(push->scopes.isEmpty());
  EXPECT_EQ(push->scopes.last(), PushService::scopeFor(server.url(), "tok"));

  // A "message" without a message object is a social event like any other: nothing is stored.
  send({{"type", "message"}, {"chatId", "c9"}, {"message", "m9"}});
  sync();
  EXPECT_FALSE(SessionProbe::messageCache(*session).contains("c9"));
}

TEST_F(EventsTest, EncryptedMessageIsOpenedBeforeItIsStoredAndNotified) {
  open();
  SessionProbe::foreground(*session) = false;
  const QJsonObject sealed{{"id", "m1"}, {"encryption", QJsonObject{{"epoch", 1}}}};
  send({{"type", "message"}, {"chatId", "c1"}, {"message", sealed}});
  ASSERT_TRUE(waitUntil([&] { return !push->events.isEmpty(); }));
  ASSERT_FALSE(cryptos.isEmpty());
  ASSERT_EQ(crypto().calls.size(), 1);
  EXPECT_EQ(crypto().calls[0].op, "readable");
  EXPECT_EQ(crypto().calls[0].data["messages"].toArray().size(), 1);
  EXPECT_EQ(SessionProbe::messageCache(*session).value("c1").value(0)["decrypted"], true);
  EXPECT_EQ(push->events[0]["message"].toObject()["decrypted"], true);
  EXPECT_EQ(push->events[0]["chatId"], "c1");
}

// Under the desktop lock the stream keeps running, for the lock's own state, but nothing of the
// account reaches the window or the notifications until the lock lifts.
TEST_F(EventsTest, WhileLockedAMessageOnlySaysSomethingArrivedAndTheAccountWaitsForTheUnlock) {
  open();
  SessionProbe::foreground(*session) = false;
  await(SessionProbe::setDesktopLock(*session, true));
  session->startPoll();
  const int chats = count("GET", "/chats");
  const int ai = count("GET", "/ai/conversations");

  for (const char* type : {"chat-update", "ai-update", "group-update", "friend-request", "call-ringing"})
    send({{"type", type}});
  clock.advance(5s);  // a poll tick
  send({{"type", "message"},
        {"chatId", "c1"},
        {"message", QJsonObject{{"id", "m1"}, {"body", "meet at noon"}, {"sender", QJsonObject{{"name", "Alice"}}}}}});
  send({{"type", "message"},
        {"chatId", "c2"},
        {"message", QJsonObject{{"id", "m2"}, {"encryption", QJsonObject{{"epoch", 1}}}}}});
  ASSERT_TRUE(waitUntil([&] { return push->events.size() == 2; }));
  settle();
  for (const QJsonObject& shown : push->events) {
    const QJsonObject message = shown["message"].toObject();
    EXPECT_EQ(message["body"], QStringLiteral("收到一条新消息，点击查看"));
    EXPECT_EQ(message["sender"].toObject()["name"], QStringLiteral("VEKO"));
    EXPECT_FALSE(message.contains("encryption"));
    const QString all = QString::fromUtf8(QJsonDocument(shown).toJson());
    EXPECT_FALSE(all.contains("noon") || all.contains("Alice"));
  }
  EXPECT_EQ(push->events[0]["message"].toObject()["id"], "m1");       // still notified once per message
  EXPECT_TRUE(cryptos.isEmpty() || crypto().calls.isEmpty());         // nothing opened
  EXPECT_FALSE(SessionProbe::messageCache(*session).contains("c1"));  // nothing kept
  EXPECT_FALSE(SessionProbe::messageCache(*session).contains("c2"));
  EXPECT_EQ(count("GET", "/chats"), chats);
  EXPECT_EQ(count("GET", "/ai/conversations"), ai);

  // The lock lifts: what was held back is fetched.
  await(SessionProbe::setDesktopLock(*session, false));
  EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
}

// ---- what the lock leaves aside and the unlock reads again ----

namespace {

// The reads of the account's content, none of which may go out behind the lock. The lock's own state
// (the login sessions), presence reports, the stream and the call list (a call that comes under the
// lock rings on) are not among them.
bool readsContent(const TestRequest& r) {
  static const QStringList lists{
      "/me", "/chats", "/posts", "/friends", "/ai/messages", "/ai/conversations", "/social/notifications/unread"};
  return r.method == "GET" && (lists.contains(r.path()) || r.path().startsWith("/chats/"));
}

}  // namespace

class LockedEventsTest : public EventsTest {
 protected:
  LockedEventsTest() {
    server.route("GET", "/me", TestResponse::json({{"user", QJsonObject{{"id", "u1"}, {"name", "u1"}}}}));
    server.route("GET", "/ai/conversations", TestResponse::json({}));
    server.route("GET", "/calls", TestResponse::json({}));
    server.route("GET", "/auth/sessions", TestResponse::json({{"sessions", QJsonArray{}}}));
  }
  int contentReads() const {
    const QList<TestRequest> all = server.requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), readsContent));
  }
  // The marker under the lock, where "report-update" is left aside: the login sessions are read at
  // once, so every line before it has been taken in.
  void lockedSync() {
    const int before = count("GET", "/auth/sessions");
    send({{"type", "login-devices-update"}});
    ASSERT_TRUE(server.waitForRequest("GET", "/auth/sessions", before + 1));
  }
  // Waits for the reads an unlock started to be answered, so that none lands under the next lock.
  void caughtUp() {
    ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
    settle();
  }
};

// Every kind of event the session has a handler of, and the kinds it handles without one, left aside
// under the lock and read again at the unlock by what its own handler would have read. A kind added to
// the handlers without a row here fails the sweep.
TEST_F(LockedEventsTest, EveryKindLeftAsideUnderTheLockIsReadAgainAtTheUnlock) {
  open();
  SessionProbe::foreground(*session) = false;
  struct Row {
    QString kind;
    QJsonObject event;
    QStringList reads;     // read again at the unlock
    bool reports = false;  // the reports are reloaded at the unlock
  };
  const QJsonObject penalty{{"penalties", QJsonArray{QJsonObject{{"kind", "account"}}}}};
  const QList<Row> table{
      {"ai-update", {}, {"/ai/conversations"}},
      // Read under the lock itself (it is how the lock lifts), and this test's marker there.
      {"login-devices-update", {}, {}},
      {"ready", {}, {"/chats", "/posts", "/social/notifications/unread", "/ai/conversations"}, true},
      {"world-control", {{"worldControl", QJsonObject{{"revision", 99}}}}, {"/posts"}},
      {"report-update", {{"reportId", "r1"}}, {}, true},
      {"moderation-update", {{"moderation", penalty}}, {"/me"}},
      {"presence-settings", {{"revision", 9}, {"visible", false}}, {"/me", "/chats"}},
      {"presence", {{"userId", "p1"}, {"online", true}}, {"/chats"}},
      {"chat-update", {}, {"/chats"}},
      {"group-update", {}, {"/chats"}},
      {"social-notification", {}, {"/social/notifications/unread"}},
      {"message", {{"chatId", "c1"}, {"message", QJsonObject{{"id", "m1"}}}}, {"/chats"}},
      {"follow-change", {}, {"/friends"}},
      // Without a handler of their own: calls, read under the lock itself (a call rings on there), and
      // the social kinds.
      {"call-ringing", {}, {}},
      {"friend-request", {}, {"/friends"}},
  };
  QSet<QString> covered;
  for (const Row& row : table) covered.insert(row.kind);
  for (const QString& kind : SessionProbe::eventKinds()) EXPECT_TRUE(covered.contains(kind)) << kind.toStdString();

  for (const Row& row : table) {
    SCOPED_TRACE(row.kind.toStdString());
    await(SessionProbe::setDesktopLock(*session, true));
    const int read = contentReads();
    const qsizetype reported = reports.size();
    QJsonObject event = row.event;
    event.insert("type", row.kind);
    send(event);
    lockedSync();
    EXPECT_EQ(contentReads(), read);  // nothing of the account behind the lock
    EXPECT_EQ(reports.size(), reported);

    QHash<QString, int> before;
    for (const QString& path : row.reads) before.insert(path, count("GET", path));
    await(SessionProbe::setDesktopLock(*session, false));
    for (const QString& path : row.reads)
      EXPECT_TRUE(server.waitForRequest("GET", path, before.value(path) + 1)) << path.toStdString();
    if (row.reports) {
      EXPECT_TRUE(reports.mid(reported).contains(std::nullopt));
    }
    caughtUp();
  }
}

// A status hidden and a penalty set on another device while this computer was locked: the unlock reads
// the profile before it reports anything, so the hidden status is never reported online, and the
// penalty is known at once.
TEST_F(LockedEventsTest, WhatTheAccountChangedElsewhereUnderTheLockHoldsAtTheUnlock) {
  const QJsonObject penalty{
      {"kind", "account"}, {"reason", "spam"}, {"expiresAt", clock.now().addSecs(3600).toString(Qt::ISODate)}};
  const QJsonObject moderation{{"penalties", QJsonArray{penalty}}};
  server.route("GET", "/me",
               TestResponse::json({{"user", QJsonObject{{"id", "u1"},
                                                        {"name", "u1"},
                                                        {"presenceVisible", false},
                                                        {"presenceRevision", 4},
                                                        {"moderation", moderation}}}}));
  session->setForeground(true);
  open();
  ASSERT_TRUE(session->presenceEnabled());
  await(SessionProbe::setDesktopLock(*session, true));
  send({{"type", "presence-settings"}, {"revision", 4}, {"visible", false}});
  send({{"type", "moderation-update"}, {"moderation", moderation}});
  lockedSync();
  EXPECT_TRUE(session->presenceEnabled());  // left aside: not known here yet
  EXPECT_FALSE(session->accountRestriction());

  const int reported = count("POST", "/presence");
  await(SessionProbe::setDesktopLock(*session, false));
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));
  ASSERT_TRUE(waitUntil([&] { return !session->presenceEnabled(); }));
  EXPECT_TRUE(session->accountRestriction());
  clock.advance(60s);  // heartbeats, were any running
  caughtUp();
  int online = 0;
  const QList<TestRequest> all = server.requests();
  int seen = 0;
  for (const TestRequest& r : all) {
    if (r.method != "POST" || r.path() != "/presence" || seen++ < reported) continue;
    if (r.json().value("active") == QJsonValue(true)) ++online;
  }
  EXPECT_EQ(online, 0);
}

// Nothing of the account is read behind the lock by any path that reads it: a change begun before the
// lock that finishes under it, the readers asked directly, the window coming back to the front, the
// poll's ticks (the slow ones included) and the stream lost and regained. The unlock reads it again.
TEST_F(LockedEventsTest, NoPathReadsTheAccountBehindTheLock) {
  session->setForeground(true);
  open();
  session->startPoll();
  SessionProbe::openChatId(*session) = "c1";
  server.route("PATCH", "/me", TestResponse::held());
  auto hiding = session->setPresenceVisibility(false);
  ASSERT_TRUE(server.waitForRequest("PATCH", "/me"));
  caughtUp();
  await(SessionProbe::setDesktopLock(*session, true));
  const int read = contentReads();

  struct Path {
    const char* name;
    std::function<void()> run;
  };
  const Path paths[]{
      {"a change begun before the lock",
       [&] {
         ASSERT_TRUE(server.answerHeld(
             "/me", TestResponse::json({{"user", QJsonObject{{"id", "u1"}, {"presenceVisible", false}}}})));
         await(hiding);
       }},
      {"the readers asked directly",
       [&] {
         await(session->refresh());
         await(session->refreshChats());
         await(session->refreshAiConversations());
         await(session->socialInbox().refresh());
         await(session->syncMessages("c1"));
       }},
      {"the window back in front",
       [&] {
         const int connections = stream()->connections();
         for (int i = 0; i < 3; ++i) {
           session->setForeground(false);
           session->setForeground(true);
         }
         // Each return to the front opens the stream again, for the lock's own state.
         ASSERT_TRUE(waitUntil([&] { return stream()->connections() > connections; }));
         settle();
         ASSERT_TRUE(stream()->waitForConnection(stream()->connections()));
       }},
      {"the poll's ticks", [&] { clock.advance(30s); }},
      {"the stream lost and regained",
       [&] {
         const int connections = stream()->connections();
         stream()->drop();
         ASSERT_TRUE(waitUntil([&] { return reconnectPending(); }));
         clock.advance(20s);
         ASSERT_TRUE(stream()->waitForConnection(connections + 1));
         send({{"type", "ready"}});
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    path.run();
    lockedSync();
    settle();
    EXPECT_EQ(contentReads(), read);
  }

  const int chats = count("GET", "/chats");
  await(SessionProbe::setDesktopLock(*session, false));
  EXPECT_TRUE(server.waitForRequest("GET", "/chats", chats + 1));
}

// The readers a screen calls itself, behind the lock: the profile (both of its readers), an AI
// conversation picked, an older page of either feed. None may reach the server; each is read again
// once the lock lifts.
TEST_F(LockedEventsTest, TheReadersScreensCallThemselvesWaitBehindTheLock) {
  server.route("GET", "/ai/messages", TestResponse::json({{"messages", QJsonArray{}}}));
  server.route("GET", "/posts", TestResponse::json({{"posts", QJsonArray{}}}));
  open();
  caughtUp();
  const QJsonObject post{{"id", "p1"}, {"author", QJsonObject{{"id", "u2"}}}};
  SessionProbe::worldPosts(*session) = {post};
  SessionProbe::friendPosts(*session) = {post};
  SessionProbe::worldHasMore(*session) = true;
  SessionProbe::friendsHasMore(*session) = true;
  await(SessionProbe::setDesktopLock(*session, true));

  struct Reader {
    const char* name;
    std::function<QCoro::Task<void>()> run;
  };
  const Reader readers[]{
      {"refreshProfile", [&] { return session->refreshProfile(); }},
      {"refreshAccountProfile", [&] { return session->refreshAccountProfile(); }},
      {"selectAiConversation", [&] { return session->selectAiConversation("a1"); }},
      {"loadMorePosts world", [&]() -> QCoro::Task<void> { co_await session->loadMorePosts(false); }},
      {"loadMorePosts friends", [&]() -> QCoro::Task<void> { co_await session->loadMorePosts(true); }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    const int read = contentReads();
    try {
      await(reader.run());
    } catch (const std::exception&) {
      // Refused is as good as left aside; only a request sent counts.
    }
    lockedSync();
    settle();
    EXPECT_EQ(contentReads(), read);
    EXPECT_FALSE(SessionProbe::aiChat(*session).conversationId);
  }

  const int profiles = count("GET", "/me");
  await(SessionProbe::setDesktopLock(*session, false));
  EXPECT_TRUE(server.waitForRequest("GET", "/me", profiles + 1));
  caughtUp();
}

// A read sent before the lock and answered behind it: the reply is neither made readable nor kept,
// no failure notice tells of it, and the unlock reads it again.
TEST_F(LockedEventsTest, AReadAnsweredBehindTheLockIsLeftForTheUnlock) {
  struct Row {
    const char* path;
    QJsonObject reply;
    std::function<QCoro::Task<void>()> read;
    std::function<bool()> taken;  // the reply reached the session's state
  };
  const QList<Row> table{
      {"/chats",
       {{"chats", QJsonArray{QJsonObject{{"id", "c9"}, {"name", "Bo"}, {"lastMessage", "door code 4471"}}}}},
       [&] { return session->refreshChats(); },
       [&] { return !session->chats().isEmpty(); }},
      {"/ai/conversations",
       {{"conversations", QJsonArray{QJsonObject{{"id", "a9"}, {"title", "door code 4471"}}}}},
       [&] { return session->refreshAiConversations(); },
       [&] { return !session->aiConversations().isEmpty(); }},
  };
  open();
  caughtUp();
  for (const Row& row : table) {
    SCOPED_TRACE(row.path);
    server.route("GET", row.path, TestResponse::held());
    const int sent = count("GET", row.path);
    auto reading = row.read();
    ASSERT_TRUE(server.waitForRequest("GET", row.path, sent + 1));
    await(SessionProbe::setDesktopLock(*session, true));
    ASSERT_TRUE(server.answerHeld(row.path, TestResponse::json(row.reply)));
    await(reading);
    lockedSync();
    EXPECT_FALSE(row.taken());
    EXPECT_FALSE(session->statusNotice());

    server.route("GET", row.path, TestResponse::json(row.reply));
    await(SessionProbe::setDesktopLock(*session, false));
    EXPECT_TRUE(server.waitForRequest("GET", row.path, sent + 2));
    caughtUp();
  }
}

namespace {

// What became of one read a screen asked.
struct Asked {
  bool done = false;
  std::exception_ptr failure;
  QJsonObject reply;
};

QCoro::Task<void> ask(QCoro::Task<QJsonObject> reading, std::shared_ptr<Asked> asked) {
  try {
    asked->reply = co_await reading;
  } catch (...) {
    asked->failure = std::current_exception();
  }
  asked->done = true;
}

QCoro::Task<void> askImage(QCoro::Task<QByteArray> reading, std::shared_ptr<Asked> asked) {
  try {
    const QByteArray bytes = co_await reading;
    asked->reply = QJsonObject{{"bytes", QString::fromLatin1(bytes)}};
  } catch (...) {
    asked->failure = std::current_exception();
  }
  asked->done = true;
}

}  // namespace

// Every read a screen sends through the request entry, each screen's own (chat and group details, a
// profile and its posts, a post, the inbox and its settings, bookmarks, reports, moderation, the AI
// accounts and attachments, a community, an older page of a conversation, the account's own profile),
// and the pictures it shows: behind the lock none reaches the server and none fails; once the lock lifts
// each goes out and is answered. A read sent before the lock and answered behind it is not handed over;
// it is asked again after the unlock.
TEST_F(LockedEventsTest, AScreensOwnReadThroughTheRequestEntryWaitsBehindTheLock) {
  const QStringList reads{"/chats/c1",
                          "/chats/c1/preferences",
                          "/chats/c1/messages?limit=40&before=m1&markRead=false",
                          "/chats/c1/community",
                          "/chats/c1/community/departments",
                          "/users/u2",
                          "/users?search=bo",
                          "/posts/p1",
                          "/posts?authorId=u2",
                          "/publishers/x1",
                          "/social/notifications?kind=likes",
                          "/social/notifications/settings",
                          "/bookmarks",
                          "/blocks",
                          "/reports?manage=false",
                          "/reports/r1",
                          "/moderation/posts?status=pending",
                          "/ai/accounts",
                          "/ai/attachments/a1",
                          "/me",
                          "/me/post-identities",
                          "/auth/sessions"};
  for (const QString& read : reads) {
    const QString component = read.section('?', 0, 0);
    if (component != "/me" && component != "/auth/sessions")
      server.route("GET", component, TestResponse::json({{"path", component}}));
  }
  server.route("GET", "/images/*", TestResponse::raw(200, "picture", "image/png"));
  server.route("GET", "/bookmarks", TestResponse::held());
  open();
  caughtUp();

  // Asked before the lock, answered behind it.
  std::vector<QCoro::Task<void>> running;
  const auto early = std::make_shared<Asked>();
  running.push_back(ask(session->api("/bookmarks"), early));
  ASSERT_TRUE(server.waitForRequest("GET", "/bookmarks", 1));
  await(SessionProbe::setDesktopLock(*session, true));
  ASSERT_TRUE(server.answerHeld("/bookmarks", TestResponse::json({{"path", "before the lock"}})));
  server.route("GET", "/bookmarks", TestResponse::json({{"path", "/bookmarks"}}));

  const qsizetype before = server.requests().size();
  QList<std::shared_ptr<Asked>> asked;
  for (const QString& read : reads) {
    asked.append(std::make_shared<Asked>());
    running.push_back(ask(session->api(read), asked.last()));
  }
  const auto picture = std::make_shared<Asked>();
  running.push_back(askImage(session->image("img1"), picture));
  lockedSync();
  settle();
  int sent = 0;
  for (const TestRequest& r : server.requests().mid(before)) {
    // The session's own read of the lock's state (this test's marker among them) is how it lifts; the
    // presence report of the lock is no read.
    if (r.method == "GET" && r.path() != "/events" && r.path() != "/auth/sessions") ++sent;
  }
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(count("GET", "/bookmarks"), 1);
  for (qsizetype i = 0; i < reads.size(); ++i) EXPECT_FALSE(asked[i]->done) << reads[i].toStdString();
  EXPECT_FALSE(picture->done);
  EXPECT_FALSE(early->done);

  const QHash<QString, int> counted = [&] {
    QHash<QString, int> all;
    for (const QString& read : reads) all.insert(read, count("GET", read.section('?', 0, 0)));
    return all;
  }();
  await(SessionProbe::setDesktopLock(*session, false));
  for (qsizetype i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].toStdString());
    const QString component = reads[i].section('?', 0, 0);
    ASSERT_TRUE(waitUntil([&] { return asked[i]->done; }));
    EXPECT_FALSE(asked[i]->failure);
    EXPECT_GT(count("GET", component), counted.value(reads[i]));
    if (component != "/me" && component != "/auth/sessions") {
      EXPECT_EQ(asked[i]->reply.value("path"), component);
    }
  }
  ASSERT_TRUE(waitUntil([&] { return picture->done && early->done; }));
  EXPECT_FALSE(picture->failure);
  EXPECT_EQ(picture->reply.value("bytes"), "picture");
  EXPECT_FALSE(early->failure);
  EXPECT_EQ(early->reply.value("path"), "/bookmarks");  // read again, not the answer from behind the lock
  caughtUp();
}

// A read waiting behind the lock ends when its account does: signed out, it fails as every request of
// a changed session does, and nothing of it is sent.
TEST_F(LockedEventsTest, AReadWaitingBehindTheLockEndsWithItsAccount) {
  server.route("POST", "/auth/logout", TestResponse::json({}));
  open();
  caughtUp();
  await(SessionProbe::setDesktopLock(*session, true));
  const auto asked = std::make_shared<Asked>();
  auto running = ask(session->api("/users/u2"), asked);
  settle();
  EXPECT_FALSE(asked->done);
  await(session->logout());
  ASSERT_TRUE(waitUntil([&] { return asked->done; }));
  ASSERT_TRUE(asked->failure);
  try {
    std::rethrow_exception(asked->failure);
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_EQ(count("GET", "/users/u2"), 0);
}

// The server's own word that this computer is locked, given to a screen's read: the lock comes down and
// the read waits behind it as every screen's read does, rather than failing there; after the unlock it
// goes out again and the screen gets what it asked for. Each lift the server grants costs one more read.
TEST_F(LockedEventsTest, AScreensReadRefusedAsLockedWaitsForTheUnlock) {
  open();
  caughtUp();
  server.route("GET", "/users/u2", TestResponse::json({{"error", "locked"}}, 423));
  const auto asked = std::make_shared<Asked>();
  auto running = ask(session->api("/users/u2"), asked);
  ASSERT_TRUE(server.waitForRequest("GET", "/users/u2"));
  ASSERT_TRUE(waitUntil([&] { return session->desktopLocked(); }));
  lockedSync();
  EXPECT_FALSE(asked->done);
  EXPECT_EQ(count("GET", "/users/u2"), 1);

  // Lifted and set again at once: asked once more, and waiting again.
  await(SessionProbe::setDesktopLock(*session, false));
  ASSERT_TRUE(server.waitForRequest("GET", "/users/u2", 2));
  ASSERT_TRUE(waitUntil([&] { return session->desktopLocked(); }));
  lockedSync();
  EXPECT_FALSE(asked->done);
  EXPECT_EQ(count("GET", "/users/u2"), 2);

  server.route("GET", "/users/u2", TestResponse::json({{"user", QJsonObject{{"id", "u2"}}}}));
  await(SessionProbe::setDesktopLock(*session, false));
  ASSERT_TRUE(waitUntil([&] { return asked->done; }));
  EXPECT_FALSE(asked->failure);
  EXPECT_EQ(asked->reply.value("user").toObject().value("id"), "u2");
  EXPECT_EQ(count("GET", "/users/u2"), 3);
  caughtUp();
}

// A call that comes under the lock rings on, whether the window is in front or not: its event reads the
// call list (the lock's own concern, as the call's ring is), and nothing else of the account. In the
// background no poll of the calls runs, so the event is the only way the call reaches this computer.
TEST_F(LockedEventsTest, ACallComingUnderTheLockRingsInTheBackgroundToo) {
  open();
  caughtUp();
  const QJsonObject chat{{"id", "c1"}, {"members", QJsonArray{QJsonObject{{"id", "u1"}}, QJsonObject{{"id", "u2"}}}}};
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{chat}}}));
  SessionProbe::chats(*session) = {chat};
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "in front" : "in the background");
    // A call of its own each time: one reset here is not rung again.
    const QString id = foreground ? "k2" : "k1";
    const QJsonObject call{{"id", id},         {"status", "ringing"}, {"callerId", "u2"},
                           {"calleeId", "u1"}, {"chatId", "c1"},      {"kind", "audio"}};
    server.route("GET", "/calls", TestResponse::json({{"calls", QJsonArray{call}}}));
    server.route("GET", "/calls/" + id, TestResponse::json({{"call", call}}));
    SessionProbe::foreground(*session) = foreground;
    session->calls()->foreground = foreground;
    await(SessionProbe::setDesktopLock(*session, true));
    const int read = contentReads();
    const int listed = count("GET", "/calls");
    send({{"type", "call-ringing"}, {"callId", id}});
    lockedSync();
    EXPECT_TRUE(waitUntil([&] { return count("GET", "/calls") > listed; }));
    EXPECT_TRUE(waitUntil([&] { return session->calls()->call().has_value(); }));
    EXPECT_EQ(contentReads(), read);
    server.route("GET", "/calls", TestResponse::json({}));
    await(session->calls()->reset());
    await(SessionProbe::setDesktopLock(*session, false));
    caughtUp();
  }
}

// ---- the poll ----

TEST_F(EventsTest, PollRefreshesChatsEveryFiveSecondsAndRunsTheSlowJobsOnTheSixthTick) {
  signIn("u1");
  session->startPoll();
  EXPECT_EQ(updateChecks, 1);  // once at start

  for (int tick = 1; tick <= 5; ++tick) {
    SCOPED_TRACE(tick);
    clock.advance(4999ms);
    EXPECT_EQ(count("GET", "/chats"), tick - 1);
    clock.advance(1ms);
    ASSERT_TRUE(server.waitForRequest("GET", "/chats", tick));
    ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
    EXPECT_EQ(updateChecks, 1);
  }
  clock.advance(5s);
  EXPECT_EQ(updateChecks, 2);
  EXPECT_TRUE(server.waitForRequest("GET", "/chats", 6));
}

TEST_F(EventsTest, PollPausesInTheBackgroundWithoutCountingTicks) {
  signIn("u1");
  session->startPoll();
  for (int tick = 1; tick <= 3; ++tick) {
    clock.advance(5s);
    ASSERT_TRUE(server.waitForRequest("GET", "/chats", tick));
    ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
  }

  SessionProbe::foreground(*session) = false;
  clock.advance(60s);
  settle();
  EXPECT_EQ(count("GET", "/chats"), 3);
  EXPECT_EQ(updateChecks, 1);

  SessionProbe::foreground(*session) = true;
  for (int tick = 4; tick <= 5; ++tick) {
    clock.advance(5s);
    ASSERT_TRUE(server.waitForRequest("GET", "/chats", tick));
    ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
  }
  EXPECT_EQ(updateChecks, 1);
  clock.advance(5s);
  EXPECT_EQ(updateChecks, 2);

  // Signed out or expired: ticks do nothing at all.
  ASSERT_TRUE(waitUntil([&] { return !SessionProbe::snapshotLoading(*session); }));
  const int chats = count("GET", "/chats");
  SessionProbe::expired(*session) = true;
  clock.advance(30s);
  SessionProbe::expired(*session) = false;
  SessionProbe::user(*session).reset();
  clock.advance(30s);
  settle();
  EXPECT_EQ(count("GET", "/chats"), chats);
  EXPECT_EQ(updateChecks, 2);
}

TEST_F(EventsTest, TheDemoHasNeitherPollNorStream) {
  await(session->enterDemo());
  ASSERT_TRUE(session->demo());
  session->startRealtime();
  clock.advance(60s);
  settle();
  EXPECT_EQ(stream()->connections(), 0);
  EXPECT_FALSE(SessionProbe::pollTimer(*session));
  EXPECT_EQ(updateChecks, 0);
}

// ---- reloads owned by other parts of the session ----

TEST_F(EventsTest, LoginDevicesReloadOnTheirEventOnReadyAndOnTheSixthTick) {
  server.route("GET", "/auth/sessions", TestResponse::json({{"sessions", QJsonArray{}}}));
  server.route("POST", "/auth/session-device", TestResponse::json({}));
  open();
  send({{"type", "login-devices-update"}});
  ASSERT_TRUE(server.waitForRequest("GET", "/auth/sessions", 1));
  send({{"type", "ready"}});
  EXPECT_TRUE(server.waitForRequest("GET", "/auth/sessions", 2));

  const int beforeRegistration = count("GET", "/auth/sessions");
  session->startPoll();
  ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/session-device") == 1; }));
  // The registration lists the login devices once it is through; counted from after that list.
  ASSERT_TRUE(server.waitForRequest("GET", "/auth/sessions", beforeRegistration + 1));
  settle();
  const int listed = count("GET", "/auth/sessions");
  clock.advance(25s);
  settle();
  EXPECT_EQ(count("GET", "/auth/sessions"), listed);
  clock.advance(5s);
  EXPECT_TRUE(server.waitForRequest("GET", "/auth/sessions", listed + 1));
  EXPECT_EQ(count("POST", "/auth/session-device"), 1);  // registered once per backend
}

TEST_F(EventsTest, AiConversationsReloadOnAiUpdateAndReady) {
  server.route("GET", "/ai/conversations", TestResponse::json({{"conversations", QJsonArray{}}}));
  open();
  send({{"type", "ai-update"}});
  ASSERT_TRUE(server.waitForRequest("GET", "/ai/conversations", 1));
  send({{"type", "ready"}});
  EXPECT_TRUE(server.waitForRequest("GET", "/ai/conversations", 2));
}
