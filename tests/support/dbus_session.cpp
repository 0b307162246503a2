#include "support/dbus_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "support/line_reader.hpp"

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
  std::string rest;
  const std::string address = read_line_within(fds[0], rest, std::chrono::seconds(10)).value_or("");
  ::close(fds[0]);
  if (address.empty()) return std::unexpected(std::string("dbus-daemon printed no address"));
  bus->address_ = address;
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
