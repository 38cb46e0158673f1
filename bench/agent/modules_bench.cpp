// Module library and module text tool figures: the library's readers over 300 installed versions of
// 64,000 bytes each (every reader parses and checks every stored text again), against decoding the same
// texts as bare JSON; and the code outline of a 256,000-character source file, against one lower-casing
// pass over the same text.
#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/core/agent/agent_controller.h"
#include "app/core/agent/agent_module_catalog.h"
#include "app/core/agent/agent_modules.h"
#include "app/core/store/chat_store.h"
#include "bench/own_temporary_folder.h"
#include "tests/support/await.h"
#include "tests/support/memory_sealer.h"

namespace {

using namespace veko;

// A module text of exactly 64,000 UTF-8 bytes: escaped characters fill the byte bound within the
// UTF-16 bounds of rules and examples.
QString fullModule(int n) {
  // The id carries n as eight zero-padded hex digits, so 300 becomes 0000012c and each n gives a
  // different id.
  QJsonObject object{{"schema", 1},
                     {"id", QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'))},
                     {"version", 1},
                     {"name", QStringLiteral("Module %1").arg(n)},
                     {"summary", "Benchmark module"},
                     {"category", "general"},
                     {"models", QJsonArray()},
                     {"rules", "RULES"},
                     {"examples", "EXAMPLES"},
                     {"checks", ""}};
  const QString skeleton = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
  // The 13 is the length of the two placeholders, RULES (5) and EXAMPLES (8), which disappear when
  // the filling goes in. What remains is the number of bytes the filling must add to reach the
  // limit exactly.
  const qsizetype room = AgentModule::kMaxUtf8Bytes - (skeleton.toUtf8().size() - 13);
  // Each escape is six ASCII bytes in the text but a single UTF-16 unit once parsed, so the 8,000
  // in the rules use 48,000 bytes.
  const qsizetype rest = room - 8000 * 6;
  // The filling goes in after serialization, because toJson would escape the backslashes again.
  // The search is case-sensitive and leaves the lower-case keys alone. Bytes that do not make a
  // whole escape become x's: a rest of 20 gives three escapes and two x's.
  return QString(skeleton)
      .replace("RULES", QString("\\u4e2d").repeated(8000))
      .replace("EXAMPLES", QString("\\u4e2d").repeated(rest / 6) + QString(rest % 6, 'x'));
}

// Member order matters: the store opens its file inside `dir`, so the folder must be made first
// and, as members are destroyed in reverse, removed last.
struct Library {
  QTemporaryDir dir;
  std::shared_ptr<ChatStore> store =
      std::make_shared<ChatStore>(dir.filePath("veko_messages.db"), std::make_shared<test::MemorySealer>());
  QString scope = AgentController::accountScope("https://veko.test", "u1");
  QStringList texts;
  std::unique_ptr<AgentModules> modules;

  Library() {
    QJsonObject versions;
    QJsonArray order;
    for (int i = 0; i < AgentModules::kMaxVersions; ++i) {
      const QString text = fullModule(i + 1);
      texts << text;
      // The same key goes into the map and the order list, so every entry of the order has its
      // text.
      const QString key = AgentModule::parse(text).key();
      versions.insert(key, text);
      order.append(key);
    }
    // The snapshot has to be saved before load() below, which works on the same store and scope.
    test::await(
        store->saveSnapshot(scope, AgentModules::kSnapshotKind,
                            QJsonObject{{"versions", versions},
                                        {"versionOrder", order},
                                        {"mine", QJsonArray()},
                                        {"choices", QJsonObject{{"", QJsonArray{order[0], order[1], order[2]}}}}}),
        60000);
    modules = std::make_unique<AgentModules>(store, scope);
    test::await(modules->load(), 60000);
  }
};

// Built once, on the first call, and shared by the benchmarks that read it. They call it before
// their timed loop, so filling and loading the library is not measured.
Library& library() {
  static Library shared;
  return shared;
}

void BM_ModuleVersions300(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.modules->versions());
  // One iteration counts 300 × 64,000 = 19,200,000 bytes, the same figure as the JSON baseline, so
  // the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * qint64(AgentModules::kMaxVersions) * AgentModule::kMaxUtf8Bytes);
}
BENCHMARK(BM_ModuleVersions300)->Unit(benchmark::kMillisecond);

void BM_ModuleLatest300(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.modules->latest());
}
BENCHMARK(BM_ModuleLatest300)->Unit(benchmark::kMillisecond);

void BM_ModuleSelectedThree(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.modules->selected(QString("session")));
}
BENCHMARK(BM_ModuleSelectedThree)->Unit(benchmark::kMicrosecond);

// Baseline: the same 300 texts decoded as bare JSON, without the module checks or the hash.
void BM_JsonDecode300Baseline(benchmark::State& state) {
  auto& lib = library();
  // The conversion to UTF-8 is inside the timed loop and so part of the baseline.
  for (auto _ : state)
    for (const auto& text : lib.texts) benchmark::DoNotOptimize(QJsonDocument::fromJson(text.toUtf8()));
  state.SetBytesProcessed(state.iterations() * qint64(AgentModules::kMaxVersions) * AgentModule::kMaxUtf8Bytes);
}
BENCHMARK(BM_JsonDecode300Baseline)->Unit(benchmark::kMillisecond);

// Repeats the eight lines until the text is long enough, then cuts it to the exact length, which
// may end in the middle of a line.
QString sourceOf(qsizetype characters) {
  const QStringList lines = {
      "export async function load(x) {",    "  const value = compute(x, 2);",
      "  if (value > 3) { return value; }", "}",
      "class Widget extends Base {",        "  // a comment line that is not a declaration at all",
      "  render() { return 1; }",           ""};
  QString text;
  for (int i = 0; text.size() < characters; ++i) text += lines[i % lines.size()] + QLatin1Char('\n');
  return text.left(characters);
}

void BM_CodeMap256k(benchmark::State& state) {
  // Few declarations, so the 300-symbol stop does not end the walk early: every line is tried.
  QString text = sourceOf(256000);
  text.replace("export async function load", "  exported async value load");
  text.replace("class Widget", "  klass Widget");
  for (auto _ : state) benchmark::DoNotOptimize(moduleCodeMap("big.ts", text, "h"));
  // The size is read after the replacements, which lengthen each eight-line cycle by three
  // characters (one for the function line, two for the class line). The factor 2 is the bytes of a
  // UTF-16 unit.
  state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_CodeMap256k)->Unit(benchmark::kMillisecond);

// Uses the text without the replacements, so it is slightly shorter than the outline's input;
// compare the byte rates rather than the times.
void BM_LowerCase256kBaseline(benchmark::State& state) {
  const QString text = sourceOf(256000);
  for (auto _ : state) benchmark::DoNotOptimize(text.toLower());
  state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_LowerCase256kBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const veko::bench::OwnTemporaryFolder own;
  // Has to exist before the benchmarks run, since building the library waits on asynchronous store
  // calls.
  QCoreApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
