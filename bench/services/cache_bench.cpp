// Cache cleanup figures: listing a cache folder of 40,000 stale files (the most one preview lists) in
// 40 sub-folders, against a plain recursive stat walk of the same tree as the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <filesystem>
#include <optional>

#include "app/core/services/cache_maintenance.h"
#include "bench/own_temporary_folder.h"

namespace {

constexpr int kFiles = 40'000;

QList<veko::CacheEntry> run(QCoro::Task<QList<veko::CacheEntry>> task) {
  std::optional<QList<veko::CacheEntry>> value;
  QEventLoop loop;
  auto body = [&]() -> QCoro::Task<void> {
    value.emplace(co_await std::move(task));
    loop.quit();
  };
  auto running = body();
  if (!value) loop.exec();
  return std::move(*value);
}

// The tree, made once for every figure.
const QString& tree() {
  static QTemporaryDir dir;
  static const QString root = [] {
    const QString path = dir.path() + "/cache";
    const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    for (int i = 0; i < kFiles; ++i) {
      const QString file = QStringLiteral("%1/d%2/f%3.data").arg(path).arg(i / 1000).arg(i);
      if (i % 1000 == 0) QDir().mkpath(QFileInfo(file).path());
      QFile f(file);
      if (!f.open(QIODevice::WriteOnly)) std::abort();
      f.write("x");
      f.close();
      ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), old, 0);
    }
    return path;
  }();
  return root;
}

void BM_Preview40000(benchmark::State& state) {
  veko::CacheMaintenance cache(tree());
  for (auto _ : state) {
    const auto entries = run(cache.preview());
    if (entries.size() != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(entries.size());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
// The listing runs on a worker thread: wall time is the figure that matters.
BENCHMARK(BM_Preview40000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the standard library's recursive walk, which takes each entry's type from the listing and
// reads no file status (the preview must read every file's size and time).
void BM_PlainWalk40000(benchmark::State& state) {
  const std::string root = QFile::encodeName(tree()).toStdString();
  for (auto _ : state) {
    qint64 files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) ++files;
    }
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainWalk40000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const veko::bench::OwnTemporaryFolder own;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
