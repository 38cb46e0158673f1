// Two call medias on GStreamer talk to each other over 127.0.0.1: each sends a tone of its own and a
// test picture, and measures what arrives from the other.

#include "app/core/base/spawn.h"
#include "app/core/calls/call_media.h"
#include "tests/support/await.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>

using namespace veko;
using namespace veko::test;

namespace {

// A whole number that multiplies every wait for a condition below (1 when unset): a run under a
// sanitizer slows the streaming threads several times over, and the media arrive that much later.
int stretched(int ms) {
  static const int scale = std::max(1, qEnvironmentVariableIntValue("VEKO_TEST_WAIT_SCALE"));
  return ms * scale;
}

// Counts, while it lives, two lines of the media's log: the answers that began to wait for the tracks to
// take an offer's codec numbers, and those waits that ran out (each such wait holds the answer, and
// whatever waits on it, for its whole limit). Counts, not times, so a busy machine gives the same verdict.
class RenumberLog {
 public:
  RenumberLog() {
    began = 0;
    reached = 0;
    previous = qInstallMessageHandler(&RenumberLog::note);
  }
  ~RenumberLog() { qInstallMessageHandler(previous); }
  RenumberLog(const RenumberLog&) = delete;
  RenumberLog& operator=(const RenumberLog&) = delete;
  int waitsBegun() const { return began.load(); }
  int limitsReached() const { return reached.load(); }

 private:
  static void note(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category && QLatin1String(context.category) == QLatin1String("veko.webrtc")) {
      if (text.contains(QLatin1String("the offer numbers"))) ++began;
      if (text.contains(QLatin1String("sent nothing in time"))) ++reached;
    }
    if (previous) previous(type, context, text);
  }
  static inline std::atomic<int> began{0};
  static inline std::atomic<int> reached{0};
  static inline QtMessageHandler previous = nullptr;
};

// Generous: the machine may be loaded; every wait ends as soon as its condition holds.
const int kConnectMs = stretched(20000);
const int kMediaMs = stretched(15000);

class CallMediaLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { sourcesBefore = webrtc::gstCaptureSourcesAlive(); }

  void TearDown() override {
    for (auto* media : {caller.get(), callee.get()}) {
      if (media) await(media->close(), kMediaMs);
    }
    EXPECT_EQ(offQtThread, 0) << "a media or its pictures notified from a streaming thread";
  }

  // What the call screen listens to, heard at the moment it is emitted: a notification from one of
  // GStreamer's threads would reach the screen's widgets there.
  void watchThreads(CallMedia& media) {
    auto check = [this] { offQtThread += QThread::currentThread() != qApp->thread(); };
    QObject::connect(&media, &CallMedia::changed, &media, check, Qt::DirectConnection);
    for (const auto& renderer : {media.localRenderer(), media.remoteRenderer()}) {
      if (renderer)
        QObject::connect(renderer.get(), &webrtc::VideoRenderer::pictureChanged, renderer.get(), check,
                         Qt::DirectConnection);
    }
  }

  void connect(bool video, webrtc::GstOptions callerOptions = loopbackOptions(440, {"red", "blue"}),
               webrtc::GstOptions calleeOptions = loopbackOptions(660, {"green"})) {
    caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(callerOptions));
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(calleeOptions));
    relay = std::make_unique<CallRelay>(*caller, *callee);
    watchThreads(*caller);
    watchThreads(*callee);
    await(caller->initialize(true, QJsonArray{}, relay->toCallee(), video), kMediaMs);
    await(callee->initialize(false, QJsonArray{}, relay->toCaller(), video), kMediaMs);
    await(caller->createOffer(), kMediaMs);
    ASSERT_TRUE(waitUntil([&] { return caller->connected() && callee->connected(); }, kConnectMs))
        << "caller " << caller->connectionState().value_or("none").toStdString() << ", callee "
        << callee->connectionState().value_or("none").toStdString();
    EXPECT_EQ(relay->failures, 0);
  }

  // True once the far tone dominates what `media` receives (the last 200 ms).
  static bool hears(CallMedia& media, double hz, double otherHz) {
    auto track = receivedAudio(media);
    if (!track) return false;
    const auto samples = track->recentSamples(200);
    if (samples.size() < 9600) return false;
    return toneStrength(samples, hz) > 0.05 && toneStrength(samples, hz) > 10 * toneStrength(samples, otherHz);
  }

  static bool black(const QImage& picture) { return !picture.isNull() && middleColour(picture).lightness() < 30; }

  static double level(CallMedia& media) {
    auto track = receivedAudio(media);
    return track ? rms(track->recentSamples(100)) : 0;
  }

  int sourcesBefore = 0;
  std::atomic<int> offQtThread{0};
  std::unique_ptr<CallMedia> caller;
  std::unique_ptr<CallMedia> callee;
  std::unique_ptr<CallRelay> relay;
};

}  // namespace

TEST_F(CallMediaLoopbackTest, EachSideHearsTheOthersToneAndSeesItsPicture) {
  connect(true);
  EXPECT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs)) << "callee does not hear 440 Hz";
  EXPECT_TRUE(waitUntil([&] { return hears(*caller, 660, 440); }, kMediaMs)) << "caller does not hear 660 Hz";
  for (auto* media : {caller.get(), callee.get()}) {
    auto renderer = media->remoteRenderer();
    ASSERT_TRUE(waitUntil([&] { return renderer->pictures() >= 5; }, kMediaMs));
    EXPECT_EQ(renderer->picture().size(), QSize(640, 480));
    EXPECT_TRUE(waitUntil([&] { return media->localRenderer()->pictures() >= 2; }, kMediaMs)) << "no preview";
  }
  // The caller's first camera is red, the callee's green.
  EXPECT_TRUE(waitUntil([&] { return middleColour(callee->remoteRenderer()->picture()).red() > 180; }, kMediaMs));
  EXPECT_TRUE(waitUntil([&] { return middleColour(caller->remoteRenderer()->picture()).green() > 180; }, kMediaMs));
}

