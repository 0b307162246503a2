#pragma once
// A small WebDriver client for end-to-end tests of the window: starts WebKitWebDriver on a
// free local port and speaks the W3C protocol to it (a new session launching our program
// through "webkitgtk:browserOptions", script execution, navigation).
//
// The browser process inherits this process's environment (DISPLAY, the session bus,
// private HOME and XDG directories): set those before starting the driver.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace quorbel::testing {

class WebDriver {
 public:
  using Json = support::json::Json;

  static std::optional<std::string> missing();
  // Starts the driver and waits until it answers /status.
  static std::expected<std::unique_ptr<WebDriver>, std::string> start();
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // A session with the given program and arguments; replaces an earlier one.
  std::expected<void, std::string> new_session(const std::string& binary, const std::vector<std::string>& args);
  std::expected<void, std::string> delete_session();
  bool has_session() const { return !session_.empty(); }

  // Runs a script as a function body; its return value.
  std::expected<Json, std::string> execute(const std::string& script, const Json& args = Json::array());
  // Runs a script whose last argument is the callback that ends it (promises go through
  // it); the value passed to the callback.
  std::expected<Json, std::string> execute_async(const std::string& script, const Json& args = Json::array());
  std::expected<void, std::string> navigate(const std::string& url);
  // Runs W3C input actions (a list of input sources with their action lists), then
  // releases whatever they left pressed.
  std::expected<void, std::string> perform_actions(const Json& sources);
  // A mouse drag in viewport pixels: press at from, move to `to` in `steps` moves over
  // `duration`, release.
  std::expected<void, std::string> drag(double from_x, double from_y, double to_x, double to_y, int steps = 8,
                                        std::chrono::milliseconds duration = std::chrono::milliseconds(400));
  // Calls one of the program's commands through the page's bridge:
  // {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  Json call_command(const std::string& command, const Json& args = Json::object());
  std::expected<std::string, std::string> current_url();

  // One request; the reply's "value", or the error text of a failed one.
  std::expected<Json, std::string> request(const std::string& method, const std::string& path,
                                           const std::optional<Json>& body);

 private:
  WebDriver() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string session_;
};

}  // namespace quorbel::testing
