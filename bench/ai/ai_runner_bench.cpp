// The AI account runner's idle pass: 3 enabled AI accounts with 20 groups each and nothing new to
// answer (every cursor at the newest stored message), against the baseline of the same pass's three
// group-list requests alone on the same loopback server. The difference is what the runner adds per
// pass on top of asking the server: the cursor and message reads of 60 groups in the local store.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include "bench/bench_main.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

namespace {

using namespace veko;
using namespace veko::test;

// Prepares one signed-in session against an in-process test server and times the runner's pass and
// the bare requests on it. Setup fills the local store and enables the accounts, and setup() hands
// the same instance to both benchmarks. The baseline calls the group-list route through a backend
// of its own, while the other benchmark awaits the runner's tick(). The stored messages, the
// cursors and the account rows have to agree with each other, or a pass would find work and no
// longer be idle.
constexpr int kAccounts = 3;
constexpr int kGroups = 20;

// Members are destroyed in reverse order, so the session goes before the clock, to which its
// environment holds a plain pointer, and before the server and the directory of the database.
struct Setup {
  QTemporaryDir dir;
  TestServer server;
  ManualClock clock;
  std::shared_ptr<ChatStore> store;
  std::shared_ptr<Session> session;

  Setup() {
    QJsonArray groups;
    for (int g = 0; g < kGroups; ++g) groups.append(QJsonObject{{"id", QString("g%1").arg(g)}, {"afterSequence", 0}});
    server.route("GET", "/ai/runner/groups", TestResponse::json({{"groups", groups}}));
    server.route("POST", "/ai/accounts/*", TestResponse::json({{"token", "runner"}}));
    store = std::make_shared<ChatStore>(dir.filePath("m.db"), std::make_shared<PlainSealer>());
    SessionEnvironment env;
    auto prefs = std::make_shared<Preferences>(dir.filePath("p.ini"));
    // The lambda holds the shared pointer, so each call returns the same preferences object.
    env.preferences = [prefs] { return prefs; };
    env.secureStore = std::make_shared<MemorySecureStore>();
    env.clock = &clock;
    env.chatCrypto = [](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                        std::shared_ptr<ChatStore> s) { return std::make_shared<FakeCrypto>(id, b, current, s); };
    session = std::make_shared<Session>(store, env);
    AiAccountRunner::Device device;
    // These hooks replace the device work: a crypto object counts as ready until it is closed, the
    // id is fixed and a sync finishes at once, so none of this adds to the measured pass.
    device.ready = [](const ChatCrypto& c) { return !c.isClosed(); };
    device.deviceId = [](const ChatCrypto&) { return QString("dev"); };
    device.sync = [](ChatCrypto&) -> QCoro::Task<void> { co_return; };
    session->aiRunner().device = device;
    // The probe writes the address, backend and user straight into the session, in place of a
    // sign-in, before the provider is added and the accounts are enabled.
    veko::SessionProbe::serverUrl(*session) = server.url();
    veko::SessionProbe::backend(*session) = std::make_shared<RemoteBackend>(server.url(), "owner", &clock);
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "owner"}};
    AiProvider provider;
    provider.id = "p";
    provider.baseUrl = "http://127.0.0.1:9/v1";
    provider.model = "m";
    await(session->aiProviders()->add(provider));
    QList<QJsonObject> rows;
    for (int a = 0; a < kAccounts; ++a) {
      const QString id = QString("ai%1").arg(a);
      // The endpoint and model repeat the provider's baseUrl and model above; change them
      // together.
      rows.append({{"aiAccountId", id}, {"boundEndpoint", "http://127.0.0.1:9/v1"}, {"boundModel", "m"}});
      // The scope depends on the account id, so the accounts keep separate copies of g0 to g19: 3
      // x 20 x 30 = 1,800 stored messages.
      const QString scope = ChatStore::scope(server.url(), id);
      for (int g = 0; g < kGroups; ++g) {
        QList<QJsonObject> messages;
        for (int s = 1; s <= 30; ++s) {
          messages.append({{"id", QString("m%1").arg(s)},
                           {"sequence", s},
                           {"decrypted", true},
                           {"createdAt", "2026-01-01T00:00:00Z"},
                           {"body", "ordinary group chatter"},
                           {"senderId", "someone"}});
        }
        await(store->saveMessages(scope, QString("g%1").arg(g), messages));
        // Must equal the last sequence saved above. With 29 here, message m30 would lie past the
        // cursor and count as new.
        await(store->saveSnapshot(scope, QString("ai-cursor:g%1").arg(g), {{"sequence", 30}}));
      }
    }
    veko::SessionProbe::setAiConversations(*session, rows);
    for (int a = 0; a < kAccounts; ++a) await(session->aiRunner().enable(QString("ai%1").arg(a)));
    // Lets work started by enabling finish, so that it does not run into the first timed pass.
    waitUntil([&] { return !session->aiRunner().busy(); });
  }
  ~Setup() { session->dispose(); }
};

// Built on the first call, which both benchmarks make before their loops, so filling the store is
// not timed.
Setup& setup() {
  static Setup* instance = new Setup();
  return *instance;
}

void BM_GroupListsBaseline(benchmark::State& state) {
  Setup& s = setup();
  // Uses the token that the accounts route hands out, and asks one account after another, each
  // request awaited before the next.
  auto backend = std::make_shared<RemoteBackend>(s.server.url(), "runner", &s.clock);
  for (auto _ : state) {
    for (int a = 0; a < kAccounts; ++a) benchmark::DoNotOptimize(await(backend->call("/ai/runner/groups")));
  }
}

void BM_IdleRunnerPass(benchmark::State& state) {
  Setup& s = setup();
  // The server is shared and its count runs on, so the check compares against the count at the
  // start. A single claim during the loop marks the run as failed.
  const int claims = s.server.count("POST", "/ai/runner/claim");
  for (auto _ : state) await(s.session->aiRunner().tick());
  if (s.server.count("POST", "/ai/runner/claim") != claims) state.SkipWithError("an idle pass claimed a message");
  state.SetLabel("3 accounts x 20 groups");
}

BENCHMARK(BM_GroupListsBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleRunnerPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }
