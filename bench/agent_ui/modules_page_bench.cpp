// Module page figures with 300 installed versions (100 modules in three versions, texts of about
// 20,000 characters): one library rebuild after a change notification (the library read once, the
// cards in view made again), against one call of the library's version reader, which parses and
// checks every stored text; the counter reader_calls says how many such calls a rebuild costs. Also a
// market module's details opened from a reply of many versions against one of a single version.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include "bench/bench_main.h"

#include <memory>

#include "app/core/agent/agent_modules.h"
#include "app/core/store/chat_store.h"
#include "app/ui/agent/agent_module_details.h"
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

// A market module's details opened from a reply of 150,000 versions, most outside 1 to 1,000 or repeated,
// against a reply of the same size naming one version: the reply read and the dialog made. The counter
// against_one_version is the ratio of the two in this run (the reply's versions are kept in one pass).
QByteArray detailsReply(const QList<int>& versions, int padding) {
  const veko::AgentModule module = veko::AgentModule::parse(moduleText(1, 3));
  QJsonArray list;
  for (const int v : versions) list.append(QJsonObject{{"version", v}});
  const QJsonObject reply{{"content", module.text()},
                          {"sha256", module.hash()},
                          {"module", QJsonObject{{"author", "作者"}, {"ownerId", "someone"}, {"state", "published"}}},
                          {"notes", QString(padding, QLatin1Char('x'))},
                          {"versions", list}};
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

qint64 openDetails(Fixture& f, const QByteArray& reply) {
  QElapsedTimer timer;
  timer.start();
  const QJsonObject remote = QJsonDocument::fromJson(reply).object();
  auto dialog = std::make_unique<veko::ModuleDetailsDialog>(
      f.page.get(), veko::AgentModule::parse(remote.value("content").toString()), remote);
  benchmark::DoNotOptimize(dialog.get());
  return timer.nsecsElapsed();
}

void BM_RemoteDetailsVersions(benchmark::State& state) {
  Fixture& f = fixture();
  QList<int> many;
  for (int i = 0; i < 150000; ++i) many << (i % 3 == 0 ? 3 - i % 7 : i % 5 == 0 ? 1000 + i : i % 1200);
  const QByteArray one = detailsReply({3}, 150000 * 16);
  const QByteArray all = detailsReply(many, 0);
  qint64 oneSpent = 0;
  qint64 allSpent = 0;
  for (auto _ : state) {
    oneSpent += openDetails(f, one);
    allSpent += openDetails(f, all);
  }
  state.counters["against_one_version"] = oneSpent ? double(allSpent) / double(oneSpent) : 0;
}

BENCHMARK(BM_VersionsReader300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteDetailsVersions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryRebuild300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}
