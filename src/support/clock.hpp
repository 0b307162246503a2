#pragma once
// The monotonic clock behind every timing decision, injectable so that tests and the
// jitter-buffer simulator run on a virtual clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quorbel::support {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
std::shared_ptr<const Clock> steady_clock();

// A clock that moves only when told; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : ticks_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(Duration(ticks_.load(std::memory_order_acquire))); }
  void advance(Duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }
  void set(Instant t) { ticks_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<Duration::rep> ticks_;
};

// Wall-clock milliseconds since the Unix epoch.
std::uint64_t unix_millis();

}  // namespace quorbel::support
