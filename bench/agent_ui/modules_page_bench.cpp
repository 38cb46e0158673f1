// Module page figures with 300 installed versions (100 modules in three versions, texts of about
// 20,000 characters): one library rebuild after a change notification (the library read once, the
// cards in view made again), against one call of the library's version reader, which parses and
// checks every stored text; the counter reader_calls says how many such calls a rebuild costs.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include "bench/bench_main.h"

#include <memory>

#include "app/core/agent/agent_modules.h"
#include "app/core/store/chat_store.h"
#include "app/ui/agent/agent_modules.h"
#include "app/ui/agent/module_catalog_widgets.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"

namespace {

class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

QString moduleText(int n, int version) {
  const QJsonObject object{{"schema", 1},
                           {"id", QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'))},
                           {"version", version},
                           {"name", QStringLiteral("模块 %1").arg(n)},
                           {"summary", QStringLiteral("第 %1 个模块的用途说明").arg(n)},
                           {"category", "backend"},
                           {"models", QJsonArray()},
                           {"rules", QString(QStringLiteral("先阅读再修改，逐条验证。")).repeated(600)},
                           {"examples", QString(QStringLiteral("示例")).repeated(1500)},
                           {"checks", QStringLiteral("运行测试。")}};
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QCoro::Task<void> save(std::shared_ptr<veko::ChatStore> store, QJsonObject library, bool* saved) {
  co_await store->saveSnapshot(QStringLiteral("scope"), QString::fromLatin1(veko::AgentModules::kSnapshotKind),
                               library);
  *saved = true;
}

struct Fixture {
  std::shared_ptr<veko::ChatStore> store =
      std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>());
  std::unique_ptr<veko::AgentModules> modules;
  std::unique_ptr<veko::AgentModuleScreen> page;

  Fixture() {
    QJsonObject versions;
    QJsonArray order;
    for (int n = 1; n <= 100; ++n) {
      for (int v = 1; v <= 3; ++v) {
        const QString text = moduleText(n, v);
        const QString key = veko::AgentModule::parse(text).key();
        versions.insert(key, text);
        order.append(key);
      }
    }
    const QJsonObject library{{"versions", versions},
                              {"versionOrder", order},
                              {"mine", QJsonArray()},
                              {"choices", QJsonObject{{"", QJsonArray{order[0], order[4]}}}}};
    bool saved = false;
    auto task = save(store, library, &saved);
    while (!saved) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    modules = std::make_unique<veko::AgentModules>(store, "scope");
    page = std::make_unique<veko::AgentModuleScreen>(nullptr, modules.get(), std::nullopt, std::nullopt,
                                                     veko::AgentModulePageActions{});
    veko::ui::applyTheme(page.get(), veko::ui::buildVekoTheme(false, true));
    page->resize(1280, 860);
    page->show();
    while (!page->loaded()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
  }
};

std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void BM_VersionsReader300(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.modules->versions());
}

void BM_LibraryRebuild300(benchmark::State& state) {
  Fixture& f = fixture();
  // The baseline of this run: one reader call.
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(f.modules->versions());
  const double reader = timer.nsecsElapsed() / 3.0;
  qint64 rebuilds = 0;
  qint64 spent = 0;
  int cards = 0;
  for (auto _ : state) {
    timer.start();
    emit f.modules->changed();
    spent += timer.nsecsElapsed();
    ++rebuilds;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    cards = int(f.page->libraryList()->findChildren<veko::ModuleCatalogCard*>().size());
  }
  state.counters["reader_calls"] = rebuilds ? spent / double(rebuilds) / reader : 0;
  state.counters["cards_made"] = cards;
}

BENCHMARK(BM_VersionsReader300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryRebuild300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}
