// Animated backdrop figures at 1280 x 860, offscreen: the CPU the running animation costs per second
// (as a share of one core) and per frame, for white rime with snow and for gold rain, each under a
// list of 40 rows that repaints with every frame; against the same window with the artwork at rest,
// whose per-frame cost is one full repaint of the static frame. Paused: the frames painted in 2 s
// while the drift is stopped (the goal is none), and the CPU share meanwhile.
// Goal: the running animation below a quarter of a core.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <ctime>
#include <memory>

#include "app/core/services/appearance.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/theme.h"
#include "app/ui/rime_artwork.h"
#include "app/ui/rime_backdrop.h"

namespace {

using namespace veko;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Counts what the window actually paints of the backdrop.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

struct Window {
  QTemporaryDir dir;
  QSettings settings{dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat};
  AppearancePreferences prefs{&settings};
  std::unique_ptr<QWidget> host;
  RimeBackdrop* backdrop = nullptr;
  PaintCounter counter;

  Window(AppThemeStyle style, bool motion) {
    run(prefs.setTheme(style));
    run(prefs.setRimeMotion(motion));
    host = std::make_unique<QWidget>();
    AppearanceScope::install(host.get(), &prefs, /*desktop=*/false);
    ui::applyTheme(host.get(), ui::buildVekoTheme(isDarkStyle(style), false));
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // 40 rows of text in a scrolling list: the content a frame repaints along with the artwork.
    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget();
    rows->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(rows);
    for (int i = 0; i < 40; ++i) {
      auto* row =
          new QLabel(QStringLiteral("第 %1 行 · 雾凇与金色光点之上的一行文字，带着头像、名字和时间").arg(i + 1));
      row->setMinimumHeight(56);
      column->addWidget(row);
    }
    scroll->setWidget(rows);
    backdrop = new RimeBackdrop(scroll, true);
    layout->addWidget(backdrop);
    backdrop->installEventFilter(&counter);
    host->resize(1280, 860);
    host->show();
    settle(200);
  }

  template <typename T>
  static void run(QCoro::Task<T>&& task) {
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
      co_await std::move(task);
      done = true;
    };
    auto running = body();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  static void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
};

// Runs the event loop for `ms` of wall time and reports the CPU share, frames and CPU per frame.
void measure(benchmark::State& state, Window& window, int ms) {
  for (auto _ : state) {
    const int paintsBefore = window.counter.paints;
    const int framesBefore = window.backdrop->framesDrawn();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // A real event loop that sleeps between events, as the application's does.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = wall.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    const int paints = window.counter.paints - paintsBefore;
    const int frames = window.backdrop->framesDrawn() - framesBefore;
    state.counters["core_share"] = cpu / seconds;
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["paints"] = paints;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? 1000 * cpu / frames : 0;
  }
}

void BM_RimeWithSnowRunning(benchmark::State& state) {
  Window window(AppThemeStyle::whiteRime, true);
  if (!window.backdrop->animating()) state.SkipWithError("the drift did not start");
  measure(state, window, 1000);
}
BENCHMARK(BM_RimeWithSnowRunning)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GoldRainRunning(benchmark::State& state) {
  Window window(AppThemeStyle::blackGoldRain, true);
  if (!window.backdrop->animating()) state.SkipWithError("the drift did not start");
  measure(state, window, 1000);
}
BENCHMARK(BM_GoldRainRunning)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one full paint of the same window (artwork at rest under the 40 rows), per iteration.
void BM_StaticFrameRepaint(benchmark::State& state) {
  Window window(static_cast<AppThemeStyle>(state.range(0)), false);
  QImage frame = bench::frameImage(window.host->size());
  for (auto _ : state) {
    QPainter p(&frame);
    window.host->render(&p);
  }
  state.SetLabel(state.range(0) == int(AppThemeStyle::whiteRime) ? "rime at rest" : "gold at rest");
}
BENCHMARK(BM_StaticFrameRepaint)
    ->Arg(int(AppThemeStyle::whiteRime))
    ->Arg(int(AppThemeStyle::blackGoldRain))
    ->Unit(benchmark::kMillisecond);

// One artwork frame alone, without the content: where a running frame's time goes.
void BM_ArtworkFrameAlone(benchmark::State& state) {
  QImage canvas = bench::frameImage(QSize(1280, 860));
  RimeMesh mesh;
  double t = 0;
  const bool gold = state.range(0) == 1;
  for (auto _ : state) {
    QPainter p(&canvas);
    if (gold)
      paintGoldRain(p, QSizeF(canvas.size()), t);
    else
      paintRime(p, QSizeF(canvas.size()), rimePicture(), mesh, t, true, RimeBackdrop::kRunningResolution);
    t += 1.0 / 1800;
  }
  state.SetLabel(gold ? "gold rain" : "rime with snow");
}
BENCHMARK(BM_ArtworkFrameAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Stopped by reduced motion: nothing may be painted for 2 s.
void BM_PausedTwoSeconds(benchmark::State& state) {
  Window window(AppThemeStyle::whiteRime, true);
  ui::Motion::setReduced(true);
  Window::settle(100);
  if (window.backdrop->animating()) state.SkipWithError("the drift did not stop");
  measure(state, window, 2000);
  ui::Motion::setReduced(false);
}
BENCHMARK(BM_PausedTwoSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, [] { veko::ui::Motion::setReduced(false); });
}
