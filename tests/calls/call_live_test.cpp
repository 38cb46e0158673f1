// Two whole sessions call each other over the relay with real media on 127.0.0.1: each sends a tone of
// its own (Alice 440 Hz, Bob 660 Hz) and a test picture, the sealed signals cross the server, and each
// measures what arrives from the other over a window of samples.
#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "tests/support/call_server.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/pace.h"
#include "tests/support/relay_sessions.h"
#include "tests/support/session_probe.h"

#include <QCoro/QCoroFuture>
#include <QJsonDocument>
#include <QPromise>

namespace veko::test {
namespace {

constexpr int kConnectMs = 30000;
constexpr int kMediaMs = 15000;

class LiveCall : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CallServer> calls;
  Session* alice = nullptr;
  Session* bob = nullptr;
  // Whose media were made, in order.
  QStringList madeFor;

  void SetUp() override {
    world.callMedia = [this](const QString& user) {
      madeFor << user;
      const bool isAlice = user == QLatin1String("alice");
      return std::make_shared<CallMedia>(webrtc::createGstWebRtc(
          loopbackOptions(isAlice ? 440 : 660, {isAlice ? QStringLiteral("red") : QStringLiteral("green")})));
    };
    alice = &world.addSession("alice");
    bob = &world.addSession("bob");
    world.addChat("d1", {"alice", "bob"});
    calls = std::make_unique<CallServer>(world.relay, [this] { return clock.now(); });
    knowChats(*alice);
    knowChats(*bob);
  }
  // The direct chat as the sessions list it: a ring is taken up only in a chat tied to its caller.
  static void knowChats(Session& session) {
    const QJsonArray members{QJsonObject{{"id", "alice"}, {"name", "alice"}},
                             QJsonObject{{"id", "bob"}, {"name", "bob"}}};
    SessionProbe::chats(session) = {QJsonObject{{"id", "d1"}, {"kind", "direct"}, {"members", members}}};
  }
  void TearDown() override {
    for (auto& [key, member] : world.members) {
      Session* session = member.session.get();
      auto resetting = session->calls()->reset();
      await(resetting, kMediaMs);
    }
  }

  void refresh(Session& session) {
    auto refreshing = session.calls()->refresh();
    await(refreshing, 60000);
  }
  bool connected(Session& session) { return session.calls()->media() && session.calls()->media()->connected(); }

  // Alice calls, Bob answers, and both poll until the media of both report connected. `alsoRinging`,
  // another computer of Bob's, sees the call ring and keeps polling meanwhile.
  void connect(bool video, Session* alsoRinging = nullptr) {
    auto starting = alice->calls()->start("d1", video);
    await(starting, 60000);
    refresh(*bob);
    ASSERT_TRUE(bob->calls()->incoming());
    if (alsoRinging) {
      refresh(*alsoRinging);
      ASSERT_TRUE(alsoRinging->calls()->incoming());
      ASSERT_EQ(alsoRinging->calls()->call()->value("status").toString(), "ringing");
    }
    auto accepting = bob->calls()->accept();
    await(accepting, 60000);
    QElapsedTimer timer;
    timer.start();
    while (!(connected(*alice) && connected(*bob)) && timer.elapsed() < patience(kConnectMs)) {
      refresh(*alice);
      refresh(*bob);
      if (alsoRinging) refresh(*alsoRinging);
      waitUntil([&] { return connected(*alice) && connected(*bob); }, 200);
    }
    ASSERT_TRUE(connected(*alice) && connected(*bob))
        << "alice " << alice->calls()->media()->connectionState().value_or("none").toStdString() << ", bob "
        << bob->calls()->media()->connectionState().value_or("none").toStdString();
    EXPECT_TRUE(alice->calls()->connectedAt().has_value());
  }

  // True once the far tone dominates the last 200 ms of what `media` received.
  static bool hears(CallMedia* media, double hz, double otherHz) {
    auto track = media ? receivedAudio(*media) : nullptr;
    if (!track) return false;
    const auto samples = track->recentSamples(200);
    if (samples.size() < 9600) return false;
    return toneStrength(samples, hz) > 0.05 && toneStrength(samples, hz) > 10 * toneStrength(samples, otherHz);
  }