// A peer may number its codecs as it likes: the answering side sends under the numbers of the offer, so
// each side still hears and sees the other.
TEST_F(CallMediaLoopbackTest, AnOfferWithOtherPayloadNumbersIsAnsweredAndSentUnderThem) {
  webrtc::GstOptions callerOptions = loopbackOptions(440, {"red"});
  callerOptions.audioPayloadType = 109;
  callerOptions.videoPayloadType = 120;
  connect(true, callerOptions, loopbackOptions(660, {"green"}));
  EXPECT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs)) << "callee does not hear 440 Hz";
  EXPECT_TRUE(waitUntil([&] { return hears(*caller, 660, 440); }, kMediaMs)) << "caller does not hear 660 Hz";
  EXPECT_TRUE(waitUntil([&] { return middleColour(callee->remoteRenderer()->picture()).red() > 180; }, kMediaMs))
      << "callee sees no red picture";
  EXPECT_TRUE(waitUntil([&] { return middleColour(caller->remoteRenderer()->picture()).green() > 180; }, kMediaMs))
      << "caller sees no green picture";
}

// Mute sends silence while packets flow. The camera turned off is closed (its light goes off) and the
// far end is sent no picture meanwhile, counted over windows the voice marks out (the microphone
// muted and on again); turned on, the camera opens again and its pictures arrive.
TEST_F(CallMediaLoopbackTest, MuteSilencesTheFarEndAndCameraOffClosesTheCamera) {
  connect(true);
  ASSERT_TRUE(waitUntil([&] { return level(*callee) > 0.1; }, kMediaMs));
  await(caller->toggleMic(), kMediaMs);
  EXPECT_TRUE(waitUntil([&] { return level(*callee) < 0.005; }, kMediaMs)) << "still " << level(*callee);
  // Measured over a window like every other check: a loaded machine may not have filled it yet.
  EXPECT_TRUE(waitUntil([&] { return hears(*caller, 660, 440); }, kMediaMs)) << "the muted side stopped hearing";
  await(caller->toggleMic(), kMediaMs);
  EXPECT_TRUE(waitUntil([&] { return level(*callee) > 0.1; }, kMediaMs));

  auto remote = callee->remoteRenderer();
  ASSERT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
  const int open = webrtc::gstCaptureSourcesAlive();
  await(caller->toggleCamera(), kMediaMs);
  EXPECT_FALSE(caller->cameraOn());
  EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == open - 1; }, kMediaMs))
      << "the camera is still open";
  // The voice goes silent and comes back, twice: pictures sent before the camera went have arrived by
  // the end of the first round, and none arrive in the second.
  auto muteRound = [&] {
    await(caller->toggleMic(), kMediaMs);
    EXPECT_TRUE(waitUntil([&] { return level(*callee) < 0.005; }, kMediaMs));
    await(caller->toggleMic(), kMediaMs);
    EXPECT_TRUE(waitUntil([&] { return level(*callee) > 0.1; }, kMediaMs));
  };
  // Pictures sent before the camera went may still be on their way a round later on a busy machine (the
  // pictures travel apart from the voice and decode slower); a side that keeps sending with the camera
  // off never lets a round pass without one.
  int shownOff = remote->pictures();
  bool quiet = false;
  for (int round = 0; round < 10 && !quiet; ++round) {
    muteRound();
    quiet = remote->pictures() == shownOff;
    shownOff = remote->pictures();
  }
  EXPECT_TRUE(quiet) << "pictures kept arriving with the camera off";
  EXPECT_FALSE(black(remote->picture()));

  await(caller->toggleCamera(), kMediaMs);
  EXPECT_TRUE(caller->cameraOn());
  EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == open; }, kMediaMs));
  EXPECT_TRUE(waitUntil([&] { return remote->pictures() >= shownOff + 5; }, kMediaMs)) << "no pictures again";
  EXPECT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
  EXPECT_FALSE(caller->error().has_value());
}

TEST_F(CallMediaLoopbackTest, SwitchCameraTakesTheNextCamera) {
  connect(true);
  auto remote = callee->remoteRenderer();
  ASSERT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
  // What the far side shows when a switch does not arrive: a still picture or the old camera.
  auto shown = [&] {
    return "shows " + middleColour(remote->picture()).name().toStdString() + " after " +
           std::to_string(remote->pictures()) + " pictures";
  };
  await(caller->switchCamera(), kMediaMs);
  EXPECT_TRUE(waitUntil([&] { return middleColour(remote->picture()).blue() > 180; }, kMediaMs)) << shown();
  const int before = remote->pictures();
  await(caller->switchCamera(), kMediaMs);
  EXPECT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs))
      << shown() << " (" << before << " before the switch back)";
}

