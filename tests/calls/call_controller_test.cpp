// Calls between whole sessions over the relay and its call routes, with the scripted WebRTC layer in
// place of devices: ringing, answering, the sealed offer, answer and candidates, every way a call ends,
// and what the controller refuses. The server only ever holds signal envelopes.
#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "tests/support/call_server.h"
#include "tests/support/calls/fake_webrtc.h"
#include "tests/support/failure_of.h"
#include "tests/support/relay_sessions.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>
#include <QTest>

namespace veko::test {
namespace {

QString statusOf(const CallController& calls) {
  return calls.call() ? calls.call()->value("status").toString() : QStringLiteral("none");
}

class CallSessions : public ::testing::Test {
 public:  // the case tables act on the fixture
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CallServer> relay;
  QMap<QString, QList<std::shared_ptr<FakeWebRtc>>> fakes;
  Session* alice = nullptr;
  Session* bob = nullptr;

  void SetUp() override {
    world.callMedia = [this](const QString& user) {
      auto fake = std::make_shared<FakeWebRtc>();
      fakes[user] << fake;
      return std::make_shared<CallMedia>(fake);
    };
    alice = &world.addSession("alice");
    bob = &world.addSession("bob");
    world.addChat("d1", {"alice", "bob"});
    relay = std::make_unique<CallServer>(world.relay, [this] { return clock.now(); });
    for (Session* session : {alice, bob}) knowChats(*session);
  }
  // The chats a session of alice's or bob's lists: their direct chat.
  static void knowChats(Session& session) {
    const QJsonArray members{QJsonObject{{"id", "alice"}, {"name", "alice"}},
                             QJsonObject{{"id", "bob"}, {"name", "bob"}}};
    SessionProbe::chats(session) = {QJsonObject{{"id", "d1"}, {"kind", "direct"}, {"members", members}}};
  }

  void refresh(Session& session) {
    auto refreshing = session.calls()->refresh();
    await(refreshing, 60000);
  }
  void start(Session& session, bool video = false) {
    auto starting = session.calls()->start("d1", video);
    await(starting, 60000);
  }
  void accept(Session& session) {
    auto accepting = session.calls()->accept();
    await(accepting, 60000);
  }
  void end(Session& session, std::optional<QString> reason = std::nullopt) {
    auto ending = session.calls()->end(reason);
    await(ending, 60000);
  }
  FakePeer& peerOf(const QString& user) { return *fakes[user].last()->peer; }
  // The newest call on the server.
  QString callId() const { return relay->callIds().isEmpty() ? QString() : relay->callIds().last(); }