  // Nothing of a description or a candidate crossed the server in the clear.
  void expectOnlyEnvelopes() {
    const QString id = calls->callIds().last();
    ASSERT_GE(calls->signalRows(id).size(), 2);
    for (const QJsonObject& row : calls->signalRows(id)) {
      const QByteArray text = QJsonDocument(row).toJson(QJsonDocument::Compact);
      EXPECT_TRUE(row.value("payload").toObject().value("e2ee").isObject());
      EXPECT_FALSE(text.contains("v=0")) << text.left(200).constData();
      EXPECT_FALSE(text.contains("candidate")) << text.left(200).constData();
    }
  }
};

TEST_F(LiveCall, AVoiceCallCarriesEachSidesToneAndTheServerOnlyEnvelopes) {
  connect(false);
  EXPECT_TRUE(waitUntil([&] { return hears(bob->calls()->media(), 440, 660); }, kMediaMs)) << "Bob hears no 440 Hz";
  EXPECT_TRUE(waitUntil([&] { return hears(alice->calls()->media(), 660, 440); }, kMediaMs)) << "Alice hears no 660 Hz";
  expectOnlyEnvelopes();

  auto ending = alice->calls()->end();
  await(ending, 60000);
  EXPECT_EQ(calls->call(calls->callIds().last()).value("status").toString(), "ended");
  refresh(*bob);
  EXPECT_TRUE(bob->calls()->terminal());
  EXPECT_EQ(bob->calls()->media(), nullptr);
  EXPECT_TRUE(waitUntil([] { return webrtc::gstCaptureSourcesAlive() == 0; }, kMediaMs)) << "devices still open";
}

TEST_F(LiveCall, AVideoCallShowsTheOtherSidesPicture) {
  connect(true);
  for (Session* session : {alice, bob}) {
    auto renderer = session->calls()->media()->remoteRenderer();
    ASSERT_TRUE(waitUntil([&] { return renderer->pictures() >= 5; }, kMediaMs));
    EXPECT_EQ(renderer->picture().size(), QSize(640, 480));
  }
  EXPECT_TRUE(waitUntil([&] { return middleColour(bob->calls()->media()->remoteRenderer()->picture()).red() > 180; },
                        kMediaMs));
  EXPECT_TRUE(waitUntil(
      [&] { return middleColour(alice->calls()->media()->remoteRenderer()->picture()).green() > 100; }, kMediaMs));
  expectOnlyEnvelopes();
}

// Bob's second computer rang too. Bob answers on the first: the second never opens its microphone or
// camera, and forgets the call without asking the server to end it, while the call goes on.
TEST_F(LiveCall, ACallAnsweredOnAnotherComputerNeverOpensThisOnesDevices) {
  Session& bob2 = world.addDevice("bob2", "bob");
  knowChats(bob2);
  connect(true, &bob2);
  const QString id = calls->callIds().last();
  EXPECT_FALSE(bob2.calls()->call().has_value());
  EXPECT_FALSE(bob2.calls()->busy());
  EXPECT_EQ(bob2.calls()->media(), nullptr);
  EXPECT_EQ(madeFor, (QStringList{"alice", "bob"}));
  // Alice's and Bob's microphone and camera, nothing of the second computer.
  EXPECT_EQ(webrtc::gstCaptureSourcesAlive(), 4);
  EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), 0);
  // Later polls of the second computer leave it alone: only ringing calls are taken up.
  refresh(bob2);
  EXPECT_FALSE(bob2.calls()->call().has_value());
  EXPECT_EQ(calls->call(id).value("status").toString(), "active");
  EXPECT_TRUE(waitUntil([&] { return hears(bob->calls()->media(), 440, 660); }, kMediaMs)) << "Bob hears no 440 Hz";
  EXPECT_EQ(madeFor, (QStringList{"alice", "bob"}));
}

// Bob answers on his first computer while his second computer's answer is still on its way (the server
// is slow to refuse it) and that computer keeps polling. It never answers the offer: the far side gets
// one answer, and the call taken on the first computer carries each side's tone.
TEST_F(LiveCall, ALateAnswerOnASecondComputerLeavesTheCallTakenOnTheFirst) {
  Session& bob2 = world.addDevice("bob2", "bob");
  knowChats(bob2);
  auto starting = alice->calls()->start("d1", false);
  await(starting, 60000);
  refresh(*bob);
  refresh(bob2);
  ASSERT_EQ(bob2.calls()->call()->value("status").toString(), "ringing");
  auto accepting = bob->calls()->accept();
  await(accepting, 60000);
  const QString id = calls->callIds().last();
  world.relay.inject(E2eeRelay::Fault::HoldReply, "POST", "/calls/" + id + "/accept");
  auto lateAccept = bob2.calls()->accept();
  ASSERT_TRUE(waitUntil([&] { return world.relay.heldCount() == 1; }, kMediaMs));
  QElapsedTimer timer;
  timer.start();
  while (!(connected(*alice) && connected(*bob)) && timer.elapsed() < patience(kConnectMs)) {
    refresh(*alice);
    refresh(*bob);
    refresh(bob2);
    waitUntil([&] { return connected(*alice) && connected(*bob); }, 200);
  }
  world.relay.releaseHeld();
  await(lateAccept, 60000);
  EXPECT_FALSE(bob2.calls()->call().has_value());
  int answers = 0;
  for (const QJsonObject& row : calls->signalRows(id)) answers += row.value("type") == QJsonValue("answer");
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(connected(*alice) && connected(*bob));
  EXPECT_TRUE(waitUntil([&] { return hears(bob->calls()->media(), 440, 660); }, kMediaMs)) << "Bob hears no 440 Hz";
  EXPECT_TRUE(waitUntil([&] { return hears(alice->calls()->media(), 660, 440); }, kMediaMs)) << "Alice hears no 660 Hz";
  EXPECT_EQ(calls->call(id).value("status").toString(), "active");
}