// The camera turned off, switched to a camera that will not open, then turned on: the switch failed as
// it does with the camera on, so the call keeps the camera it had (on, sending) and says the switch
// failed, rather than staying off on the camera that will not open for every later turn-on.
TEST_F(CallMediaLoopbackTest, ASwitchWhileTheCameraIsOffThatWillNotOpenKeepsThePreviousCamera) {
  webrtc::GstOptions callerOptions = loopbackOptions(440, {"red"});
  callerOptions.cameras << QStringLiteral("veko-no-such-camera");
  connect(true, callerOptions);
  auto remote = callee->remoteRenderer();
  ASSERT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
  const int open = webrtc::gstCaptureSourcesAlive();
  await(caller->toggleCamera(), kMediaMs);
  ASSERT_FALSE(caller->cameraOn());
  ASSERT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == open - 1; }, kMediaMs));
  await(caller->switchCamera(), kMediaMs);
  QString failure;
  try {
    await(caller->toggleCamera(), kMediaMs);
  } catch (const ApiException& e) {
    failure = e.message();
  }
  EXPECT_TRUE(caller->cameraOn());
  EXPECT_EQ(failure, CallMedia::kCameraSwitchFailedText);
  EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == open; }, kMediaMs))
      << webrtc::gstCaptureSourcesAlive() << " capture sources";
  const int shown = remote->pictures();
  EXPECT_TRUE(waitUntil([&] { return remote->pictures() >= shown + 5; }, kMediaMs)) << "no pictures again";
  EXPECT_GT(middleColour(remote->picture()).red(), 180);
  EXPECT_FALSE(caller->error().has_value());
}

// What the far side's own description and candidates do on a peer of the media layer itself.
QCoro::Task<void> deliver(webrtc::PeerPtr peer, QString type, QJsonObject payload) {
  if (type == QLatin1String("answer")) {
    const webrtc::SessionDescription answer{type, payload.value("sdp").toString()};
    co_await peer->setRemoteDescription(answer);
  } else if (type == QLatin1String("ice")) {
    webrtc::IceCandidate candidate;
    candidate.candidate = payload.value("candidate").toString();
    if (payload.value("sdpMLineIndex").isDouble()) candidate.sdpMLineIndex = payload.value("sdpMLineIndex").toInt();
    co_await peer->addCandidate(candidate);
  }
}

// A far side sends pictures of any size it likes, straight from the media layer (a call's own camera is
// always scaled to 640x480). Pictures of an ordinary size arrive as sent; larger ones are refused before
// they are decoded, and a voice call decodes no picture at all, whatever the far side offers it. Each
// refusal is judged after waiting several times what the ordinary picture took in the same run.
TEST_F(CallMediaLoopbackTest, APeersPicturesAreBoundedAndAVoiceCallDecodesNone) {
  struct Case {
    const char* name;
    bool videoCall;
    QSize sent;
    bool shown;
  };
  const QList<Case> cases{
      {"an ordinary picture", true, QSize(960, 540), true},
      // Wider than any camera's: as cheap as a small one to send, refused all the same.
      {"a picture past the bound", true, QSize(2048, 64), false},
      {"pictures offered to a voice call", false, QSize(640, 480), false},
  };
  qint64 ordinaryMs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = webrtc::createGstWebRtc(loopbackOptions(440, {"red"}));
    webrtc::CaptureConstraints constraints;
    constraints.video = true;
    constraints.width = c.sent.width();
    constraints.height = c.sent.height();
    webrtc::StreamPtr local = await(plugin->getUserMedia(constraints), kMediaMs);
    webrtc::PeerPtr peer = await(plugin->createPeerConnection(webrtc::PeerConfiguration{}), kMediaMs);
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(660, {"green"})));
    CallMedia* media = callee.get();
    peer->onIceCandidate = [media](const webrtc::IceCandidate& candidate) {
      if (candidate.candidate.isEmpty()) return;
      const QJsonObject payload{{"candidate", candidate.candidate},
                                {"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)}};
      veko::spawn(media->receiveSignal(QStringLiteral("ice"), payload));
    };
    for (const auto& track : local->tracks()) await(peer->addTrack(track, local), kMediaMs);
    CallMedia::SendCallback toPeer = [peer](QString type, QJsonObject payload) {
      return deliver(peer, std::move(type), std::move(payload));
    };
    await(callee->initialize(false, QJsonArray{}, toPeer, c.videoCall), kMediaMs);
    webrtc::SessionDescription offer = await(peer->createOffer(), kMediaMs);
    await(peer->setLocalDescription(offer), kMediaMs);
    await(callee->receiveSignal("offer", QJsonObject{{"sdp", offer.sdp}, {"type", "offer"}}), kMediaMs);
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitUntil([&] { return callee->connected(); }, kConnectMs));
    auto remote = callee->remoteRenderer();
    if (c.shown) {
      EXPECT_TRUE(waitUntil([&] { return remote->pictures() >= 3 && remote->picture().size() == c.sent; }, kMediaMs))
          << remote->pictures() << " pictures";
      ordinaryMs = since.elapsed();
    } else {
      // The far side's sound arrives, so its pictures had every chance to. A loaded machine encoding the
      // far side's pictures in software may take a while to get the first sound through.
      EXPECT_TRUE(waitUntil([&] { return level(*callee) > 0.05; }, 3 * kMediaMs));
      waitUntil([&] { return remote->pictures() > 0; }, int(std::max<qint64>(3000, 3 * ordinaryMs)));
      EXPECT_EQ(remote->pictures(), 0) << "a picture of " << remote->picture().width() << "x"
                                       << remote->picture().height() << " was decoded";
    }
    await(callee->close(), kMediaMs);
    peer->onIceCandidate = nullptr;
    for (const auto& track : local->tracks()) await(track->stop(), kMediaMs);
    await(peer->close(), kMediaMs);
    await(peer->dispose(), kMediaMs);
    await(local->dispose(), kMediaMs);
    callee.reset();
  }
}