  // A rings B, B answers, and the offer and the answer cross: both sides hold a live media.
  void connect(bool video = false) {
    start(*alice, video);
    refresh(*bob);
    accept(*bob);
    refresh(*alice);  // the offer
    refresh(*bob);    // the answer
    refresh(*alice);
    ASSERT_TRUE(fakes["alice"].last()->log.contains("peer.setRemoteDescription:answer:answer-sdp-1"));
  }
};

TEST_F(CallSessions, AVoiceCallRingsConnectsAndHangsUpWithOnlyEnvelopesOnTheServer) {
  start(*alice);
  EXPECT_EQ(statusOf(*alice->calls()), "ringing");
  EXPECT_FALSE(alice->calls()->incoming());
  ASSERT_NE(alice->calls()->media(), nullptr);  // opened as caller, nothing sent yet
  EXPECT_TRUE(fakes["alice"].last()->log.contains("getUserMedia:audio"));
  EXPECT_TRUE(relay->signalRows(callId()).isEmpty());

  // B learns of it from its poll, without opening anything.
  refresh(*bob);
  EXPECT_EQ(statusOf(*bob->calls()), "ringing");
  EXPECT_TRUE(bob->calls()->incoming());
  EXPECT_EQ(bob->calls()->peer().value("id").toString(), "alice");
  EXPECT_EQ(bob->calls()->media(), nullptr);
  EXPECT_TRUE(fakes["bob"].isEmpty());

  accept(*bob);
  ASSERT_NE(bob->calls()->media(), nullptr);
  refresh(*alice);
  refresh(*bob);
  refresh(*alice);
  EXPECT_TRUE(fakes["bob"].last()->log.contains("peer.setRemoteDescription:offer:offer-sdp-1"));
  EXPECT_TRUE(fakes["alice"].last()->log.contains("peer.setRemoteDescription:answer:answer-sdp-1"));
  EXPECT_EQ(relay->call(callId()).value("status").toString(), "active");

  // Candidates trickle both ways once the descriptions are out.
  peerOf("alice").fireCandidate("candidate:alice-1");
  peerOf("bob").fireCandidate("candidate:bob-1");
  ASSERT_TRUE(waitUntil([&] { return relay->signalRows(callId()).size() >= 4; }, 20000));
  refresh(*bob);
  refresh(*alice);
  EXPECT_EQ(peerOf("bob").added, QStringList{"candidate:alice-1"});
  EXPECT_EQ(peerOf("alice").added, QStringList{"candidate:bob-1"});

  // What the server holds: envelopes only.
  for (const QJsonObject& row : relay->signalRows(callId())) {
    const QByteArray text = QJsonDocument(row).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(row.value("payload").toObject().value("e2ee").isObject()) << text.constData();
    for (const char* plain : {"offer-sdp", "answer-sdp", "candidate:", "sdpMid"})
      EXPECT_FALSE(text.contains(plain)) << plain;
  }

  peerOf("alice").fireState("connected");
  peerOf("bob").fireState("connected");
  EXPECT_EQ(alice->calls()->connectedAt(), clock.now());
  ASSERT_TRUE(bob->calls()->connectedAt().has_value());

  end(*alice);
  EXPECT_EQ(relay->call(callId()).value("endedReason").toString(), "hangup");
  EXPECT_EQ(statusOf(*alice->calls()), "ended");
  EXPECT_TRUE(alice->calls()->terminal());
  EXPECT_EQ(alice->calls()->media(), nullptr);
  EXPECT_TRUE(peerOf("alice").closed);
  refresh(*bob);
  EXPECT_EQ(statusOf(*bob->calls()), "ended");
  EXPECT_TRUE(waitUntil([&] { return peerOf("bob").closed && peerOf("bob").disposed; }));
  // A terminal call stays on show for 4 s, then goes by itself.
  clock.advance(std::chrono::milliseconds(3900));
  EXPECT_TRUE(alice->calls()->call().has_value());
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(alice->calls()->call().has_value());
  EXPECT_FALSE(bob->calls()->call().has_value());
  world.expectNoRefusals();
}

// Every way a call ends before or after it was answered, as both sides see it.
TEST_F(CallSessions, EachEndingReachesBothSides) {
  struct Case {
    const char* name;
    std::function<void(CallSessions&)> act;
    const char* server;  // status on the server
  };
  const QList<Case> cases{
      {"the callee declines", [](CallSessions& t) { t.end(*t.bob, QStringLiteral("reject")); }, "rejected"},
      {"the callee's end while ringing declines", [](CallSessions& t) { t.end(*t.bob); }, "rejected"},
      {"the caller withdraws", [](CallSessions& t) { t.end(*t.alice); }, "cancelled"},
      {"nobody answers", [](CallSessions& t) { t.clock.advance(std::chrono::seconds(31)); }, "missed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(*alice);
    refresh(*bob);
    ASSERT_EQ(statusOf(*bob->calls()), "ringing");
    const QString id = alice->calls()->call()->value("id").toString();
    c.act(*this);
    EXPECT_EQ(relay->call(id).value("status").toString(), c.server);
    refresh(*alice);
    refresh(*bob);
    EXPECT_EQ(statusOf(*alice->calls()), c.server);
    EXPECT_EQ(statusOf(*bob->calls()), c.server);
    EXPECT_EQ(alice->calls()->media(), nullptr);
    EXPECT_TRUE(peerOf("alice").closed);
    EXPECT_TRUE(fakes["bob"].isEmpty());  // a callee that never answered opened nothing
    // Dismissed at once, without an end request.
    const int ends = server.count("POST", "/calls/" + id + "/end");
    alice->calls()->dismiss();
    bob->calls()->dismiss();
    EXPECT_FALSE(alice->calls()->call().has_value());
    EXPECT_FALSE(bob->calls()->call().has_value());
    EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), ends);
    fakes.clear();
  }
  world.expectNoRefusals();
}

TEST_F(CallSessions, StartRefusesWhileBusyAndWithoutARealService) {
  start(*alice);
  EXPECT_EQ(failureOf([&] { start(*alice); }), CallController::kBusyText);
  end(*alice);
  alice->calls()->dismiss();

  SessionProbe::demo(*alice) = true;  // the offline demo: no backend reaches the controller
  const int posts = server.count("POST", "/chats/d1/calls");
  EXPECT_EQ(failureOf([&] { start(*alice); }), CallController::kRealServiceText);
  EXPECT_EQ(server.count("POST", "/chats/d1/calls"), posts);
  EXPECT_FALSE(alice->calls()->starting());
}

// The server answers a call that does not match what was asked for: nothing is adopted.
TEST_F(CallSessions, AReplyForAnotherChatOrPeerIsRefused) {
  world.relay.tamper = [](const QString& path, QJsonObject& body) {
    if (path != "/chats/d1/calls") return;
    QJsonObject call = body.value("call").toObject();
    call.insert("calleeId", "mallory");
    body.insert("call", call);
  };
  EXPECT_EQ(failureOf([&] { start(*alice); }), CallController::kMismatchText);
  EXPECT_FALSE(alice->calls()->call().has_value());
  EXPECT_FALSE(alice->calls()->busy());
}

// The end request gets no answer: after 6 s the call shows as failed here and goes 4 s later.
TEST_F(CallSessions, AnUnansweredEndRequestFailsTheCallLocallyAfterSixSeconds) {
  connect();
  world.relay.inject(E2eeRelay::Fault::HoldReply, "POST", "/calls/" + callId() + "/end");
  auto ending = alice->calls()->end();
  ASSERT_TRUE(waitUntil([&] { return world.relay.heldCount() == 1; }, 20000));
  EXPECT_TRUE(alice->calls()->ending());
  clock.advance(std::chrono::milliseconds(5900));
  EXPECT_FALSE(alice->calls()->terminal());
  clock.advance(std::chrono::milliseconds(200));
  await(ending, 20000);
  EXPECT_EQ(statusOf(*alice->calls()), "failed");
  EXPECT_EQ(alice->calls()->call()->value("endedReason").toString(), "connection-lost");
  EXPECT_EQ(alice->calls()->error(), CallController::kEndFailedText);
  EXPECT_FALSE(alice->calls()->acting());
  // The late reply changes nothing.
  world.relay.releaseHeld();
  QTest::qWait(50);
  EXPECT_EQ(statusOf(*alice->calls()), "failed");
  clock.advance(std::chrono::milliseconds(4100));
  EXPECT_FALSE(alice->calls()->call().has_value());
}

// A connection that drops gets 15 s to come back; one that does not ends the call as failed.
TEST_F(CallSessions, ALostConnectionEndsTheCallAfterTheGrace) {
  connect();
  peerOf("alice").fireState("connected");
  peerOf("alice").fireState("disconnected");
  clock.advance(std::chrono::seconds(14));
  peerOf("alice").fireState("connected");  // back in time: the call goes on
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(statusOf(*alice->calls()), "active");
  EXPECT_FALSE(alice->calls()->error().has_value());

  peerOf("alice").fireState("disconnected");
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(waitUntil([&] { return alice->calls()->terminal() && !alice->calls()->acting(); }, 20000));
  EXPECT_EQ(alice->calls()->error(), CallController::kLostText);
  EXPECT_EQ(relay->call(callId()).value("status").toString(), "failed");
  refresh(*bob);
  EXPECT_EQ(statusOf(*bob->calls()), "failed");
}

// A page with a signal the call's other party did not send, or one that is not sealed, stops the call;
// the cursor does not pass it.
TEST_F(CallSessions, ASignalFromAThirdAccountOrInTheClearStopsTheCall) {
  struct Case {
    const char* name;
    QJsonObject row;
    QString error;
  };
  const QList<Case> cases{
      {"a third account",
       QJsonObject{{"senderId", "carol"}, {"type", "ice"}, {"payload", QJsonObject{{"e2ee", QJsonObject{}}}}},
       CallController::kForeignSignalText},
      {"a plain payload",
       QJsonObject{{"senderId", "alice"}, {"type", "ice"}, {"payload", QJsonObject{{"candidate", "x"}}}},
       ChatCrypto::kSignalUnsealedText},
      // Refused before it is opened: the engine would read it whole.
      {"an envelope past any signal's size",
       QJsonObject{{"senderId", "alice"},
                   {"type", "offer"},
                   {"payload", QJsonObject{{"e2ee", QJsonObject{{"packet", QString(400 * 1024, 'x')}}}}}},
       CallMedia::kOversizedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    const qint64 cursor = bob->calls()->cursor();
    relay->putSignal(callId(), c.row);
    refresh(*bob);
    EXPECT_TRUE(bob->calls()->terminal());
    EXPECT_EQ(bob->calls()->error(), c.error);
    EXPECT_EQ(bob->calls()->cursor(), cursor);
    EXPECT_EQ(relay->call(callId()).value("status").toString(), "failed");
    EXPECT_EQ(relay->call(callId()).value("endedBy").toString(), "bob");
    alice->calls()->dismiss();
    bob->calls()->dismiss();
    auto aliceReset = alice->calls()->reset();
    await(aliceReset);
    fakes.clear();
  }
}

// Signed out or switched while the server placed the call: the call is withdrawn and nothing adopted.
TEST_F(CallSessions, AnAccountChangeDuringStartWithdrawsTheNewCall) {
  world.relay.inject(E2eeRelay::Fault::HoldReply, "POST", "/chats/d1/calls");
  auto starting = alice->calls()->start("d1", false);
  ASSERT_TRUE(waitUntil([&] { return world.relay.heldCount() == 1; }, 20000));
  EXPECT_TRUE(alice->calls()->busy());
  // Another backend object: what the session makes for a switched account.
  SessionProbe::signIn(*alice, std::make_shared<RemoteBackend>(server.url(), world.tokenOf("alice"), &clock),
                       *alice->user());
  auto resetting = alice->calls()->reset(true);
  await(resetting);
  world.relay.releaseHeld();
  await(starting, 20000);
  EXPECT_FALSE(alice->calls()->call().has_value());
  EXPECT_FALSE(alice->calls()->busy());
  const QString id = callId();
  ASSERT_TRUE(waitUntil([&] { return relay->call(id).value("status") == QJsonValue("cancelled"); }, 20000));
  EXPECT_TRUE(fakes["alice"].isEmpty());
}

// Once another device of the callee answered, this one forgets the call: it opens no microphone and
// fetches no signal.
TEST_F(CallSessions, ACallAnsweredElsewhereIsForgottenWithoutOpeningAnything) {
  start(*alice);
  refresh(*bob);
  ASSERT_EQ(statusOf(*bob->calls()), "ringing");
  relay->patch(callId(), QJsonObject{{"status", "connecting"}});
  refresh(*bob);
  EXPECT_FALSE(bob->calls()->call().has_value());
  EXPECT_TRUE(fakes["bob"].isEmpty());
  EXPECT_EQ(server.count("GET", "/calls/" + callId() + "/signals"), 0);
  EXPECT_EQ(server.count("POST", "/calls/" + callId() + "/end"), 0);
  // It does not come back from the list either: only ringing calls are adopted.
  refresh(*bob);
  EXPECT_FALSE(bob->calls()->call().has_value());
}

// Another device of the callee answered a moment before this one pressed answer, before its poll saw
// it: the server refuses this accept. This device lets its devices go and forgets the call without
// ending it, so the call taken elsewhere goes on.
TEST_F(CallSessions, AnAcceptRefusedAsAnsweredElsewhereForgetsTheCallWithoutEndingIt) {
  start(*alice);
  refresh(*bob);
  ASSERT_EQ(statusOf(*bob->calls()), "ringing");
  const QString id = callId();
  relay->patch(id, QJsonObject{{"status", "connecting"}});  // answered on bob's other computer
  accept(*bob);
  EXPECT_FALSE(bob->calls()->call().has_value()) << statusOf(*bob->calls()).toStdString();
  EXPECT_FALSE(bob->calls()->error().has_value());
  EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), 0);
  EXPECT_EQ(relay->call(id).value("status").toString().toStdString(), "connecting");
  ASSERT_EQ(fakes["bob"].size(), 1);  // it had opened its devices before the server answered
  ASSERT_TRUE(fakes["bob"].first()->peer);
  EXPECT_TRUE(waitUntil([&] { return peerOf("bob").closed; }, 20000));
  EXPECT_TRUE(bob->calls()->media() == nullptr);
}

