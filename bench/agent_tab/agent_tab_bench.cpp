// The Agent tab's transcript at length: laying out and painting 2,000 entries, scrolling through
// them, and one streamed delta arriving at the end while the reader follows it.
#include "app/ui/agent/agent_transcript.h"
#include "app/ui/agent/agent_turn_views.h"
#include "app/ui/kit/theme.h"
#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QScrollBar>
#include <memory>

using namespace veko;

namespace {

// Generates a fixed conversation and drives a shown transcript widget with it in four benchmarks.
// entries() makes the data and transcript() the view, whose two callbacks build a row for an entry
// and refresh a row that already exists. A list goes in through setEntries(), and layoutNow() then
// lays it out before anything is painted or counted. The repaint and scroll benchmarks do this
// once before timing, the layout benchmark on a new view per iteration, and the streaming one
// again and again on the same view with a longer last message.
constexpr int kEntries = 2000;

QList<AgentTranscriptEntry> entries(int count) {
  QList<AgentTranscriptEntry> out;
  for (int i = 0; i < count; ++i) {
    AgentTranscriptEntry entry;
    // Three entries in a row share a turn: i = 0, 1 and 2 are the question, process and answer of
    // turn 1, and i = 3 opens turn 2.
    const int turn = i / 3 + 1;
    // The last entry is always an answer: the one that streams.
    if (i % 3 == 1 && i != count - 1) {
      entry.kind = AgentTranscriptEntry::Kind::process;
      entry.key = QStringLiteral("turn-s-%1").arg(turn);
      AgentActivity call;
      call.callId = QStringLiteral("c%1").arg(i);
      call.toolName = QStringLiteral("workspace_read");
      call.arguments = QJsonObject{{QStringLiteral("path"), QStringLiteral("src/file%1.cpp").arg(i)}};
      call.state = QStringLiteral("completed");
      call.turn = turn;
      entry.activities << call;
      entry.turnState = agent_state::kAnswered;
    } else {
      entry.message.id = QStringLiteral("m%1").arg(i);
      // With 2,000 entries the last index is 1999, and 1999 % 3 is 1, which would otherwise make
      // it a process row. The exception turns it into an assistant message, so turn 667 holds a
      // question and an answer but no process.
      const bool user = i % 3 == 0 && i != count - 1;
      entry.message.role = user ? QStringLiteral("user") : QStringLiteral("assistant");
      entry.message.text =
          user ? QStringLiteral("请检查第 %1 个模块并修复问题。").arg(turn)
               : QStringLiteral("## 第 %1 轮\n\n已检查 `src/file%1.cpp`，修复了两个边界条件。\n\n- 空输入\n- 超长输入")
                     .arg(turn);
      entry.message.turn = turn;
      entry.key = entry.message.id;
    }
    // Derived from the content, so equal entries get equal revisions. A process entry sets no
    // message text, so its key alone tells it apart.
    entry.revision = qHash(entry.key) ^ qHash(entry.message.text);
    out << entry;
  }
  return out;
}

std::unique_ptr<AgentTranscript> transcript() {
  auto built = [](const AgentTranscriptEntry& e) -> QWidget* {
    if (e.kind == AgentTranscriptEntry::Kind::process) {
      AgentTurnInput turn;
      turn.activities = e.activities;
      turn.state = e.turnState;
      return new AgentTurnProcess(turn);
    }
    AgentMessageContext context;
    context.agentName = QStringLiteral("VEKO Agent");
    return new AgentChatMessage(context, e.message);
  };
  // Chooses by the type of the row, not by the kind of the entry, so a row must be paired with an
  // entry of the kind it was built for. A row of neither type gives false.
  auto update = [](QWidget* row, const AgentTranscriptEntry& e) {
    if (auto* message = qobject_cast<AgentChatMessage*>(row)) {
      message->setMessage(e.message);
      return true;
    }
    if (auto* process = qobject_cast<AgentTurnProcess*>(row)) {
      AgentTurnInput turn;
      turn.activities = e.activities;
      turn.state = e.turnState;
      process->setTurn(turn);
      return true;
    }
    return false;
  };
  auto view = std::make_unique<AgentTranscript>(built, update);
  ui::applyTheme(view.get(), ui::buildVekoTheme(false, true));
  view->resize(920, 700);
  view->show();
  return view;
}

// Setting 2,000 entries on a fresh list and laying out the rows in view at the end.
void BM_TranscriptLayout(benchmark::State& state) {
  const auto all = entries(kEntries);
  qint64 made = 0;
  for (auto _ : state) {
    // Built inside the loop, so creating, theming and showing the view count towards the time, as
    // does destroying it. The counter below reports the last view's rows, not a sum.
    auto view = transcript();
    view->setEntries(all);
    view->layoutNow();
    made = view->rowsMade();
    benchmark::DoNotOptimize(view->builtCount());
  }
  state.counters["entries"] = kEntries;
  state.counters["rows_made"] = static_cast<double>(made);
}

void BM_TranscriptRepaint(benchmark::State& state) {
  auto view = transcript();
  view->setEntries(entries(kEntries));
  view->layoutNow();
  bench::paintFrames(state, view.get());
}

void BM_TranscriptScroll(benchmark::State& state) {
  auto view = transcript();
  view->setEntries(entries(kEntries));
  view->layoutNow();
  bench::scrollFrames(state, view.get(), view->verticalScrollBar(), -240);
  // Nothing is subtracted here, so the rows made by the first layout are included.
  state.counters["rows_made"] = static_cast<double>(view->rowsMade());
}

// One streamed delta at the end: the last answer grows, is updated in place, measured and painted.
void BM_StreamedDeltaAtEnd(benchmark::State& state) {
  auto view = transcript();
  auto all = entries(kEntries);
  all.last().message.streaming = true;
  view->setEntries(all);
  view->layoutNow();
  QImage frame = bench::frameImage(view->size());
  // Read after the first layout, so that rows_remade counts just what the deltas cause.
  const qint64 madeBefore = view->rowsMade();
  int n = 0;
  for (auto _ : state) {
    // The text is not reset between iterations, so later iterations work on a longer answer than
    // earlier ones.
    all.last().message.text += QStringLiteral(" 增量%1").arg(++n);
    // The revision has to follow the text, or the grown entry would carry the same revision as
    // before. The other entries keep theirs.
    all.last().revision = qHash(all.last().message.text);
    view->setEntries(all);
    view->layoutNow();
    view->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
  }
  state.counters["rows_remade"] = static_cast<double>(view->rowsMade() - madeBefore);
  state.counters["followed_end"] = view->nearEnd() ? 1 : 0;
}

BENCHMARK(BM_TranscriptLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptRepaint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptScroll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedDeltaAtEnd)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
