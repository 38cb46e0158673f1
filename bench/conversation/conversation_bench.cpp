// Conversation figures with a 10,000-message chat held by the session: the first frame of a new
// screen (made, laid out and painted in a window already shown, as the application's is; the first open
// of the process apart), one scrolled frame against a still paint with the slowest
// frame as a counter (frames should stay under 16 ms), one arriving message merged through a session
// notification with the rows it made, and the resident memory the open screen adds.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>

#include "bench/bench_session.h"
#include "bench/frame_bench.h"

#include <memory>

#include "app/ui/chats/chat_screen.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "tests/support/session_probe.h"

namespace {

constexpr int kMessages = 10000;

qint64 residentKb() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> parts = statm.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toLongLong() * 4 : 0;
}

QJsonObject message(int i) {
  const QString id = QStringLiteral("m%1").arg(i, 6, 10, QLatin1Char('0'));
  const QString sender = i % 3 == 0 ? QStringLiteral("me") : QStringLiteral("peer");
  return QJsonObject{
      {"id", id},
      {"sequence", i},
      {"senderId", sender},
      {"sender", QJsonObject{{"id", sender}, {"name", sender}}},
      {"body", QStringLiteral("第 %1 条消息，some words to wrap across the bubble's lines").arg(i)},
      {"createdAt", QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC).addSecs(i * 97).toString(Qt::ISODate)}};
}

// The window is made and shown once, as the application's is; each open makes the chat screen in it.
struct Fixture {
  std::shared_ptr<veko::Session> session = veko::bench::memorySession();
  std::unique_ptr<QWidget> window;
  QImage frame;
  veko::ChatScreen* screen = nullptr;
  qint64 memoryBefore = 0;
  qint64 memoryAfter = 0;
  double firstFrameMs = 0;
  double firstFrameCpuMs = 0;

  Fixture() {
    QList<QJsonObject> rows;
    rows.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) rows.append(message(i));
    session->mergeMessages("c1", rows);
    window = std::make_unique<QWidget>();
    veko::ui::applyTheme(window.get(), veko::ui::buildVekoTheme(false, true));
    window->resize(860, 860);
    window->show();
    QCoreApplication::processEvents();
    frame = veko::bench::frameImage(window->size());
    window->render(&frame);
    memoryBefore = residentKb();
    veko::bench::FrameTimes first;
    first.time([&] { open(); });
    firstFrameMs = first.slowest();
    firstFrameCpuMs = first.slowestCpu();
    memoryAfter = residentKb();
  }
  // The screen made, laid out and painted in the shown window.
  void open() {
    veko::ChatScreen::Options options;
    options.active = false;  // no backend here: nothing to sync
    screen = new veko::ChatScreen(session.get(), {{"id", "c1"}, {"kind", "direct"}, {"name", "Peer"}}, nullptr, options,
                                  window.get());
    screen->resize(860, 860);
    screen->show();
    QCoreApplication::processEvents();
    window->render(&frame);
  }
  // The open screen goes, as when the user leaves the chat.
  void close() {
    delete screen;
    screen = nullptr;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ~Fixture() {
    window.reset();
    session->dispose();
  }
};

using Shared = veko::bench::SharedFixture<Fixture>;

void BM_FirstFrame10000(benchmark::State& state) {
  Fixture& f = Shared::get();
  veko::bench::FrameTimes opens;
  for (auto _ : state) {
    f.close();
    QElapsedTimer timer;
    timer.start();
    opens.time([&] { f.open(); });
    state.SetIterationTime(timer.nsecsElapsed() / 1e9);
  }
  opens.report(state, "open_");
  state.counters["first_frame_ms_at_start"] = f.firstFrameMs;
  state.counters["first_frame_cpu_ms_at_start"] = f.firstFrameCpuMs;
  state.counters["screen_resident_kb"] = static_cast<double>(f.memoryAfter - f.memoryBefore);
  state.counters["rows_made"] = f.screen->list()->builtCount();
}

void BM_PaintStill(benchmark::State& state) { veko::bench::paintFrames(state, Shared::get().window.get()); }

void BM_ScrollFrame10000(benchmark::State& state) {
  Fixture& f = Shared::get();
  veko::bench::scrollFrames(state, f.window.get(), f.screen->list()->verticalScrollBar(), -120);
}

void BM_OneMerge(benchmark::State& state) {
  Fixture& f = Shared::get();
  int n = kMessages;
  qint64 made = 0;
  for (auto _ : state) {
    const qint64 before = f.screen->list()->rowsMade();
    f.session->mergeMessages("c1", {message(n++)});
    made = f.screen->list()->rowsMade() - before;
  }
  state.counters["rows_made_per_merge"] = static_cast<double>(made);
}

// The session's own merge of one message into the same chat with no screen open: the baseline.
void BM_OneMergeNoScreen(benchmark::State& state) {
  Fixture& f = Shared::get();
  f.close();
  int n = 2 * kMessages;
  for (auto _ : state) f.session->mergeMessages("c1", {message(n++)});
  f.open();
}

BENCHMARK(BM_FirstFrame10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintStill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrame10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMerge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMergeNoScreen)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return Shared::run(argc, argv); }
