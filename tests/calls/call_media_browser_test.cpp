// The call media against a WebRTC peer nobody here wrote: headless chromium with its fake camera and
// microphone, both directions, audio and video.

#include "app/core/calls/call_media.h"
#include "tests/support/await.h"
#include "tests/support/calls/browser_peer.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QPointer>

using namespace veko;
using namespace veko::test;

namespace {

// Runs one audio and video call between a CallMedia on GStreamer and a browser page, once with
// each side making the offer. The page's signals reach the media through onSignal, and the media's
// go back through the sender given to initialize. Once both ends report connected, the page's
// report is polled for what it received, and the media's track and renderer for what came the
// other way.
constexpr int kConnectMs = 20000;
constexpr int kMediaMs = 10000;

void exchange(BrowserPeer::Role role) {
  BrowserPeer browser(role);
  auto media = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {"smpte"})));
  // Declared after the browser, the media is destroyed before it; a signal that comes later finds
  // this null and is dropped.
  QPointer<CallMedia> target(media.get());
  int failures = 0;
  browser.onSignal = [target, &failures](QString type, QJsonObject payload) {
    if (!target) return;
    auto task = target->receiveSignal(type, payload);
    // Task and counter are passed as parameters, which live in the coroutine's frame; captures
    // would die with the lambda object while the task may still be suspended.
    auto watch = [](QCoro::Task<void> task, int* failures) -> QCoro::Task<void> {
      try {
        co_await task;
      } catch (...) {
        ++*failures;
      }
    };
    watch(std::move(task), &failures);
  };
  QString why;
  if (!browser.start(&why)) GTEST_SKIP() << "no browser peer: " << why.toStdString();

  // The role is the page's: when it answers, the media offers; otherwise the offer comes in
  // through onSignal.
  const bool vekoCalls = role == BrowserPeer::Role::Answers;
  await(media->initialize(vekoCalls, QJsonArray{}, browser.sender(), true), kMediaMs);
  if (vekoCalls) await(media->createOffer(), kMediaMs);

  const bool connected = waitUntil(
      [&] { return media->connected() && browser.report().value("state").toString() == QLatin1String("connected"); },
      kConnectMs);
  ASSERT_TRUE(connected) << "veko " << media->connectionState().value_or("none").toStdString() << ", "
                         << media->error().value_or("no error").toStdString() << ", " << failures
                         << " signals refused, page " << QJsonDocument(browser.report()).toJson().toStdString()
                         << browser.log().toStdString();
  // A refused signal does not stop the others, so a call can connect and still fail here.
  EXPECT_EQ(failures, 0);

  // The page hears our tone.
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto r = browser.report();
        return std::abs(r.value("toneHz").toDouble() - 440) < 10 && r.value("tone440").toDouble() > -60;
      },
      kMediaMs))
      << QJsonDocument(browser.report()).toJson().toStdString();
  // And sees our pictures.
  EXPECT_TRUE(waitUntil([&] { return browser.report().value("frames").toInt() >= 10; }, kMediaMs));
  EXPECT_EQ(browser.report().value("width").toInt(), 640);
  EXPECT_EQ(browser.report().value("height").toInt(), 480);

  // We hear the browser's microphone (its fake one beeps) and decode its camera.
  double loudest = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        // Beeps leave gaps, so the peak is kept over the polls: windows of 0, 0.03 and 0 leave
        // 0.03, which passes.
        if (auto track = receivedAudio(*media)) loudest = std::max(loudest, rms(track->recentSamples(100)));
        return loudest > 0.01;
      },
      kMediaMs))
      << "loudest " << loudest;
  EXPECT_TRUE(waitUntil([&] { return media->remoteRenderer()->pictures() >= 10; }, kMediaMs));
  EXPECT_FALSE(media->remoteRenderer()->picture().isNull());
  EXPECT_TRUE(browser.report().value("error").toString().isEmpty())
      << browser.report().value("error").toString().toStdString();

  await(media->close(), kMediaMs);
}

}  // namespace

TEST(CallMediaBrowserTest, VekoCallsTheBrowser) { exchange(BrowserPeer::Role::Answers); }

TEST(CallMediaBrowserTest, TheBrowserCallsVeko) { exchange(BrowserPeer::Role::Calls); }
