#pragma once
// The controlling side of keyboard and mouse sharing: captures this device's input,
// watches for hotkeys, keeps one link worker per target and forwards captured input to the
// target that holds control.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/capture/capture.hpp"
#include "input/settings/config.hpp"
#include "input/controller/controller_link.hpp"
#include "input/controller/controller_state.hpp"
#include "input/link/secure.hpp"
#include "input/settings/settings_store.hpp"

namespace quorbel::input {

struct TargetStatus {
  std::string id;
  std::string name;
  std::string ip;
  LinkState state = LinkState::Connecting;
  std::optional<std::uint32_t> pairing_code;
  bool needs_confirmation = false;
  std::optional<std::string> error;

  bool operator==(const TargetStatus&) const = default;
};

struct ControllerStatus {
  bool enabled = false;
  std::optional<std::string> capture_backend;
  std::optional<std::string> capture_error;
  std::optional<std::string> active;
  std::vector<TargetStatus> targets;

  bool operator==(const ControllerStatus&) const = default;
};

// The JSON forms, keys in field order, every key present.
std::string to_json(const TargetStatus& status);
std::string to_json(const ControllerStatus& status);

// What the capture callback does with one event; exposed so that it runs without a capture.
bool handle_captured_event(Shared& shared, const capture::CapturedEvent& event);

class InputController {
 public:
  InputController(Identity identity, std::string device_name, std::shared_ptr<Shared> shared,
                  std::shared_ptr<SettingsStore> settings, PeerResolver resolver, capture::CaptureFactory capture_start,
                  LinkTiming timing = {});
  ~InputController();
  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // Brings workers, target links, hotkeys and capture in line with the settings. Failures
  // end up in the status.
  void apply(const InputSettings& settings);
  // Gives control back here, stops capture and every worker, empties the target table.
  // Harmless when repeated.
  void stop();
  ControllerStatus status();

  // Drops the running capture and its error, so that the next apply starts it anew.
  void drop_capture();

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  bool enabled() const { return enabled_; }

 private:
  // Starts the link worker of one target.
  Worker spawn_worker(const InputTarget& target);

  Identity identity_;
  std::string device_name_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SettingsStore> settings_;
  PeerResolver resolver_;
  capture::CaptureFactory capture_start_;
  LinkTiming timing_;
  std::map<std::string, Worker> workers_;
  std::unique_ptr<capture::CaptureBackend> capture_;
  std::optional<std::string> capture_error_;
  bool enabled_ = false;
};

}  // namespace quorbel::input