// In the background with no call nothing is asked; the return to the foreground asks at once. The poll
// runs only while enabled.
TEST_F(CallSessions, TheBackgroundPollsNothingUntilTheForegroundReturns) {
  bob->calls()->enablePolling();
  bob->calls()->setForeground(false);
  start(*alice);
  const int lists = server.count("GET", "/calls");
  clock.advance(std::chrono::seconds(3));
  QTest::qWait(50);
  EXPECT_EQ(server.count("GET", "/calls"), lists);
  bob->calls()->setForeground(true);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->call().has_value(); }, 20000));
  EXPECT_EQ(server.count("GET", "/calls"), lists + 1);
  // With a call held the poll runs in the background too. The return's own refresh asks for the call
  // after it has shown it, and a tick that comes while that refresh is still on its way asks nothing: the
  // ticks go on until one asks.
  bob->calls()->setForeground(false);
  ASSERT_TRUE(server.waitForRequest("GET", "/calls/" + callId(), 1, 20000));
  const int gets = server.count("GET", "/calls/" + callId());
  ASSERT_TRUE(waitUntil(
      [&] {
        clock.advance(std::chrono::seconds(1));
        return server.count("GET", "/calls/" + callId()) > gets;
      },
      20000));
  bob->calls()->stopPolling();
  EXPECT_FALSE(bob->calls()->polling());
}