// Bob's pipeline stops without a word: Alice's connection reports the loss, and after the grace on her
// session's clock the call ends as failed with its own text.
TEST_F(LiveCall, APeerThatVanishesEndsTheCallAfterTheGrace) {
  connect(false);
  auto closing = bob->calls()->media()->close();
  await(closing, kMediaMs);
  ASSERT_TRUE(waitUntil([&] { return alice->calls()->media()->connectionState() == QStringLiteral("disconnected"); },
                        kConnectMs))
      << alice->calls()->media()->connectionState().value_or("none").toStdString();
  EXPECT_FALSE(alice->calls()->terminal());
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(waitUntil([&] { return alice->calls()->terminal(); }, kMediaMs));
  EXPECT_EQ(alice->calls()->error(), CallController::kLostText);
  EXPECT_EQ(calls->call(calls->callIds().last()).value("status").toString(), "failed");
}

// The server answers "connecting" and relays no signal: neither side can reach the other. After the
// connect deadline on the sessions' clock both calls end as failed and every microphone is released,
// where before they stayed open for as long as the server kept the call.
TEST_F(LiveCall, AnAnsweredCallThatNeverConnectsReleasesTheDevicesAfterTheDeadline) {
  // What earlier calls held is released by now.
  ASSERT_TRUE(waitUntil([] { return webrtc::gstCaptureSourcesAlive() == 0; }, kMediaMs));
  world.relay.tamper = [](const QString& path, QJsonObject& body) {
    if (path.endsWith("/signals") && body.contains("signals")) body.insert("signals", QJsonArray{});
  };
  auto starting = alice->calls()->start("d1", false);
  await(starting, 60000);
  refresh(*bob);
  auto accepting = bob->calls()->accept();
  await(accepting, 60000);
  refresh(*alice);
  refresh(*bob);
  ASSERT_NE(alice->calls()->media(), nullptr);
  ASSERT_NE(bob->calls()->media(), nullptr);
  EXPECT_TRUE(waitUntil([] { return webrtc::gstCaptureSourcesAlive() == 2; }, kMediaMs))
      << webrtc::gstCaptureSourcesAlive() << " capture sources";
  // A second at a time, as time passes: the requests in flight (candidates still being sent) are
  // answered in between instead of all timing out at once.
  for (auto waited = std::chrono::seconds(0); waited <= CallController::kConnectDeadline;
       waited += std::chrono::seconds(1)) {
    clock.advance(std::chrono::seconds(1));
    waitUntil([] { return false; }, 10);
  }
  for (Session* session : {alice, bob}) {
    ASSERT_TRUE(waitUntil([&] { return session->calls()->terminal() && !session->calls()->acting(); }, kMediaMs))
        << session->userId().value_or("").toStdString() << ": "
        << (session->calls()->call() ? session->calls()->call()->value("status").toString().toStdString() : "none")
        << (session->calls()->acting() ? ", acting" : "") << ", error "
        << session->calls()->error().value_or("none").toStdString();
    EXPECT_EQ(session->calls()->error(), CallController::kNeverConnectedText);
    EXPECT_EQ(session->calls()->media(), nullptr);
  }
  EXPECT_TRUE(waitUntil([] { return webrtc::gstCaptureSourcesAlive() == 0; }, kMediaMs)) << "devices still open";
  EXPECT_EQ(calls->call(calls->callIds().last()).value("status").toString(), "failed");
}

