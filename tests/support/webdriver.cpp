#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace quorbel::testing {
namespace {

constexpr const char* driver_path = "/usr/bin/WebKitWebDriver";

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// One HTTP/1.1 exchange with Connection: close; the status and the body (chunked bodies
// are joined).
std::expected<std::pair<int, std::string>, std::string> http(int port, const std::string& method,
                                                              const std::string& path, const std::string& body,
                                                              std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("connect: " + why);
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (method == "POST") {
    req += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("send failed"));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::unexpected("no reply to " + method + " " + path + " in time");
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos || response.size() < 12) return std::unexpected(std::string("malformed reply"));
  int status = std::atoi(response.c_str() + 9);
  std::string head = response.substr(0, head_end);
  std::string payload = response.substr(head_end + 4);
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t at = 0;
    while (at < payload.size()) {
      auto eol = payload.find("\r\n", at);
      if (eol == std::string::npos) break;
      std::size_t size = std::strtoul(payload.c_str() + at, nullptr, 16);
      if (size == 0) break;
      joined += payload.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    payload = joined;
  }
  return std::make_pair(status, payload);
}

}  // namespace

std::optional<std::string> WebDriver::missing() {
  if (::access(driver_path, X_OK) != 0) return "WebKitWebDriver is not installed (package webkit2gtk-driver)";
  return std::nullopt;
}

std::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start() {
  if (auto why = missing()) return std::unexpected(*why);
  std::unique_ptr<WebDriver> driver(new WebDriver());
  driver->port_ = free_port();
  if (driver->port_ == 0) return std::unexpected(std::string("no free port"));
  const std::string port_arg = "--port=" + std::to_string(driver->port_);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (pid == 0) {
    ::execl(driver_path, "WebKitWebDriver", port_arg.c_str(), "--host=127.0.0.1", nullptr);
    _exit(127);
  }
  driver->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = http(driver->port_, "GET", "/status", "", std::chrono::seconds(2));
    if (status && status->first == 200) return driver;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(std::string("WebKitWebDriver did not answer"));
}

WebDriver::~WebDriver() {
  if (!session_.empty()) (void)delete_session();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
}

std::expected<WebDriver::Json, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                               const std::optional<Json>& body) {
  auto reply = http(port_, method, path, body ? support::json::to_compact(*body) : std::string(),
                    std::chrono::seconds(90));
  if (!reply) return std::unexpected(reply.error());
  auto parsed = Json::parse(reply->second, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected("HTTP " + std::to_string(reply->first) + " with a body that is not JSON: " + reply->second);
  }
  Json value = parsed.contains("value") ? parsed["value"] : Json();
  if (reply->first != 200) {
    std::string text = "HTTP " + std::to_string(reply->first);
    if (value.is_object()) {
      text += ": " + value.value("error", std::string()) + ": " + value.value("message", std::string());
    }
    return std::unexpected(text);
  }
  return value;
}

std::expected<void, std::string> WebDriver::new_session(const std::string& binary,
                                                          const std::vector<std::string>& args) {
  if (!session_.empty()) (void)delete_session();
  Json options = {{"binary", binary}, {"args", args}};
  Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto value = request("POST", "/session", caps);
  if (!value) return std::unexpected(value.error());
  if (!value->contains("sessionId")) return std::unexpected(std::string("no session id"));
  session_ = (*value)["sessionId"].get<std::string>();
  Json timeouts = {{"script", 60000}, {"pageLoad", 60000}};
  auto t = request("POST", "/session/" + session_ + "/timeouts", timeouts);
  if (!t) return std::unexpected(t.error());
  return {};
}

std::expected<void, std::string> WebDriver::delete_session() {
  if (session_.empty()) return {};
  auto value = request("DELETE", "/session/" + session_, std::nullopt);
  session_.clear();
  if (!value) return std::unexpected(value.error());
  return {};
}

std::expected<WebDriver::Json, std::string> WebDriver::execute(const std::string& script, const Json& args) {
  return request("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", args}});
}

std::expected<WebDriver::Json, std::string> WebDriver::execute_async(const std::string& script, const Json& args) {
  return request("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}});
}

std::expected<void, std::string> WebDriver::navigate(const std::string& url) {
  auto value = request("POST", "/session/" + session_ + "/url", Json{{"url", url}});
  if (!value) return std::unexpected(value.error());
  return {};
}

std::expected<void, std::string> WebDriver::perform_actions(const Json& sources) {
  auto value = request("POST", "/session/" + session_ + "/actions", Json{{"actions", sources}});
  auto released = request("DELETE", "/session/" + session_ + "/actions", std::nullopt);
  if (!value) return std::unexpected(value.error());
  if (!released) return std::unexpected(released.error());
  return {};
}

std::expected<void, std::string> WebDriver::drag(double from_x, double from_y, double to_x, double to_y, int steps,
                                                 std::chrono::milliseconds duration) {
  auto at = [](double v) { return static_cast<long>(std::lround(v)); };
  Json moves = Json::array();
  moves.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", at(from_x)}, {"y", at(from_y)}});
  moves.push_back({{"type", "pointerDown"}, {"button", 0}});
  steps = std::max(steps, 1);
  const long slice = static_cast<long>(duration.count()) / steps;
  for (int i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / steps;
    moves.push_back({{"type", "pointerMove"}, {"duration", slice}, {"origin", "viewport"},
                     {"x", at(from_x + (to_x - from_x) * f)}, {"y", at(from_y + (to_y - from_y) * f)}});
  }
  moves.push_back({{"type", "pointerUp"}, {"button", 0}});
  Json mouse = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", moves}};
  return perform_actions(Json::array({mouse}));
}

WebDriver::Json WebDriver::call_command(const std::string& command, const Json& args) {
  const char* script =
      "var done = arguments[arguments.length - 1];"
      "window.quorbel.call(arguments[0], arguments[1]).then(function (v) { done({ ok: true, value: v }); },"
      "  function (e) { done({ ok: false, error: String(e) }); });";
  auto r = execute_async(script, Json::array({command, args}));
  if (!r) return Json{{"ok", false}, {"error", r.error()}};
  return *r;
}

std::expected<std::string, std::string> WebDriver::current_url() {
  auto value = request("GET", "/session/" + session_ + "/url", std::nullopt);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return std::unexpected(std::string("url is not a string"));
  return value->get<std::string>();
}

}  // namespace quorbel::testing
