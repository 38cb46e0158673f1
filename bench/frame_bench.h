#pragma once
// Frame figures the screen benchmarks share: painting a still widget, and scrolling it one step per frame.
// Every frame figure is reported as its slowest and its average frame beside the 16.7 ms a frame has at
// 60 frames a second (the counters slowest_frame_ms, average_frame_ms and frame_budget_ms).
#include <benchmark/benchmark.h>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>

namespace veko::bench {

constexpr double kFrameBudgetMs = 1000.0 / 60;

// The slowest and the average of the frames timed, as counters.
class FrameTimes {
 public:
  void add(double ms) {
    _slowest = std::max(_slowest, ms);
    _total += ms;
    ++_count;
  }
  // Times `frame` and adds it.
  template <typename Frame>
  void time(Frame&& frame) {
    QElapsedTimer timer;
    timer.start();
    frame();
    add(timer.nsecsElapsed() / 1e6);
  }
  void report(benchmark::State& state, const char* prefix = "") const {
    const std::string p(prefix);
    state.counters[p + "slowest_frame_ms"] = _slowest;
    state.counters[p + "average_frame_ms"] = _count ? _total / _count : 0;
    state.counters["frame_budget_ms"] = kFrameBudgetMs;
  }

 private:
  double _slowest = 0;
  double _total = 0;
  qint64 _count = 0;
};

// Paints `widget` into an image once per iteration.
inline void paintFrames(benchmark::State& state, QWidget* widget) {
  QImage frame(widget->size(), QImage::Format_ARGB32_Premultiplied);
  FrameTimes times;
  for (auto _ : state) {
    times.time([&] {
      widget->render(&frame);
      benchmark::DoNotOptimize(frame.bits());
    });
  }
  times.report(state);
}

// Moves `bar` by `step` pixels (back to the other end when it runs out) and paints `widget`, once per
// iteration; reports the slowest and the average frame.
inline void scrollFrames(benchmark::State& state, QWidget* widget, QScrollBar* bar, int step) {
  QImage frame(widget->size(), QImage::Format_ARGB32_Premultiplied);
  FrameTimes times;
  for (auto _ : state) {
    times.time([&] {
      int next = bar->value() + step;
      if (step < 0 && next <= 100) next = bar->maximum();
      if (step > 0 && next >= bar->maximum()) next = 0;
      bar->setValue(next);
      widget->render(&frame);
      benchmark::DoNotOptimize(frame.bits());
    });
  }
  times.report(state);
}

}  // namespace veko::bench
