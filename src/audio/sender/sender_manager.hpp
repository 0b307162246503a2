#pragma once
// Every sender endpoint of this device: its stored configuration (sender_config.hpp) and
// the live sender that captures and streams for it.
//
// The manager has no lock of its own: its owner keeps it behind one mutex and holds it
// for every call, including the stopping (and joining) of sender workers in stop,
// stop_all, remove and replace_configs, so commands on senders are serialised.

#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/sender/sender.hpp"
#include "audio/sender/sender_config.hpp"
#include "support/text/json.hpp"

namespace quorbel::audio {

// A sender as the UI sees it: its stored configuration and how it is doing.
struct SenderEndpointInfo : SenderEndpointConfig {
  bool running = false;  // connecting or streaming
  SenderStatus status = SenderStatus::Idle;
  std::optional<std::string> last_error;

  bool operator==(const SenderEndpointInfo&) const = default;

  static SenderEndpointInfo from_config(const SenderEndpointConfig& config, SenderStatus status,
                                        std::optional<std::string> last_error);

  static constexpr auto json_fields() {
    namespace json = support::json;
    using R = SenderEndpointInfo;
    return std::tuple_cat(SenderEndpointConfig::json_fields(),
                          std::make_tuple(json::field("running", &R::running), json::field("status", &R::status),
                                          json::field("last_error", &R::last_error)));
  }
};

struct SenderSlot {
  SenderEndpointConfig config;
  AudioSender sender;
};

class SenderManager {
 public:
  // Every sender of this manager records through devices.
  explicit SenderManager(CaptureDevices devices) : devices_(std::move(devices)) {}

  // In creation order (or the order given to replace_configs); every listing follows it.
  // Read-only: senders start and stop through the calls below, so the manager alone
  // decides which of them run.
  const std::vector<SenderSlot>& slots() const { return slots_; }

  // Stops every active sender (failures ignored), then one idle slot per configuration,
  // volumes made to follow the volume rule. Starts nothing.
  void replace_configs(std::vector<SenderEndpointConfig> configs);
  // A new idle sender with a fresh id and the first free numbered default label.
  SenderEndpointInfo add();
  std::vector<SenderEndpointInfo> list() const;
  // Stores the target and starts the sender; success without change while it is active;
  // "Unknown sender: {}" or the sender's own error.
  std::expected<void, std::string> start(const std::string& id, const std::string& target_ip,
                                         const std::string& destination_id,
                                         const std::optional<std::string>& input_device_id);
  // Stops the first sender with that id; "Unknown sender: {}" or the sender's own error
  // ("Sender is not running").
  std::expected<void, std::string> stop(const std::string& id);
  // Stops every connecting or streaming sender, in slot order, failures ignored; the
  // slots stay. Calling it again finds nothing to stop.
  void stop_all();
  // True while any sender is connecting or streaming.
  bool any_active() const;
  // Deletes every slot with that id, stopping its sender first; unknown ids are no error.
  void remove(const std::string& id);
  // Replaces the stored configuration; refuses target, device, channel or manual-address
  // changes while the sender is active. The new volume reaches a running sender at once.
  std::expected<SenderEndpointInfo, std::string> update(SenderEndpointConfig config);

  static SenderEndpointInfo info_for(const SenderSlot& slot);

 private:
  CaptureDevices devices_;
  std::vector<SenderSlot> slots_;
};

}  // namespace quorbel::audio
