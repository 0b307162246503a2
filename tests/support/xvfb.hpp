#pragma once
// A private X server (Xvfb) for tests.
//
// `Xvfb::start` runs Xvfb with `-displayfd`, so the server picks a free display number
// itself: tests run side by side and another server may hold any fixed number. Each
// server gets a private /tmp/.X11-unix (a mount namespace of its own, when the test may
// make one): inside a network namespace Xvfb cannot see the abstract sockets of servers
// outside it, would take a number in use and replace that server's socket file. Clients in
// the same network namespace reach it through its abstract socket, which is what xcb tries
// first, so `display()` works as DISPLAY for the test and the programs it starts.
//
// Typical use:
//   if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
//   auto x = Xvfb::start();
//   ASSERT_TRUE(x) << x.error();
//   ScopedEnv display("DISPLAY", (*x)->display());
//   ... code under test connects to the display ...
//
// `start({"-extension", "XTEST"})` starts a server without that extension (failure cases).
// `kill` ends the server at once, so clients see their connection break.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::testing {

class Xvfb {
 public:
  // Why an X server cannot be had here (Xvfb missing), nothing when it can.
  static std::optional<std::string> missing();
  // Starts a server with one screen (`screen` as WIDTHxHEIGHTxDEPTH) and any extra
  // arguments; returns once it accepts connections, or fails with the end of its log.
  static std::expected<std::unique_ptr<Xvfb>, std::string> start(
      const std::vector<std::string>& extra_args = {}, const std::string& screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // SIGKILL and reap the server.
  void kill();

 private:
  Xvfb() = default;
  std::string display_;
  std::string log_;
  pid_t pid_ = -1;
};

// Sets an environment variable (or unsets it, with nothing) for the life of the object
// and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorbel::testing
