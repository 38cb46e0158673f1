// Presence (reports, heartbeat, peer flags and their 65 s life), world control rules, the social
// inbox counters, and the session's presence visibility switch.

#include "tests/events/events_fixture.h"

#include "app/core/session/presence.h"
#include "app/core/session/social_inbox.h"
#include "app/core/session/world_control.h"
#include "tests/support/session_probe.h"

#include <QRegularExpression>
#include <climits>

using namespace veko;
using namespace veko::test;
using namespace std::chrono_literals;

namespace {

class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest() { server.route("POST", "/presence", TestResponse::json({})); }

  std::shared_ptr<RemoteBackend> backend(const QString& token) {
    return std::make_shared<RemoteBackend>(server.url(), token, &clock);
  }
  // The presence reports received, in the order they were sent.
  QList<TestRequest> reports() const {
    QList<TestRequest> found;
    for (const TestRequest& r : server.requests()) {
      if (r.method == "POST" && r.path() == "/presence") found.append(r);
    }
    std::sort(found.begin(), found.end(), [](const TestRequest& a, const TestRequest& b) {
      return a.json()["sequence"].toInt() < b.json()["sequence"].toInt();
    });
    return found;
  }
  void expectReports(int n) {
    ASSERT_TRUE(server.waitForRequest("POST", "/presence", n));
    waitUntil([] { return false; }, 100);
    ASSERT_EQ(server.count("POST", "/presence"), n);
  }

  TestServer server;
  ManualClock clock;
  int changes = 0;
};

QJsonObject directChat(const QJsonArray& members) { return {{"kind", "direct"}, {"members", members}}; }

}  // namespace

TEST_F(PresenceTest, BindReportsAtOnceAndBeatsEvery20SecondsWhileActive) {
  auto a = backend("tok-a");
  Presence presence([&] { ++changes; }, &clock);
  EXPECT_TRUE(QRegularExpression("^\\d{16,}-\\d{1,10}$").match(presence.clientId).hasMatch())
      << presence.clientId.toStdString();

  presence.bind(a, true);
  expectReports(1);
  const QJsonObject first = reports()[0].json();
  EXPECT_EQ(first, (QJsonObject{{"clientId", presence.clientId}, {"sequence", 1}, {"active", true}}));

  clock.advance(20s);
  expectReports(2);

  // Binding the same backend again reports at once and restarts the beat.
  clock.advance(10s);
  presence.bind(a, true);
  expectReports(3);
  clock.advance(19s);
  expectReports(3);
  clock.advance(1s);
  expectReports(4);

  // Another backend: the old one first hears that this device left.
  auto b = backend("tok-b");
  presence.bind(b, true);
  expectReports(6);
  QList<TestRequest> all = reports();
  EXPECT_EQ(all[4].header("authorization"), "Bearer tok-a");
  EXPECT_EQ(all[4].json()["active"], false);
  EXPECT_EQ(all[5].header("authorization"), "Bearer tok-b");
  EXPECT_EQ(all[5].json()["active"], true);
  for (int i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].json()["sequence"], i + 1);

  // Inactive: one report, peers forgotten, no beat.
  presence.snapshot({directChat({QJsonObject{{"id", "p1"}, {"online", true}}})}, presence.revision);
  ASSERT_TRUE(presence.online("p1"));
  presence.bind(b, false);
  expectReports(7);
  EXPECT_EQ(reports()[6].json()["active"], false);
  EXPECT_FALSE(presence.online("p1"));
  EXPECT_FALSE(presence.available("p1"));
  clock.advance(60s);
  expectReports(7);

  // Disposing reports inactive once more and ends everything.
  presence.bind(b, true);
  expectReports(8);
  presence.dispose();
  expectReports(9);
  EXPECT_EQ(reports()[8].json()["active"], false);
  clock.advance(60s);
  expectReports(9);
}

TEST_F(PresenceTest, AReportIsGivenUpAfterTenSecondsOnTheSessionClock) {
  server.route("POST", "/presence", TestResponse::held());
  auto a = backend("tok-a");
  {
    Presence presence([&] { ++changes; }, &clock);
    presence.bind(a, true);
    ASSERT_TRUE(server.waitForRequest("POST", "/presence"));
    EXPECT_EQ(presence.pendingReports(), 1);
    clock.advance(9999ms);
    EXPECT_EQ(presence.pendingReports(), 1);
    clock.advance(1ms);
    EXPECT_EQ(presence.pendingReports(), 0);
    EXPECT_EQ(server.heldCount(), 1);

    // The next beat still goes out; this one is abandoned with its reporter.
    clock.advance(10s);
    ASSERT_TRUE(server.waitForRequest("POST", "/presence", 2));
  }
  // Answers that arrive after the reporter is gone touch nothing.
  ASSERT_TRUE(server.answerHeld("/presence", TestResponse::json({})));
  ASSERT_TRUE(server.answerHeld("/presence", TestResponse::json({})));
  waitUntil([] { return false; }, 200);
}

