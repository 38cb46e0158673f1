#pragma once
// What the screen benchmarks set up alike: a session over an in-memory store whose sealer passes values
// through (the figures are of the screens, not of sealing), signed in as "me", and one fixture the
// benchmarks of a program share, made on first use and dropped while the application still stands.
//
//   using Shared = veko::bench::SharedFixture<Fixture>;
//   void BM_X(benchmark::State& state) { Fixture& f = Shared::get(); ... }
//   int main(int argc, char** argv) { return Shared::run(argc, argv); }
#include <QJsonObject>
#include <memory>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "bench/bench_main.h"
#include "tests/support/session_probe.h"

namespace veko::bench {

class PassSealer final : public PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

// A session with no backend over an in-memory store, its user "me"; the caller disposes of it.
inline std::shared_ptr<Session> memorySession() {
  SessionEnvironment environment;
  environment.secureStore = std::make_shared<MemorySecureStore>();
  auto session =
      std::make_shared<Session>(std::make_shared<ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
  SessionProbe::user(*session) = QJsonObject{{"id", "me"}, {"name", "me"}};
  return session;
}

template <typename Fixture>
struct SharedFixture {
  static Fixture& get() {
    if (!slot()) slot() = std::make_unique<Fixture>();
    return *slot();
  }
  // Runs the benchmarks the command line names, then drops the fixture before the application goes.
  static int run(int argc, char** argv) {
    return runBenchmarks(argc, argv, {}, [] { slot().reset(); });
  }

 private:
  static std::unique_ptr<Fixture>& slot() {
    static std::unique_ptr<Fixture> fixture;
    return fixture;
  }
};

}  // namespace veko::bench
