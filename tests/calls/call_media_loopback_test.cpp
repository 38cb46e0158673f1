// Two call medias on GStreamer talk to each other over 127.0.0.1: each sends a tone of its own and a
// test picture, and measures what arrives from the other.

#include "app/core/calls/call_media.h"
#include "tests/support/await.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QColor>

using namespace veko;
using namespace veko::test;

namespace {

// Generous: the machine may be loaded; every wait ends as soon as its condition holds.
constexpr int kConnectMs = 20000;
constexpr int kMediaMs = 15000;

class CallMediaLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { sourcesBefore = webrtc::gstCaptureSourcesAlive(); }

  void TearDown() override {
    for (auto* media : {caller.get(), callee.get()}) {
      if (media) await(media->close(), kMediaMs);
    }
  }

  void connect(bool video, webrtc::GstOptions callerOptions = loopbackOptions(440, {"red", "blue"}),
               webrtc::GstOptions calleeOptions = loopbackOptions(660, {"green"})) {
    caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(callerOptions));
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(calleeOptions));
    relay = std::make_unique<CallRelay>(*caller, *callee);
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

TEST_F(CallMediaLoopbackTest, MuteSilencesTheFarEndAndCameraOffSendsBlackWhilePacketsFlow) {
  connect(true);
  ASSERT_TRUE(waitUntil([&] { return level(*callee) > 0.1; }, kMediaMs));
  await(caller->toggleMic());
  EXPECT_TRUE(waitUntil([&] { return level(*callee) < 0.005; }, kMediaMs)) << "still " << level(*callee);
  // Measured over a window like every other check: a loaded machine may not have filled it yet.
  EXPECT_TRUE(waitUntil([&] { return hears(*caller, 660, 440); }, kMediaMs)) << "the muted side stopped hearing";
  await(caller->toggleMic());
  EXPECT_TRUE(waitUntil([&] { return level(*callee) > 0.1; }, kMediaMs));

  auto remote = callee->remoteRenderer();
  await(caller->toggleCamera());
  EXPECT_FALSE(caller->cameraOn());
  ASSERT_TRUE(waitUntil([&] { return black(remote->picture()); }, kMediaMs));
  const int blackSoFar = remote->pictures();
  EXPECT_TRUE(waitUntil([&] { return remote->pictures() >= blackSoFar + 5; }, kMediaMs)) << "pictures stopped";
  EXPECT_TRUE(black(remote->picture()));
  await(caller->toggleCamera());
  EXPECT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
}

TEST_F(CallMediaLoopbackTest, SwitchCameraTakesTheNextCamera) {
  connect(true);
  auto remote = callee->remoteRenderer();
  ASSERT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
  await(caller->switchCamera());
  EXPECT_TRUE(waitUntil([&] { return middleColour(remote->picture()).blue() > 180; }, kMediaMs));
  await(caller->switchCamera());
  EXPECT_TRUE(waitUntil([&] { return middleColour(remote->picture()).red() > 180; }, kMediaMs));
}

TEST_F(CallMediaLoopbackTest, AVanishedPeerIsReportedDisconnectedWithinTheGrace) {
  ManualClock clock;
  connect(false, loopbackOptions(440, {}, &clock), loopbackOptions(660, {}));
  ASSERT_TRUE(waitUntil([&] { return level(*caller) > 0.1; }, kMediaMs));
  clock.advance(std::chrono::milliseconds(1000));  // the watch sees media arriving
  await(callee->close(), kMediaMs);
  // Nothing arrives any more; the controller's grace is 15 s.
  waitUntil([&] { return level(*caller) < 0.001; }, 2000);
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
