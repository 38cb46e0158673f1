// Tool executor figures: the source fingerprint of a 10,000-file tree against plain hashing of the
// same bytes (the floor: reading and hashing without the walk), and the workspace copy into a job
// stage of a 1,500-entry tree (one files-helper process per folder and per file) through a whole
// sandboxed "execute".
#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/core/agent/agent_tools.h"
#include "app/core/agent/agent_verification.h"
#include "bench/own_temporary_folder.h"
#include "tests/support/paths/build_paths.h"

namespace {

using namespace veko;

const QString kRuntime = veko::test::qBinDir() + QStringLiteral("/agent-runtime");

// Spreads the files 100 to a folder, so file 1484 lands in d14 and 1,485 files need 15 folders.
// Each holds one letter repeated 200 times, chosen by i % 26: file 27 is all 'b'. A file that
// cannot be opened is skipped silently.
void fillTree(const QString& root, int files) {
  for (int i = 0; i < files; ++i) {
    const QString folder = root + QStringLiteral("/d%1").arg(i / 100);
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/f%1.txt").arg(i));
    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(200, char('a' + i % 26)));
  }
}

void BM_SourceFingerprint10k(benchmark::State& state) {
  QTemporaryDir root;
  fillTree(root.path(), 10000);
  for (auto _ : state) {
    const QJsonObject snapshot = agentSourceSnapshot(root.path(), {});
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SourceFingerprint10k)->Unit(benchmark::kMillisecond);

void BM_PlainHash10kBaseline(benchmark::State& state) {
  QTemporaryDir root;
  fillTree(root.path(), 10000);
  QStringList paths;
  // These names must match the ones fillTree writes, such as d99/f9999.txt for the last; a path
  // that does not open is left out of the hash without any error. Building the list here keeps it
  // out of the timed loop.
  for (int i = 0; i < 10000; ++i) paths << root.path() + QStringLiteral("/d%1/f%2.txt").arg(i / 100).arg(i);
  for (auto _ : state) {
    QCryptographicHash all(QCryptographicHash::Sha256);
    for (const QString& path : paths) {
      QFile file(path);
      if (file.open(QIODevice::ReadOnly))
        all.addData(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    benchmark::DoNotOptimize(all.result());
  }
}
BENCHMARK(BM_PlainHash10kBaseline)->Unit(benchmark::kMillisecond);

// Waits in a local event loop and turns a thrown error into an empty object, so a failed task
// still ends the wait and reaches the caller as a result without "ok".
QJsonObject block(QCoro::Task<QJsonObject> task) {
  QEventLoop loop;
  std::optional<QJsonObject> out;
  auto runner = [&]() -> QCoro::Task<void> {
    try {
      out = co_await task;
    } catch (...) {
      out = QJsonObject();
    }
    loop.quit();
  };
  auto running = runner();
  // A task that finished without suspending has already called quit(), which does nothing on a
  // loop not yet running; entering exec() then would wait forever.
  if (!out) loop.exec();
  return *out;
}

void BM_StageCopy1500(benchmark::State& state) {
  QTemporaryDir root;
  const QString workspace = root.path() + QStringLiteral("/ws");
  fillTree(workspace, 1485);  // plus 15 folders: 1,500 entries
  AgentTools tools(kRuntime, root.path() + QStringLiteral("/app/agent/s"), nullptr,
                   {root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
  QEventLoop loop;
  bool selected = false;
  // Set on success and on failure alike, so it alone decides whether to wait; `selected` tells the
  // two apart afterwards.
  bool ended = false;
  auto select = [&]() -> QCoro::Task<void> {
    try {
      co_await tools.selectWorkspace(workspace, std::nullopt);
      selected = true;
    } catch (...) {
    }
    ended = true;
    loop.quit();
  };
  auto selecting = select();
  if (!ended) loop.exec();
  if (!selected) {
    state.SkipWithError("the workspace was refused");
    return;
  }
  for (auto _ : state) {
    const QJsonObject result =
        block(tools.execute(QStringLiteral("execute"), QJsonObject{{QStringLiteral("command"), QStringLiteral("true")}},
                            QStringLiteral("bench")));
    // A missing "ok" reads as false, so the empty object block() returns after an exception is
    // reported here too.
    if (!result.value(QStringLiteral("ok")).toBool()) state.SkipWithError("the copy failed");
  }
}
BENCHMARK(BM_StageCopy1500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const veko::bench::OwnTemporaryFolder own;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