// Bob's program follows the server's live stream and never polls: the ring, the offer and the end each
// reach it through a "call-" event at once.
TEST_F(CallSessions, LiveCallEventsRefreshTheCalleeAtOnce) {
  relay->onEvent = [this](const QString& userId, const QJsonObject& event) {
    if (userId == "bob")
      server.eventsStream()->sendLine("data: " +
                                      QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
  };
  bob->startRealtime();
  ASSERT_TRUE(server.eventsStream()->waitForConnection());
  EXPECT_FALSE(bob->calls()->polling());

  start(*alice);
  ASSERT_TRUE(waitUntil([&] { return statusOf(*bob->calls()) == "ringing"; }, 20000));
  accept(*bob);
  refresh(*alice);  // the offer goes out; its signal event makes Bob answer
  auto answered = [&] {
    for (const QJsonObject& row : relay->signalRows(callId()))
      if (row.value("senderId") == QJsonValue("bob")) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(answered, 20000));
  EXPECT_TRUE(fakes["bob"].last()->log.contains("peer.setRemoteDescription:offer:offer-sdp-1"));

  end(*alice);
  ASSERT_TRUE(waitUntil([&] { return statusOf(*bob->calls()) == "ended"; }, 20000));
  EXPECT_EQ(bob->calls()->media(), nullptr);
  world.expectNoRefusals();
}

// A ring is tied to who calls: only a ringing call whose chat is this user's direct chat with exactly its
// caller is taken up, since that caller is the account whose sealed signals the call then accepts. A
// server that rings "from alice" while another account would sign the offer rings nobody. The person
// shown is the chat's member, whatever name the call's record gives.
TEST_F(CallSessions, ARingNotTiedToItsCallerIsNeverTakenUp) {
  const QJsonArray groupMembers{QJsonObject{{"id", "alice"}, {"name", "alice"}},
                                QJsonObject{{"id", "bob"}, {"name", "bob"}},
                                QJsonObject{{"id", "carol"}, {"name", "carol"}}};
  SessionProbe::chats(*bob).append(QJsonObject{{"id", "g1"}, {"kind", "group"}, {"members", groupMembers}});
  auto ring = [](const QString& chatId, const QString& callerId) {
    return QJsonObject{{"chatId", chatId},
                       {"callerId", callerId},
                       {"calleeId", "bob"},
                       {"kind", "voice"},
                       {"status", "ringing"},
                       {"caller", QJsonObject{{"id", "alice"}, {"name", "alice"}}},
                       {"callee", QJsonObject{{"id", "bob"}, {"name", "bob"}}}};
  };
  struct Case {
    const char* name;
    QJsonObject record;
  };
  const QList<Case> cases{
      {"a third account in a group both are in", ring("g1", "carol")},
      {"a third account in the direct chat with alice", ring("d1", "carol")},
      {"a chat this session does not know", ring("d9", "alice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = relay->putCall(c.record);
    refresh(*bob);
    EXPECT_FALSE(bob->calls()->call().has_value());
    EXPECT_EQ(server.count("GET", "/calls/" + id), 0);
    relay->patch(id, QJsonObject{{"status", "cancelled"}});
  }
  EXPECT_TRUE(fakes["bob"].isEmpty());

  // Alice's genuine call, with a name in the record that is not hers: the chat's member is shown.
  const QJsonObject carol{{"id", "carol"}, {"name", "carol"}};
  world.relay.tamper = [carol](const QString& path, QJsonObject& body) {
    if (!path.startsWith("/calls")) return;
    if (body.contains("calls")) {
      QJsonArray calls;
      for (const QJsonValue& row : body.value("calls").toArray()) {
        QJsonObject call = row.toObject();
        call.insert("caller", carol);
        calls.append(call);
      }
      body.insert("calls", calls);
    }
    if (body.contains("call")) {
      QJsonObject call = body.value("call").toObject();
      call.insert("caller", carol);
      body.insert("call", call);
    }
  };
  start(*alice);
  refresh(*bob);
  world.relay.tamper = nullptr;
  ASSERT_TRUE(bob->calls()->incoming());
  EXPECT_EQ(bob->calls()->peer().value("id").toString(), "alice");
  EXPECT_EQ(bob->calls()->peer().value("name").toString(), "alice");
}

// A poll request that is lost or answered with a server error says nothing about a call whose media is
// fine: the call goes on. Only a server out of reach for the whole disconnect grace ends it.
TEST_F(CallSessions, TransientPollFailuresLeaveALiveCallUntilTheGraceRunsOut) {
  connect();
  peerOf("bob").fireState("connected");
  const QString id = callId();
  struct Case {
    const char* name;
    E2eeRelay::Fault fault;
    QString path;
  };
  const QList<Case> cases{
      {"the record answered 500", E2eeRelay::Fault::ServerError, "/calls/" + id},
      {"the record's request dropped", E2eeRelay::Fault::DropRequest, "/calls/" + id},
      {"the signal page answered 500", E2eeRelay::Fault::ServerError, "/calls/" + id + "/signals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.relay.inject(c.fault, "GET", c.path);
    refresh(*bob);
    EXPECT_FALSE(bob->calls()->terminal());
    EXPECT_FALSE(bob->calls()->error().has_value());
    EXPECT_NE(bob->calls()->media(), nullptr);
    refresh(*bob);  // answered again: the count starts over
  }
  EXPECT_EQ(relay->call(id).value("status").toString(), "active");

  world.relay.inject(E2eeRelay::Fault::ServerError, "GET", "/calls/" + id, 1000);
  refresh(*bob);
  clock.advance(std::chrono::seconds(14));
  refresh(*bob);
  EXPECT_FALSE(bob->calls()->terminal());
  clock.advance(std::chrono::seconds(2));
  refresh(*bob);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->terminal() && !bob->calls()->acting(); }, 20000));
  EXPECT_TRUE(bob->calls()->error().has_value());
  EXPECT_EQ(relay->call(id).value("status").toString(), "failed");
}

// Bob's second computer still shows the call ringing after Bob answered on the first. Declining there
// only stops its ring: the call answered on the first computer goes on. Both the stale state the second
// computer checks before it declines and the server's refusal of a late decline lead there.
TEST_F(CallSessions, DecliningOnAComputerThatDidNotAnswerOnlyStopsItsRing) {
  Session& bob2 = world.addDevice("bob2", "bob");
  knowChats(bob2);
  struct Case {
    const char* name;
    bool staleCheck;  // the second computer's check still sees it ringing; the server refuses the decline
  };
  for (const Case& c : {Case{"the check sees it answered", false}, Case{"the server refuses the decline", true}}) {
    SCOPED_TRACE(c.name);
    start(*alice);
    refresh(*bob);
    refresh(bob2);
    ASSERT_EQ(statusOf(*bob2.calls()), "ringing");
    accept(*bob);
    const QString id = callId();
    ASSERT_EQ(relay->call(id).value("status").toString(), "connecting");
    if (c.staleCheck) {
      world.relay.tamper = [id](const QString& path, QJsonObject& body) {
        if (path != "/calls/" + id) return;
        QJsonObject call = body.value("call").toObject();
        call.insert("status", "ringing");
        body.insert("call", call);
      };
    }
    end(bob2);
    world.relay.tamper = nullptr;
    EXPECT_FALSE(bob2.calls()->call().has_value());
    EXPECT_FALSE(bob2.calls()->error().has_value());
    EXPECT_EQ(relay->call(id).value("status").toString(), "connecting");
    EXPECT_EQ(relay->call(id).value("endedBy").toString(), "");
    EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), c.staleCheck ? 1 : 0);
    // The call taken on the first computer is still Bob's.
    refresh(*alice);
    refresh(*bob);
    EXPECT_TRUE(fakes["bob"].last()->log.contains("peer.setRemoteDescription:offer:offer-sdp-1"));
    end(*alice);
    alice->calls()->dismiss();
    refresh(*bob);
    bob->calls()->dismiss();
    fakes.clear();
  }
}

