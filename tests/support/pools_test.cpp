// The async and blocking pools: continuations instead of waiting, growth, failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

#include "support/pools.hpp"

using namespace std::chrono_literals;
using quorbel::support::AsyncPool;
using quorbel::support::BlockingPool;

namespace {

TEST(Pools, BodiesRunOnTheBlockingPoolAndResumeOnTheAsyncPool) {
  AsyncPool async(2);
  BlockingPool blocking(64);
  std::promise<std::pair<bool, bool>> where;
  std::atomic<bool> body_on_blocking{false};
  async.post([&] {
    blocking.submit<int>(
        [&] {
          body_on_blocking = blocking.on_pool_thread();
          return 7;
        },
        async, [&](std::expected<int, std::string> v) { where.set_value({v.value_or(0) == 7, async.on_pool_thread()}); });
  });
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [value_ok, resumed_on_async] = future.get();
  EXPECT_TRUE(value_ok);
  EXPECT_TRUE(resumed_on_async);
  EXPECT_TRUE(body_on_blocking.load());
}

TEST(Pools, ManyWaitingBodiesNeitherBlockTheAsyncPoolNorEachOther) {
  AsyncPool async(2);
  BlockingPool blocking(64);
  constexpr int waiting = 16;
  std::latch all_started(waiting);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < waiting; ++i) {
    async.post([&, released] {
      blocking.submit<int>(
          [&, released] {
            all_started.count_down();
            released.wait();
            return 1;
          },
          async, [&](std::expected<int, std::string>) { ++done; });
    });
  }
  // Every body runs at once (the pool grew), and the async pool still answers.
  ASSERT_TRUE(all_started.try_wait() || (std::this_thread::sleep_for(2s), all_started.try_wait()));
  EXPECT_GE(blocking.threads(), static_cast<std::size_t>(waiting));
  std::promise<void> answered;
  async.post([&] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(1s), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 500 && done.load() < waiting; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), waiting);
}

TEST(Pools, ThrowingBodyAndDroppedTasksGiveTheirTexts) {
  AsyncPool async(1);
  std::promise<std::string> failed;
  {
    BlockingPool blocking(4);
    auto id = blocking.submit<int>([]() -> int { throw std::runtime_error("boom"); }, async,
                                   [&](std::expected<int, std::string> v) { failed.set_value(v ? "value" : v.error()); });
    auto future = failed.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "task " + std::to_string(id) + " failed: boom");
  }
  // Tasks still queued when the pool stops are cancelled, each exactly once.
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  std::atomic<int> cancelled{0};
  std::atomic<int> calls{0};
  std::string text;
  std::mutex text_mutex;
  std::uint64_t last_id = 0;
  {
    AsyncPool one(1);
    one.post([gate_future] { gate_future.wait_for(200ms); });
    for (int i = 0; i < 3; ++i) {
      last_id = one.post([&] { ++calls; },
                         [&](std::string why) {
                           ++cancelled;
                           std::lock_guard<std::mutex> lock(text_mutex);
                           text = why;
                         });
    }
    one.stop();
  }
  EXPECT_EQ(cancelled.load() + calls.load(), 3);
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_EQ(text, "task " + std::to_string(last_id) + " cancelled");
  // A pool that has stopped cancels at once.
  AsyncPool stopped(1);
  stopped.stop();
  std::string late;
  stopped.post([] {}, [&](std::string why) { late = why; });
  EXPECT_TRUE(late.ends_with(" cancelled")) << late;
}

}  // namespace
