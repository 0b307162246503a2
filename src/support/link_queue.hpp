#pragma once
// A counted queue: unbounded, first in first out. Any number of threads send through copies
// of the sending handle and never wait (an input link's capture thread sends while it holds
// the controller's core lock; an emulator's callers post commands to its own thread); one
// receiver takes the items. The queue counts its senders, so the receiver learns when nobody
// can send any more, and a send fails once the receiver's end is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorbel::support {

namespace link_queue_detail {
template <typename T>
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace link_queue_detail

template <typename T>
class BasicLinkQueueSender {
 public:
  BasicLinkQueueSender(const BasicLinkQueueSender& other) : channel_(other.channel_) { attach(); }
  BasicLinkQueueSender(BasicLinkQueueSender&& other) noexcept = default;
  BasicLinkQueueSender& operator=(const BasicLinkQueueSender& other) {
    if (this != &other) {
      detach();
      channel_ = other.channel_;
      attach();
    }
    return *this;
  }
  BasicLinkQueueSender& operator=(BasicLinkQueueSender&& other) noexcept {
    if (this != &other) {
      detach();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~BasicLinkQueueSender() { detach(); }

  // Queues the message; false only when the receiving end is gone. Never blocks beyond
  // the queue's own short critical section.
  bool send(T item) const {
    if (!channel_) {
      return false;
    }
    {
      std::lock_guard lock(channel_->mutex);
      if (!channel_->receiver_alive) {
        return false;
      }
      channel_->items.push_back(std::move(item));
    }
    channel_->ready.notify_one();
    return true;
  }

  // True when both handles lead to the same queue.
  bool same_queue(const BasicLinkQueueSender& other) const { return channel_ == other.channel_; }

 private:
  template <typename U>
  friend class BasicLinkQueueReceiver;
  explicit BasicLinkQueueSender(std::shared_ptr<link_queue_detail::Channel<T>> channel)
      : channel_(std::move(channel)) {
    attach();
  }
  void attach() {
    if (channel_) {
      std::lock_guard lock(channel_->mutex);
      ++channel_->senders;
    }
  }
  void detach() {
    if (!channel_) {
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(channel_->mutex);
      last = --channel_->senders == 0;
    }
    if (last) {
      channel_->ready.notify_all();
    }
    channel_.reset();
  }

  std::shared_ptr<link_queue_detail::Channel<T>> channel_;
};

template <typename T>
class BasicLinkQueueReceiver {
 public:
  enum class Status { Item, Timeout, Disconnected };
  struct Received {
    Status status;
    std::optional<T> item;
  };

  BasicLinkQueueReceiver() : channel_(std::make_shared<link_queue_detail::Channel<T>>()) {}
  BasicLinkQueueReceiver(const BasicLinkQueueReceiver&) = delete;
  BasicLinkQueueReceiver& operator=(const BasicLinkQueueReceiver&) = delete;
  BasicLinkQueueReceiver(BasicLinkQueueReceiver&&) noexcept = default;
  BasicLinkQueueReceiver& operator=(BasicLinkQueueReceiver&&) noexcept = default;
  ~BasicLinkQueueReceiver() {
    if (!channel_) {
      return;
    }
    std::deque<T> dropped;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->items);
  }

  BasicLinkQueueSender<T> sender() const { return BasicLinkQueueSender<T>(channel_); }

  // Waits until a message is queued, the deadline passes, or no sender is left (only once
  // the queue is empty: what was queued before the last sender went is still delivered).
  template <typename Clock, typename Dur>
  Received recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait_until(lock, deadline,
                               [&] { return !channel_->items.empty() || channel_->senders == 0; });
    return take(lock);
  }

  Received try_recv() {
    std::unique_lock lock(channel_->mutex);
    return take(lock);
  }

  std::size_t senders() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->senders;
  }

 private:
  Received take(std::unique_lock<std::mutex>&) {
    if (!channel_->items.empty()) {
      Received out{Status::Item, std::move(channel_->items.front())};
      channel_->items.pop_front();
      return out;
    }
    return {channel_->senders == 0 ? Status::Disconnected : Status::Timeout, std::nullopt};
  }

  std::shared_ptr<link_queue_detail::Channel<T>> channel_;
};

}  // namespace quorbel::support
