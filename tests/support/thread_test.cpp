// Real-time scheduling for audio threads: granted, the thread and those it starts run
// first-in-first-out at the asked priority; refused, the thread runs on unchanged and the
// reason is given.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

#include "support/thread.hpp"

namespace support = quorbel::support;

namespace {

struct Policy {
  int policy = -1;
  int priority = -1;
};

Policy policy_of_this_thread() {
  Policy out;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &out.policy, &param) == 0) out.priority = param.sched_priority;
  return out;
}

}  // namespace

TEST(RealTime, GrantedForTheThreadAndItsChildrenOrRefusedWithAReason) {
  EXPECT_LT(support::AUDIO_REAL_TIME_PRIORITY, 5) << "below a desktop sound server's own threads";
  EXPECT_GE(support::AUDIO_REAL_TIME_PRIORITY, sched_get_priority_min(SCHED_FIFO));
  std::thread([] {
    const Policy before = policy_of_this_thread();
    auto granted = support::request_real_time(support::AUDIO_REAL_TIME_PRIORITY);
    const Policy after = policy_of_this_thread();
    if (!granted) {
      EXPECT_FALSE(granted.error().empty());
      EXPECT_EQ(after.policy, before.policy);
      EXPECT_EQ(after.priority, before.priority);
      return;
    }
    EXPECT_EQ(after.policy, SCHED_FIFO);
    EXPECT_EQ(after.priority, support::AUDIO_REAL_TIME_PRIORITY);
    Policy child;
    std::thread([&] { child = policy_of_this_thread(); }).join();
    EXPECT_EQ(child.policy, SCHED_FIFO);
    EXPECT_EQ(child.priority, support::AUDIO_REAL_TIME_PRIORITY);
  }).join();
  // Only the thread that asked (and what it started) changed.
  EXPECT_EQ(policy_of_this_thread().policy, SCHED_OTHER);
}

TEST(RealTime, AnImpossiblePriorityIsRefusedAndChangesNothing) {
  std::thread([] {
    auto refused = support::request_real_time(sched_get_priority_max(SCHED_FIFO) + 1);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(policy_of_this_thread().policy, SCHED_OTHER);
  }).join();
}
