#pragma once
// Test hosts in network namespaces: each device gets a namespace of its own with an
// interface "eth0" at 10.201.<lab>.<n>/24, all joined on one bridge in a further
// namespace (for two devices too, so multicast behaves as on a LAN switch).
// Needs root and iproute2; create() says why when it cannot be had, so tests can skip.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::testing {

class NetnsLab {
 public:
  static std::expected<std::unique_ptr<NetnsLab>, std::string> create(int devices);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  int size() const { return static_cast<int>(names_.size()); }
  const std::string& name(int device) const { return names_.at(device); }
  // The device's IPv4 address text.
  std::string ip(int device) const;
  // Moves the calling thread into the device's namespace (threads it starts inherit it).
  void enter(int device) const;
  // A thread that enters the device's namespace and runs body.
  std::thread spawn_in(int device, std::function<void()> body) const;
  // The argument prefix that runs a program inside the device's namespace.
  std::vector<std::string> exec_prefix(int device) const;
  // Takes the device's link down or up (to test an address that went away).
  void set_link(int device, bool up) const;
  // Removes the device's address from eth0, or gives it back.
  void set_address(int device, bool present) const;
  // Gives the device a further address on eth0, 10.201.<lab>.<host> (host above the
  // devices' own numbers); its text, or nothing when ip failed.
  std::optional<std::string> add_address(int device, int host) const;

 private:
  NetnsLab() = default;
  std::vector<std::string> names_;
  std::string bridge_ns_;
  int lab_ = 0;
};

// Runs a command (no shell), returning its exit status; output goes to the test log.
int run_command(const std::vector<std::string>& argv);

}  // namespace quorbel::testing
