#pragma once
// Frame figures the screen benchmarks share: painting a still widget, and scrolling it one step per frame.
#include <benchmark/benchmark.h>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>

namespace veko::bench {

// Paints `widget` into an image once per iteration.
inline void paintFrames(benchmark::State& state, QWidget* widget) {
  QImage frame(widget->size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    widget->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
  }
}

// Moves `bar` by `step` pixels (back to the other end when it runs out) and paints `widget`, once per
// iteration; reports the slowest frame.
inline void scrollFrames(benchmark::State& state, QWidget* widget, QScrollBar* bar, int step) {
  QImage frame(widget->size(), QImage::Format_ARGB32_Premultiplied);
  double slowest = 0;
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    int next = bar->value() + step;
    if (step < 0 && next <= 100) next = bar->maximum();
    if (step > 0 && next >= bar->maximum()) next = 0;
    bar->setValue(next);
    widget->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
    slowest = std::max(slowest, timer.nsecsElapsed() / 1e6);
  }
  state.counters["slowest_frame_ms"] = slowest;
}

}  // namespace veko::bench
