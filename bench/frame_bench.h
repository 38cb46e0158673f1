#pragma once
// Frame figures the screen benchmarks share: painting a still widget, and scrolling it one step per frame.
// Every frame figure is reported as its slowest and its average frame beside the 16.7 ms a frame has at
// 60 frames a second (the counters slowest_frame_ms, average_frame_ms and frame_budget_ms), in wall time
// and in the CPU time of the UI thread (slowest_frame_cpu_ms, average_frame_cpu_ms). On a busy machine a
// frame can take long on the wall because other processes held the cores: its CPU time stays small. A
// frame whose CPU time is long computed too much, however busy the machine was.
#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>
#include <ctime>

namespace veko::bench {

constexpr double kFrameBudgetMs = 1000.0 / 60;

// The CPU time the calling thread has used, in milliseconds.
inline double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The slowest and the average of the frames timed, on the wall and in the UI thread's CPU time, as counters.
class FrameTimes {
 public:
  void add(double wallMs, double cpuMs) {
    _slowest = std::max(_slowest, wallMs);
    _total += wallMs;
    _slowestCpu = std::max(_slowestCpu, cpuMs);
    _totalCpu += cpuMs;
    if (cpuMs > kFrameBudgetMs) ++_overBudgetCpu;
    ++_count;
  }
  // Times `frame` and adds it.
  template <typename Frame>
  void time(Frame&& frame) {
    QElapsedTimer timer;
    const double cpuBefore = threadCpuMs();
    timer.start();
    frame();
    const double wall = timer.nsecsElapsed() / 1e6;
    add(wall, threadCpuMs() - cpuBefore);
  }
  double slowest() const { return _slowest; }
  double slowestCpu() const { return _slowestCpu; }
  void report(benchmark::State& state, const char* prefix = "") const {
    const std::string p(prefix);
    state.counters[p + "slowest_frame_ms"] = _slowest;
    state.counters[p + "average_frame_ms"] = _count ? _total / _count : 0;
    state.counters[p + "slowest_frame_cpu_ms"] = _slowestCpu;
    state.counters[p + "average_frame_cpu_ms"] = _count ? _totalCpu / _count : 0;
    state.counters[p + "frames_over_budget_cpu"] = static_cast<double>(_overBudgetCpu);
    state.counters["frame_budget_ms"] = kFrameBudgetMs;
  }

 private:
  double _slowest = 0;
  double _total = 0;
  double _slowestCpu = 0;
  double _totalCpu = 0;
  qint64 _overBudgetCpu = 0;
  qint64 _count = 0;
};

// An image to paint frames into whose memory is already the process's, as a shown window's back buffer
// is: the first paint into fresh memory would otherwise pay for mapping it (tens of ms on a virtual
// machine) and set the slowest frame of every run.
inline QImage frameImage(const QSize& size) {
  QImage frame(size, QImage::Format_ARGB32_Premultiplied);
  frame.fill(Qt::transparent);
  return frame;
}

// Paints `widget` into an image once per iteration.
inline void paintFrames(benchmark::State& state, QWidget* widget) {
  QImage frame = frameImage(widget->size());
  FrameTimes times;
  for (auto _ : state) {
    times.time([&] {
      widget->render(&frame);
      benchmark::DoNotOptimize(frame.bits());
    });
  }
  times.report(state);
}

// Moves `bar` by `step` pixels (back to the other end when it runs out), paints `widget` and deletes what
// was let go, once per iteration; reports the slowest and the average frame.
inline void scrollFrames(benchmark::State& state, QWidget* widget, QScrollBar* bar, int step) {
  QImage frame = frameImage(widget->size());
  FrameTimes times;
  for (auto _ : state) {
    times.time([&] {
      int next = bar->value() + step;
      if (step < 0 && next <= 100) next = bar->maximum();
      if (step > 0 && next >= bar->maximum()) next = 0;
      bar->setValue(next);
      widget->render(&frame);
      benchmark::DoNotOptimize(frame.bits());
      // The rows the list let go are deleted by the event loop, as in the application, and are part of
      // the frame's work; left standing, thousands of them would slow every later frame.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
  }
  times.report(state);
}

}  // namespace veko::bench
