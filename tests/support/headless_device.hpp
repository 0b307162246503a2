#pragma once
// The headless test program (the whole application without a window) as a test drives
// it: one JSON request per line on its standard input, answers and events on its output.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/json.hpp"
#include "support/subprocess.hpp"

namespace quorbel::testing {

using namespace std::chrono_literals;

// One running program and the lines it wrote that no request has taken yet.
class HeadlessDevice {
 public:
  using Json = nlohmann::json;

  HeadlessDevice(std::string name, Subprocess process) : name_(std::move(name)), process_(std::move(process)) {}

  // The next line that satisfies pred, keeping the others for later.
  std::optional<Json> take(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (pred(*it)) {
        Json found = *it;
        pending_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_discarded()) continue;  // log lines are not ours
      if (pred(parsed)) return parsed;
      pending_.push_back(std::move(parsed));
    }
    return std::nullopt;
  }

  bool wait_event(const std::string& event, std::chrono::milliseconds timeout = 20s) {
    return take([&](const Json& j) { return j.value("event", "") == event; }, timeout).has_value();
  }

  // A command's answer: {"ok":..., "value"|"error":...}.
  Json command(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++next_id_;
    process_.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    auto answer = take([&](const Json& j) { return j.contains("id") && j["id"] == id; }, 30s);
    if (!answer) return Json{{"ok", false}, {"error", "no answer to " + cmd}};
    return *answer;
  }
  Json value(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = command(cmd, args);
    EXPECT_TRUE(answer["ok"].get<bool>()) << name_ << " " << cmd << ": " << answer.dump();
    return answer.value("value", Json());
  }
  // Polls a command until pred holds on its value.
  std::optional<Json> poll(const std::string& cmd, const std::function<bool(const Json&)>& pred,
                           std::chrono::milliseconds timeout, const Json& args = Json::object()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Json answer = command(cmd, args);
      if (answer.value("ok", false) && pred(answer["value"])) return answer["value"];
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  void send(const Json& line) { process_.write_line(line.dump()); }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

 private:
  std::string name_;
  Subprocess process_;
  std::deque<Json> pending_;
  int next_id_ = 0;
};

inline std::optional<nlohmann::json> find_device(const nlohmann::json& devices, const std::string& ip) {
  for (const auto& d : devices) {
    if (d["ip"] == ip) return d;
  }
  return std::nullopt;
}

}  // namespace quorbel::testing