// Bob answers, and the reply to his answer is lost after the server took it. Nothing says another of his
// computers answered: his is the one that did, so the call ends as failed on both sides (Alice is told at
// once) instead of vanishing from Bob's screen while Alice waits in silence. A refusal of the answer
// (another computer won) still only forgets the call here.
TEST_F(CallSessions, AnAnswerWhoseReplyIsLostEndsTheCallForBoth) {
  start(*alice);
  refresh(*bob);
  const QString id = callId();
  world.relay.inject(E2eeRelay::Fault::DropReply, "POST", "/calls/" + id + "/accept");
  accept(*bob);
  ASSERT_TRUE(bob->calls()->call().has_value()) << "the answered call vanished";
  EXPECT_EQ(statusOf(*bob->calls()), "failed");
  EXPECT_TRUE(bob->calls()->error().has_value());
  EXPECT_EQ(relay->call(id).value("status").toString(), "failed");
  EXPECT_EQ(relay->call(id).value("endedBy").toString(), "bob");
  refresh(*alice);
  EXPECT_EQ(statusOf(*alice->calls()), "failed");
}

// Both press call at once: each side's call rings for the other and neither would be answered. The
// call whose id sorts first survives on both sides; the other is withdrawn, and since its caller asked
// for the call too, that side answers the surviving one by itself: the call connects without anyone
// pressing answer on a call they placed themselves.
TEST_F(CallSessions, CrossedCallsConnectWithoutAnAnswer) {
  start(*alice);
  const QString first = callId();
  start(*bob);
  const QString second = callId();
  ASSERT_LT(first, second);
  EXPECT_EQ(relay->call(second).value("status").toString(), "cancelled");
  ASSERT_TRUE(bob->calls()->call().has_value());
  EXPECT_EQ(bob->calls()->call()->value("id").toString(), first);
  EXPECT_TRUE(bob->calls()->incoming());
  EXPECT_EQ(relay->call(first).value("status").toString(), "connecting") << "the side that gave way did not answer";
  EXPECT_NE(bob->calls()->media(), nullptr);
  EXPECT_FALSE(bob->calls()->acting());

  refresh(*alice);
  EXPECT_EQ(alice->calls()->call()->value("id").toString(), first);
  EXPECT_FALSE(alice->calls()->incoming());
  refresh(*bob);
  refresh(*alice);
  EXPECT_TRUE(fakes["alice"].last()->log.contains("peer.setRemoteDescription:answer:answer-sdp-1"));
  EXPECT_EQ(relay->call(first).value("status").toString(), "active");
  EXPECT_FALSE(bob->calls()->terminal());
}

// Crossed calls of different kinds: the side that gives way answers the surviving call by itself only
// when it asks for no more than that side placed. A video call met by a voice call rings for an answer
// instead, and nothing of a camera is opened until the user answers it.
TEST_F(CallSessions, ACrossedCallIsAnsweredByItselfOnlyWhenItAsksForNoMoreThanWasPlaced) {
  struct Case {
    const char* name;
    bool aliceVideo;
    bool bobVideo;
    bool answeredByItself;
  };
  const QList<Case> cases{
      {"video met by voice", true, false, false},
      {"voice met by video", false, true, true},
      {"video met by video", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(*alice, c.aliceVideo);
    const QString first = callId();
    start(*bob, c.bobVideo);
    ASSERT_LT(first, callId());
    ASSERT_TRUE(bob->calls()->call().has_value());
    EXPECT_EQ(bob->calls()->call()->value("id").toString(), first);
    EXPECT_TRUE(bob->calls()->incoming());
    QStringList bobsCaptures;
    for (const auto& fake : fakes["bob"])
      for (const QString& step : fake->log)
        if (step.startsWith("getUserMedia")) bobsCaptures << step;
    if (c.answeredByItself) {
      EXPECT_EQ(relay->call(first).value("status").toString(), "connecting");
      EXPECT_NE(bob->calls()->media(), nullptr);
    } else {
      EXPECT_EQ(relay->call(first).value("status").toString(), "ringing") << "answered without the user";
      EXPECT_EQ(statusOf(*bob->calls()), "ringing");
      EXPECT_EQ(bob->calls()->media(), nullptr);
      EXPECT_FALSE(bobsCaptures.contains("getUserMedia:video")) << "a camera was opened";
      // The user answers it: now the camera is his choice.
      accept(*bob);
      EXPECT_EQ(relay->call(first).value("status").toString(), "connecting");
      EXPECT_TRUE(fakes["bob"].last()->log.contains("getUserMedia:video"));
    }
    end(*alice);
    refresh(*bob);
    alice->calls()->dismiss();
    bob->calls()->dismiss();
    auto resetting = bob->calls()->reset();
    await(resetting);
    fakes.clear();
  }
}

// An outgoing call that a server keeps ringing for good ends on the caller's side at the ring deadline,
// whatever the server says, and the caller's microphone and camera go with it.
TEST_F(CallSessions, AnOutgoingCallRingingPastTheDeadlineEndsAndReleasesTheDevices) {
  relay->ringLimit = std::chrono::hours(24 * 365);
  start(*alice, true);
  refresh(*bob);
  ASSERT_EQ(statusOf(*bob->calls()), "ringing");
  clock.advance(CallController::kRingDeadline - std::chrono::seconds(1));
  refresh(*alice);
  EXPECT_EQ(statusOf(*alice->calls()), "ringing");
  ASSERT_NE(alice->calls()->media(), nullptr);
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(waitUntil([&] { return alice->calls()->terminal() && !alice->calls()->acting(); }, 20000));
  EXPECT_EQ(alice->calls()->error(), CallController::kNoAnswerText);
  EXPECT_EQ(alice->calls()->media(), nullptr);
  EXPECT_TRUE(peerOf("alice").closed);
  for (const auto& track : fakes["alice"].last()->tracks) EXPECT_TRUE(track->stopped);
  EXPECT_EQ(relay->call(callId()).value("status").toString(), "cancelled");
  refresh(*bob);
  EXPECT_TRUE(bob->calls()->terminal());
}

// The callee's devices open before its answer goes out: a server that never replies to the answer holds
// them only as long as the answer request may take, and the call ends as failed.
TEST_F(CallSessions, AnAnswerTheServerHoldsReleasesTheDevices) {
  start(*alice);
  refresh(*bob);
  world.relay.inject(E2eeRelay::Fault::HoldReply, "POST", "/calls/" + callId() + "/accept");
  auto accepting = bob->calls()->accept();
  ASSERT_TRUE(waitUntil([&] { return world.relay.heldCount() == 1; }, 20000));
  ASSERT_NE(bob->calls()->media(), nullptr);
  clock.advance(CallController::kConnectDeadline);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() == nullptr; }, 20000));
  EXPECT_TRUE(peerOf("bob").closed);
  for (const auto& track : fakes["bob"].last()->tracks) EXPECT_TRUE(track->stopped);
  EXPECT_TRUE(waitUntil([&] { return relay->call(callId()).value("status").toString() == "failed"; }, 20000));
  clock.advance(CallController::kEndTimeout);
  await(accepting, 60000);
}

