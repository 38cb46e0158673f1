// Call figures on 127.0.0.1 with test sources: offer to connected, and the process CPU time per second
// of a live voice call and of a live video call (both ends in this process, so a figure covers two
// sides; the goals are under 5 % and 25 % of one core per side).
#include "bench/bench_main.h"

#include "app/core/calls/call_media.h"
#include "tests/support/calls/call_loopback.h"

#include <sys/resource.h>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <optional>

using namespace veko;

namespace {

void spin(int ms, const std::function<bool()>& done = {}) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms && !(done && done())) {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

bool finish(QCoro::Task<void> task, int ms = 10000) {
  bool done = false;
  auto body = [](QCoro::Task<void> task, bool* done) -> QCoro::Task<void> {
    try {
      co_await task;
    } catch (...) {
    }
    *done = true;
  };
  auto running = body(std::move(task), &done);
  spin(ms, [&] { return done; });
  return done;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each side does what a call on the desktop does: it cancels the echo (as with a real microphone) and
// encodes a picture that moves, since a still test pattern costs the video encoder next to nothing. The
// tone comes in 40 ms buffers, one encoded frame each, as the program asks of a sound server's microphone
// (the test source knows no latency-time of its own and would otherwise wake every 21 ms).
webrtc::GstOptions sideOptions(int toneHz) {
  webrtc::GstOptions options = test::loopbackOptions(toneHz, {QStringLiteral("smpte horizontal-speed=4")});
  options.audioSource += QStringLiteral(" samplesperbuffer=1920");
  options.echoCancel = true;
  return options;
}

struct Call {
  std::unique_ptr<CallMedia> caller;
  std::unique_ptr<CallMedia> callee;
  std::unique_ptr<test::CallRelay> relay;

  // Milliseconds from the offer request to both sides connected, or -1.
  qint64 connect(bool video) {
    caller = std::make_unique<CallMedia>(webrtc::createGstWebRtc(sideOptions(440)));
    callee = std::make_unique<CallMedia>(webrtc::createGstWebRtc(sideOptions(660)));
    relay = std::make_unique<test::CallRelay>(*caller, *callee);
    finish(caller->initialize(true, QJsonArray{}, relay->toCallee(), video));
    finish(callee->initialize(false, QJsonArray{}, relay->toCaller(), video));
    QElapsedTimer timer;
    timer.start();
    finish(caller->createOffer());
    spin(20000, [&] { return caller->connected() && callee->connected(); });
    return caller->connected() && callee->connected() ? timer.elapsed() : -1;
  }

  ~Call() {
    if (caller) finish(caller->close());
    if (callee) finish(callee->close());
  }
};

void BM_OfferToConnected(benchmark::State& state) {
  for (auto _ : state) {
    Call call;
    const qint64 ms = call.connect(false);
    if (ms < 0) {
      state.SkipWithError("no connection");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_OfferToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void cpuOfLiveCall(benchmark::State& state, bool video) {
  for (auto _ : state) {
    Call call;
    if (call.connect(video) < 0) {
      state.SkipWithError("no connection");
      return;
    }
    // Past the start-up, which the window would otherwise spread over a call's steady cost: the key
    // exchange, the first key frames, the jitter buffers filling, and the ICE agent's check timer, which
    // fires every 20 ms for 5 s after the pair is chosen (it waits that long for late candidates).
    spin(6000);
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // One event loop for the whole window, as the program's own: polling the loop in short turns would
    // add its own wake-ups to the call's figure.
    {
      QEventLoop loop;
      QTimer::singleShot(6000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    const double share = (cpuSeconds() - before) / (wall.elapsed() / 1000.0);
    state.counters["core_share_both_sides"] = share;
    state.counters["core_share_per_side"] = share / 2;
  }
}

void BM_CpuVoiceCall(benchmark::State& state) { cpuOfLiveCall(state, false); }
void BM_CpuVideoCall(benchmark::State& state) { cpuOfLiveCall(state, true); }
BENCHMARK(BM_CpuVoiceCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuVideoCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
