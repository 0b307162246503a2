#include "support/dbus_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace quorbel::testing {

std::optional<std::string> DbusSession::missing() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed (package dbus-daemon)";
  return std::nullopt;
}

std::expected<std::unique_ptr<DbusSession>, std::string> DbusSession::start() {
  if (auto why = missing()) return std::unexpected(*why);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
    _exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<DbusSession> bus(new DbusSession());
  bus->pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[512];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos || nl == 0) return std::unexpected(std::string("dbus-daemon printed no address"));
  bus->address_ = line.substr(0, nl);
  return bus;
}

void DbusSession::export_address() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

DbusSession::~DbusSession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
}

DbusSession* DbusSession::for_process() {
  static std::unique_ptr<DbusSession> session = [] {
    auto started = DbusSession::start();
    if (!started) return std::unique_ptr<DbusSession>();
    (*started)->export_address();
    return std::move(*started);
  }();
  return session.get();
}

}  // namespace quorbel::testing