// A far side may send a stream on every line of its description (eight, each a picture up to the
// largest size allowed). A call plays one voice and shows one picture: those two streams are decoded,
// and the others are dropped before any decoder. Counted as the streams arrive, not timed.
TEST_F(CallMediaLoopbackTest, OnlyTheOneVoiceAndThePictureShownAreDecoded) {
  const int decodedBefore = webrtc::gstReceivedStreamsDecoded();
  const int droppedBefore = webrtc::gstReceivedStreamsDropped();
  // Two voices and six cameras: eight lines, the most a description may hold. Small pictures: the count
  // of streams is the point, not their size.
  std::vector<std::shared_ptr<webrtc::WebRtc>> plugins;
  QList<webrtc::StreamPtr> streams;
  for (int i = 0; i < 2; ++i) {
    plugins.push_back(webrtc::createGstWebRtc(loopbackOptions(440 + 220 * i, {})));
    streams << await(plugins.back()->getUserMedia(webrtc::CaptureConstraints{}), kMediaMs);
  }
  for (int i = 0; i < 6; ++i) {
    plugins.push_back(webrtc::createGstWebRtc(loopbackOptions(440, {i == 0 ? "red" : "blue"})));
    webrtc::CaptureConstraints camera;
    camera.audio = false;
    camera.video = true;
    camera.width = 160;
    camera.height = 120;
    streams << await(plugins.back()->getUserMedia(camera), kMediaMs);
  }
  webrtc::PeerPtr peer = await(plugins.front()->createPeerConnection(webrtc::PeerConfiguration{}), kMediaMs);
  callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(660, {"green"})));
  CallMedia* media = callee.get();
  peer->onIceCandidate = [media](const webrtc::IceCandidate& candidate) {
    if (candidate.candidate.isEmpty()) return;
    const QJsonObject payload{{"candidate", candidate.candidate},
                              {"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)}};
    veko::spawn(media->receiveSignal(QStringLiteral("ice"), payload));
  };
  for (const auto& stream : streams) {
    for (const auto& track : stream->tracks()) await(peer->addTrack(track, stream), kMediaMs);
  }
  CallMedia::SendCallback toPeer = [peer](QString type, QJsonObject payload) {
    return deliver(peer, std::move(type), std::move(payload));
  };
  await(callee->initialize(false, QJsonArray{}, toPeer, true), kMediaMs);
  webrtc::SessionDescription offer = await(peer->createOffer(), kMediaMs);
  ASSERT_EQ(offer.sdp.count("\r\nm="), CallMedia::kMaxMediaLines);
  await(peer->setLocalDescription(offer), kMediaMs);
  await(callee->receiveSignal("offer", QJsonObject{{"sdp", offer.sdp}, {"type", "offer"}}), kMediaMs);
  ASSERT_TRUE(waitUntil([&] { return callee->connected(); }, kConnectMs));
  const auto arrived = [&] {
    return webrtc::gstReceivedStreamsDecoded() - decodedBefore + webrtc::gstReceivedStreamsDropped() - droppedBefore;
  };
  // The far side is a peer of the same layer in this process: it receives and decodes the callee's
  // voice and picture too, two streams more of each count.
  EXPECT_TRUE(waitUntil([&] { return arrived() == 8 + 2; }, 3 * kMediaMs)) << arrived() << " streams arrived";
  EXPECT_EQ(webrtc::gstReceivedStreamsDecoded() - decodedBefore, 2 + 2);
  EXPECT_EQ(webrtc::gstReceivedStreamsDropped() - droppedBefore, 6);
  // The call still plays and shows what it decodes.
  EXPECT_TRUE(waitUntil([&] { return level(*callee) > 0.05; }, kMediaMs));
  EXPECT_TRUE(waitUntil([&] { return callee->remoteRenderer()->pictures() >= 3; }, kMediaMs));
  await(callee->close(), kMediaMs);
  peer->onIceCandidate = nullptr;
  for (const auto& stream : streams) {
    for (const auto& track : stream->tracks()) await(track->stop(), kMediaMs);
  }
  await(peer->close(), kMediaMs);
  await(peer->dispose(), kMediaMs);
  for (const auto& stream : streams) await(stream->dispose(), kMediaMs);
  callee.reset();
}

TEST_F(CallMediaLoopbackTest, AVanishedPeerIsReportedDisconnectedWithinTheGrace) {
  ManualClock clock;
  connect(false, loopbackOptions(440, {}, &clock), loopbackOptions(660, {}));
  ASSERT_TRUE(waitUntil([&] { return level(*caller) > 0.1; }, kMediaMs));
  clock.advance(std::chrono::milliseconds(1000));  // the watch sees media arriving
  await(callee->close(), kMediaMs);
  // Nothing arrives any more; the controller's grace is 15 s.
  waitUntil([&] { return level(*caller) < 0.001; }, stretched(2000));
  for (int i = 0; i < 30 && caller->connected(); ++i) {
    clock.advance(std::chrono::milliseconds(500));
    waitUntil([] { return false; }, 20);
  }
  EXPECT_FALSE(caller->connected());
  EXPECT_TRUE(caller->connectionState() == QStringLiteral("disconnected") ||
              caller->connectionState() == QStringLiteral("failed"))
      << caller->connectionState().value_or("none").toStdString();
}

TEST_F(CallMediaLoopbackTest, CloseReleasesTheDevices) {
  connect(true);
  EXPECT_EQ(webrtc::gstCaptureSourcesAlive(), sourcesBefore + 4);  // a microphone and a camera each
  await(caller->close(), kMediaMs);
  await(callee->close(), kMediaMs);
  caller.reset();
  callee.reset();
  EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == sourcesBefore; }, kMediaMs))
      << webrtc::gstCaptureSourcesAlive() - sourcesBefore << " capture sources left";
}

