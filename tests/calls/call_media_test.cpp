// The call media's ordering and failure rules, on the scripted WebRTC layer.

#include "app/core/calls/call_media.h"
#include "tests/support/await.h"
#include "tests/support/calls/fake_webrtc.h"

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QTimer>

using namespace veko;
using namespace veko::test;

namespace {

// The text error() holds after a queued operation has failed. The task of that operation throws a
// message of its own, so the tests compare the two separately.
const QString kOperationFailed = QStringLiteral("无法处理通话连接或设备操作，请重试");

// One message the media passed to its send callback, kept in sending order.
struct Sent {
  QString type;
  QJsonObject payload;
};

// Gives each test a CallMedia over a scripted layer. The fake logs the layer calls it receives,
// pauses at the step named in holdAt until release(), and throws at a step listed in failing, so a
// test can choose the moment at which a close, a deletion or a second call arrives.
class CallMediaTest : public ::testing::Test {
 protected:
  // Several tests call this again by hand to begin each row of a table afresh, so every field has
  // to be reset here, the counters and the refused types included. An error text or log left by
  // one row would otherwise decide the next.
  void SetUp() override {
    notifications = 0;
    sent.clear();
    failSends.clear();
    fake = std::make_shared<FakeWebRtc>();
    media = std::make_unique<CallMedia>(fake);
    // The media is the sender, so the connection goes when it is deleted and a replaced media no
    // longer adds to the count.
    QObject::connect(media.get(), &CallMedia::changed, [this] { ++notifications; });
  }

  // Builds the callback that stands for the signalling server. A message is recorded before it may
  // be refused, so sent also lists messages whose sending failed.
  CallMedia::SendCallback sender() {
    return [this](QString type, QJsonObject payload) -> QCoro::Task<void> {
      sent.push_back({type, payload});
      if (failSends.contains(type)) throw ApiException(QStringLiteral("send refused"));
      co_return;
    };
  }

  // Prepares the media and waits for the end, with no ICE servers. A preparation that fails throws
  // here, so tests that expect a failure call initialize() themselves.
  void start(bool caller, bool video = false) {
    auto task = media->initialize(caller, QJsonArray{}, sender(), video);
    await(task);
  }

  // Flattens the sent messages for order checks. Candidates carry their text, the others only
  // their type: an offer followed by candidate c1 gives "offer", "ice:c1".
  QStringList sentTypes() const {
    QStringList out;
    for (const auto& s : sent)
      out << (s.type == QLatin1String("ice") ? QStringLiteral("ice:") + s.payload.value("candidate").toString()
                                             : s.type);
    return out;
  }

  // The fake accepts any text as a description and repeats it in its log, so tests use the sdp as
  // a label, as in "peer.setRemoteDescription:offer:bad-offer".
  static QJsonObject offerPayload(const QString& sdp = QStringLiteral("remote-offer")) {
    return QJsonObject{{"sdp", sdp}, {"type", "offer"}};
  }

