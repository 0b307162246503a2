#include "support/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using quorbel::support::Guarded;

TEST(Guarded, ExceptionThroughGuardPoisonsAndStays) {
  Guarded<std::vector<int>> cell(std::vector<int>{1, 2});
  {
    auto guard = cell.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(3);
  }
  EXPECT_FALSE(cell.is_poisoned());
  try {
    auto guard = cell.lock();
    (*guard)->push_back(4);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cell.is_poisoned());
  auto again = cell.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), quorbel::support::POISONED_TEXT);
  // Readers that cannot fail fall back to the default, not the half-changed value.
  EXPECT_TRUE(cell.snapshot_or_default().empty());
}

TEST(Guarded, GuardCreatedDuringUnwindingDoesNotPoison) {
  Guarded<int> cell(1);
  struct Cleanup {
    Guarded<int>& cell;
    ~Cleanup() {
      // Taken and released while an exception is in flight, but nothing fails inside.
      auto g = cell.lock();
      if (g) **g = 2;
    }
  };
  try {
    Cleanup c{cell};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(cell.is_poisoned());
  EXPECT_EQ(cell.snapshot_or_default(), 2);
}

TEST(Guarded, SerialisesWriters) {
  Guarded<long> cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) **cell.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell.snapshot_or_default(), 80000);
}