// With the echo canceller in the microphone's path (as on the desktop's own devices), each call finds the
// echo probe of its own received audio: the pipelines start, and each side still hears the other.
TEST_F(CallMediaLoopbackTest, EchoCancellingSidesConnectAndHearEachOther) {
  webrtc::GstOptions callerOptions = loopbackOptions(440, {"red"});
  webrtc::GstOptions calleeOptions = loopbackOptions(660, {"green"});
  callerOptions.echoCancel = calleeOptions.echoCancel = true;
  const int before = webrtc::gstEchoCancellersAlive();
  connect(false, callerOptions, calleeOptions);
  EXPECT_EQ(webrtc::gstEchoCancellersAlive(), before + 2);
  EXPECT_TRUE(waitUntil([&] { return level(*callee) > 0.01; }, kMediaMs)) << "the callee hears nothing";
  EXPECT_TRUE(waitUntil([&] { return level(*caller) > 0.01; }, kMediaMs)) << "the caller hears nothing";
  EXPECT_FALSE(caller->error().has_value());
  EXPECT_FALSE(callee->error().has_value());
}

// Whatever the microphone gives, the voice is converted once to what the canceller and the encoder take:
// each side hears the other's tone, with and without the canceller, and mute silences it at the far end.
TEST_F(CallMediaLoopbackTest, AMicrophoneOfAnyFormatIsHeardAndMuted) {
  struct Case {
    const char* name;
    const char* caps;  // what the microphone gives
    bool echoCancel;
  };
  const Case cases[] = {
      {"stereo 44.1 kHz, cancelled", "audio/x-raw,rate=44100,channels=2", true},
      {"mono 16 kHz float, cancelled", "audio/x-raw,format=F32LE,rate=16000,channels=1", true},
      {"stereo 48 kHz, not cancelled", "audio/x-raw,rate=48000,channels=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::GstOptions callerOptions = loopbackOptions(440);
    webrtc::GstOptions calleeOptions = loopbackOptions(660);
    for (auto* options : {&callerOptions, &calleeOptions}) {
      options->audioSource += QStringLiteral(" ! capsfilter caps=\"%1\"").arg(QLatin1String(c.caps));
      options->echoCancel = c.echoCancel;
    }
    connect(false, callerOptions, calleeOptions);
    EXPECT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs)) << "callee does not hear 440 Hz";
    EXPECT_TRUE(waitUntil([&] { return hears(*caller, 660, 440); }, kMediaMs)) << "caller does not hear 660 Hz";
    await(caller->toggleMic(), kMediaMs);
    EXPECT_TRUE(waitUntil([&] { return level(*callee) < 0.005; }, kMediaMs)) << "still " << level(*callee);
    await(caller->toggleMic(), kMediaMs);
    EXPECT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs)) << "unmuted, still silent";
    EXPECT_FALSE(caller->error().has_value());
    EXPECT_FALSE(callee->error().has_value());
    for (auto* media : {caller.get(), callee.get()}) await(media->close(), kMediaMs);
    caller.reset();
    callee.reset();
  }
}

namespace {

// Replaces the `kind` line's `encoding` ("OPUS/48000") by the codec `name` under the number `to`: a far
// side that offers no codec of ours on that line.
QString replaceCodec(const QString& sdp, const QString& kind, const QString& encoding, int to, const QString& name) {
  QStringList lines = sdp.split(QStringLiteral("\r\n"));
  int from = -1;
  bool inKind = false;
  for (const QString& line : lines) {
    if (line.startsWith(QLatin1String("m="))) inKind = line.startsWith(QLatin1String("m=") + kind);
    if (inKind && line.startsWith(QLatin1String("a=rtpmap:")) && line.contains(encoding, Qt::CaseInsensitive)) {
      from = line.mid(9, line.indexOf(QLatin1Char(' ')) - 9).toInt();
      break;
    }
  }
  if (from < 0) return sdp;
  const QString f = QString::number(from), t = QString::number(to);
  inKind = false;
  for (QString& line : lines) {
    if (line.startsWith(QLatin1String("m="))) {
      inKind = line.startsWith(QLatin1String("m=") + kind);
      if (inKind) {
        QStringList parts = line.split(QLatin1Char(' '));
        for (int i = 3; i < parts.size(); ++i)
          if (parts[i] == f) parts[i] = t;
        line = parts.join(QLatin1Char(' '));
      }
      continue;
    }
    if (!inKind) continue;
    for (const char* key : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
      const QString prefix = QLatin1String(key) + f + QLatin1Char(' ');
      if (!line.startsWith(prefix)) continue;
      line = QLatin1String(key) == QLatin1String("a=rtpmap:") ? QLatin1String(key) + t + ' ' + name : QString();
    }
  }
  lines.removeAll(QString());
  return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// The media section of the first `kind` line of a description.
QString section(const QString& sdp, const QString& kind) {
  const int start = sdp.indexOf(QLatin1String("m=") + kind);
  if (start < 0) return {};
  const int end = sdp.indexOf(QLatin1String("\r\nm="), start);
  return sdp.mid(start, end < 0 ? -1 : end - start);
}

}  // namespace

// A far side that offers none of our codecs on a line: that line is answered inactive (not receive-only
// under a codec nothing here decodes), the rest of the call carries on; with no line left, a clear error.
TEST_F(CallMediaLoopbackTest, AnOfferLineWithoutOurCodecIsAnsweredInactive) {
  struct Case {
    const char* name;
    bool video;
    QString kind, encoding, replacement;
    int number;
    bool answered;  // false: the callee fails with an error text instead
  };
  const Case cases[] = {
      {"video call without Opus", true, "audio", "OPUS/48000", "PCMU/8000", 0, true},
      {"video call without VP8", true, "video", "VP8/90000", "H264/90000", 102, true},
      {"voice call without Opus", false, "audio", "OPUS/48000", "PCMU/8000", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {"red"})));
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(660, {"green"})));
    relay = std::make_unique<CallRelay>(*caller, *callee);
    QString answer;
    relay->rewrite = [&](const QString& type, QJsonObject& payload) {
      if (type == QLatin1String("offer"))
        payload["sdp"] = replaceCodec(payload.value("sdp").toString(), c.kind, c.encoding, c.number, c.replacement);
      if (type == QLatin1String("answer")) answer = payload.value("sdp").toString();
      return true;
    };
    await(caller->initialize(true, QJsonArray{}, relay->toCallee(), c.video), kMediaMs);
    await(callee->initialize(false, QJsonArray{}, relay->toCaller(), c.video), kMediaMs);
    await(caller->createOffer(), kMediaMs);
    ASSERT_TRUE(waitUntil([&] { return !answer.isEmpty() || callee->error().has_value(); }, kMediaMs))
        << "the offer is neither answered nor refused";
    if (!c.answered) {
      EXPECT_TRUE(answer.isEmpty());
      EXPECT_EQ(callee->error().value_or(""), QStringLiteral("无法处理通话连接或设备操作，请重试"));
    } else {
      EXPECT_FALSE(callee->error().has_value()) << callee->error()->toStdString();
      EXPECT_TRUE(section(answer, c.kind).contains("a=inactive")) << answer.toStdString();
      const QString other = c.kind == QLatin1String("audio") ? "video" : "audio";
      EXPECT_TRUE(section(answer, other).contains("a=sendrecv")) << answer.toStdString();
      // What the far side still sends on the other line arrives.
      if (other == QLatin1String("video"))
        EXPECT_TRUE(waitUntil([&] { return middleColour(callee->remoteRenderer()->picture()).red() > 180; }, kMediaMs));
      else
        EXPECT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs));
    }
    TearDown();
  }
}

