// The encryption client's figures through the loopback relay: the latency of one message sent by one
// device and made readable on another, in groups of 2, 10 and 100 devices, each beside the engine's own
// "encrypt" + "receive" of the same message in the same run (the client's overhead as a ratio: signing,
// sync, directory, sealed saves, HTTP); the same for one call signal sealed and opened; and the time a
// restarted device takes to apply 1,000 queued messages from its database file, beside the engine's own
// 1,000 receives.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include "bench/bench_main.h"
#include "bench/bench_settle.h"

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/store/chat_store.h"
#include "tests/support/await.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/paths/build_paths.h"
#include "tests/support/test_server.h"

namespace {

using namespace veko;
using namespace veko::test;

using veko::bench::settle;

// The CPU time of every thread of the process (the client's network thread and the engine's workers
// included), in ms: on a loaded machine it varies far less than the wall clock.
double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

class BenchCrypto final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  QJsonValue protocolState() const { return _state ? _state->value("protocolState") : QJsonValue(); }
};

// Accounts of one device each, all in one chat; the first account owns it.
struct Network {
  struct Device {
    QString user;
    QString token;
    std::shared_ptr<ChatStore> store;
    std::shared_ptr<BenchCrypto> client;
  };

  // With `onFiles`, each device keeps its store in a database file (in rollback-journal mode, as the
  // application does), so a commit pays for its writes and syncs; else in memory.
  explicit Network(int accounts, bool onFiles = false) {
    sealer->asynchronous = false;
    QStringList members;
    for (int i = 0; i < accounts; ++i) {
      Device device;
      device.user = QStringLiteral("user%1").arg(i, 3, 10, QLatin1Char('0'));
      device.token = relay.addUser(device.user);
      device.store = std::make_shared<ChatStore>(
          onFiles ? folder.filePath(device.user + QLatin1String(ChatStore::kFileName)) : QStringLiteral(":memory:"),
          sealer);
      device.client = start(device);
      settle(device.client->bind(), 60000);
      devices.append(device);
      members << device.user;
    }
    relay.addChat("c1", members);
    server.route("GET", "/chats/c1",
                 TestResponse::json(QJsonObject{{"id", "c1"}, {"memberIds", QJsonArray::fromStringList(members)}}));
  }

  std::shared_ptr<BenchCrypto> start(const Device& device) {
    auto backend = std::make_shared<RemoteBackend>(server.url(), device.token, &clock);
    return std::make_shared<BenchCrypto>(
        device.user, backend, [] { return true; }, device.store, engine, &clock);
  }

  QJsonObject send(int from, const QString& body) {
    const QJsonObject request{{"clientId", ChatCrypto::newId()}, {"body", body}};
    return settle(devices[from].client->send("c1", request), 120000).value("message").toObject();
  }

  // The row as the server holds it, made readable on `on`; returns its body.
  QString read(int on, QJsonObject row) {
    row.insert("body", "");
    row.remove("decrypted");
    const QJsonObject reply = settle(devices[on].client->readable(QJsonObject{{"message", row}}), 120000);
    return reply.value("message").toObject().value("body").toString();
  }

  QTemporaryDir folder;
  TestServer server;
  E2eeRelay relay{server};
  ManualClock clock;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(veko::test::qBinDir());
  QList<Device> devices;
};

// The engine alone, encrypting on a copy of one device's state and receiving on a copy of another's. Each
// copy goes on from its own last reply, as a device's state does: the engine then starts every call from
// the state it kept, as it does for the client, and the client's own kept states stay where they are.
struct EnginePair {
  QJsonValue sender;
  QJsonValue receiver;

  // The time of one encrypt and one receive of `plaintext`; false when the receiver did not read it.
  bool roundTrip(NativeMlsEngine& engine, const QString& messageId, const QString& plaintext, double& ms) {
    QElapsedTimer timer;
    timer.start();
    const QJsonObject encrypted = settle(engine.execute(QJsonObject{{"op", "encrypt"},
                                                                    {"state", sender},
                                                                    {"groupId", "veko:c1"},
                                                                    {"messageId", messageId},
                                                                    {"plaintext", plaintext}}));
    const QJsonObject received =
        settle(engine.execute(QJsonObject{{"op", "receive"},
                                          {"state", receiver},
                                          {"groupId", "veko:c1"},
                                          {"messageId", messageId},
                                          {"ciphertext", encrypted.value("result").toObject().value("ciphertext")}}));
    ms += timer.nsecsElapsed() / 1e6;
    sender = encrypted.value("state");
    receiver = received.value("state");
    return received.value("result").toObject().value("plaintext") == QJsonValue(plaintext);
  }
};

