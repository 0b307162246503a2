#pragma once
// Captures the log lines of every logger while in scope, at debug level and above:
//   CapturedLog log;  ...  EXPECT_EQ(log.count("[INPUT] Ignoring unreadable"), 1);

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace quorbel::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::string filter = "debug")
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    support::log::set_filter(filter);
    support::log::add_sink(sink_);
  }
  ~CapturedLog() {
    support::log::remove_sink(sink_);
    support::log::set_filter("warn");
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines that contain the text.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t count(std::string_view text) const { return matching(text).size(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quorbel::testing
