// AI voice call figures against the test provider on 127.0.0.1 with test sources: from opening (media
// preparation, offer, the provider's answer over HTTPS) to connected, and the process CPU time per
// second of a live AI voice call (the provider's media runs in this process too, so the figure covers
// both sides).
#include "bench/bench_main.h"

#include "app/core/ai/ai_voice.h"
#include "app/core/calls/call_media.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/calls/fake_realtime_provider.h"

#include <sys/resource.h>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>

using namespace veko;

namespace {

// Connects a call to a fake provider in the same process and measures the connecting time and the
// processor load. The work runs in coroutines that advance while spin() turns the event loop in 10
// ms slices, until its condition holds or its time is up. AiCall owns both ends: connect() starts
// connectCall() and waits for the media, and the destructor closes them in order. Each benchmark
// makes a new AiCall per iteration and gives up with an error when connect() returns -1.
void spin(int ms, const std::function<bool()>& done = {}) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms && !(done && done())) {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

// Adds user and system time over all threads of the process: 1 s + 250,000 µs of user and 500,000
// µs of system time give 1.75.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The connecting steps of the call page, on one media.
QCoro::Task<void> connectCall(CallMedia* media, AiProvider provider, AiVoiceClient* client) {
  // Filled by the send callback and read once createOffer() has finished, so the offer must have
  // been sent and answered by then. Shared ownership keeps the string alive for both coroutines.
  auto answer = std::make_shared<QString>();
  CallMedia::SendCallback send = [provider, client, answer](QString type, QJsonObject payload) -> QCoro::Task<void> {
    if (type != QLatin1String("offer")) return []() -> QCoro::Task<void> { co_return; }();
    // Everything is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda while the request is
    // still waiting.
    return [](AiProvider provider, QString offer, AiVoiceClient* client,
              std::shared_ptr<QString> answer) -> QCoro::Task<void> {
      auto answering = AiVoice::answer(provider, offer, client);
      *answer = co_await answering;
    }(provider, payload.value(QStringLiteral("sdp")).toString(), client, answer);
  };
  auto initializing = media->initialize(true, QJsonArray{}, send, false);
  co_await initializing;
  auto offering = media->createOffer();
  co_await offering;
  const QJsonObject description{{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("sdp"), *answer}};
  auto receiving = media->receiveSignal(QStringLiteral("answer"), description);
  co_await receiving;
}

struct AiCall {
  test::FakeRealtimeProvider provider{660};
  AiVoiceClient client;
  std::unique_ptr<CallMedia> media;

  // Milliseconds from opening to connected, or -1.
  qint64 connect() {
    AiProvider who;
    who.baseUrl = provider.baseUrl();
    who.model = QStringLiteral("gpt-realtime");
    who.apiKey = test::FakeRealtimeProvider::kKey;
    QElapsedTimer timer;
    timer.start();
    media = std::make_unique<CallMedia>(webrtc::createGstWebRtc(test::loopbackOptions(440, {})));
    // Set when any connecting step throws, so that the wait below ends at once instead of lasting
    // the full 20 seconds.
    bool failed = false;
    auto body = [](CallMedia* media, AiProvider who, AiVoiceClient* client, bool* failed) -> QCoro::Task<void> {
      try {
        auto connecting = connectCall(media, who, client);
        co_await connecting;
      } catch (...) {
        *failed = true;
      }
    };
    auto running = body(media.get(), who, &client, &failed);
    // The condition is looked at about every 10 ms, so the returned time can be late by roughly
    // that much.
    spin(20000, [&] { return failed || media->connected(); });
    return media->connected() ? timer.elapsed() : -1;
  }

  // The media's close is awaited, for at most 10 seconds, while the object still exists; media is
  // null if connect() was never called. The last 200 ms let events left over from the hang-up run.
  ~AiCall() {
    client.close();
    if (media) {
      bool closed = false;
      auto closing = [](CallMedia* media, bool* closed) -> QCoro::Task<void> {
        co_await media->close();
        *closed = true;
      }(media.get(), &closed);
      spin(10000, [&] { return closed; });
    }
    provider.hangUpPeer();
    spin(200);
  }
};

void BM_OpenToConnected(benchmark::State& state) {
  for (auto _ : state) {
    AiCall call;
    const qint64 ms = call.connect();
    if (ms < 0) {
      state.SkipWithError("no connection");
      return;
    }
    // Manual time is given in seconds, so 1,500 ms becomes 1.5. Tearing the call down is left out
    // of it.
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_OpenToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CpuAiVoiceCall(benchmark::State& state) {
  for (auto _ : state) {
    AiCall call;
    if (call.connect() < 0) {
      state.SkipWithError("no connection");
      return;
    }
    spin(500);  // past the start-up
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    spin(2000);
    // Processor seconds per elapsed second: 0.3 s over 2 s gives 0.15 of a core. Several busy
    // threads can push it above 1.
    const double share = (cpuSeconds() - before) / (wall.elapsed() / 1000.0);
    state.counters["core_share_both_sides"] = share;
  }
}
// The benchmark's own time also covers connecting and the fixed waits; the counter is the figure
// to read.
BENCHMARK(BM_CpuAiVoiceCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
