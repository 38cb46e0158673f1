// Post detail figures with 2,000 replies: opening the page in a window that is already shown (made, laid
// out and painted by the window's next frame; it should stay under 100 ms) and one scrolled frame of 120 px
// with the slowest and the average frame as counters (under 16 ms). Then a post whose body is one paragraph
// of 300,000 letters beside one of 2,000 (the longest a post can be written here), each opened and
// scrolled the same way: the long one should cost about what the short one does.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QScrollBar>

#include "bench/bench_session.h"
#include "bench/frame_bench.h"

#include <memory>

#include "app/ui/feed/post_detail.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"
#include "tests/support/session_probe.h"

namespace {

constexpr int kReplies = 2000;

// One paragraph of `letters` letters, Chinese and English mixed as posts are.
QString paragraph(int letters) {
  const QString sentence =
      QStringLiteral("今天在河边看到了很美的日落，天空从金色慢慢变成紫色。The river was calm and the light was soft. ");
  QString text;
  text.reserve(letters + sentence.size());
  while (text.size() < letters) text += sentence;
  text.truncate(letters);
  return text;
}

QJsonObject bigPost() {
  QJsonArray comments;
  for (int i = 0; i < kReplies; ++i) {
    comments.append(QJsonObject{
        {"name", QStringLiteral("读者 %1").arg(i % 50)},
        {"userId", QStringLiteral("u%1").arg(i % 50)},
        {"createdAt", QStringLiteral("2026-12-14T%1:%2:00Z")
                          .arg(i / 60 % 24, 2, 10, QLatin1Char('0'))
                          .arg(i % 60, 2, 10, QLatin1Char('0'))},
        {"body", QStringLiteral("第 %1 条回复：a reply long enough to wrap onto a second line at the width of a "
                                "desktop window, as a few of them do.")
                     .arg(i)}});
  }
  return {{"id", "p1"},
          {"body", "河边的日落"},
          {"scope", "public"},
          {"likes", 1234},
          {"author", QJsonObject{{"id", "a"}, {"name", "Alice"}}},
          {"comments", comments}};
}

struct Fixture {
  std::shared_ptr<veko::Session> session = veko::bench::memorySession();
  veko::ShellFacts facts;
  QJsonObject post = bigPost();
  QWidget window;

  Fixture() {
    facts.setUser({{"id", "me"}, {"name", "me"}});
    veko::ui::applyTheme(&window, veko::ui::buildVekoTheme(false, true));
    window.resize(1280, 860);
    window.show();
    QCoreApplication::processEvents();
  }
  ~Fixture() { session->dispose(); }

  std::unique_ptr<veko::PostDetailScreen> open() { return open(post); }
  std::unique_ptr<veko::PostDetailScreen> open(const QJsonObject& shown) {
    auto page =
        std::make_unique<veko::PostDetailScreen>(session.get(), &facts, veko::SocialLinks{}, shown, false, &window);
    page->resize(window.size());
    page->show();
    // The window's next frame: layout, then the paint of what shows.
    QCoreApplication::processEvents();
    window.repaint();
    return page;
  }
};

using Shared = veko::bench::SharedFixture<Fixture>;

void openFrames(benchmark::State& state, const QJsonObject& post) {
  Fixture& f = Shared::get();
  veko::bench::FrameTimes opens;
  for (auto _ : state) {
    std::unique_ptr<veko::PostDetailScreen> page;
    opens.time([&] { page = f.open(post); });
    state.PauseTiming();
    page.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
  opens.report(state, "open_");
}

void BM_OpenDetail2000Replies(benchmark::State& state) { openFrames(state, Shared::get().post); }

void BM_ScrollDetail2000Replies(benchmark::State& state) {
  Fixture& f = Shared::get();
  auto page = f.open();
  veko::bench::scrollFrames(state, page.get(), page->list()->verticalScrollBar(), 120);
  state.counters["rows_made"] = static_cast<double>(page->list()->rowsMade());
}

// The post with a body of `letters` letters and its first 20 replies.
QJsonObject longPost(int letters) {
  QJsonObject post = Shared::get().post;
  post.insert("body", paragraph(letters));
  const QJsonArray all = post.value("comments").toArray();
  QJsonArray few;
  for (int i = 0; i < 20; ++i) few.append(all.at(i));
  post.insert("comments", few);
  return post;
}

void BM_OpenDetailLongPost(benchmark::State& state) {
  openFrames(state, longPost(static_cast<int>(state.range(0))));
  state.counters["letters"] = static_cast<double>(state.range(0));
}

// Scrolls down through the body and back to the top, a frame at a time.
void BM_ScrollDetailLongPost(benchmark::State& state) {
  Fixture& f = Shared::get();
  auto page = f.open(longPost(static_cast<int>(state.range(0))));
  veko::bench::scrollFrames(state, page.get(), page->list()->verticalScrollBar(), 120);
  state.counters["letters"] = static_cast<double>(state.range(0));
  state.counters["content_px"] = page->list()->verticalScrollBar()->maximum();
}

BENCHMARK(BM_OpenDetail2000Replies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollDetail2000Replies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDetailLongPost)->Arg(2000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollDetailLongPost)->Arg(2000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return Shared::run(argc, argv); }