// Alice's second camera will not open. Her switch to it fails with its own text and nothing else: the
// call goes on, her first camera stays on and Bob keeps seeing its pictures.
TEST_F(LiveCall, ACameraThatWillNotOpenLeavesTheCallAndThePreviousCamera) {
  world.callMedia = [this](const QString& user) {
    const bool isAlice = user == QLatin1String("alice");
    webrtc::GstOptions options = loopbackOptions(isAlice ? 440 : 660, {isAlice ? "red" : "green"});
    if (isAlice) options.cameras << QStringLiteral("veko-no-such-camera");
    return std::make_shared<CallMedia>(webrtc::createGstWebRtc(options));
  };
  connect(true);
  auto remote = bob->calls()->media()->remoteRenderer();
  ASSERT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
  const int open = webrtc::gstCaptureSourcesAlive();
  CallMedia* media = alice->calls()->media();
  ASSERT_TRUE(media->cameraSwitchable());
  QString failure;
  try {
    auto switching = media->switchCamera();
    await(switching, kMediaMs);
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  EXPECT_EQ(failure, CallMedia::kCameraSwitchFailedText);
  EXPECT_FALSE(alice->calls()->ending());
  EXPECT_FALSE(alice->calls()->terminal());
  EXPECT_EQ(alice->calls()->media(), media);
  EXPECT_FALSE(media->error().has_value());
  EXPECT_TRUE(media->cameraOn());
  EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == open; }, kMediaMs))
      << webrtc::gstCaptureSourcesAlive() << " capture sources";
  const int shown = remote->pictures();
  EXPECT_TRUE(waitUntil([&] { return remote->pictures() >= shown + 5; }, kMediaMs)) << "Bob's pictures stopped";
  EXPECT_GT(middleColour(remote->picture()).red(), 180);
  refresh(*alice);
  refresh(*bob);
  EXPECT_EQ(calls->call(calls->callIds().last()).value("status").toString(), "active");
}

// The call server names relay hosts whose names never answer. Answering asks for every one of them at
// once, before the microphone opens; at the lookup deadline on the session's clock the call goes on
// without them and connects over the computers' own candidates. Lookups and devices are counted.
TEST_F(LiveCall, ServerNamedHostsThatNeverAnswerHoldNeitherTheAnswerNorTheDevices) {
  ASSERT_TRUE(waitUntil([] { return webrtc::gstCaptureSourcesAlive() == 0; }, kMediaMs));
  auto asked = std::make_shared<QStringList>();
  auto never = std::make_shared<QPromise<QList<QHostAddress>>>();
  never->start();
  world.callMedia = [this, asked, never](const QString& user) {
    const bool isAlice = user == QLatin1String("alice");
    webrtc::GstOptions options = loopbackOptions(isAlice ? 440 : 660, {QStringLiteral("smpte")}, &clock);
    options.lookUpHost = [asked, never](QString name) -> QCoro::Task<QList<QHostAddress>> {
      asked->append(name);
      auto unanswered = never->future();
      co_return co_await unanswered;
    };
    return std::make_shared<CallMedia>(webrtc::createGstWebRtc(options));
  };
  auto starting = alice->calls()->start("d1", false);
  await(starting, 60000);
  ASSERT_EQ(webrtc::gstCaptureSourcesAlive(), 1);
  for (int i = 0; i < webrtc::kMaxIceServerUrls; ++i)
    calls->iceServers.append(QJsonObject{
        {"urls", QStringLiteral("turn:relay-%1.example.net:3478").arg(i)}, {"username", "u"}, {"credential", "p"}});
  refresh(*bob);
  ASSERT_TRUE(bob->calls()->incoming());
  auto accepting = bob->calls()->accept();
  ASSERT_TRUE(waitUntil([&] { return asked->size() == webrtc::kMaxIceServerUrls; }, kMediaMs)) << asked->size();
  EXPECT_EQ(webrtc::gstCaptureSourcesAlive(), 1) << "Bob's microphone opened while the names were looked up";
  EXPECT_FALSE(accepting.isReady());
  clock.advance(webrtc::kIceLookupDeadline);
  await(accepting, 60000);
  ASSERT_NE(bob->calls()->media(), nullptr);
  EXPECT_FALSE(bob->calls()->terminal()) << bob->calls()->error().value_or("").toStdString();
  EXPECT_EQ(webrtc::gstCaptureSourcesAlive(), 2);
  QElapsedTimer timer;
  timer.start();
  while (!(connected(*alice) && connected(*bob)) && timer.elapsed() < patience(kConnectMs)) {
    refresh(*alice);
    refresh(*bob);
    waitUntil([&] { return connected(*alice) && connected(*bob); }, 200);
  }
  EXPECT_TRUE(connected(*alice) && connected(*bob));
  EXPECT_EQ(asked->size(), webrtc::kMaxIceServerUrls);
  never->finish();
}

}  // namespace
}  // namespace veko::test
