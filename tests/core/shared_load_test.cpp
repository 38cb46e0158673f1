/*
 * Checks that SharedLoad runs one load for callers that overlap, forgets a failure, keeps a
 * success, and still settles its waiters once it has been destroyed. GatedLoads counts each start
 * and then parks the load on a gate, so a test decides when it ends and, through fail, how.
 */
#include "app/core/base/shared_load.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace veko;
using namespace veko::test;

namespace {

// A load that runs until the test opens its gate, then fails or succeeds as the test said.
struct GatedLoads {
  int started = 0;
  std::shared_ptr<SharedCompletion> gate;
  bool fail = false;

  std::function<QCoro::Task<void>()> load() {
    return [this]() -> QCoro::Task<void> { return run(this); };
  }
  static QCoro::Task<void> run(GatedLoads* self) {
    ++self->started;
    // Each run replaces the shared gate, while the local copy keeps its own alive; finishing the
    // first gate cannot release the retry.
    auto gate = self->gate = std::make_shared<SharedCompletion>();
    auto opened = gate->wait();
    co_await opened;
    if (self->fail) throw std::runtime_error("unreadable");
  }
};

}  // namespace

TEST(SharedLoad, CallersShareOneLoadAFailureIsRetriedAndASuccessSticks) {
  SharedLoad shared;
  GatedLoads loads;
  loads.fail = true;
  auto first = shared.ensure(loads.load());
  auto second = shared.ensure(loads.load());
  EXPECT_EQ(loads.started, 1);
  loads.gate->finish();
  EXPECT_THROW(await(first), std::runtime_error);
  EXPECT_THROW(await(second), std::runtime_error);
  EXPECT_FALSE(shared.loaded());

  // The failed load is forgotten: the next caller starts a fresh one.
  loads.fail = false;
  auto third = shared.ensure(loads.load());
  EXPECT_EQ(loads.started, 2);
  loads.gate->finish();
  await(third);
  EXPECT_TRUE(shared.loaded());
  auto later = shared.ensure(loads.load());
  // Ready at once without a gate being opened; started stays at 2.
  EXPECT_TRUE(later.isReady());
  await(later);
  EXPECT_EQ(loads.started, 2);
}

TEST(SharedLoad, WaitersGetTheOutcomeWhenTheHolderIsGone) {
  GatedLoads loads;
  auto shared = std::make_unique<SharedLoad>();
  auto waiting = shared->ensure(loads.load());
  shared.reset();
  loads.gate->finish();
  await(waiting);
}
