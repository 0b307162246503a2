#pragma once
// Captures the log lines of every logger while in scope, at debug level and above
// unless a filter (same syntax as QUORBEL_LOG) says otherwise:
//   CapturedLog log;  ...  EXPECT_EQ(log.count("[INPUT] Ignoring unreadable"), 1);
//   CapturedLog log("quorbel_lib::audio::crypto=debug");

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace quorbel::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::string filter = "debug", std::size_t capacity = 4096)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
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
  bool has(std::string_view text) const { return count(text) > 0; }

  // The count once it reaches `expect` or the timeout runs out: lines are written by
  // other threads a moment after what the test observes.
  std::size_t wait_count(std::string_view text, std::size_t expect,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(500)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto n = count(text);
    while (n < expect && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = count(text);
    }
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quorbel::testing
