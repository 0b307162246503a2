#pragma once
// Keeps a line that repeats (an error that persists while a network is down) from
// flooding the log: the first occurrence is written, later ones are counted, and the
// line is written again with that count at most once per interval.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace quorbel::support::log {

class RepeatedLine {
 public:
  explicit RepeatedLine(Duration interval = std::chrono::seconds(5),
                        std::shared_ptr<const Clock> clock = steady_clock());

  // One occurrence. Nothing when it is held back; otherwise the text to append to the
  // line: empty for a first occurrence (also one after a quiet interval), else
  // " (N more in the last S s)" with the occurrences held back since it was last written.
  std::optional<std::string> occur();
  // The condition cleared: the next occurrence is written at once, as a first one.
  void clear();
  // Occurrences since the line was last written.
  std::uint64_t held_back() const { return held_back_; }

 private:
  Duration interval_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Instant> last_written_;
  std::uint64_t held_back_ = 0;
};

}  // namespace quorbel::support::log
