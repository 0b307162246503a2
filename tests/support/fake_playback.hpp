#pragma once
// A fake sound server for the receiver's playback: streams that keep every frame written
// to them, paced like a real server, and that can be told to refuse opening, to fail
// writes (a server that went away) or to hang on opening (a server that never answers).
// It notes every queue length a stream was asked for, and reports the underruns it is
// told of to the stream that is open when they are taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/receiver_playback.hpp"

namespace quorbel::testing {

class FakePlaybackServer : public std::enable_shared_from_this<FakePlaybackServer> {
 public:
  struct Frame {
    std::optional<std::string> sink;
    std::vector<float> samples;
  };

  // Opens made so far (successful or not).
  int opens() const { return opens_.load(); }
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  void clear_frames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  // Waits until at least n frames were written in all; false after the limit.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }

  std::atomic<bool> refuse_open{false};
  std::atomic<bool> fail_writes{false};
  // A write to the default sink throws, as a fault inside its playback thread would.
  std::atomic<bool> throw_writes{false};
  std::atomic<int> drains{0};

  // The server found the queue empty once more.
  void underrun() { underruns_.fetch_add(1); }
  // Underruns told but not yet taken by a stream.
  std::uint32_t untaken_underruns() const { return underruns_.load(); }
  // Every target length (in stereo frames) a stream asked for, in order.
  std::vector<std::size_t> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // The length the newest stream was opened with or asked for last.
  std::size_t current_target() {
    std::lock_guard lock(mutex_);
    return current_target_;
  }

  // The server has no room until release_room: a mixer waiting for room waits there.
  void hold_room() {
    std::lock_guard lock(mutex_);
    room_held_ = true;
  }
  void release_room() {
    {
      std::lock_guard lock(mutex_);
      room_held_ = false;
    }
    changed_.notify_all();
  }
  // Whether a stream is waiting for room now; the bytes of room asked for, in order.
  bool waiting_for_room() {
    std::lock_guard lock(mutex_);
    return waiting_for_room_;
  }
  std::vector<std::size_t> room_asked() {
    std::lock_guard lock(mutex_);
    return room_asked_;
  }

  // Opening blocks until release_hang.
  void hang_opens() { hanging_ = true; }
  void release_hang() {
    {
      std::lock_guard lock(mutex_);
      hanging_ = false;
    }
    changed_.notify_all();
  }

  audio::PlaybackOpener opener() {
    auto self = shared_from_this();
    return [self](const std::optional<std::string>& sink) -> std::expected<audio::PlaybackStreamPtr, std::string> {
      self->opens_.fetch_add(1);
      {
        std::unique_lock lock(self->mutex_);
        self->changed_.wait(lock, [&] { return !self->hanging_; });
      }
      if (self->refuse_open.load()) return std::unexpected(std::string("Failed to create PulseAudio playback stream: Connection refused"));
      {
        std::lock_guard lock(self->mutex_);
        self->current_target_ = audio::playback_frames_for_ms(audio::PLAYBACK_QUEUE_MIN_MS);
      }
      return std::make_unique<Stream>(self, sink);
    };
  }

 private:
  class Stream final : public audio::PlaybackStream {
   public:
    Stream(std::shared_ptr<FakePlaybackServer> server, std::optional<std::string> sink)
        : server_(std::move(server)), sink_(std::move(sink)) {}
    // Paced as a server plays: room for the next frame comes 10 ms after the last write.
    std::expected<void, std::string> wait_room(std::size_t bytes) override {
      {
        std::unique_lock lock(server_->mutex_);
        server_->room_asked_.push_back(bytes);
        server_->waiting_for_room_ = true;
        server_->changed_.notify_all();
        server_->changed_.wait(lock, [&] { return !server_->room_held_; });
        server_->waiting_for_room_ = false;
      }
      std::this_thread::sleep_until(last_write_ + std::chrono::milliseconds(10));
      if (server_->fail_writes.load()) return std::unexpected(std::string("Connection terminated"));
      return {};
    }
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
      std::this_thread::sleep_until(last_write_ + std::chrono::milliseconds(10));
      last_write_ = std::chrono::steady_clock::now();
      if (!sink_ && server_->throw_writes.load()) throw std::runtime_error("injected playback fault");
      if (server_->fail_writes.load()) return std::unexpected(std::string("Connection terminated"));
      Frame frame{sink_, std::vector<float>(bytes.size() / sizeof(float))};
      std::memcpy(frame.samples.data(), bytes.data(), frame.samples.size() * sizeof(float));
      {
        std::lock_guard lock(server_->mutex_);
        server_->frames_.push_back(std::move(frame));
      }
      server_->changed_.notify_all();
      return {};
    }
    void drain() override { server_->drains.fetch_add(1); }
    std::expected<void, std::string> set_target_frames(std::size_t frames) override {
      {
        std::lock_guard lock(server_->mutex_);
        server_->targets_.push_back(frames);
        server_->current_target_ = frames;
      }
      server_->changed_.notify_all();
      return {};
    }
    std::optional<std::size_t> granted_target_frames() override {
      std::lock_guard lock(server_->mutex_);
      return server_->current_target_;
    }
    std::uint32_t take_underruns() override { return server_->underruns_.exchange(0); }

   private:
    std::shared_ptr<FakePlaybackServer> server_;
    std::optional<std::string> sink_;
    std::chrono::steady_clock::time_point last_write_{};
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::atomic<int> opens_{0};
  std::atomic<std::uint32_t> underruns_{0};
  std::vector<std::size_t> targets_;
  std::size_t current_target_ = 0;
  bool hanging_ = false;
  bool room_held_ = false;
  bool waiting_for_room_ = false;
  std::vector<std::size_t> room_asked_;
};

}  // namespace quorbel::testing