// A call this computer placed or answered lets go of its devices at a bound of this computer's own,
// whatever the server reports of it or leaves out: an answer the server keeps ringing or stops listing,
// a placed call it calls connecting and then never lists again, one it stops listing while it rings.
// Each case counts the capture tracks still open just before and just after its bound.
TEST_F(CallSessions, ACallTheServerNeverMovesOnLetsGoOfTheDevicesAtThisComputersBound) {
  struct Case {
    const char* name;
    bool answered;  // Bob answers Alice's call and is followed; else Alice's own call is
    // How the server misreports the call's records (request path, reply body).
    std::function<void(const QString& path, QJsonObject& body)> lie;
    std::chrono::milliseconds bound;
  };
  const auto callRecord = [](const QString& path) { return path.startsWith("/calls/") && !path.endsWith("/signals"); };
  const auto withStatus = [](QJsonObject& body, const char* status) {
    QJsonObject call = body.value("call").toObject();
    call.insert("status", status);
    body.insert("call", call);
  };
  const QList<Case> cases{
      {"answered, the server keeps saying it rings", true,
       [&](const QString& path, QJsonObject& body) {
         if (callRecord(path) && body.contains("call")) withStatus(body, "ringing");
       },
       CallController::kConnectDeadline},
      {"answered, the server leaves the record out", true,
       [&](const QString& path, QJsonObject& body) {
         if (callRecord(path)) body.remove("call");
       },
       CallController::kConnectDeadline},
      {"placed, the server says connecting and then lists nothing", false,
       [&](const QString& path, QJsonObject& body) {
         if (path == "/chats/d1/calls") withStatus(body, "connecting");
         if (callRecord(path)) body.remove("call");
       },
       CallController::kConnectDeadline},
      {"placed, the server lists nothing while it rings", false,
       [&](const QString& path, QJsonObject& body) {
         if (callRecord(path)) body.remove("call");
       },
       CallController::kRingDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay->ringLimit = std::chrono::hours(24);
    Session* followed = c.answered ? bob : alice;
    const QString user = c.answered ? "bob" : "alice";
    if (c.answered) {
      start(*alice, true);
      refresh(*bob);
      ASSERT_EQ(statusOf(*bob->calls()), "ringing");
      world.relay.tamper = c.lie;
      accept(*bob);
    } else {
      world.relay.tamper = c.lie;
      start(*alice, true);
    }
    const auto openTracks = [&] {
      int open = 0;
      for (const auto& track : fakes[user].last()->tracks) open += !track->stopped;
      return open;
    };
    ASSERT_FALSE(fakes[user].isEmpty());
    ASSERT_EQ(openTracks(), 2);
    refresh(*followed);
    clock.advance(c.bound - std::chrono::seconds(1));
    refresh(*followed);
    EXPECT_FALSE(followed->calls()->terminal());
    EXPECT_EQ(openTracks(), 2);
    EXPECT_EQ(followed->calls()->answeredHere(), c.answered);
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(waitUntil([&] { return followed->calls()->terminal() && !followed->calls()->acting(); }, 20000));
    EXPECT_EQ(openTracks(), 0);
    EXPECT_EQ(followed->calls()->media(), nullptr);
    EXPECT_TRUE(peerOf(user).closed);
    world.relay.tamper = nullptr;
    for (Session* session : {alice, bob}) {
      auto resetting = session->calls()->reset(true);
      await(resetting, 60000);
    }
    fakes.clear();
  }
}

// What the relay lists into a call costs bounded work: a sealed signal listed again is not opened again
// (no request, no engine work), and a call whose signals pass their bound ends before one more is
// opened.
TEST_F(CallSessions, RepeatedSignalsCostNothingAndTooManyEndTheCallUnopened) {
  connect();
  peerOf("alice").fireCandidate("candidate:alice-1");
  const auto aliceRows = [&] {
    QList<QJsonObject> found;
    for (const QJsonObject& row : relay->signalRows(callId()))
      if (row.value("senderId") == QJsonValue("alice")) found << row;
    return found;
  };
  ASSERT_TRUE(waitUntil([&] { return aliceRows().size() >= 2; }, 20000));
  refresh(*bob);
  ASSERT_EQ(peerOf("bob").added, QStringList{"candidate:alice-1"});
  // Everything Bob's computer asks during one refresh, apart from the poll of the call and its page.
  const auto askedDuring = [&](const std::function<void()>& step) {
    const qsizetype before = server.requests().size();
    step();
    QStringList asked;
    for (qsizetype i = before; i < server.requests().size(); ++i) {
      const TestRequest& request = server.requests()[i];
      const QString path = request.path();
      if (path == "/calls/" + callId() || path == "/calls/" + callId() + "/signals") continue;
      asked << QString::fromLatin1(request.method) + " " + path;
    }
    return asked;
  };

  QJsonObject repeated = aliceRows().last();
  repeated.remove("seq");
  for (int i = 0; i < 40; ++i) relay->putSignal(callId(), repeated);
  EXPECT_EQ(askedDuring([&] { refresh(*bob); }), QStringList()) << "a repeat was opened again";
  EXPECT_EQ(peerOf("bob").added, QStringList{"candidate:alice-1"});
  EXPECT_FALSE(bob->calls()->terminal());

  for (int i = 0; i < CallController::kMaxSignals; ++i) {
    relay->putSignal(
        callId(),
        QJsonObject{{"senderId", "alice"}, {"type", "ice"}, {"payload", QJsonObject{{"e2ee", QJsonObject{{"n", i}}}}}});
  }
  const QStringList asked = askedDuring([&] {
    refresh(*bob);
    ASSERT_TRUE(waitUntil([&] { return bob->calls()->terminal() && !bob->calls()->acting(); }, 20000));
  });
  EXPECT_EQ(bob->calls()->error(), CallMedia::kOversizedText);
  EXPECT_EQ(asked, QStringList{"POST /calls/" + callId() + "/end"}) << "signals past the bound were opened";
  EXPECT_TRUE(peerOf("bob").closed);
}

// A description the media cannot take ends the call with the media's own text, not a generic one.
TEST_F(CallSessions, ADescriptionTheMediaRefusesShowsTheMediasText) {
  start(*alice);
  refresh(*bob);
  accept(*bob);
  fakes["bob"].last()->failing << "peer.setRemoteDescription:offer:offer-sdp-1";
  refresh(*alice);  // the offer
  refresh(*bob);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->terminal() && !bob->calls()->acting(); }, 20000));
  EXPECT_EQ(bob->calls()->error(), QStringLiteral("无法处理通话连接或设备操作，请重试"));
  EXPECT_EQ(relay->call(callId()).value("status").toString(), "failed");
}

