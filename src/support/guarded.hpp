#pragma once
// A value behind a mutex that remembers when a holder failed: if an exception unwinds
// through a guard, the value is marked poisoned and every later lock() reports it.
// Poisoned values are never repaired; callers either fail with the error text or fall
// back to defaults (lock_or_default).

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quorbel::support {

inline constexpr const char* POISONED_TEXT = "poisoned lock: another thread failed while holding it";

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }
    // The underlying lock, for condition-variable waits.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The guard, or POISONED_TEXT when an earlier holder failed.
  std::expected<Guard, std::string> lock() {
    Guard guard(this);
    if (poisoned_) {
      return std::unexpected(std::string(POISONED_TEXT));
    }
    return guard;
  }

  // A copy of the value, or a default-made T when poisoned.
  T snapshot_or_default() {
    auto guard = lock();
    if (!guard) {
      return T{};
    }
    return **guard;
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

  // Marks the value poisoned as a failing holder would; for tests of the poisoned paths.
  void poison_for_test() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quorbel::support
