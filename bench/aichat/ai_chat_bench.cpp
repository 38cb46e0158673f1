// AI chat figures with a 2,000-message conversation held by the session: one scrolled frame against a
// still paint with the slowest frame as a counter (frames should stay under 16 ms), and one streamed
// delta reaching the screen through a session notification while the answer already holds 1,000 or
// 100,000 characters (the two should cost the same: the live row only appends), and a stream growing by
// 20,000 characters a delta, its reasoning or its answer, at 400,000 characters against 20,000.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <memory>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "app/ui/ai/ai_chat.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "tests/support/session_probe.h"

namespace {

constexpr int kMessages = 2000;

class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

QJsonObject message(int i) {
  const bool mine = i % 2 == 0;
  QJsonObject m{{"id", QStringLiteral("a%1").arg(i)},
                {"role", mine ? "user" : "assistant"},
                {"body", QStringLiteral("第 %1 条消息，some words to wrap across the bubble's lines").arg(i)}};
  if (!mine && i % 4 == 1) m.insert("reasoning", QStringLiteral("先想一想第 %1 个问题").arg(i));
  return m;
}

// An answer of about `length` characters in lines the way models write them.
QString answer(int length) {
  QString text;
  text.reserve(length + 80);
  while (text.size() < length) text += QStringLiteral("这是回答中的一行，带着一些 words and numbers 12345。\n");
  return text.left(length);
}

struct Fixture {
  std::shared_ptr<veko::Session> session;
  std::unique_ptr<QWidget> window;
  veko::AiScreen* screen = nullptr;

  Fixture() {
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "me"}, {"name", "me"}};
    veko::SessionProbe::aiChat(*session).conversationId = QStringLiteral("k1");
    for (int i = 0; i < kMessages; ++i) veko::SessionProbe::aiChat(*session).messages.append(message(i));
    window = std::make_unique<QWidget>();
    veko::ui::applyTheme(window.get(), veko::ui::buildVekoTheme(false, true));
    screen = new veko::AiScreen(session.get(), QStringLiteral("k1"), {}, {}, window.get());
    screen->resize(860, 860);
    window->resize(860, 860);
    window->show();
    QCoreApplication::processEvents();
  }
  ~Fixture() {
    window.reset();
    session->dispose();
  }
};

std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void BM_PaintStill(benchmark::State& state) { veko::bench::paintFrames(state, fixture().window.get()); }

void BM_ScrollFrame2000(benchmark::State& state) {
  Fixture& f = fixture();
  veko::bench::scrollFrames(state, f.window.get(), f.screen->list()->verticalScrollBar(), -120);
}

// One notification carrying a 12-character delta, the answer starting at state.range(0) characters.
void BM_StreamedDelta(benchmark::State& state) {
  Fixture& f = fixture();
  veko::SessionProbe::aiChat(*f.session).sending = true;
  veko::SessionProbe::aiChat(*f.session).phase = QStringLiteral("answering");
  veko::SessionProbe::aiChat(*f.session).body = answer(static_cast<int>(state.range(0)));
  emit f.session->changed();
  QCoreApplication::processEvents();
  const qint64 madeBefore = f.screen->list()->rowsMade();
  for (auto _ : state) {
    veko::SessionProbe::aiChat(*f.session).body += QStringLiteral("又一段文字 delta。");
    emit f.session->changed();
  }
  state.counters["rows_made"] = static_cast<double>(f.screen->list()->rowsMade() - madeBefore);
  veko::SessionProbe::aiChat(*f.session).sending = false;
  veko::SessionProbe::aiChat(*f.session).body.clear();
  veko::SessionProbe::aiChat(*f.session).phase.reset();
  emit f.session->changed();
  QCoreApplication::processEvents();
}

// A stream that grows by 20,000 characters a delta, the way a provider that writes long reasoning (or
// a long answer) sends it: each delta reaches the screen through a session notification and is painted.
// The deltas after the first 20,000 characters are timed against the deltas after 400,000 in the same
// run; long_against_short is their ratio (about 1 when a delta costs the same at any length).
void BM_LongStreamAgainstShort(benchmark::State& state) {
  Fixture& f = fixture();
  const bool reasoning = state.range(0) == 0;
  constexpr int kDelta = 20000;
  constexpr int kLong = 400000;
  QImage frame = veko::bench::frameImage(f.window->size());
  veko::bench::FrameTimes shortTimes, longTimes;
  double shortCpu = 0, longCpu = 0;
  auto& chat = veko::SessionProbe::aiChat(*f.session);
  for (auto _ : state) {
    chat.sending = true;
    chat.phase = reasoning ? QStringLiteral("thinking") : QStringLiteral("answering");
    chat.body.clear();
    chat.reasoning.clear();
    emit f.session->changed();
    QCoreApplication::processEvents();
    int delta = 0;
    for (int length = 0; length < kLong + 3 * kDelta; length += kDelta, ++delta) {
      const auto step = [&] {
        (reasoning ? chat.reasoning : chat.body) += answer(kDelta);
        emit f.session->changed();
        QCoreApplication::processEvents();
        f.window->render(&frame);
        benchmark::DoNotOptimize(frame.bits());
      };
      const double cpuBefore = veko::bench::threadCpuMs();
      if (length >= kDelta && length < 4 * kDelta) {
        shortTimes.time(step);
        shortCpu += veko::bench::threadCpuMs() - cpuBefore;
      } else if (length >= kLong) {
        longTimes.time(step);
        longCpu += veko::bench::threadCpuMs() - cpuBefore;
      } else {
        step();
      }
    }
    chat.sending = false;
    chat.body.clear();
    chat.reasoning.clear();
    chat.phase.reset();
    emit f.session->changed();
    QCoreApplication::processEvents();
  }
  shortTimes.report(state, "short_");
  longTimes.report(state, "long_");
  // Three deltas each, in the UI thread's CPU time (other processes on the machine do not count).
  state.counters["long_against_short"] = longCpu / std::max(0.01, shortCpu);
}

BENCHMARK(BM_PaintStill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrame2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedDelta)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongStreamAgainstShort)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}
