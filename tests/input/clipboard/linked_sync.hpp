// Clipboard sharing as its tests drive it: a peer's end of a link that keeps every chunk
// it is sent, and a running service with linked peers whose worker has taken its first
// look. For the tests of the service (sync_test.cpp) and of its worker (worker_test.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fakes/fake_clipboard.hpp"
#include "input/clipboard/sync.hpp"

namespace quorbel::testing {

// The receiving side of one peer's link: every chunk the worker sent it, carried
// through the link's message encoding as a real link would.
class PeerInbox {
 public:
  clipboard::PeerSendCallback callback() {
    return [this](const clipboard::ClipboardChunk& chunk) {
      auto wire = quorbel::input::InputMsg(chunk).encode();
      EXPECT_TRUE(wire);
      auto decoded = quorbel::input::InputMsg::decode(*wire);
      EXPECT_TRUE(decoded && decoded->is<clipboard::ClipboardChunk>());
      std::lock_guard<std::mutex> lock(mutex_);
      chunks_.push_back(*decoded->get_if<clipboard::ClipboardChunk>());
      changed_.notify_all();
      return accept_.load();
    };
  }
  std::vector<clipboard::ClipboardChunk> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  bool wait_chunks(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return chunks_.size() >= n; });
  }
  // The chunks reassembled, one content per transfer, in order.
  std::vector<clipboard::Content> contents() {
    std::vector<clipboard::Content> out;
    std::string bytes;
    for (const auto& c : chunks()) {
      bytes.append(c.data.begin(), c.data.end());
      if (bytes.size() >= c.total) {
        if (c.total == 0) {
          out.push_back(clipboard::Content::empty());
        } else {
          out.push_back(c.kind == clipboard::KIND_IMAGE ? clipboard::Content::image(bytes)
                                                        : clipboard::Content::text(bytes));
        }
        bytes.clear();
      }
    }
    return out;
  }
  void refuse() { accept_ = false; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<clipboard::ClipboardChunk> chunks_;
  std::atomic<bool> accept_{true};
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A running service with two linked peers whose worker has taken its first look.
struct Linked {
  std::shared_ptr<FakeClipboard> desktop = std::make_shared<FakeClipboard>();
  std::shared_ptr<clipboard::ClipboardSync> sync =
      std::make_shared<clipboard::ClipboardSync>(fake_clipboard_factory(desktop));
  PeerInbox target, host, marker;

  Linked() {
    sync->add_peer("target:a", target.callback());
    sync->add_peer("host:1", host.callback());
    // settle's own peer: only each peer's newest complete content waits in the queue, so
    // the marker must not come from a peer whose content is still being checked.
    sync->add_peer("host:marker", marker.callback());
    sync->set_enabled(true);
    EXPECT_TRUE(desktop->wait_reads(1));
  }
  ~Linked() { sync->set_enabled(false); }

  void feed(const std::string& peer, std::uint32_t id, std::uint8_t kind, std::uint32_t total, std::string_view data) {
    auto b = bytes_of(data);
    sync->on_chunk(peer, id, kind, total, b);
  }
  // Sends a complete text from a peer and waits until the worker wrote it: every
  // command posted before has then been handled.
  void settle(const std::string& text) {
    feed("host:marker", 999999, clipboard::KIND_TEXT, static_cast<std::uint32_t>(text.size()), text);
    ASSERT_TRUE(desktop->wait_last_write(clipboard::Content::text(text)));
  }
};

}  // namespace quorbel::testing
