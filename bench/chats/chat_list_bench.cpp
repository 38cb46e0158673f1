// Chat list figures with 2,000 conversations: one scrolled frame (scroll by a wheel notch, lay out,
// paint the list) against painting the same list without scrolling, with the slowest frame of the
// run as a counter (frames should stay under 16 ms); and one new preview arriving through a session
// notification, with the number of rows it remade (one).
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QScrollBar>

#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <memory>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "tests/support/session_probe.h"

namespace {

// Measures a chat list screen over a session whose chats are written straight into it, with a
// sealer that hands values back unchanged. The benchmarks take the same fixture, built on first
// use, so the scroll position and edited previews one of them leaves behind are there for the
// next. Painting and scrolling go through the shared frame helpers, while the preview benchmark
// edits a chat and emits the session's signal itself. The fixture is dropped while the application
// still stands.
class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

struct Fixture {
  std::shared_ptr<veko::Session> session;
  std::unique_ptr<veko::MessageListScreen> screen;

  Fixture() {
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "me"}, {"name", "me"}};
    // The minutes of the day come from i and wrap after 1,440 chats: chat 61 is stamped 01:01,
    // chat 1439 is stamped 23:59, and chat 1440 starts again at 00:00. The newest is therefore
    // c1439, a direct chat since 1439 % 5 is 4.
    for (int i = 0; i < 2000; ++i) {
      const QString id = QString::number(i);
      veko::SessionProbe::chats(*session).append(QJsonObject{
          {"id", "c" + id},
          {"kind", i % 5 == 0 ? "group" : "direct"},
          {"name", "会话 " + id},
          {"lastMessage", "the last message of conversation " + id},
          {"updatedAt", QStringLiteral("2026-12-14T%1:%2:00Z")
                            .arg(i / 60 % 24, 2, 10, QLatin1Char('0'))
                            .arg(i % 60, 2, 10, QLatin1Char('0'))},
          {"unread", i % 7},
          {"members", QJsonArray{QJsonObject{{"id", "me"}}, QJsonObject{{"id", "p" + id}, {"name", "会话 " + id}}}}});
    }
    screen = std::make_unique<veko::MessageListScreen>(session.get(), veko::ChatLinks{});
    veko::ui::applyTheme(screen.get(), veko::ui::buildVekoTheme(false, true));
    screen->resize(380, 860);
    screen->show();
    QCoreApplication::processEvents();
  }
  ~Fixture() {
    // The screen was given a bare pointer to the session, so it goes before the session is
    // disposed of.
    screen.reset();
    session->dispose();
  }
};

// Made once, released before the application goes.
std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void BM_PaintStillList(benchmark::State& state) { veko::bench::paintFrames(state, fixture().screen.get()); }

void BM_ScrollFrame2000(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.screen->list(0);
  veko::bench::scrollFrames(state, f.screen.get(), list->verticalScrollBar(), 120);
  state.counters["rows_made_now"] = list->builtCount();
}

void BM_NewPreviewOneRow(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.screen->list(0);
  // The scroll benchmark may have left this shared list further down; the events are run here so
  // that the move is not counted in the timed loop.
  list->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  // The newest direct chat: its row is in view.
  const QString id = f.screen->rowIds(0).first();
  qsizetype index = 0;
  for (; index < f.session->chats().size(); ++index)
    if (f.session->chats()[index].value("id").toString() == id) break;
  int n = 0;
  qint64 remade = 0;
  for (auto _ : state) {
    QJsonObject chat = f.session->chats()[index];
    // The counter gives each pass a text of its own; a repeated preview would leave the row
    // nothing to change.
    chat["lastMessage"] = QStringLiteral("preview %1").arg(++n);
    veko::SessionProbe::chats(*f.session)[index] = chat;
    // The row count is read on both sides of the signal, so the difference belongs to this pass
    // alone, and the counter reports the last pass.
    const qint64 before = list->rowsMade();
    emit f.session->changed();
    remade = list->rowsMade() - before;
  }
  state.counters["rows_remade"] = static_cast<double>(remade);
}

BENCHMARK(BM_PaintStillList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrame2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewPreviewOneRow)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}
