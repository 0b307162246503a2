#pragma once
// Captures the log lines written while it lives, at the given filter, and restores the
// default filter afterwards.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace quorbel::testing {

class LogLines {
 public:
  explicit LogLines(std::string_view filter = "debug", std::size_t capacity = 4096)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    support::log::set_filter(filter);
    support::log::add_sink(sink_);
  }
  ~LogLines() {
    support::log::remove_sink(sink_);
    support::log::set_filter("warn");
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines that contain text.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool contains(std::string_view text) const { return !matching(text).empty(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quorbel::testing
