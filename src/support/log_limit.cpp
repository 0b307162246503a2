#include "support/log_limit.hpp"

#include <spdlog/fmt/fmt.h>

namespace quorbel::support::log {

RepeatedLine::RepeatedLine(Duration interval, std::shared_ptr<const Clock> clock)
    : interval_(interval), clock_(clock ? std::move(clock) : steady_clock()) {}

std::optional<std::string> RepeatedLine::occur() {
  const Instant now = clock_->now();
  if (!last_written_ || (held_back_ == 0 && now - *last_written_ >= interval_)) {
    last_written_ = now;
    held_back_ = 0;
    return std::string();
  }
  if (now - *last_written_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_written_).count();
  std::string suffix = fmt::format(" ({} more in the last {} s)", held_back_, seconds);
  last_written_ = now;
  held_back_ = 0;
  return suffix;
}

void RepeatedLine::clear() {
  last_written_.reset();
  held_back_ = 0;
}

}  // namespace quorbel::support::log
