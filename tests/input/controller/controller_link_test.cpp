#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "input/controller/controller_link.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using Status = LinkOutbox::Status;

InputMsg chunk(std::uint32_t id) { return InputMsg::ClipboardChunk{id, 0, 3, {1, 2, 3}}; }
InputMsg motion(float dx) { return InputMsg::Motion{dx, 0}; }

std::vector<InputMsg> drain(LinkOutbox& outbox) {
  std::vector<InputMsg> out;
  for (;;) {
    auto next = outbox.next(std::chrono::steady_clock::now());
    if (next.status != Status::Message) {
      return out;
    }
    out.push_back(*next.message);
  }
}

TEST(LinkOutbox, InputOvertakesWaitingClipboardChunksWhichKeepTheirOrder) {
  LinkQueue queue;
  auto tx = queue.sender();
  for (const auto& m : {chunk(1), chunk(2), motion(1), chunk(3), motion(2), InputMsg{InputMsg::Key{30, true}}}) {
    tx.send(m);
  }
  LinkOutbox outbox(queue);
  EXPECT_EQ(drain(outbox), (std::vector<InputMsg>{motion(1), motion(2), InputMsg::Key{30, true}, chunk(1), chunk(2),
                                                  chunk(3)}));
}

TEST(LinkOutbox, ChunksGoOneAtATimeBetweenLaterInput) {
  LinkQueue queue;
  auto tx = queue.sender();
  tx.send(chunk(1));
  tx.send(chunk(2));
  LinkOutbox outbox(queue);
  auto first = outbox.next(std::chrono::steady_clock::now());
  ASSERT_EQ(first.status, Status::Message);
  EXPECT_EQ(*first.message, chunk(1));
  EXPECT_EQ(outbox.chunks_waiting(), 1u);
  tx.send(motion(7));  // arrives while chunk 2 waits: goes first
  EXPECT_EQ(*outbox.next(std::chrono::steady_clock::now()).message, motion(7));
  EXPECT_EQ(*outbox.next(std::chrono::steady_clock::now()).message, chunk(2));
}

TEST(LinkOutbox, IdleAtTheDeadlineAndClosedWhenNoSenderIsLeft) {
  LinkQueue queue;
  auto tx = std::make_unique<LinkQueueSender>(queue.sender());
  LinkOutbox outbox(queue);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outbox.next(start + 30ms).status, Status::Idle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  tx->send(motion(1));
  tx.reset();
  // Input queued before the last sender went still goes out before the end is reported.
  EXPECT_EQ(outbox.next(std::chrono::steady_clock::now() + 1s).status, Status::Message);
  EXPECT_EQ(outbox.next(std::chrono::steady_clock::now() + 1s).status, Status::Closed);
}

}  // namespace
}  // namespace quorbel::input
