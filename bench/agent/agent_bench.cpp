// Agent figures: the round trip of one request to the real agent host over its pipes ("session.list"
// answered from memory), against a round trip through a pipe to `cat` (the floor of any child-process
// protocol); and the rate of streamed model text through the whole chain (scripted provider on
// loopback -> agent host -> transport -> controller transcript) for answers of 200 and 2,000 deltas.
#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include "app/core/agent/agent_controller.h"
#include "app/core/agent/agent_transport.h"
#include "bench/own_temporary_folder.h"
#include "tests/support/await.h"
#include "tests/support/fake_chat_completions.h"
#include "tests/support/manual_clock.h"
#include "tests/support/paths/build_paths.h"

namespace {

using namespace veko;

const QString kRuntime = veko::test::qBinDir() + QStringLiteral("/agent-runtime");

// Runs the event loop until the request is answered; the tests' polling wait would add its own sleeps.
QJsonObject block(QCoro::Task<QJsonObject> task) {
  QEventLoop loop;
  std::optional<QJsonObject> out;
  auto runner = [&]() -> QCoro::Task<void> {
    out = co_await task;
    loop.quit();
  };
  auto running = runner();
  if (!out) loop.exec();
  return *out;
}

void BM_HostRoundTrip(benchmark::State& state) {
  QTemporaryDir data;
  auto transport = test::await(
      LocalAgentTransport::start({kRuntime, data.path(), QStringLiteral("m"), QStringLiteral("http://127.0.0.1:1/v1"),
                                  QStringLiteral("openai"), QStringLiteral("scope"), nullptr}));
  const QJsonObject init{{QStringLiteral("accountScope"), QStringLiteral("scope")}};
  test::await(transport->request(QStringLiteral("initialize"), init));
  for (auto _ : state) {
    benchmark::DoNotOptimize(block(transport->request(QStringLiteral("session.list"))));
  }
  test::await(transport->close());
}
BENCHMARK(BM_HostRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PipeRoundTripBaseline(benchmark::State& state) {
  QProcess cat;
  cat.start(QStringLiteral("/bin/cat"));
  cat.waitForStarted();
  const QByteArray line = "{\"id\":\"veko-1\",\"method\":\"session.list\",\"params\":{}}\n";
  for (auto _ : state) {
    cat.write(line);
    QByteArray got;
    while (!got.endsWith('\n')) {
      cat.waitForReadyRead(1000);
      got += cat.readAllStandardOutput();
    }
  }
  cat.closeWriteChannel();
  cat.waitForFinished();
}
BENCHMARK(BM_PipeRoundTripBaseline)->Unit(benchmark::kMicrosecond);

void BM_StreamedDeltaRate(benchmark::State& state) {
  const int deltas = int(state.range(0));
  QTemporaryDir root;
  test::ManualClock clock;
  test::FakeChatCompletions model;
  AgentControllerOptions options;
  options.clock = &clock;
  options.appSupportFolder = root.path() + QStringLiteral("/app");
  options.documentsFolder = root.path() + QStringLiteral("/docs");
  options.runtimeFolder = kRuntime;
  options.officialApiHost = QStringLiteral("official.invalid");
  AgentController controller(QStringLiteral("bench"), nullptr, nullptr, options);
  AiProvider provider;
  provider.id = QStringLiteral("p");
  provider.baseUrl = model.baseUrl();
  provider.model = QStringLiteral("m");
  provider.apiKey = QStringLiteral("k");
  test::await(controller.connect(provider), 20000);
  for (auto _ : state) {
    state.PauseTiming();
    test::FakeChatCompletions::Reply reply;
    for (int i = 0; i < deltas; ++i) reply.text(QStringLiteral("word "));
    model.script(reply);
    state.ResumeTiming();
    test::await(controller.send(QStringLiteral("go")));
    test::waitUntil([&] { return controller.selected() && !controller.selected()->busy(); }, 60000);
  }
  state.SetItemsProcessed(state.iterations() * deltas);
  test::await(controller.disconnect());
}
// Wall time: most of the work happens in the host process and on the loopback socket.
BENCHMARK(BM_StreamedDeltaRate)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const veko::bench::OwnTemporaryFolder own;
  QCoreApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
