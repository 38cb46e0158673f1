// Figures of the Agent tab's views: one streamed delta reaching a Markdown answer of 1,000, 20,000 or 400,000
// characters (rendered, measured and painted, as one frame of the tab would), against the still paint
// of the answer's last window; and one new tool-call record reaching a process panel that already holds 200
// steps (rows kept by key, so only the new one is made); and a delta of the model's public reasoning shown
// in the process panel at 1,000 and 400,000 characters. A single run of the 400,000 delta includes the one
// relayout its first widening costs; longer runs give the steady figure.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QImage>
#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <memory>

#include "app/ui/agent/agent_turn_views.h"
#include "app/ui/kit/theme.h"

namespace {

QString answer(int length) {
  QString text;
  text.reserve(length + 120);
  int line = 0;
  while (text.size() < length) {
    text += (++line % 12 == 0) ? QStringLiteral("\n## 第 %1 节\n\n").arg(line)
                               : QStringLiteral("- 这是回答中的一行，带着 **一些** words and `code` 12345。\n");
  }
  return text.left(length);
}

struct Window {
  std::unique_ptr<QWidget> root;
  Window() {
    root = std::make_unique<QWidget>();
    veko::ui::applyTheme(root.get(), veko::ui::buildVekoTheme(false, true));
    root->resize(1000, 860);
    root->show();
    QCoreApplication::processEvents();
  }
};

veko::AgentMessage message(const QString& text, bool streaming) {
  veko::AgentMessage m;
  m.id = QStringLiteral("a1");
  m.role = QStringLiteral("assistant");
  m.text = text;
  m.model = QStringLiteral("deepseek-chat");
  m.streaming = streaming;
  return m;
}

void BM_AnswerStill(benchmark::State& state) {
  Window window;
  auto* view =
      new veko::AgentChatMessage({}, message(answer(static_cast<int>(state.range(0))), false), window.root.get());
  view->setGeometry(0, 0, 1000, view->heightForWidth(1000));
  // One window's worth at the answer's end, as the transcript shows it while following the end.
  QImage frame = veko::bench::frameImage(QSize(1000, 860));
  for (auto _ : state) {
    view->render(&frame, QPoint(), QRegion(0, std::max(0, view->height() - 860), 1000, 860));
    benchmark::DoNotOptimize(frame.bits());
  }
}

// A 12-character delta at the end of the answer: render, height for the row, paint.
void BM_StreamedDelta(benchmark::State& state) {
  Window window;
  veko::AgentMessage m = message(answer(static_cast<int>(state.range(0))), true);
  auto* view = new veko::AgentChatMessage({}, m, window.root.get());
  view->setGeometry(0, 0, 1000, view->heightForWidth(1000));
  QImage frame = veko::bench::frameImage(QSize(1000, 860));
  for (auto _ : state) {
    m.text += QStringLiteral("又一段文字 delta。");
    view->setMessage(m);
    view->setGeometry(0, 0, 1000, view->heightForWidth(1000));
    view->render(&frame, QPoint(), QRegion(0, std::max(0, view->height() - 860), 1000, 860));
    benchmark::DoNotOptimize(frame.bits());
  }
}

// A 12-character delta of the model's public reasoning shown in the turn's process panel (its step open,
// the summary clamped to a few lines), the reasoning already 1,000 or 400,000 characters long.
void BM_ProcessReasoningDelta(benchmark::State& state) {
  Window window;
  veko::AgentMessage m = message(QString(), true);
  m.reasoning = answer(static_cast<int>(state.range(0)));
  veko::AgentTurnInput turn;
  turn.active = true;
  turn.state = QStringLiteral("running");
  turn.messages << m;
  auto* panel = new veko::AgentTurnProcess(turn, window.root.get());
  panel->setGeometry(0, 0, 1000, panel->heightForWidth(1000));
  QImage frame = veko::bench::frameImage(QSize(1000, 400));
  for (auto _ : state) {
    turn.messages.first().reasoning += QStringLiteral("又一段文字 delta。");
    panel->setTurn(turn);
    panel->setGeometry(0, 0, 1000, panel->heightForWidth(1000));
    panel->render(&frame, QPoint(), QRegion(0, 0, 1000, 400));
    benchmark::DoNotOptimize(frame.bits());
  }
}

void BM_PanelNewRecord(benchmark::State& state) {
  Window window;
  veko::AgentTurnInput turn;
  turn.active = true;
  turn.state = QStringLiteral("running");
  for (int i = 0; i < 200; ++i) {
    veko::AgentActivity call;
    call.callId = QStringLiteral("c%1").arg(i);
    call.toolName = QStringLiteral("workspace_read");
    call.state = QStringLiteral("completed");
    call.arguments = QJsonObject{{QStringLiteral("path"), QStringLiteral("src/file_%1.cpp").arg(i)}};
    call.sequence = i;
    turn.activities << call;
  }
  auto* panel = new veko::AgentTurnProcess(turn, window.root.get());
  panel->setGeometry(0, 0, 1000, panel->heightForWidth(1000));
  int next = 200;
  for (auto _ : state) {
    veko::AgentActivity call;
    call.callId = QStringLiteral("c%1").arg(next);
    call.toolName = QStringLiteral("execute");
    call.state = QStringLiteral("running");
    call.sequence = next++;
    turn.activities << call;
    panel->setTurn(turn);
    benchmark::DoNotOptimize(panel->heightForWidth(1000));
    turn.activities.removeLast();
    panel->setTurn(turn);
  }
  state.counters["rows"] = static_cast<double>(panel->entries().size());
}

BENCHMARK(BM_AnswerStill)->Arg(1000)->Arg(20000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedDelta)->Arg(1000)->Arg(20000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessReasoningDelta)->Arg(1000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelNewRecord)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