TEST_F(PresenceTest, PeerFlagsComeFromDirectChatsAndLast65Seconds) {
  Presence presence([&] { ++changes; }, &clock);
  const QList<QJsonObject> chats{
      directChat({QJsonObject{{"id", "on"}, {"online", true}}, QJsonObject{{"id", "off"}, {"online", false}},
                  QJsonObject{{"id", "null"}, {"online", QJsonValue::Null}},
                  QJsonObject{{"id", "text"}, {"online", "yes"}}, QJsonObject{{"id", "absent"}},
                  QJsonObject{{"id", 5}, {"online", true}}, QJsonValue("not a member")}),
      QJsonObject{{"kind", "group"}, {"members", QJsonArray{QJsonObject{{"id", "grp"}, {"online", true}}}}},
      QJsonObject{{"kind", "direct"}},
  };
  presence.snapshot(chats, presence.revision);
  EXPECT_EQ(changes, 0);  // the caller notifies

  struct Expect {
    const char* id;
    bool online, available;
  } expected[] = {{"on", true, true},       {"off", false, true}, {"null", false, false}, {"text", false, false},
                  {"absent", false, false}, {"5", false, false},  {"grp", false, false}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(presence.online(e.id), e.online);
    EXPECT_EQ(presence.available(e.id), e.available);
  }

  clock.advance(64999ms);
  EXPECT_TRUE(presence.online("on"));
  clock.advance(1ms);
  EXPECT_FALSE(presence.online("on"));
  EXPECT_TRUE(presence.available("on"));

  // An event renews the flag and notifies; a snapshot read before it is void.
  const int before = presence.revision;
  presence.event({{"type", "presence"}, {"userId", "on"}, {"online", true}});
  EXPECT_EQ(changes, 1);
  presence.snapshot({directChat({QJsonObject{{"id", "on"}, {"online", false}}})}, before);
  EXPECT_TRUE(presence.online("on"));

  // Malformed events change nothing.
  const int revision = presence.revision;
  for (const QJsonObject& bad : {QJsonObject{{"userId", 5}, {"online", true}}, QJsonObject{{"userId", "x"}},
                                 QJsonObject{{"userId", "x"}, {"online", "yes"}}}) {
    presence.event(bad);
  }
  EXPECT_EQ(presence.revision, revision);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(presence.available("x"));

  presence.clear();
  EXPECT_FALSE(presence.online("on"));
  EXPECT_EQ(changes, 1);
}

TEST(PresenceClockTest, APeersLifeFollowsElapsedTimeNotTheWallClock) {
  // Wall time and elapsed time set by hand; presence starts no timer without a backend.
  class SetClock final : public Clock {
   public:
    QDateTime wall = QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
    qint64 elapsed = 1000;
    QDateTime now() const override { return wall; }
    qint64 elapsedMs() const override { return elapsed; }
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds, std::function<void()>) override { return {}; }
    std::unique_ptr<TimerHandle> periodic(std::chrono::milliseconds, std::function<void()>) override { return {}; }
  } clock;
  Presence presence({}, &clock);
  presence.snapshot({directChat({QJsonObject{{"id", "p1"}, {"online", true}}})}, presence.revision);
  clock.wall = clock.wall.addSecs(-3600);
  clock.elapsed += 64999;
  EXPECT_TRUE(presence.online("p1"));
  clock.wall = clock.wall.addSecs(7200);
  EXPECT_TRUE(presence.online("p1"));
  clock.elapsed += 1;
  EXPECT_FALSE(presence.online("p1"));
}

