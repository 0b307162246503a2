#pragma once
// A private D-Bus session bus for tests: `dbus-daemon --session --nofork --print-address`,
// ended when the object goes. Clients reach it through its address (set it as
// DBUS_SESSION_BUS_ADDRESS in the environment of the process under test).

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::testing {

class DbusSession {
 public:
  // One bus for the whole test program, started and exported at the first call (the
  // portal client keeps its bus connection for the life of the process, as the program
  // does); null when it did not start.
  static DbusSession* for_process();
  // Why a private bus cannot be had here (no dbus-daemon), nothing when it can.
  static std::optional<std::string> missing();
  // Starts the daemon and waits for its address (a few seconds at most).
  static std::expected<std::unique_ptr<DbusSession>, std::string> start();
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  const std::string& address() const { return address_; }
  // Sets DBUS_SESSION_BUS_ADDRESS of this process to the bus (children inherit it).
  void export_address() const;

 private:
  DbusSession() = default;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace quorbel::testing