// The cursor goes back to the server as the decimal integer it came as, however large.
TEST_F(CallSessions, TheCursorIsSentAsADecimalInteger) {
  connect();
  world.relay.tamper = [](const QString& path, QJsonObject& body) {
    if (path.endsWith("/signals") && body.contains("cursor")) body.insert("cursor", 12345678901.0);
  };
  refresh(*bob);
  EXPECT_EQ(bob->calls()->cursor(), 12345678901);
  world.relay.tamper = nullptr;
  refresh(*bob);
  const auto last = server.last("GET", "/calls/" + callId() + "/signals");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->query(), "after=12345678901");
}

// A call from an account the user blocked never rings, whatever chats the server lists: the reload keeps
// the direct chat with that account out of the list, and a list that still holds it rings nobody either.
TEST_F(CallSessions, ABlockedAccountsCallNeverRings) {
  const QJsonArray members{QJsonObject{{"id", "alice"}, {"name", "alice"}},
                           QJsonObject{{"id", "bob"}, {"name", "bob"}}};
  const QJsonObject direct{{"id", "d1"}, {"kind", "direct"}, {"members", members}};
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{direct}}}));
  server.route("GET", "/friends", TestResponse::json({{"blockedUserIds", QJsonArray{"alice"}}}));
  for (const char* path : {"/posts", "/ai/messages"}) server.route("GET", path, TestResponse::json({}));
  await(bob->loadSnapshot(bob->backend(), "bob"), 60000);
  EXPECT_TRUE(bob->blockedUserIds().contains("alice"));
  EXPECT_TRUE(bob->chats().isEmpty()) << "the reload listed the chat with a blocked account";
  await(bob->refreshChats(), 60000);
  EXPECT_TRUE(bob->chats().isEmpty()) << "the chat list's refresh listed it";

  start(*alice);
  refresh(*bob);
  EXPECT_FALSE(bob->calls()->call().has_value());
  knowChats(*bob);  // a list that still holds the chat
  refresh(*bob);
  EXPECT_FALSE(bob->calls()->call().has_value());
  EXPECT_TRUE(fakes["bob"].isEmpty());
  EXPECT_EQ(relay->call(callId()).value("status").toString(), "ringing");
}

// Answered, and the media never connects (a server that says "connecting" and relays nothing keeps the
// two from ever reaching each other): after the connect deadline the call ends as failed on both sides
// and their devices are released. A call that connected is left alone by the deadline.
TEST_F(CallSessions, AnAnsweredCallWhoseMediaNeverConnectsEndsAsFailed) {
  for (bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "connected" : "never connected");
    connect();
    if (connects) {
      peerOf("alice").fireState("connected");
      peerOf("bob").fireState("connected");
    }
    clock.advance(CallController::kConnectDeadline - std::chrono::seconds(1));
    EXPECT_FALSE(alice->calls()->terminal());
    EXPECT_FALSE(bob->calls()->terminal());
    clock.advance(std::chrono::seconds(2));
    for (Session* session : {alice, bob}) {
      if (connects) {
        EXPECT_FALSE(session->calls()->terminal());
        EXPECT_NE(session->calls()->media(), nullptr);
        continue;
      }
      ASSERT_TRUE(waitUntil([&] { return session->calls()->terminal() && !session->calls()->acting(); }, 20000));
      EXPECT_EQ(statusOf(*session->calls()), "failed");
      EXPECT_EQ(session->calls()->error(), CallController::kNeverConnectedText);
      EXPECT_EQ(session->calls()->media(), nullptr);
    }
    if (!connects) {
      EXPECT_TRUE(peerOf("alice").closed);
      EXPECT_TRUE(peerOf("bob").closed);
      EXPECT_EQ(relay->call(callId()).value("status").toString(), "failed");
    } else {
      end(*alice);
      refresh(*bob);
    }
    alice->calls()->dismiss();
    bob->calls()->dismiss();
    fakes.clear();
  }
}

// A call that connected and then fell back to connecting again (the far side restarted its connection
// or renegotiated) has not connected either: whatever state its media falls back to, the call ends and
// lets go of the devices within the grace a lost connection gets, not at the far side's pleasure.
TEST_F(CallSessions, AConnectedCallThatFallsBackToConnectingLetsGoOfTheDevices) {
  for (const char* state : {"disconnected", "connecting", "new"}) {
    SCOPED_TRACE(state);
    connect(true);
    peerOf("alice").fireState("connected");
    peerOf("bob").fireState("connected");
    clock.advance(std::chrono::seconds(1));
    peerOf("alice").fireState(state);
    const auto openTracks = [&] {
      int open = 0;
      for (const auto& track : fakes["alice"].last()->tracks) open += !track->stopped;
      return open;
    };
    ASSERT_EQ(openTracks(), 2);
    clock.advance(CallController::kDisconnectGrace - std::chrono::seconds(1));
    EXPECT_FALSE(alice->calls()->terminal());
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(waitUntil([&] { return alice->calls()->terminal() && !alice->calls()->acting(); }, 20000));
    EXPECT_EQ(alice->calls()->error(), CallController::kLostText);
    EXPECT_EQ(alice->calls()->media(), nullptr);
    EXPECT_EQ(openTracks(), 0);
    EXPECT_TRUE(peerOf("alice").closed);
    for (Session* session : {alice, bob}) {
      auto resetting = session->calls()->reset(true);
      await(resetting, 60000);
    }
    fakes.clear();
  }
}

// A placed call that connected and that the server then calls ringing again is not withdrawn as
// unanswered: its media is the word on whether it is connected, and the ring deadline is for calls that
// never were.
TEST_F(CallSessions, AConnectedCallTheServerCallsRingingAgainIsNotWithdrawnAsUnanswered) {
  connect();
  peerOf("alice").fireState("connected");
  peerOf("bob").fireState("connected");
  world.relay.tamper = [](const QString& path, QJsonObject& body) {
    if (!path.startsWith("/calls/") || path.endsWith("/signals") || !body.contains("call")) return;
    QJsonObject call = body.value("call").toObject();
    call.insert("status", "ringing");
    body.insert("call", call);
  };
  refresh(*alice);
  ASSERT_EQ(statusOf(*alice->calls()), "ringing");
  clock.advance(CallController::kRingDeadline + std::chrono::seconds(1));
  QTest::qWait(20);
  EXPECT_NE(alice->calls()->error(), CallController::kNoAnswerText);
  EXPECT_NE(alice->calls()->media(), nullptr);
  EXPECT_NE(relay->call(callId()).value("endedReason").toString(), "cancel");
  world.relay.tamper = nullptr;
  end(*alice);
}