  static QJsonObject icePayload(const QString& candidate) {
    return QJsonObject{{"candidate", candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  }

  // Shared with the media and held here as well, so the tracks, streams and peer can still be
  // inspected after the media is deleted.
  std::shared_ptr<FakeWebRtc> fake;
  std::unique_ptr<CallMedia> media;
  std::vector<Sent> sent;
  // Message types the sender refuses after recording them.
  QSet<QString> failSends;
  int notifications = 0;
};

// Runs a task to its end and returns the text of its failure, or an empty string when it ended
// normally. ApiException is caught first because its message is already a QString; other
// exceptions have what() read as UTF-8.
template <typename T>
QString failureOf(QCoro::Task<T>& task) {
  try {
    await(task);
  } catch (const ApiException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

}  // namespace

TEST_F(CallMediaTest, PreparesInTheDocumentedOrderForAVideoCall) {
  start(true, true);
  // The whole log is compared, so an added, missing or moved step fails the test. Both renderers
  // are ready before the devices open, and the tracks are added only once the peer connection
  // exists.
  EXPECT_EQ(fake->log, (QStringList{"renderer.initialize:local", "renderer.initialize:remote", "getUserMedia:video",
                                    "setSpeakerphone:on", "createLocalMediaStream:veko-call-remote",
                                    "createPeerConnection", "peer.addTrack:audio", "peer.addTrack:video"}));
  EXPECT_TRUE(media->cameraOn());
  EXPECT_TRUE(media->speakerOn());
  EXPECT_TRUE(media->micEnabled());
  EXPECT_EQ(fake->peer->configuration.sdpSemantics, QStringLiteral("unified-plan"));
  ASSERT_TRUE(media->localRenderer()->source() && media->remoteRenderer()->source());
  EXPECT_EQ(media->localRenderer()->source()->label(), QStringLiteral("local"));
  EXPECT_EQ(media->remoteRenderer()->source()->label(), QStringLiteral("veko-call-remote"));
}

TEST_F(CallMediaTest, AVoiceCallHasNoCameraControlsAndStartsWithTheSpeakerphoneOff) {
  start(true, false);
  EXPECT_FALSE(media->speakerOn());
  EXPECT_FALSE(fake->speakerphone);
  EXPECT_FALSE(media->cameraOn());
  // Without a video track both camera operations end normally and do nothing; they don't throw,
  // and the layer is never asked to switch.
  await(media->toggleCamera());
  await(media->switchCamera());
  EXPECT_FALSE(media->cameraOn());
  EXPECT_FALSE(fake->log.join(',').contains("switchCamera"));

  await(media->toggleMic());
  EXPECT_FALSE(media->micEnabled());
  // The microphone is the first track. Muting disables that track, and the media's own flag must
  // agree with it.
  EXPECT_FALSE(fake->tracks.first()->enabled());
  await(media->toggleSpeaker());
  EXPECT_TRUE(media->speakerOn());
  EXPECT_TRUE(fake->speakerphone);
}

// The call offers a switch only where it changes something: a second camera, a second sound output.
TEST_F(CallMediaTest, OffersTheSwitchesThisComputerHas) {
  start(true, true);
  EXPECT_TRUE(media->cameraSwitchable());
  EXPECT_TRUE(media->speakerSwitchable());
  // Changed after preparation on purpose: both answers have to follow the present state of the
  // devices, not a value stored at the start. Index 1 is the video track, since the audio track
  // comes first.
  fake->tracks[1]->cameraCount = 1;
  fake->routesSpeaker = false;
  EXPECT_FALSE(media->cameraSwitchable());
  EXPECT_FALSE(media->speakerSwitchable());
}

TEST_F(CallMediaTest, VideoToggleAndCameraSwitchReachTheVideoTrack) {
  start(true, true);
  await(media->toggleCamera());
  EXPECT_FALSE(media->cameraOn());
  EXPECT_FALSE(fake->tracks[1]->enabled());
  // Turning the camera off must leave the microphone's track alone.
  EXPECT_TRUE(fake->tracks[0]->enabled());
  // The camera is off at this point, and the switch still has to reach the track, so that the
  // other camera is in use when the picture comes back.
  await(media->switchCamera());
  EXPECT_EQ(fake->tracks[1]->camera, 1);
}

TEST_F(CallMediaTest, InitializeTwiceReturnsTheFirstCallsTaskAndKeepsItsArguments) {
  // Holds the first preparation halfway, so the second call arrives while it is still running.
  fake->holdAt = "getUserMedia";
  auto first = media->initialize(true, QJsonArray{}, sender(), false);
  QJsonArray servers{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}};
  // Every argument that can differ does: role, servers and video. Whatever the second call managed
  // to change would show in one of the checks below.
  auto second = media->initialize(false, servers, sender(), true);
  ASSERT_TRUE(waitUntil([&] { return fake->holding(); }));
  fake->release();
  // The later task is awaited first: both have to end with the one preparation, whichever is
  // awaited.
  await(second);
  await(first);
  EXPECT_EQ(fake->log.count("getUserMedia:audio"), 1);
  EXPECT_EQ(fake->log.count("getUserMedia:video"), 0);
  EXPECT_TRUE(fake->peer->configuration.iceServers.isEmpty());
  // Only the caller may create an offer, so success here proves that the role came from the first
  // call and not from the second, which passed false.
  await(media->createOffer());  // still the caller
  EXPECT_EQ(sentTypes(), QStringList{"offer"});
}

// Three operations are queued before any is awaited. The first fails at the peer connection, and
// the two behind it must still run, in the order they were requested.
TEST_F(CallMediaTest, QueuedOperationsRunInOrderAndAFailureDoesNotStopTheQueue) {
  start(false);
  fake->failing.insert("peer.setRemoteDescription:offer:bad-offer");
  auto bad = media->receiveSignal("offer", offerPayload("bad-offer"));
  auto mic = media->toggleMic();
  auto good = media->receiveSignal("offer", offerPayload("good-offer"));
  // The fake throws the name of the failing step, and the task passes that message on unchanged.
  EXPECT_EQ(failureOf(bad), QStringLiteral("peer.setRemoteDescription:offer:bad-offer"));
  await(mic);
  await(good);
  // The two operations that succeeded afterwards don't clear the text of the earlier failure.
  EXPECT_EQ(media->error(), kOperationFailed);
  // Cuts off the preparation steps, so the comparison starts at the failing step and covers
  // everything after it.
  const QStringList after = fake->log.mid(fake->log.indexOf("peer.setRemoteDescription:offer:bad-offer"));
  EXPECT_EQ(after, (QStringList{"peer.setRemoteDescription:offer:bad-offer", "track.enable:mic:off",
                                "peer.setRemoteDescription:offer:good-offer", "peer.createAnswer",
                                "peer.setLocalDescription:answer-sdp-1"}));
  EXPECT_EQ(sentTypes(), QStringList{"answer"});
}

// Using the media too early is reported only through the returned task: error() stays empty and no
// change is announced, so nothing would appear on a page that watches those.
TEST_F(CallMediaTest, AnOperationBeforeInitializeFailsWithoutAnErrorText) {
  auto signal = media->receiveSignal("offer", offerPayload());
  EXPECT_EQ(failureOf(signal), QStringLiteral("通话媒体尚未初始化"));
  auto offer = media->createOffer();
  EXPECT_EQ(failureOf(offer), QStringLiteral("通话媒体尚未初始化"));
  EXPECT_FALSE(media->error().has_value());
  EXPECT_EQ(notifications, 0);
}

TEST_F(CallMediaTest, BadSignalsFailWithTheirOwnTextAndLeaveTheOperationErrorText) {
  struct Case {
    const char* name;
    bool caller;
    QString type;
    QJsonObject payload;
    QString failure;
  };
  // Each row gives the role, since the same signal can be valid for one side and refused for the
  // other: an offer is for the callee, an answer for the caller. The first row has a candidate
  // that is a number instead of text.
  const std::vector<Case> cases{
      {"ice without candidate text", false, "ice", QJsonObject{{"candidate", 5}}, QStringLiteral("通话连接信息无效")},
      {"offer without sdp", false, "offer", QJsonObject{{"type", "offer"}}, QStringLiteral("通话描述无效")},
      {"answer with empty sdp", true, "answer", QJsonObject{{"sdp", ""}}, QStringLiteral("通话描述无效")},
      {"offer to the caller", true, "offer", offerPayload(), QStringLiteral("通话描述与呼叫角色不符")},
      {"answer to the callee", false, "answer", QJsonObject{{"sdp", "x"}}, QStringLiteral("通话描述与呼叫角色不符")},
      {"unknown type", false, "bye", QJsonObject{}, QStringLiteral("不支持的通话连接信息")},
      // A line index is a media line of a description: a number outside them names none, and one past
      // int's range cannot even be converted.
      {"line index 1e300", false, "ice",
       QJsonObject{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMLineIndex", 1e300}},
       QStringLiteral("通话连接信息无效")},
      {"line index -1", false, "ice",
       QJsonObject{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMLineIndex", -1}},
       QStringLiteral("通话连接信息无效")},
      {"line index 0.5", false, "ice",
       QJsonObject{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMLineIndex", 0.5}},
       QStringLiteral("通话连接信息无效")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new media for each row, because the error text of the previous row would make the check of
    // error() pass by itself.
    SetUp();
    start(c.caller);
    auto task = media->receiveSignal(c.type, c.payload);
    EXPECT_EQ(failureOf(task), c.failure);
    EXPECT_EQ(media->error(), kOperationFailed);
  }
  // The role rule also covers the media's own offer: a callee that asks for one fails.
  SetUp();
  start(false);
  auto offer = media->createOffer();
  EXPECT_EQ(failureOf(offer), QStringLiteral("只有呼叫方可以创建通话邀请"));
}

// A description or candidate beyond anything a call needs is refused before the peer connection reads
// it (a layer that parses thousands of lines holds the operation chain, and with it the release of the
// devices at hang-up), and the hang-up after it releases everything.
TEST_F(CallMediaTest, AnOversizedDescriptionIsRefusedBeforeThePeerConnectionReadsIt) {
  // A valid session part of four lines, to which the cases add. Apart from the one excess under
  // test, the descriptions are ordinary.
  const QString head = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
  const QString audio = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n");
  // Joins copies of a line, putting the copy's number in place of %1 so that the lines differ.
  // Text without %1, such as audio, is repeated unchanged, and Qt logs a warning for each copy.
  auto repeated = [](const QString& line, int times) {
    QString out;
    for (int i = 0; i < times; ++i) out += line.arg(i);
    return out;
  };
  struct Case {
    const char* name;
    QString type;
    QJsonObject payload;
  };
  // Each row is meant to exceed one bound while staying small in other ways. The 2 MB description
  // has only 7 lines, and 40 media sections come to 84 lines. The 900 letters are 3 bytes each in
  // UTF-8, so that candidate has 944 characters but 2,744 bytes, which a limit counted in
  // characters would measure far too low.
  const QList<Case> cases{
      {"2 MB", "offer", offerPayload(head + audio + "a=x-pad:" + QString(2 * 1024 * 1024, QLatin1Char('x')) + "\r\n")},
      {"2,500 lines", "offer", offerPayload(head + audio + repeated(QStringLiteral("a=x-pad:%1\r\n"), 2500))},
      {"40 media lines", "offer", offerPayload(head + repeated(audio, 40))},
      {"300 candidates", "offer",
       offerPayload(head + audio +
                    repeated(QStringLiteral("a=candidate:%1 1 UDP 2122252543 127.0.0.1 5000 typ host\r\n"), 300))},
      {"a 4 KB candidate", "ice", icePayload("candidate:1 1 UDP 1 127.0.0.1 5000 typ host " + QString(4096, 'x'))},
      // The description parser passes over the white space a line starts with: so do the limits.
      {"40 indented media lines", "offer", offerPayload(head + repeated(QStringLiteral(" \t") + audio, 40))},
      {"300 indented candidates", "offer",
       offerPayload(head + audio +
                    repeated(QStringLiteral("  a=candidate:%1 1 UDP 2122252543 127.0.0.1 5000 typ host\r\n"), 300))},
      {"a candidate of 900 letters of 3 bytes", "ice",
       icePayload("candidate:1 1 UDP 1 127.0.0.1 5000 typ host " + QString(900, QChar(0x4e2d)))},
      {"a 4 KB media id", "ice",
       QJsonObject{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"sdpMid", QString(4096, 'm')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Prepared with video so that a microphone and a camera are open, and the close below has both
    // to release.
    start(false, true);
    auto task = media->receiveSignal(c.type, c.payload);
    EXPECT_EQ(failureOf(task), CallMedia::kOversizedText);
    EXPECT_EQ(media->error(), kOperationFailed);
    EXPECT_FALSE(fake->log.join("\n").contains("peer.setRemoteDescription")) << "the peer connection read it";
    // A refused candidate must not reach the peer connection either, and must not wait in a queue
    // to be added later.
    EXPECT_TRUE(fake->peer->added.isEmpty());
    // The refusal must leave the operation queue usable: the close has to end and release the
    // devices and the peer connection.
    auto closing = media->close();
    await(closing);
    for (const auto& track : fake->tracks) EXPECT_TRUE(track->stopped);
    EXPECT_TRUE(fake->peer->closed);
  }
  // Candidates trickled one by one: past their bound the next is refused before the peer connection
  // sees it, whether or not the description came yet.
  for (bool described : {false, true}) {
    SCOPED_TRACE(described ? "after the description" : "before the description");
    SetUp();
    start(false, true);
    if (described) await(media->receiveSignal("offer", offerPayload(head + audio)));
    // Exactly kMaxReceivedCandidates are accepted, each ending without an exception, so the bound
    // itself is allowed and the one after it is the first to be refused.
    for (int i = 0; i < CallMedia::kMaxReceivedCandidates; ++i) {
      auto adding = media->receiveSignal(
          "ice", icePayload(QStringLiteral("candidate:%1 1 UDP 1 127.0.0.1 5000 typ host").arg(i)));
      await(adding);
    }
    auto past = media->receiveSignal("ice", icePayload("candidate:x 1 UDP 1 127.0.0.1 5000 typ host"));
    EXPECT_EQ(failureOf(past), CallMedia::kOversizedText);
    // Candidates that come before the description are held back, so none has reached the peer
    // connection. After it each is added at once, so all the accepted ones have.
    EXPECT_EQ(fake->peer->added.size(), described ? CallMedia::kMaxReceivedCandidates : 0);
  }
  // A description of a real call's size passes.
  SetUp();
  start(false, true);
  // 206 lines in all: 4 of the session, 2 of the audio section and 200 attributes. The limits must
  // leave room for this.
  auto task = media->receiveSignal("offer", offerPayload(head + audio + repeated(QStringLiteral("a=x-%1\r\n"), 200)));
  await(task);
  EXPECT_TRUE(fake->log.join("\n").contains("peer.setRemoteDescription:offer:v=0"));
}

// Hanging up stops the microphone and camera at once, while an operation the far side started still
// runs on the peer connection; the rest of the release follows when that operation ends.
TEST_F(CallMediaTest, HangingUpStopsTheDevicesWhileAnOperationStillRuns) {
  start(false, true);
  ASSERT_EQ(fake->tracks.size(), 2);
  fake->holdAt = "peer.setRemoteDescription";
  auto taking = media->receiveSignal("offer", offerPayload());
  ASSERT_TRUE(waitUntil([&] { return fake->holding(); }));
  auto closing = media->close();
  EXPECT_TRUE(waitUntil([&] { return fake->tracks[0]->stopped && fake->tracks[1]->stopped; }))
      << "the devices wait for the peer connection";
  // The operation is still held and the peer still open although both tracks have stopped. A close
  // that merely queued behind the operation would never have stopped them here.
  EXPECT_TRUE(fake->holding());
  EXPECT_FALSE(fake->peer->closed);
  fake->release();
  await(closing);
  // Whether the interrupted operation fails or not is left open; it only has to end.
  failureOf(taking);
  EXPECT_TRUE(fake->peer->closed && fake->peer->disposed);
  for (const auto& stream : fake->streams) EXPECT_TRUE(stream->disposed);
}

TEST_F(CallMediaTest, LocalCandidatesWaitForTheOwnDescriptionAndKeepTheirOrder) {
  start(true);
  // These arrive before an offer exists. The other side can't use a candidate before it has the
  // description, so they are kept back and follow the offer in their original order.
  fake->peer->fireCandidate("c1");
  fake->peer->fireCandidate("");  // end of candidates
  fake->peer->fireCandidate("c2");
  EXPECT_TRUE(sent.empty());
  await(media->createOffer());
  // Creating the offer doesn't promise that the candidates kept back are already out, so the test
  // waits for all three messages.
  ASSERT_TRUE(waitUntil([&] { return sent.size() >= 3; }));
  // With the description sent, a new candidate goes out without being held, and behind those
  // already waiting.
  fake->peer->fireCandidate("c3");
  ASSERT_TRUE(waitUntil([&] { return sent.size() >= 4; }));
  EXPECT_EQ(sentTypes(), (QStringList{"offer", "ice:c1", "ice:c2", "ice:c3"}));
  EXPECT_EQ(sent[1].payload, (QJsonObject{{"candidate", "c1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
  EXPECT_EQ(sent[0].payload, (QJsonObject{{"sdp", "offer-sdp-1"}, {"type", "offer"}}));

  // A second offer request does nothing.
  await(media->createOffer());
  EXPECT_EQ(fake->peer->offers, 1);
}

TEST_F(CallMediaTest, RemoteCandidatesWaitForTheRemoteDescriptionAndKeepTheirOrder) {
  start(false);
  await(media->receiveSignal("ice", icePayload("r1")));
  // An empty candidate marks the end of candidates. It is accepted without failure and dropped, so
  // it never shows in the added list.
  await(media->receiveSignal("ice", icePayload("")));
  // A null media id and a missing line index are both accepted: only the candidate text is
  // required.
  await(media->receiveSignal("ice", QJsonObject{{"candidate", "r2"}, {"sdpMid", QJsonValue::Null}}));
  EXPECT_TRUE(fake->peer->added.isEmpty());
  await(media->receiveSignal("offer", offerPayload()));
  EXPECT_EQ(fake->peer->added, (QStringList{"r1", "r2"}));
  await(media->receiveSignal("ice", icePayload("r3")));
  EXPECT_EQ(fake->peer->added, (QStringList{"r1", "r2", "r3"}));
  // A second offer is answered again.
  await(media->receiveSignal("offer", offerPayload("again")));
  // Unlike a repeated createOffer(), which does nothing, each offer received gets a new answer.
  EXPECT_EQ(fake->peer->answers, 2);
  EXPECT_EQ(sentTypes(), (QStringList{"answer", "answer"}));
}

TEST_F(CallMediaTest, ACandidateThatCannotBeSentSetsTheExchangeErrorOnly) {
  start(true);
  // Only candidates are refused, so the offer still goes out and createOffer() ends normally. No
  // task of the caller waits for a candidate's sending, which leaves error() as the one place to
  // report its failure, with a text different from the one for failed operations.
  failSends.insert("ice");
  await(media->createOffer());
  fake->peer->fireCandidate("c1");
  ASSERT_TRUE(waitUntil([&] { return media->error().has_value(); }));
  EXPECT_EQ(media->error(), QStringLiteral("无法交换通话连接信息，请检查网络"));
}

TEST_F(CallMediaTest, ConnectionStatesSetAndClearTheErrorText) {
  start(true);
  fake->peer->fireState("connecting");
  EXPECT_EQ(media->connectionState(), QStringLiteral("connecting"));
  EXPECT_FALSE(media->connected());
  fake->peer->fireState("failed");
  EXPECT_EQ(media->error(), QStringLiteral("无法建立通话连接，请检查网络后重试"));
  // A failed connection is not final: when the layer reports connected afterwards, the error text
  // goes.
  fake->peer->fireState("connected");
  EXPECT_TRUE(media->connected());
  EXPECT_FALSE(media->error().has_value());
}

TEST_F(CallMediaTest, ARemoteTrackIsCollectedOnce) {
  start(false, true);
  auto track = std::make_shared<FakeTrack>(fake.get(), "video", "remote-v");
  // The layer may announce the same track more than once; adding it to the remote stream again
  // would list it twice.
  fake->peer->fireTrack(track);
  fake->peer->fireTrack(track);
  // Shows only that the first event was handled; a second addition could still be on its way.
  ASSERT_TRUE(waitUntil([&] { return fake->log.count("stream.addTrack:veko-call-remote:remote-v") == 1; }));
  await(media->toggleMic());  // queued behind both track events
  EXPECT_EQ(fake->log.count("stream.addTrack:veko-call-remote:remote-v"), 1);
  EXPECT_EQ(media->remoteRenderer()->source()->videoTracks().size(), 1);
}

TEST_F(CallMediaTest, MissingDevicesFailPreparationAndReleaseWhatWasAcquired) {
  struct Case {
    const char* name;
    bool microphone;
    int cameras;
    bool video;
  };
  // A voice call needs only a microphone, a video call also needs a camera. With the camera
  // missing the preparation fails instead of going on as a voice call.
  for (const auto& c : {Case{"no microphone", false, 2, false}, Case{"no camera for video", true, 0, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake->microphone = c.microphone;
    fake->cameras = c.cameras;
    auto task = media->initialize(true, QJsonArray{}, sender(), c.video);
    // The task carries the exact cause, while error() holds advice for the user about permissions
    // and devices.
    EXPECT_EQ(failureOf(task), QStringLiteral("没有可用的麦克风或摄像头"));
    EXPECT_EQ(media->error(), QStringLiteral("无法开启通话，请检查麦克风、摄像头权限和设备"));
    for (const auto& track : fake->tracks) EXPECT_TRUE(track->stopped);
    for (const auto& stream : fake->streams) EXPECT_TRUE(stream->disposed);
    for (const auto& renderer : fake->renderers) EXPECT_TRUE(renderer->disposed);
    // A queued operation fails with the preparation, without a new text.
    auto toggle = media->toggleMic();
    EXPECT_EQ(failureOf(toggle), QStringLiteral("没有可用的麦克风或摄像头"));
  }
}

// The close is requested while each of the eight steps in turn is held, so every partial state is
// covered, from nothing acquired to a peer with one track added.
TEST_F(CallMediaTest, CloseDuringEachPreparationStepStopsCleanlyAndReleasesEverything) {
  const QStringList steps{"renderer.initialize:local", "renderer.initialize:remote", "getUserMedia",
                          "setSpeakerphone",           "createLocalMediaStream",     "createPeerConnection",
                          "peer.addTrack:audio",       "peer.addTrack:video"};
  for (int held = 0; held < steps.size(); ++held) {
    const QString& step = steps[held];
    SCOPED_TRACE(step.toStdString());
    SetUp();
    fake->holdAt = step;
    auto init = media->initialize(true, QJsonArray{}, sender(), true);
    ASSERT_TRUE(waitUntil([&] { return fake->holding(); }));
    // Requested before the release, so the preparation finds the call ended as soon as its held
    // step returns, and must stop there.
    auto closing = media->close();
    fake->release();
    EXPECT_EQ(failureOf(init), QStringLiteral("通话已经结束"));
    await(closing);
    // Being closed is not a failure: the waiting task is told that the call ended, but no error
    // text is left.
    EXPECT_FALSE(media->error().has_value());
    EXPECT_EQ(media->connectionState(), QStringLiteral("closed"));
    EXPECT_EQ(notifications, 1);  // the close itself
    for (const auto& track : fake->tracks) EXPECT_TRUE(track->stopped);
    for (const auto& stream : fake->streams) EXPECT_TRUE(stream->disposed);
    // Compared with initialized instead of true: when the close comes during the first renderer's
    // step, the second was never initialized and has nothing to dispose.
    for (const auto& renderer : fake->renderers) EXPECT_EQ(renderer->initialized, renderer->disposed);
    // The peer exists only if the preparation got as far as creating it.
    if (fake->peer) {
      EXPECT_TRUE(fake->peer->closed && fake->peer->disposed);
    }
    // No preparation step runs after the one that was held.
    for (int later = held + 1; later < steps.size(); ++later)
      EXPECT_TRUE(fake->log.filter(steps[later]).isEmpty()) << steps[later].toStdString();
  }
}

TEST_F(CallMediaTest, NothingIsReportedOrSentAfterClose) {
  start(true, true);
  await(media->createOffer());
  const size_t sentBefore = sent.size();
  // Cleared after the preparation and the offer, so the count below belongs to the closing alone.
  notifications = 0;
  auto first = media->close();
  // The second close comes before the first has ended. Both tasks have to finish, with one
  // notification and one peer.close between them.
  auto second = media->close();
  await(first);
  await(second);
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(media->connected());
  // The handlers are detached; operations finish doing nothing; initialize fails at once.
  fake->peer->fireState("failed");
  fake->peer->fireCandidate("late");
  await(media->toggleMic());
  // An unknown type fails on a running call; after the close it ends quietly like any other
  // operation.
  await(media->receiveSignal("bye", QJsonObject{}));
  auto again = media->initialize(true, QJsonArray{}, sender(), true);
  EXPECT_EQ(failureOf(again), QStringLiteral("通话已经结束"));
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(sent.size(), sentBefore);
  EXPECT_FALSE(media->error().has_value());
  // Still true because the toggle above did nothing; a toggle that had run would have turned it
  // off.
  EXPECT_TRUE(media->micEnabled());
  EXPECT_EQ(fake->log.filter("peer.close").size(), 1);
}

TEST_F(CallMediaTest, DisposeDuringACloseSuppressesItsNotification) {
  start(true);
  notifications = 0;
  // Stops the close in the middle of the release, before it has announced the change, which is the
  // moment when dispose() can still prevent it.
  fake->holdAt = "peer.close";
  auto closing = media->close();
  ASSERT_TRUE(waitUntil([&] { return fake->holding(); }));
  media->dispose();
  fake->release();
  await(closing);
  EXPECT_EQ(notifications, 0);
}

// The owner may delete the media while a preparation step or its close waits: the close still ends,
// and everything that was acquired is released all the same.
TEST_F(CallMediaTest, DeletingTheMediaWhileItClosesStillReleasesEverything) {
  // At these steps the close interrupts a preparation that has not finished; at the releasing ones
  // below the close itself is what waits.
  const QStringList preparing{"getUserMedia", "createPeerConnection"};
  const QStringList releasing{"track.stop", "peer.close", "stream.dispose", "renderer.dispose"};
  for (const QString& step : preparing + releasing) {
    SCOPED_TRACE(step.toStdString());
    SetUp();
    fake->holdAt = step;
    auto init = media->initialize(true, QJsonArray{}, sender(), true);
    // For a releasing step the preparation must be complete first, so that there are tracks,
    // streams, a peer and renderers for the close to release. For a preparing step awaiting it
    // would never end, since it is held.
    if (releasing.contains(step)) await(init);
    auto closing = media->close();
    ASSERT_TRUE(waitUntil([&] { return fake->holding(); }));
    media.reset();
    fake->release();
    // The close's task has to end although its media no longer exists, so whatever it needs for
    // the release must not live in the deleted object.
    await(closing);
    // The streams are waited for, since the release may end a little after the close's task does.
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& stream : fake->streams)
        if (!stream->disposed) return false;
      return true;
    }));
    for (const auto& track : fake->tracks) EXPECT_TRUE(track->stopped);
    for (const auto& renderer : fake->renderers) EXPECT_EQ(renderer->initialized, renderer->disposed);
    if (fake->peer) {
      EXPECT_TRUE(fake->peer->closed && fake->peer->disposed);
    }
  }
}

// The owner deletes the media while one queued operation waits on the layer and others wait behind
// it: none of them touches the layer again, nothing is sent, and every one of them ends.
TEST_F(CallMediaTest, OperationsQueuedWhenTheMediaIsDeletedEndWithoutTouchingIt) {
  struct Case {
    const char* held;
    bool caller;
    // Starts the operation that will be held. The media is passed in because each row works on a
    // new one.
    std::function<QCoro::Task<void>(CallMedia&)> running;
  };
  const QList<Case> cases{
      {"peer.createOffer", true, [](CallMedia& m) { return m.createOffer(); }},
      {"peer.setRemoteDescription", false, [](CallMedia& m) { return m.receiveSignal("offer", offerPayload()); }},
      {"setSpeakerphone", true, [](CallMedia& m) { return m.toggleSpeaker(); }},
      {"track.switchCamera", true, [](CallMedia& m) { return m.switchCamera(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    SetUp();
    start(c.caller, /*video=*/true);
    const int sentBefore = static_cast<int>(sent.size());
    fake->holdAt = c.held;
    std::vector<QCoro::Task<void>> tasks;
    tasks.push_back(c.running(*media));
    ASSERT_TRUE(waitUntil([&] { return fake->holding(); }));
    // Queued behind the held one.
    tasks.push_back(media->createOffer());
    tasks.push_back(media->receiveSignal("ice", icePayload("candidate:late")));
    tasks.push_back(media->receiveSignal("offer", offerPayload("late-offer")));
    tasks.push_back(media->toggleMic());
    tasks.push_back(media->toggleCamera());
    tasks.push_back(media->toggleSpeaker());
    tasks.push_back(media->switchCamera());
    // Taken while the operation is held, so every entry from this index on was made after the
    // media was deleted.
    const int logged = static_cast<int>(fake->log.size());
    media.reset();
    fake->release();
    // Awaited one by one with failures swallowed: a task left waiting for the deleted media would
    // hang the test here.
    for (auto& task : tasks) failureOf(task);  // each ends, whichever way
    QStringList after = fake->log.mid(logged);
    // Only the release of what the deleted media held may follow.
    after.removeIf([](const QString& step) {
      return step.startsWith("track.stop") || step.startsWith("peer.close") || step.startsWith("peer.dispose") ||
             step.startsWith("stream.dispose") || step.startsWith("renderer.dispose");
    });
    EXPECT_TRUE(after.isEmpty()) << after.join(", ").toStdString();
    EXPECT_EQ(static_cast<int>(sent.size()), sentBefore);
  }
}