TEST(WorldControlTest, PauseAndArchiveDecideVisibilityAndInteractions) {
  const QJsonObject world{{"id", "w1"}, {"scope", "public"}};
  const QJsonObject announcement{{"id", "a1"}, {"scope", "public"}, {"isWorldAnnouncement", true}};
  const QJsonObject friends{{"id", "f1"}, {"scope", "friends"}};
  const QJsonObject limited{{"id", "w2"}, {"scope", "public"}, {"interactions", QJsonObject{{"comment", false}}}};

  const WorldControl open = WorldControl::fromJson({{"revision", 1}, {"announcementId", "a1"}});
  const WorldControl paused = WorldControl::fromJson({{"revision", 2}, {"paused", true}, {"announcementId", "a1"}});
  const WorldControl closed =
      WorldControl::fromJson({{"revision", 3}, {"paused", true}, {"archived", true}, {"announcementId", "a1"}});

  struct Case {
    const char* name;
    const WorldControl& control;
    const QJsonObject& post;
    bool visible, like, comment, remove;
  } cases[] = {
      {"open world post", open, world, true, true, true, true},
      {"open, comments off", open, limited, true, true, false, true},
      {"open announcement", open, announcement, true, true, true, false},
      {"paused world post", paused, world, true, false, false, false},
      {"paused announcement", paused, announcement, true, true, true, false},
      {"paused friends post", paused, friends, true, true, true, true},
      {"archived world post", closed, world, false, false, false, false},
      {"archived announcement", closed, announcement, true, true, true, false},
      {"archived friends post", closed, friends, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.control.visible(c.post), c.visible);
    const QJsonObject interactions = c.control.decorate(c.post)["interactions"].toObject();
    EXPECT_EQ(interactions.keys(), (QStringList{"bookmark", "comment", "delete", "forward", "like"}));
    EXPECT_EQ(interactions["like"], c.like);
    EXPECT_EQ(interactions["comment"], c.comment);
    EXPECT_EQ(interactions["delete"], c.remove);
    EXPECT_EQ(interactions["forward"], c.like);
  }

  const WorldControl odd = WorldControl::fromJson({{"revision", 3.9}, {"paused", "true"}, {"announcementId", 7}});
  EXPECT_EQ(odd.revision, 3);
  EXPECT_FALSE(odd.paused);
  EXPECT_FALSE(odd.announcementId);
  EXPECT_EQ(WorldControl::fromJson({{"revision", 1e300}}).revision, INT_MAX);
}

TEST_F(PresenceTest, SocialInboxKeepsOnlyTheLatestWholeReplyForTheSameAccount) {
  std::shared_ptr<Backend> current = backend("tok");
  std::optional<QString> user = "u1";
  SocialInbox inbox([&] { return current; }, [&] { return user; });
  int changed = 0;
  QObject::connect(&inbox, &SocialInbox::changed, [&] { ++changed; });
  QList<TestResponse> replies;
  server.route("GET", "/social/notifications/unread",
               [&](const TestRequest&) { return replies.isEmpty() ? TestResponse::json({}) : replies.takeFirst(); });

  replies = {TestResponse::json({{"counts", QJsonObject{{"likes", 2}, {"comments", 1.7}}}})};
  await(inbox.refresh());
  EXPECT_EQ(inbox.total(), 3);
  EXPECT_EQ(inbox.counts.value("comments"), 1);
  EXPECT_EQ(changed, 1);

  // One category that is not a number voids the whole reply, and so do counts that are no object.
  for (const QJsonValue& malformed :
       {QJsonValue(QJsonObject{{"likes", 9}, {"follows", "many"}}), QJsonValue(QJsonArray{9}), QJsonValue(9)}) {
    replies = {TestResponse::json({{"counts", malformed}})};
    await(inbox.refresh());
    EXPECT_EQ(inbox.total(), 3);
  }

  // A refresh overtaken by a newer one, or answered for another account, is dropped.
  replies = {TestResponse::held(), TestResponse::json({{"counts", QJsonObject{{"likes", 5}}}})};
  auto older = inbox.refresh();
  ASSERT_TRUE(server.waitForRequest("GET", "/social/notifications/unread", 5));
  await(inbox.refresh());
  EXPECT_EQ(inbox.total(), 5);
  ASSERT_TRUE(
      server.answerHeld("/social/notifications/unread", TestResponse::json({{"counts", QJsonObject{{"likes", 100}}}})));
  await(older);
  EXPECT_EQ(inbox.total(), 5);

  replies = {TestResponse::held()};
  auto switched = inbox.refresh();
  ASSERT_TRUE(server.waitForRequest("GET", "/social/notifications/unread", 7));
  user = "u2";
  ASSERT_TRUE(
      server.answerHeld("/social/notifications/unread", TestResponse::json({{"counts", QJsonObject{{"likes", 100}}}})));
  await(switched);
  EXPECT_EQ(inbox.total(), 5);

  // Failures keep the counts; signed out asks nothing.
  replies = {TestResponse::raw(500, "{}")};
  await(inbox.refresh());
  EXPECT_EQ(inbox.total(), 5);
  user.reset();
  await(inbox.refresh());
  EXPECT_EQ(server.count("GET", "/social/notifications/unread"), 8);

  inbox.reset();
  EXPECT_TRUE(inbox.counts.isEmpty());
}

// ---- the session's visibility switch ----