// The tracks move to the offer's numbers with their next packet. A camera that has sent its first picture
// and then nothing within the answer's wait (one picture per 5 s here) must not leave its line answered
// receive-only, which hides this side's picture for good: the answer still takes the offer's numbers,
// and both sides hear and see each other once the camera goes on.
TEST_F(CallMediaLoopbackTest, ATrackThatSentNothingInTimeIsStillAnsweredUnderTheOfferedNumbers) {
  webrtc::GstOptions callerOptions = loopbackOptions(440, {"red"});
  callerOptions.audioPayloadType = 109;
  callerOptions.videoPayloadType = 120;
  webrtc::GstOptions calleeOptions = loopbackOptions(660, {});
  calleeOptions.cameras = {
      QStringLiteral("videotestsrc is-live=true pattern=green ! capsfilter caps=video/x-raw,framerate=1/5")};
  caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(callerOptions));
  callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(calleeOptions));
  relay = std::make_unique<CallRelay>(*caller, *callee);
  QString answer;
  relay->rewrite = [&](const QString& type, QJsonObject& payload) {
    if (type == QLatin1String("answer")) answer = payload.value("sdp").toString();
    return true;
  };
  await(caller->initialize(true, QJsonArray{}, relay->toCallee(), true), kMediaMs);
  await(callee->initialize(false, QJsonArray{}, relay->toCaller(), true), kMediaMs);
  await(caller->createOffer(), kMediaMs);
  ASSERT_TRUE(waitUntil([&] { return caller->connected() && callee->connected(); }, kConnectMs));
  EXPECT_TRUE(section(answer, "audio").contains("a=rtpmap:109 OPUS/48000")) << answer.toStdString();
  EXPECT_TRUE(section(answer, "video").contains("a=rtpmap:120 VP8/90000")) << answer.toStdString();
  EXPECT_TRUE(section(answer, "audio").contains("a=sendrecv")) << answer.toStdString();
  EXPECT_TRUE(section(answer, "video").contains("a=sendrecv")) << answer.toStdString();
  EXPECT_TRUE(waitUntil([&] { return hears(*caller, 660, 440); }, kMediaMs)) << "caller does not hear 660 Hz";
  EXPECT_TRUE(waitUntil([&] { return middleColour(caller->remoteRenderer()->picture()).green() > 180; }, kMediaMs))
      << "caller sees no green picture";
  EXPECT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs)) << "callee does not hear 440 Hz";
  EXPECT_TRUE(waitUntil([&] { return middleColour(callee->remoteRenderer()->picture()).red() > 180; }, kMediaMs))
      << "callee sees no red picture";
  EXPECT_FALSE(callee->error().has_value());
}

