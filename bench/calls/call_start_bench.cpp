// A whole call placed and answered between two accounts on 127.0.0.1: from `start` on the caller to
// both sides' media connected, with the offer, the answer and the candidates sealed by the real chat
// encryption and relayed by the test server's call routes. The time spent sealing and opening the
// signals is measured apart within the same run, and the same call is timed again with the signals
// passed in the clear, so that the sealing's share shows.
#include "bench/bench_main.h"

#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/store/chat_store.h"
#include "tests/support/await.h"
#include "tests/support/call_server.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/test_server.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <memory>
#include "tests/support/paths/build_paths.h"

namespace {

using namespace veko;
using namespace veko::test;

struct Party {
  QString user;
  std::shared_ptr<ChatCrypto> crypto;
  std::shared_ptr<RemoteBackend> backend;
  std::unique_ptr<CallController> calls;
};

struct World {
  TestServer server;
  E2eeRelay relay{server};
  ManualClock clock;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(veko::test::qBinDir());
  std::unique_ptr<CallServer> callRoutes;
  std::vector<std::unique_ptr<Party>> parties;
  bool sealing = true;
  double sealMs = 0;
  int signalCount = 0;

  World() {
    sealer->asynchronous = false;
    for (const char* name : {"alice", "bob"}) {
      auto party = std::make_unique<Party>();
      party->user = QString::fromLatin1(name);
      const QString token = relay.addUser(party->user);
      party->backend = std::make_shared<RemoteBackend>(server.url(), token, &clock);
      auto store = std::make_shared<ChatStore>(":memory:", sealer);
      party->crypto = std::make_shared<ChatCrypto>(
          party->user, party->backend, [] { return true; }, store, engine, &clock);
      await(party->crypto->bind(), 60000);
      parties.push_back(std::move(party));
    }
    relay.addChat("d1", {"alice", "bob"});
    server.route("GET", "/chats/d1",
                 TestResponse::json(QJsonObject{{"id", "d1"}, {"memberIds", QJsonArray{"alice", "bob"}}}));
    callRoutes = std::make_unique<CallServer>(relay, [this] { return clock.now(); });
    // The group exists before the call, as in any chat people have written in.
    await(parties[0]->crypto->send("d1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", "hello"}}), 60000);
    for (auto& party : parties) party->calls = makeController(*party);
  }

  ~World() {
    for (auto& party : parties) {
      auto resetting = party->calls->reset();
      await(resetting, 20000);
    }
  }

  std::unique_ptr<CallController> makeController(Party& party) {
    CallController::Hooks hooks;
    Party* self = &party;
    hooks.backend = [self]() -> std::shared_ptr<Backend> { return self->backend; };
    hooks.user = [self]() -> std::optional<QJsonObject> { return QJsonObject{{"id", self->user}}; };
    hooks.chat = [](const QString& chatId) -> std::optional<QJsonObject> {
      return QJsonObject{{"id", chatId},
                         {"members", QJsonArray{QJsonObject{{"id", "alice"}}, QJsonObject{{"id", "bob"}}}}};
    };
    hooks.seal = [this, self](QString chatId, QString callId, QString type, QJsonObject payload) {
      return timedSeal(self, chatId, callId, type, payload);
    };
    hooks.open = [this, self](QString chatId, QString callId, QString type, QJsonObject sealed, QString sender,
                              QString followId) {
      return timedOpen(self, chatId, callId, type, sealed, sender, followId);
    };
    const int tone = party.user == QLatin1String("alice") ? 440 : 660;
    hooks.media = [tone] { return std::make_shared<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(tone))); };
    hooks.clock = &clock;
    return std::make_unique<CallController>(std::move(hooks));
  }

  QCoro::Task<QJsonObject> timedSeal(Party* party, QString chatId, QString callId, QString type, QJsonObject payload) {
    ++signalCount;
    if (!sealing) co_return QJsonObject{{"e2ee", payload}};
    QElapsedTimer timer;
    timer.start();
    QJsonObject sealed = co_await party->crypto->sealSignal(chatId, callId, type, payload);
    sealMs += timer.nsecsElapsed() / 1e6;
    co_return sealed;
  }

  QCoro::Task<QJsonObject> timedOpen(Party* party, QString chatId, QString callId, QString type, QJsonObject sealed,
                                     QString sender, QString followId) {
    if (!sealing) co_return sealed.value("e2ee").toObject();
    QElapsedTimer timer;
    timer.start();
    QJsonObject opened = co_await party->crypto->openSignal(chatId, callId, type, sealed, sender, followId);
    sealMs += timer.nsecsElapsed() / 1e6;
    co_return opened;
  }

  bool connected(const CallController& calls) const { return calls.media() && calls.media()->connected(); }

  // Milliseconds from `start` to both sides connected, or -1. Both programs poll back to back, as fast as
  // the server answers (the real poll is 1 s: this measures the work, not the poll's period).
  qint64 call() {
    CallController& alice = *parties[0]->calls;
    CallController& bob = *parties[1]->calls;
    QElapsedTimer timer;
    timer.start();
    auto starting = alice.start("d1", false);
    await(starting, 60000);
    while (!bob.incoming() && timer.elapsed() < 30000) {
      auto refreshing = bob.refresh();
      await(refreshing, 60000);
    }
    auto accepting = bob.accept();
    await(accepting, 60000);
    while (!(connected(alice) && connected(bob)) && timer.elapsed() < 30000) {
      auto a = alice.refresh();
      await(a, 60000);
      auto b = bob.refresh();
      await(b, 60000);
      waitUntil([&] { return connected(alice) && connected(bob); }, 20);
    }
    return connected(alice) && connected(bob) ? timer.elapsed() : -1;
  }
};

void startToConnected(benchmark::State& state, bool sealing) {
  // The first call of a process also loads GStreamer's plugins: one untimed call first.
  static const bool warm = [] {
    World world;
    world.sealing = false;
    return world.call() >= 0;
  }();
  if (!warm) {
    state.SkipWithError("the warm-up call did not connect");
    return;
  }
  for (auto _ : state) {
    World world;
    world.sealing = sealing;
    const qint64 ms = world.call();
    if (ms < 0) {
      state.SkipWithError("the call did not connect");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    state.counters["signals"] = world.signalCount;
    state.counters["sealing_ms"] = world.sealMs;
    state.counters["sealing_share"] = ms > 0 ? world.sealMs / double(ms) : 0;
  }
}

void BM_StartToConnectedSealed(benchmark::State& state) { startToConnected(state, true); }
void BM_StartToConnectedInTheClear(benchmark::State& state) { startToConnected(state, false); }
BENCHMARK(BM_StartToConnectedSealed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StartToConnectedInTheClear)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