class PresenceVisibilityTest : public EventsTest {
 protected:
  // The presence reports sent since `from` requests, ordered by sequence.
  QList<QJsonObject> reportsSince(int from) const {
    QList<QJsonObject> found;
    int seen = 0;
    for (const TestRequest& r : server.requests()) {
      if (r.method != "POST" || r.path() != "/presence") continue;
      if (seen++ >= from) found.append(r.json());
    }
    std::sort(found.begin(), found.end(),
              [](const QJsonObject& a, const QJsonObject& b) { return a["sequence"].toInt() < b["sequence"].toInt(); });
    return found;
  }
  // Waits for the report with this sequence number (reports may overtake each other on the wire).
  std::optional<QJsonObject> report(int sequence) {
    std::optional<QJsonObject> found;
    waitUntil([&] {
      for (const QJsonObject& r : reportsSince(0)) {
        if (r["sequence"].toInt() == sequence) found = r;
      }
      return found.has_value();
    });
    return found;
  }
};

TEST_F(PresenceVisibilityTest, HidingReportsInactiveBeforeTheServerConfirms) {
  signIn("u1");
  session->setForeground(true);
  ASSERT_TRUE(report(1));
  EXPECT_EQ((*report(1))["active"], true);

  server.route("PATCH", "/me", TestResponse::held());
  auto hiding = session->setPresenceVisibility(false);
  ASSERT_TRUE(report(2));
  EXPECT_EQ((*report(2))["active"], false);

  ASSERT_TRUE(server.waitForRequest("PATCH", "/me"));
  EXPECT_FALSE(session->presenceEnabled());
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"presenceVisible", false}}));
  // One change at a time.
  await(session->setPresenceVisibility(true));
  EXPECT_EQ(server.count("PATCH", "/me"), 1);

  const int before = server.count("POST", "/presence");
  ASSERT_TRUE(server.answerHeld(
      "/me",
      TestResponse::json({{"user", QJsonObject{{"id", "u1"}, {"presenceVisible", false}, {"presenceRevision", 1}}}})));
  await(hiding);
  EXPECT_FALSE(session->presenceEnabled());
  EXPECT_FALSE(SessionProbe::presenceChanging(*session));
  clock.advance(60s);
  waitUntil([] { return false; }, 200);
  for (const QJsonObject& report : reportsSince(before)) EXPECT_EQ(report["active"], false);
}

TEST_F(PresenceVisibilityTest, AFailedSaveRestoresThePreviousStateAndPassesTheErrorOn) {
  signIn("u1");
  session->setForeground(true);
  ASSERT_TRUE(server.waitForRequest("POST", "/presence", 1));
  server.route("PATCH", "/me", TestResponse::json({{"error", "nope"}}, 500));

  bool failed = false;
  try {
    await(session->setPresenceVisibility(false));
  } catch (const ApiException&) {
    failed = true;
  }
  EXPECT_EQ(server.count("PATCH", "/me"), 1);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(session->presenceEnabled());
  EXPECT_FALSE(SessionProbe::presenceChanging(*session));
  // Shown again: the last report says active.
  ASSERT_TRUE(waitUntil([&] {
    const QList<QJsonObject> all = reportsSince(0);
    return all.size() >= 3 && all.last()["active"] == true;
  }));
}

TEST_F(PresenceVisibilityTest, NothingHappensInTheDemoOrSignedOut) {
  await(session->setPresenceVisibility(false));
  EXPECT_TRUE(session->presenceEnabled());
  await(session->enterDemo());
  await(session->setPresenceVisibility(false));
  EXPECT_TRUE(session->presenceEnabled());
  EXPECT_EQ(server.count("PATCH", "/me"), 0);
  EXPECT_EQ(server.count("POST", "/presence"), 0);
}

TEST_F(PresenceVisibilityTest, LeavingTheForegroundReportsInactiveAtOnceAndStopsTheBeat) {
  signIn("u1");
  session->setForeground(true);
  ASSERT_TRUE(report(1));
  EXPECT_EQ((*report(1))["active"], true);
  session->setForeground(false);
  ASSERT_TRUE(report(2));
  EXPECT_EQ((*report(2))["active"], false);
  clock.advance(60s);
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(server.count("POST", "/presence"), 2);
}

// A locked computer is nobody's presence: the lock reports it away at once and stops the beat, and the
// unlock reports it back.
TEST_F(PresenceVisibilityTest, TheLockReportsAwayUntilItLifts) {
  signIn("u1");
  session->setForeground(true);
  ASSERT_TRUE(report(1));
  EXPECT_EQ((*report(1))["active"], true);
  await(SessionProbe::setDesktopLock(*session, true));
  ASSERT_TRUE(report(2));
  EXPECT_EQ((*report(2))["active"], false);
  clock.advance(60s);
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(server.count("POST", "/presence"), 2);
  // Coming to the front under the lock says nothing either.
  session->setForeground(false);
  session->setForeground(true);
  for (const QJsonObject& r : reportsSince(2)) EXPECT_EQ(r["active"], false);

  await(SessionProbe::setDesktopLock(*session, false));
  ASSERT_TRUE(waitUntil([&] {
    const QList<QJsonObject> all = reportsSince(0);
    return !all.isEmpty() && all.last()["active"] == true;
  }));
}
