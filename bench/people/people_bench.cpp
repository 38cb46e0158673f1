// Person page and world search figures with 5,000 posts: the search over the loaded world posts and
// the search page showing its results (both should fit one 16 ms frame), and a person page of 5,000
// posts scrolled one step per frame, with the slowest frame as a counter (it should stay under 16 ms).
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QScrollBar>

#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <memory>

#include "app/core/feed/post_search.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/feed/people/world_search.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"
#include "tests/support/session_probe.h"

namespace {

// Sizes both data sets: the world posts put into the session and the posts the backend answers
// with for the person page.
constexpr int kPosts = 5000;

// Hands each value back as it came, so the chat store's sealing adds no cipher work to these
// figures.
class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

// The id depends on `i` alone, so the world posts and the person's posts share ids and differ by
// author. Every third post is for friends: 1,667 of the 5,000, starting with p0.
QJsonObject post(int i, const QString& author) {
  return QJsonObject{
      {"id", "p" + QString::number(i)},
      {"body", QStringLiteral("第 %1 条动态：a post long enough to wrap onto a second line of the card at "
                              "the width of a desktop window, as most of them are.")
                   .arg(i)},
      {"scope", i % 3 == 0 ? "friends" : "public"},
      {"createdAt", "2026-12-14T08:00:00Z"},
      {"likes", i % 1500},
      {"comments", QJsonArray{}},
      {"author", QJsonObject{{"id", author}, {"name", "作者 " + author}}}};
}

// Answers the person page's two reads at once, with all 5,000 posts in one page.
class PeopleBackend final : public veko::Backend {
 public:
  QCoro::Task<QJsonObject> call(QString path, QString, QJsonValue) override {
    if (path.startsWith(QLatin1String("/users/"))) {
      co_return QJsonObject{{"user", QJsonObject{{"id", "x"}, {"name", "x"}}}, {"relation", "accepted"}};
    }
    // Any path outside /users/ gets the whole list, built anew for each call; hasMore is false, so
    // one read completes the page.
    QJsonArray posts;
    for (int i = 0; i < kPosts; ++i) posts.append(post(i, "x"));
    co_return QJsonObject{{"posts", posts}, {"hasMore", false}};
  }
  std::unique_ptr<veko::EventStream> events() override { return nullptr; }
  QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
};

struct Fixture {
  std::shared_ptr<veko::Session> session;
  veko::ShellFacts facts;

  Fixture() {
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    // The probe sets the session's state directly, with no sign-in, and does so before any screen
    // is built on it.
    veko::SessionProbe::backend(*session) = std::make_shared<PeopleBackend>();
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "me"}, {"name", "me"}};
    veko::SessionProbe::demo(*session) = false;
    // The posts are spread over 40 authors, a0 to a39, with 125 posts each.
    for (int i = 0; i < kPosts; ++i)
      veko::SessionProbe::worldPosts(*session).append(post(i, "a" + QString::number(i % 40)));
    facts.setUser({{"id", "me"}, {"name", "me"}});
  }
  ~Fixture() { session->dispose(); }
};

// Made by the first benchmark that asks for it and shared by the later ones. It is a pointer so
// that the callback in main can destroy it, rather than static destruction after main has
// returned.
std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

// processEvents leaves deferred deletions alone, so they are sent explicitly. The second round
// takes up what the first one posted.
void settle() {
  for (int i = 0; i < 2; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void BM_SearchLoaded5000(benchmark::State& state) {
  Fixture& f = fixture();
  qsizetype found = 0;
  for (auto _ : state) {
    // The stored name is "作者 a7" with a small a, held by the 125 posts where i % 40 is 7. The
    // query's capital makes the result depend on how the search treats case, which the `found`
    // counter shows.
    const QList<QJsonObject> results = veko::searchLoadedWorldPosts(f.session->worldPosts(), QStringLiteral("作者 A7"));
    found = results.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}

// The page searches and shows the first screen of results, then paints: one frame.
void BM_SearchPageFrame5000(benchmark::State& state) {
  Fixture& f = fixture();
  veko::WorldSearchScreen screen(f.session.get(), &f.facts, veko::SocialLinks{});
  veko::ui::applyTheme(&screen, veko::ui::buildVekoTheme(false, true));
  screen.resize(1280, 860);
  screen.show();
  settle();
  QImage frame = veko::bench::frameImage(screen.size());
  veko::bench::FrameTimes times;
  int n = 0;
  for (auto _ : state) {
    times.time([&] {
      // The query alternates between "第 1" and "第 2", so no frame repeats the text of the one
      // before. Each occurs in 1,111 bodies (for the first: 1, 10 to 19, 100 to 199 and 1000 to
      // 1999), which keeps the frames comparable.
      screen.field()->setText(QStringLiteral("第 %1").arg(++n % 2 ? "1" : "2"));
      screen.runSearch();
      screen.render(&frame);
      benchmark::DoNotOptimize(frame.bits());
    });
  }
  times.report(state);
  state.counters["results"] = static_cast<double>(screen.results().size());
}

void BM_PersonPageScrollFrame5000(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ChatLinks links;
  links.facts = &f.facts;
  veko::UserProfileScreen screen(f.session.get(), &f.facts, links, QVariantMap{{"id", "x"}, {"name", "x"}}, true);
  veko::ui::applyTheme(&screen, veko::ui::buildVekoTheme(false, true));
  screen.resize(1280, 860);
  screen.show();
  // Loading advances only while events are processed. The limit of 200 rounds keeps a load that
  // never ends from hanging the run; the `posts` counter shows what had arrived.
  for (int i = 0; i < 200 && screen.loading(); ++i) settle();
  QScrollBar* bar = screen.list()->verticalScrollBar();
  QImage frame = veko::bench::frameImage(screen.size());
  veko::bench::FrameTimes times;
  for (auto _ : state) {
    times.time([&] {
      int next = bar->value() + 120;
      // Wraps before the end is reached: with a maximum of 1000, 840 goes to 960 and then to 0,
      // since 1080 is past it. A list too short to scroll stays at 0.
      if (next >= bar->maximum()) next = 0;
      bar->setValue(next);
      // Inside the timed part, so layout and the deletion of rows let go count towards the frame,
      // and the paint sees their outcome.
      settle();
      screen.render(&frame);
      benchmark::DoNotOptimize(frame.bits());
    });
  }
  times.report(state);
  state.counters["posts"] = static_cast<double>(screen.posts().size());
}

BENCHMARK(BM_SearchLoaded5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPageFrame5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonPageScrollFrame5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}