// A call connected here that the server's record calls ringing is hung up, from either side: the end
// says "hangup", never the caller's withdrawal or the callee's decline of a call that rings.
TEST_F(CallSessions, HangingUpACallConnectedHereSaysHangUpWhateverTheRecordSays) {
  for (const char* side : {"alice", "bob"}) {
    SCOPED_TRACE(side);
    connect();
    peerOf("alice").fireState("connected");
    peerOf("bob").fireState("connected");
    const QString id = callId();
    world.relay.tamper = [](const QString& path, QJsonObject& body) {
      if (!path.startsWith("/calls/") || path.endsWith("/end") || !body.contains("call")) return;
      QJsonObject call = body.value("call").toObject();
      call.insert("status", "ringing");
      body.insert("call", call);
    };
    Session& ending = *(QString(side) == "alice" ? alice : bob);
    refresh(ending);
    ASSERT_EQ(statusOf(*ending.calls()), "ringing");
    EXPECT_FALSE(ending.calls()->ringsHere());
    end(ending);
    EXPECT_EQ(relay->call(id).value("endedReason").toString(), "hangup");
    EXPECT_EQ(relay->call(id).value("status").toString(), "ended");
    world.relay.tamper = nullptr;
    for (Session* session : {alice, bob}) {
      auto resetting = session->calls()->reset();
      await(resetting, 20000);
    }
    fakes.clear();
  }
}

// The server sets an ended call ringing again under its id and lists its old signals. Bob answers the
// ring, but the caller's old offer, genuinely signed and remembered from the first call, is not taken up
// again: Alice placed no call. The call fails on Bob's side instead of answering the old offer.
TEST_F(CallSessions, AnEndedCallSetRingingAgainDoesNotAnswerItsOldOffer) {
  connect();
  const QString id = callId();
  end(*alice);
  refresh(*bob);
  ASSERT_TRUE(bob->calls()->terminal());
  alice->calls()->dismiss();
  bob->calls()->dismiss();
  auto answersFromBob = [&] {
    int answers = 0;
    for (const QJsonObject& row : relay->signalRows(id))
      answers += row.value("type") == QJsonValue("answer") && row.value("senderId") == QJsonValue("bob");
    return answers;
  };
  ASSERT_EQ(answersFromBob(), 1);

  relay->patch(id, QJsonObject{{"status", "ringing"}});
  refresh(*bob);
  ASSERT_TRUE(bob->calls()->call().has_value());
  ASSERT_EQ(bob->calls()->call()->value("id").toString(), id);
  accept(*bob);
  refresh(*bob);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->terminal() && !bob->calls()->acting(); }, 20000));
  EXPECT_EQ(statusOf(*bob->calls()), "failed");
  EXPECT_FALSE(fakes["bob"].last()->log.contains("peer.setRemoteDescription:offer:offer-sdp-1"))
      << "the old offer was taken up again";
  EXPECT_EQ(answersFromBob(), 1) << "the old offer was answered again";
}

// However this side quits a live call, the other person is told: signing out, or another account
// signing in on this computer, hangs the call up on the account's own connection before that
// connection is closed.
TEST_F(CallSessions, SigningOutOrAnotherAccountSigningInHangsUpFirst) {
  server.route("POST", "/auth/login",
               TestResponse::json(
                   {{"token", world.tokenOf("carol")}, {"user", QJsonObject{{"id", "carol"}, {"name", "carol"}}}}));
  struct Case {
    const char* name;
    Session* quitting;
    std::function<void(Session&)> quit;
  };
  const QList<Case> cases{
      {"bob: another account signs in", bob, [](Session& s) { await(s.login("carol@example.com", "secret"), 60000); }},
      {"alice: signs out", alice, [](Session& s) { await(s.logout(), 60000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.quitting == alice) {
      // Bob's computer is carol's now: Alice's call rings there for nobody, and she signs out.
      start(*alice);
    } else {
      connect();
    }
    const QString id = callId();
    const QString quitter = c.quitting == alice ? "alice" : "bob";
    c.quit(*c.quitting);
    EXPECT_FALSE(c.quitting->calls()->call().has_value());
    EXPECT_TRUE(waitUntil([&] { return relay->call(id).value("endedBy").toString() == quitter; }, 20000))
        << "the other side was not told; the call is " << relay->call(id).value("status").toString().toStdString();
    EXPECT_EQ(relay->call(id).value("endedReason").toString(), "hangup");
    if (c.quitting != alice) {
      refresh(*alice);
      EXPECT_EQ(statusOf(*alice->calls()), "ended");
      alice->calls()->dismiss();
    }
  }
}

// A computer that never answered the call does not speak for it when it quits: signing out, or another
// account signing in there, while the call only rang on it (or was taken on another computer of the
// account a moment ago, before its poll saw it) leaves the call to the computer that holds it. Hanging
// up from there would end the call the person is answering, or already talking in, elsewhere.
TEST_F(CallSessions, QuittingOnAComputerThatNeverAnsweredLeavesTheCallAlone) {
  server.route("POST", "/auth/login",
               TestResponse::json(
                   {{"token", world.tokenOf("carol")}, {"user", QJsonObject{{"id", "carol"}, {"name", "carol"}}}}));
  struct Case {
    const char* name;
    bool answeredElsewhere;
    bool signOut;  // else another account signs in
  };
  const QList<Case> cases{
      {"rings only, signs out", false, true},
      {"answered elsewhere, signs out", true, true},
      {"answered elsewhere, another account signs in", true, false},
  };
  int device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session& bob2 = world.addDevice(QStringLiteral("bob-quits-%1").arg(++device), "bob");
    knowChats(bob2);
    start(*alice);
    refresh(*bob);
    refresh(bob2);
    ASSERT_EQ(statusOf(*bob2.calls()), "ringing");
    const QString id = callId();
    if (c.answeredElsewhere) {
      accept(*bob);
      ASSERT_EQ(relay->call(id).value("status").toString(), "connecting");
    }
    if (c.signOut) {
      await(bob2.logout(), 60000);
    } else {
      await(bob2.login("carol@example.com", "secret"), 60000);
    }
    EXPECT_FALSE(bob2.calls()->call().has_value());
    // Whatever hang-up the quit sent has had its answer.
    await(bob2.calls()->hangUpSent(), 60000);
    EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), 0);
    EXPECT_EQ(relay->call(id).value("endedBy").toString(), "");
    EXPECT_EQ(relay->call(id).value("status").toString(), c.answeredElsewhere ? "connecting" : "ringing");
    end(*alice);
    alice->calls()->dismiss();
    refresh(*bob);
    bob->calls()->dismiss();
    fakes.clear();
  }
}

}  // namespace
}  // namespace veko::test