void BM_SendAndReceive(benchmark::State& state) {
  const int size = int(state.range(0));
  Network network(size);
  network.send(0, "the group is built");
  network.read(1, network.send(0, "joined"));
  const QString text = "a message of an ordinary length, about as long as people write";
  EnginePair alone{network.devices[0].client->protocolState(), network.devices[1].client->protocolState()};
  double unused = 0;
  alone.roundTrip(*network.engine, ChatCrypto::newId(), text, unused);
  // Both devices' next calls start from what the engine keeps for them, as in a running chat.
  network.read(1, network.send(0, "warmed up"));
  double sendMs = 0, receiveMs = 0, engineMs = 0, clientCpuMs = 0, engineCpuMs = 0;
  const qsizetype requestsBefore = network.relay.requests().size();
  const qint64 serverBefore = network.server.answeringNanoseconds();
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = processCpuMs();
    const QJsonObject row = network.send(0, text);
    sendMs += timer.nsecsElapsed() / 1e6;
    timer.restart();
    if (network.read(1, row) != text) state.SkipWithError("the message did not arrive");
    receiveMs += timer.nsecsElapsed() / 1e6;
    const double cpuBetween = processCpuMs();
    if (!alone.roundTrip(*network.engine, ChatCrypto::newId(), text, engineMs)) {
      state.SkipWithError("the engine baseline did not decrypt");
    }
    clientCpuMs += cpuBetween - cpuBefore;
    engineCpuMs += processCpuMs() - cpuBetween;
  }
  const double n = double(state.iterations());
  state.counters["send_ms"] = sendMs / n;
  state.counters["receive_ms"] = receiveMs / n;
  state.counters["engine_ms"] = engineMs / n;
  state.counters["client_ratio"] = engineMs > 0 ? (sendMs + receiveMs) / engineMs : 0;
  // The same by the CPU time of the whole process (the test server's share of the client's included).
  state.counters["client_cpu_ms"] = clientCpuMs / n;
  state.counters["engine_cpu_ms"] = engineCpuMs / n;
  state.counters["client_cpu_ratio"] = engineCpuMs > 0 ? clientCpuMs / engineCpuMs : 0;
  // The test server's own time (taking requests in, handlers, writing and sending replies), inside the
  // client's figures above, and the client's ratio without it.
  const double serverMs = double(network.server.answeringNanoseconds() - serverBefore) / 1e6 / n;
  state.counters["server_ms"] = serverMs;
  state.counters["client_ratio_without_server"] = engineMs > 0 ? (sendMs + receiveMs - serverMs * n) / engineMs : 0;
  // Requests to the server per message sent and read.
  state.counters["requests"] = double(network.relay.requests().size() - requestsBefore) / n;
  state.SetLabel(QStringLiteral("%1 devices").arg(size).toStdString());
}
BENCHMARK(BM_SendAndReceive)->Arg(2)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request through the client's HTTP layer to the loopback test server and back, with a reply of
// the size of a sync page: what each of the client's requests costs before the relay does anything.
void BM_OneLoopbackRequest(benchmark::State& state) {
  TestServer server;
  ManualClock clock;
  const QJsonObject page{
      {"events", QJsonArray{QJsonObject{{"sequence", 1}, {"packet", QString(900, QLatin1Char('a'))}}}},
      {"hasMore", false}};
  server.route("GET", "/e2ee/sync", TestResponse::json(page));
  RemoteBackend backend(server.url(), QStringLiteral("token"), &clock);
  settle(backend.call("/e2ee/sync"));
  for (auto _ : state) {
    if (settle(backend.call("/e2ee/sync")).value("hasMore") != QJsonValue(false)) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_OneLoopbackRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One call signal sealed by one device and opened by the other, beside the engine's own "encrypt" +
// "receive" of the same plaintext; and the answer to a signal fetched again, which the client gives from
// its replay memory.
void BM_CallSignalRoundTrip(benchmark::State& state) {
  Network network(2);
  network.read(1, network.send(0, "the group is built"));
  const QJsonObject payload{{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"}};
  double sealMs = 0, openMs = 0, replayMs = 0, engineMs = 0;
  for (auto _ : state) {
    const QString callId = ChatCrypto::newId();
    QElapsedTimer timer;
    timer.start();
    const QJsonObject sealed =
        settle(network.devices[0].client->sealSignal("c1", callId, "candidate", payload), 120000);
    sealMs += timer.nsecsElapsed() / 1e6;
    timer.restart();
    const QJsonObject opened = settle(
        network.devices[1].client->openSignal("c1", callId, "candidate", sealed, network.devices[0].user), 120000);
    openMs += timer.nsecsElapsed() / 1e6;
    if (opened != payload) state.SkipWithError("the signal did not open");
    timer.restart();
    settle(network.devices[1].client->openSignal("c1", callId, "candidate", sealed, network.devices[0].user), 120000);
    replayMs += timer.nsecsElapsed() / 1e6;

    const QString messageId = "veko-call-v1:" + callId + ":" + ChatCrypto::newId();
    const QString plaintext = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    timer.restart();
    const QJsonObject encrypted =
        settle(network.engine->execute(QJsonObject{{"op", "encrypt"},
                                                   {"state", network.devices[0].client->protocolState()},
                                                   {"groupId", "veko:c1"},
                                                   {"messageId", messageId},
                                                   {"plaintext", plaintext}}));
    settle(
        network.engine->execute(QJsonObject{{"op", "receive"},
                                            {"state", network.devices[1].client->protocolState()},
                                            {"groupId", "veko:c1"},
                                            {"messageId", messageId},
                                            {"ciphertext", encrypted.value("result").toObject().value("ciphertext")}}));
    engineMs += timer.nsecsElapsed() / 1e6;
  }
  const double n = double(state.iterations());
  state.counters["seal_ms"] = sealMs / n;
  state.counters["open_ms"] = openMs / n;
  state.counters["replay_ms"] = replayMs / n;
  state.counters["engine_ms"] = engineMs / n;
  state.counters["client_ratio"] = engineMs > 0 ? (sealMs + openMs) / engineMs : 0;
}
BENCHMARK(BM_CallSignalRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same number of messages received by the engine alone, one after the other on one
// state, as the restarted device's engine must.
double engineReceivesMs(Network& network, int count) {
  QJsonValue sender = network.devices[0].client->protocolState();
  QJsonValue receiver = network.devices[1].client->protocolState();
  QList<QPair<QString, QJsonValue>> sealed;
  for (int i = 0; i < count; ++i) {
    const QString messageId = ChatCrypto::newId();
    const QJsonObject encrypted = settle(network.engine->execute(QJsonObject{{"op", "encrypt"},
                                                                             {"state", sender},
                                                                             {"groupId", "veko:c1"},
                                                                             {"messageId", messageId},
                                                                             {"plaintext", QString::number(i)}}));
    sender = encrypted.value("state");
    sealed.append({messageId, encrypted.value("result").toObject().value("ciphertext")});
  }
  QElapsedTimer timer;
  timer.start();
  for (const auto& [messageId, ciphertext] : sealed) {
    const QJsonObject received = settle(network.engine->execute(QJsonObject{{"op", "receive"},
                                                                            {"state", receiver},
                                                                            {"groupId", "veko:c1"},
                                                                            {"messageId", messageId},
                                                                            {"ciphertext", ciphertext}}));
    receiver = received.value("state");
  }
  return timer.nsecsElapsed() / 1e6;
}

void BM_ApplyQueuedAfterRestart(benchmark::State& state) {
  const int queued = int(state.range(0));
  Network network(2, true);
  network.read(1, network.send(0, "the group is built"));
  const double engineMs = engineReceivesMs(network, queued);
  QJsonObject last;
  for (int i = 0; i < queued; ++i) last = network.send(0, QStringLiteral("queued %1").arg(i));
  double elapsedMs = 0;
  for (auto _ : state) {
    network.devices[1].client->close();
    network.devices[1].client = network.start(network.devices[1]);
    QElapsedTimer timer;
    timer.start();
    settle(network.devices[1].client->sync(), 600000);
    elapsedMs = timer.nsecsElapsed() / 1e6;
    state.SetIterationTime(elapsedMs / 1e3);
  }
  if (network.read(1, last) != QStringLiteral("queued %1").arg(queued - 1)) state.SkipWithError("not applied");
  state.counters["per_message_ms"] = elapsedMs / queued;
  state.counters["engine_ms"] = engineMs;
  state.counters["client_ratio"] = engineMs > 0 ? elapsedMs / engineMs : 0;
  state.SetLabel(QStringLiteral("%1 messages, file store").arg(queued).toStdString());
}
BENCHMARK(BM_ApplyQueuedAfterRestart)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