// Hanging up while the answer waits for the tracks to take the offer's codec numbers: the close ends at
// once, long before the layer would give up on the numbers (the devices are not held for that wait), no
// answer goes out and nothing is notified after it. The far side decides how long that wait would be: a
// stalled microphone, or an offer that numbers the voice codec where the encoder cannot send at all.
TEST_F(CallMediaLoopbackTest, CloseWhileTheAnswerWaitsForTheOfferedNumbers) {
  struct Case {
    const char* name;
    bool stalledMicrophone;
    int offeredNumber;
  };
  const Case cases[] = {
      {"a stalled microphone", true, 109},
      {"a number the encoder cannot send under", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::GstOptions callerOptions = loopbackOptions(440, {});
    webrtc::GstOptions calleeOptions = loopbackOptions(660, {});
    if (c.stalledMicrophone) {
      callerOptions.audioPayloadType = c.offeredNumber;
      calleeOptions.audioSource = QStringLiteral("audiotestsrc is-live=true freq=660 ! valve drop=true");
    }
    caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(callerOptions));
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(calleeOptions));
    relay = std::make_unique<CallRelay>(*caller, *callee);
    bool offered = false, answered = false;
    relay->rewrite = [&](const QString& type, QJsonObject& payload) {
      if (type == QLatin1String("offer") && !c.stalledMicrophone)
        payload["sdp"] =
            replaceCodec(payload.value("sdp").toString(), "audio", "OPUS/48000", c.offeredNumber, "OPUS/48000/2");
      offered = offered || type == QLatin1String("offer");
      answered = answered || type == QLatin1String("answer");
      return true;
    };
    const RenumberLog log;
    await(caller->initialize(true, QJsonArray{}, relay->toCallee(), false), kMediaMs);
    await(callee->initialize(false, QJsonArray{}, relay->toCaller(), false), kMediaMs);
    await(caller->createOffer(), kMediaMs);
    ASSERT_TRUE(waitUntil([&] { return offered; }, kMediaMs));
    // The callee logs the offered numbers on the Qt thread and goes straight into its wait: seen here, the
    // wait is running.
    ASSERT_TRUE(waitUntil([&] { return log.waitsBegun() > 0; }, kMediaMs));
    bool closeDone = false;
    int afterClose = 0;
    QObject::connect(callee.get(), &CallMedia::changed, [&] { afterClose += closeDone; });
    // From the hang-up on, the wait for the offered numbers runs out nowhere: the close ends it (a close
    // held for the wait's whole limit ran it out first, twice).
    await(callee->close(), kMediaMs);
    closeDone = true;
    waitUntil([] { return false; }, 2500);  // longer than the answer's wait
    EXPECT_EQ(log.limitsReached(), 0) << "the hang-up waited for the offered numbers";
    EXPECT_EQ(afterClose, 0);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(callee->error().has_value());
    TearDown();
  }
}

// A second offer in the middle of a call that numbers the codecs otherwise: it is answered under the new
// numbers without waiting out the limit (the tracks' packets already flow), and nothing fails. The test
// plays the far side's new offer itself, so the new answer stays with it.
TEST_F(CallMediaLoopbackTest, ASecondOfferWithNewNumbersIsAnsweredUnderThem) {
  caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {"red"})));
  callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(660, {"green"})));
  relay = std::make_unique<CallRelay>(*caller, *callee);
  QString offer, answer;
  int answers = 0;
  relay->rewrite = [&](const QString& type, QJsonObject& payload) {
    if (type == QLatin1String("offer")) offer = payload.value("sdp").toString();
    if (type != QLatin1String("answer")) return true;
    answer = payload.value("sdp").toString();
    return ++answers == 1;
  };
  await(caller->initialize(true, QJsonArray{}, relay->toCallee(), true), kMediaMs);
  await(callee->initialize(false, QJsonArray{}, relay->toCaller(), true), kMediaMs);
  await(caller->createOffer(), kMediaMs);
  ASSERT_TRUE(waitUntil([&] { return caller->connected() && callee->connected(); }, kConnectMs));
  ASSERT_TRUE(waitUntil([&] { return hears(*callee, 440, 660); }, kMediaMs));

  const QString again = replaceCodec(replaceCodec(offer, "audio", "OPUS/48000", 109, "OPUS/48000/2"), "video",
                                     "VP8/90000", 120, "VP8/90000");
  const RenumberLog log;
  await(callee->receiveSignal("offer", QJsonObject{{"type", "offer"}, {"sdp", again}}), kMediaMs);
  EXPECT_EQ(log.limitsReached(), 0) << "the answer waited out its limit";
  ASSERT_TRUE(waitUntil([&] { return answers == 2; }, kMediaMs));
  EXPECT_TRUE(section(answer, "audio").contains("a=rtpmap:109 OPUS/48000")) << answer.toStdString();
  EXPECT_TRUE(section(answer, "video").contains("a=rtpmap:120 VP8/90000")) << answer.toStdString();
  EXPECT_TRUE(section(answer, "audio").contains("a=sendrecv")) << answer.toStdString();
  EXPECT_TRUE(section(answer, "video").contains("a=sendrecv")) << answer.toStdString();
  EXPECT_FALSE(callee->error().has_value()) << callee->error()->toStdString();
  EXPECT_EQ(relay->failures, 0);
}

// Someone on the path (or a relay the server names) answers the handshake with a certificate of its own:
// the description that came sealed from the other person names a fingerprint the handshake's certificate
// does not have. The side that reads that description lets no media pass either way, never reports
// "connected", and fails with its own text; the other side hears nothing of it.
TEST_F(CallMediaLoopbackTest, AHandshakeWithAnotherCertificateThanTheDescriptionNamesCarriesNoMedia) {
  struct Case {
    const char* name;
    QString forged;      // the description whose fingerprint is replaced
    bool callerRefuses;  // which side reads it
  };
  const Case cases[] = {
      {"in the offer", "offer", false},
      {"in the answer", "answer", true},
  };
  const QString fake =
      QStringLiteral("a=fingerprint:sha-256 ") + QStringList(32, QStringLiteral("5A")).join(QLatin1Char(':'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {})));
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(660, {})));
    relay = std::make_unique<CallRelay>(*caller, *callee);
    relay->rewrite = [&](const QString& type, QJsonObject& payload) {
      if (type != c.forged) return true;
      QStringList lines = payload.value("sdp").toString().split(QStringLiteral("\r\n"));
      for (QString& line : lines)
        if (line.startsWith(QLatin1String("a=fingerprint:"))) line = fake;
      payload["sdp"] = lines.join(QStringLiteral("\r\n"));
      return true;
    };
    CallMedia& refusing = c.callerRefuses ? *caller : *callee;
    CallMedia& other = c.callerRefuses ? *callee : *caller;
    bool everConnected = false;
    QObject::connect(&refusing, &CallMedia::changed, [&] { everConnected = everConnected || refusing.connected(); });
    await(caller->initialize(true, QJsonArray{}, relay->toCallee(), false), kMediaMs);
    await(callee->initialize(false, QJsonArray{}, relay->toCaller(), false), kMediaMs);
    await(caller->createOffer(), kMediaMs);
    ASSERT_TRUE(waitUntil([&] { return refusing.error().has_value(); }, kConnectMs))
        << refusing.connectionState().value_or("none").toStdString();
    EXPECT_EQ(refusing.error(), CallMedia::kPeerUnverifiedText);
    EXPECT_EQ(refusing.connectionState(), QStringLiteral("failed"));
    EXPECT_FALSE(everConnected);
    // Not one packet passed: nothing was decoded on either side.
    EXPECT_LT(level(refusing), 0.001);
    EXPECT_LT(level(other), 0.001);
    EXPECT_FALSE(hears(other, c.callerRefuses ? 440 : 660, c.callerRefuses ? 660 : 440));
    TearDown();
  }
}

