#pragma once
// A load that must happen once before a store's values are used, shared by everyone who asks meanwhile:
// the first caller starts it, later callers join the one in flight and get its outcome, and a load that
// fails is forgotten so that the next caller tries again. Once one has succeeded, callers go on at once.

#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"

#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace veko {

class SharedLoad {
 public:
  bool loaded() const { return _state->loaded; }

  // Starts `load` unless a load has succeeded or one is running, and waits for the one that counts.
  QCoro::Task<void> ensure(std::function<QCoro::Task<void>()> load) {
    // The load keeps what it reports to, so the object holding this one may go while it runs.
    std::shared_ptr<State> state = _state;
    if (state->loaded) co_return;
    std::shared_ptr<SharedCompletion> waiting = state->loading;
    if (!waiting) {
      waiting = state->loading = std::make_shared<SharedCompletion>();
      spawn(run(state, waiting, std::move(load)));
    }
    auto done = waiting->wait();
    co_await done;
  }

 private:
  struct State {
    bool loaded = false;
    std::shared_ptr<SharedCompletion> loading;
  };

  static QCoro::Task<void> run(std::shared_ptr<State> state, std::shared_ptr<SharedCompletion> done,
                               std::function<QCoro::Task<void>()> load) {
    try {
      auto loading = load();
      co_await loading;
      state->loaded = true;
      done->finish();
    } catch (...) {
      // Forgotten, so the next caller loads again; this load's callers all get its failure.
      if (state->loading == done) state->loading.reset();
      done->finish(std::current_exception());
    }
  }

  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace veko
