// Notification center figures: one kind read as 10,000 notifications in pages of 100 (each page only
// appends; the slowest and the average page are counters), frames scrolled through it (they should stay under 16 ms),
// and marking the kind read, which restyles the rows on screen in place (no row is made again).
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QScrollBar>
#include <QUrlQuery>
#include <algorithm>
#include <memory>

#include "app/core/backend/api.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/reports/notification_center.h"
#include "bench/bench_main.h"
#include "bench/frame_bench.h"
#include "tests/support/session_probe.h"

namespace {

// 10,000 likes, newest first, in pages of 100 named by the id to read before.
class NotificationsBackend final : public veko::Backend {
 public:
  static constexpr int kEntries = 10000;
  QCoro::Task<QJsonObject> call(QString path, QString, QJsonValue) override {
    const int at = path.indexOf(QLatin1Char('?'));
    const QString component = at < 0 ? path : path.left(at);
    if (component != QLatin1String("/social/notifications")) co_return QJsonObject{{"ok", true}};
    const QString before = QUrlQuery(at < 0 ? QString() : path.mid(at + 1)).queryItemValue("before");
    const int top = before.isEmpty() ? kEntries : before.mid(1).toInt();
    QJsonArray items;
    for (int i = top - 1; i >= std::max(0, top - 100); --i) {
      items.append(QJsonObject{{"id", QStringLiteral("n%1").arg(i)},
                               {"actor", QJsonObject{{"id", "a"}, {"name", QStringLiteral("朋友 %1").arg(i % 97)}}},
                               {"read", i % 3 == 0},
                               {"createdAt", "2026-12-01T08:00:00Z"},
                               {"postPreview", QStringLiteral("周末去爬山，风景很好。第 %1 条").arg(i)}});
    }
    co_return QJsonObject{{"items", items}, {"hasMore", top - 100 > 0}};
  }
  std::unique_ptr<veko::EventStream> events() override { return nullptr; }
  QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
};

class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

struct Fixture {
  std::shared_ptr<veko::Session> session;
  std::unique_ptr<veko::NotificationList> list;
  veko::bench::FrameTimes pages;

  Fixture() {
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "me"}, {"name", "me"}};
    veko::SessionProbe::backend(*session) = std::make_shared<NotificationsBackend>();
    list = std::make_unique<veko::NotificationList>(session.get(), "likes", veko::SocialLinks{});
    veko::ui::applyTheme(list.get(), veko::ui::buildVekoTheme(false, true));
    list->resize(1280, 860);
    list->show();
    while (list->loading()) QCoreApplication::processEvents();
    while (list->hasMore()) {
      pages.time([&] {
        auto loading = list->load(true);
        Q_UNUSED(loading);
        while (list->loading()) QCoreApplication::processEvents();
      });
    }
    QCoreApplication::processEvents();
  }
  ~Fixture() {
    list.reset();
    session->dispose();
  }
};

std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void BM_ScrollFrame10000Notifications(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.list->list();
  // Scrolling up keeps clear of the end, where the list would ask for a next page.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() - 2000);
  veko::bench::scrollFrames(state, f.list.get(), list->verticalScrollBar(), -120);
  state.counters["notifications"] = f.list->records().size();
  f.pages.report(state, "page_");
  state.counters["rows_made_now"] = list->builtCount();
}

void BM_MarkReadRestylesInPlace(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.list->list();
  qint64 remade = 0;
  for (auto _ : state) {
    const qint64 before = list->rowsMade();
    auto marking = f.list->markRead();
    Q_UNUSED(marking);
    // The reply arrives on the event loop; the rows shown are restyled when it does.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    remade += list->rowsMade() - before;
  }
  state.counters["rows_made_again"] = double(remade);
}

BENCHMARK(BM_ScrollFrame10000Notifications)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkReadRestylesInPlace)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}
