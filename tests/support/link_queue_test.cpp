#include "support/link_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quorbel::support {
namespace {

using Receiver = BasicLinkQueueReceiver<int>;
using Status = Receiver::Status;
using namespace std::chrono_literals;

TEST(LinkQueue, DeliversInOrderAndDrainsBeforeReportingNoSenders) {
  Receiver rx;
  std::optional<BasicLinkQueueSender<int>> tx(rx.sender());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx->send(i));
  }
  tx.reset();
  for (int i = 0; i < 5; ++i) {
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, Status::Item);
    EXPECT_EQ(*got.item, i);
  }
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1s).status, Status::Disconnected);
}

TEST(LinkQueue, CountsCopiesMovesAndAssignments) {
  Receiver rx;
  auto a = rx.sender();
  EXPECT_EQ(rx.senders(), 1u);
  {
    auto b = a;
    auto c = std::move(b);
    EXPECT_EQ(rx.senders(), 2u);
    BasicLinkQueueSender<int> d = rx.sender();
    d = c;
    EXPECT_EQ(rx.senders(), 3u);
    d = std::move(c);
    EXPECT_EQ(rx.senders(), 2u);
  }
  EXPECT_EQ(rx.senders(), 1u);
  EXPECT_EQ(rx.try_recv().status, Status::Timeout);
}

TEST(LinkQueue, SendFailsOnceTheReceiverIsGone) {
  std::optional<BasicLinkQueueSender<int>> tx;
  {
    Receiver rx;
    tx.emplace(rx.sender());
    EXPECT_TRUE(tx->send(1));
  }
  EXPECT_FALSE(tx->send(2));
}

TEST(LinkQueue, WaitEndsAtDeadlineOrWhenTheLastSenderGoes) {
  Receiver rx;
  auto start = std::chrono::steady_clock::now();
  {
    auto tx = rx.sender();
    EXPECT_EQ(rx.recv_until(start + 50ms).status, Status::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  std::optional<BasicLinkQueueSender<int>> tx(rx.sender());
  std::thread dropper([&] {
    std::this_thread::sleep_for(30ms);
    tx.reset();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 10s).status, Status::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  dropper.join();
}

TEST(LinkQueue, ManySendersLoseNothingAndKeepEachSendersOrder) {
  Receiver rx;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tx = rx.sender(), t] {
      for (int i = 0; i < kEach; ++i) {
        tx.send(t * kEach + i);
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  for (;;) {
    auto got = rx.recv_until(std::chrono::steady_clock::now() + 5s);
    if (got.status == Status::Disconnected) {
      break;
    }
    ASSERT_EQ(got.status, Status::Item);
    const int t = *got.item / kEach;
    ASSERT_EQ(*got.item % kEach, next[t]) << "sender " << t;
    ++next[t];
    ++received;
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
}  // namespace quorbel::support