// A contact's candidates name this computer: its loopback and its own interface addresses, in other
// spellings too, over TCP and UDP, trickled and inside the offer. On the desktop's settings (not the
// tests' loopback mode) the media opens no connection and sends no packet to any of them, and asks no
// router on the network to open ports.
TEST_F(CallMediaLoopbackTest, CandidatesNamingThisComputerReachNothingOnIt) {
  // Listeners on this computer, each with the spellings of its address a candidate may use.
  struct Target {
    QHostAddress address;
    QStringList spellings;
  };
  QList<Target> targets{{QHostAddress(QHostAddress::LocalHost),
                         {"127.0.0.1", "127.1", "2130706433", "::ffff:127.0.0.1", "::ffff:7f00:1"}}};
  for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
    if (own.protocol() == QAbstractSocket::IPv4Protocol && !own.isLoopback())
      targets.append({own, {own.toString(), "::ffff:" + own.toString()}});
  }
  int reached = 0;
  std::vector<std::unique_ptr<QTcpServer>> streams;
  std::vector<std::unique_ptr<QUdpSocket>> datagrams;
  QStringList lines;
  int foundation = 1;
  for (const Target& target : targets) {
    auto stream = std::make_unique<QTcpServer>();
    ASSERT_TRUE(stream->listen(target.address)) << target.address.toString().toStdString();
    QObject::connect(stream.get(), &QTcpServer::newConnection, [&reached] { ++reached; });
    auto datagram = std::make_unique<QUdpSocket>();
    ASSERT_TRUE(datagram->bind(target.address, 0));
    QUdpSocket* socket = datagram.get();
    QObject::connect(socket, &QUdpSocket::readyRead, [&reached, socket] {
      while (socket->hasPendingDatagrams()) socket->receiveDatagram();
      ++reached;
    });
    for (const QString& spelling : target.spellings) {
      lines << QStringLiteral("candidate:%1 1 tcp 1518280447 %2 %3 typ host tcptype passive")
                   .arg(foundation++)
                   .arg(spelling)
                   .arg(stream->serverPort());
      lines << QStringLiteral("candidate:%1 1 udp 2122260223 %2 %3 typ host")
                   .arg(foundation++)
                   .arg(spelling)
                   .arg(datagram->localPort());
    }
    streams.push_back(std::move(stream));
    datagrams.push_back(std::move(datagram));
  }
  // Routers are found by a multicast search on the network; this computer hears its own.
  QUdpSocket routerSearch;
  int searches = 0;
  if (routerSearch.bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint) &&
      routerSearch.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")))) {
    QObject::connect(&routerSearch, &QUdpSocket::readyRead, [&] {
      while (routerSearch.hasPendingDatagrams()) searches += routerSearch.receiveDatagram().data().contains("M-SEARCH");
    });
  }

  webrtc::GstOptions desktop = loopbackOptions(660, {});
  desktop.loopbackOnly = false;
  caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {})));
  callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(desktop));
  relay = std::make_unique<CallRelay>(*caller, *callee);
  relay->rewrite = [&](const QString& type, QJsonObject& payload) {
    if (type == QLatin1String("offer")) {
      QString sdp = payload.value("sdp").toString();
      for (const QString& line : lines) sdp += QStringLiteral("a=") + line + QStringLiteral("\r\n");
      payload["sdp"] = sdp;
    }
    return true;
  };
  await(caller->initialize(true, QJsonArray{}, relay->toCallee(), false), kMediaMs);
  await(callee->initialize(false, QJsonArray{}, relay->toCaller(), false), kMediaMs);
  await(caller->createOffer(), kMediaMs);
  for (const QString& line : lines)
    await(callee->receiveSignal("ice", QJsonObject{{"candidate", line}, {"sdpMLineIndex", 0}}), kMediaMs);
  ASSERT_TRUE(waitUntil([&] { return callee->connectionState().has_value(); }, kMediaMs));
  // The agent checks every pair within a few hundred milliseconds of learning of it.
  waitUntil([&] { return reached > 0; }, stretched(3000));
  EXPECT_EQ(reached, 0) << "a candidate naming this computer was connected to";
  EXPECT_EQ(searches, 0) << "the call searched the network for a router to open ports";
  // Every signal was taken; with nothing left to pair, the connection may only fail as a connection.
  EXPECT_EQ(relay->failures, 0);
  if (callee->error()) {
    EXPECT_EQ(callee->connectionState(), QStringLiteral("failed")) << callee->error()->toStdString();
  }
}
