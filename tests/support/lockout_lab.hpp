#pragma once
// A receiving device under a crowd of hostile connections, in network namespaces: device
// 0 runs the input receiver (which trusts one host) and the audio handshake listener with
// one receiver endpoint; device 1 is the trusted controlling device and an audio sender;
// device 2 is the crowd's host, with 16 addresses of its own. For the tests and the
// benchmark of how long a trusted device takes to get in.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/receiver/receiver.hpp"
#include "support/hostile_crowd.hpp"
#include "support/netns.hpp"
#include "support/receiver_rig.hpp"

namespace quorbel::testing {

class LockoutLab {
 public:
  // Needs root (namespaces); the error says why it cannot be had.
  static std::expected<std::unique_ptr<LockoutLab>, std::string> create();
  ~LockoutLab();

  enum class Listener { Input, Audio };
  // A crowd on device 2 against one listener of device 0, from `addresses` of its
  // addresses (1 to 16).
  std::unique_ptr<HostileCrowd> crowd(Listener which, int addresses, int connections, Hostility how) const;
  // From device 1, trying again at once after each failure, until the trusted host's
  // link is accepted (input) or a session is agreed (audio); how long that took, or
  // nothing when limit passed first.
  std::optional<std::chrono::milliseconds> get_in(Listener which, std::chrono::milliseconds limit) const;

 private:
  LockoutLab() = default;
  std::unique_ptr<NetnsLab> lab_;
  std::vector<std::string> crowd_ips_;
  std::unique_ptr<ReceiverRig> rig_;
  std::unique_ptr<input::InputReceiver> receiver_;
  input::Identity trusted_ = make_identity();
  std::shared_ptr<std::atomic<bool>> audio_running_ = std::make_shared<std::atomic<bool>>(true);
  std::thread audio_listener_;
};

}  // namespace quorbel::testing
