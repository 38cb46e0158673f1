// Session figures: merging 10,000 messages into a chat's cache (fresh, and over a cache that already
// holds half of them), against a plain sort of the same messages; and a streamed AI answer of 10,000
// and 100,000 deltas pushed through the event-stream parser into the session's live texts, against
// appending the same deltas to a string. The per-delta cost must stay flat as the answer grows.
#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <random>

#include "app/core/ai/ai_stream_request.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "bench/own_temporary_folder.h"
#include "tests/support/session_probe.h"

namespace {

class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

QList<QJsonObject> messages(int count, unsigned seed) {
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  QList<QJsonObject> out;
  for (int sequence : order) {
    out.append(QJsonObject{{"id", QString::number(sequence)},
                           {"sequence", sequence},
                           {"createdAt", "2026-01-01T00:00:00"},
                           {"body", "message text of an ordinary length"}});
  }
  return out;
}

void BM_SortBaseline10k(benchmark::State& state) {
  const QList<QJsonObject> incoming = messages(10000, 1);
  for (auto _ : state) {
    QList<QJsonObject> copy = incoming;
    std::stable_sort(copy.begin(), copy.end(), [](const QJsonObject& a, const QJsonObject& b) {
      return a.value("sequence").toInteger() < b.value("sequence").toInteger();
    });
    benchmark::DoNotOptimize(copy);
  }
}

void BM_MergeMessages10k(benchmark::State& state) {
  const QList<QJsonObject> incoming = messages(10000, 1);
  const QList<QJsonObject> cached = state.range(0) ? incoming.mid(0, 5000) : QList<QJsonObject>();
  for (auto _ : state) {
    veko::MessageCache cache;
    cache.insert("c", cached);
    cache.merge("c", incoming, true);
    benchmark::DoNotOptimize(cache.value("c"));
  }
  state.SetLabel(state.range(0) ? "over 5,000 cached" : "into an empty cache");
}

// One message arriving in an open chat of 10,000: the screen holds a copy of the list, so the cache
// cannot edit in place without copying the list's pointers once.
// Arg 1 reads the whole list again for every message (as every merge did before the cache kept its
// index and order), the baseline for arg 0.
void BM_OneMessageInto10k(benchmark::State& state) {
  QList<QJsonObject> all;
  for (int sequence = 1; sequence <= 10600; ++sequence) {
    all.append(QJsonObject{{"id", QString::number(sequence)},
                           {"sequence", sequence},
                           {"createdAt", "2026-01-01T00:00:00"},
                           {"body", "message text of an ordinary length"}});
  }
  veko::MessageCache cache;
  cache.merge("c", all.mid(0, 10000), true);
  qsizetype next = 10000;
  for (auto _ : state) {
    const QList<QJsonObject> shown = cache.value("c");
    if (state.range(0)) cache.insert("c", shown);
    cache.merge("c", {all[next++]}, true);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_OneMessageInto10k)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

QString streamBody(int deltas) {
  QString body;
  const QByteArray frame =
      "data: " +
      QJsonDocument(QJsonObject{{"type", "content"}, {"delta", "0123456789"}}).toJson(QJsonDocument::Compact) + "\n\n";
  for (int i = 0; i < deltas; ++i) body += QString::fromUtf8(frame);
  return body;
}

void BM_AppendBaseline(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  for (auto _ : state) {
    QString text;
    for (int i = 0; i < deltas; ++i) text.append(QStringLiteral("0123456789"));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * deltas);
}

void BM_StreamDeltasIntoSession(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  const QString body = streamBody(deltas);
  veko::SessionEnvironment environment;
  environment.secureStore = std::make_shared<veko::MemorySecureStore>();
  auto session = std::make_shared<veko::Session>(
      std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
  for (auto _ : state) {
    veko::SessionProbe::aiChat(*session).body.clear();
    veko::SessionProbe::aiChat(*session).reasoning.clear();
    std::optional<QJsonObject> result;
    veko::AiStreamParser parser;
    // Network-sized pieces: 4 KiB of text at a time.
    for (qsizetype at = 0; at < body.size(); at += 4096) {
      parser.feed(QStringView(body).mid(at, 4096), [&](const QJsonObject& frame) {
        veko::SessionProbe::applyAiFrame(*session, frame, result);
        return true;
      });
    }
    benchmark::DoNotOptimize(session->aiChat().body.size());
  }
  if (session->aiChat().body.size() != deltas * 10) state.SkipWithError("deltas lost");
  state.SetItemsProcessed(state.iterations() * deltas);
  session->dispose();
}

BENCHMARK(BM_SortBaseline10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMessages10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDeltasIntoSession)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const veko::bench::OwnTemporaryFolder own;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
