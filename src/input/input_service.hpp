#pragma once
// The one object through which the application reaches keyboard, mouse and clipboard
// sharing: this device's identity and name, the controlling side, the controlled side,
// the settings store and the clipboard service, with one operation per user action.
//
// Calls into one service never overlap (the shell holds it behind its own lock); the
// threads of the two sides, the clipboard worker and the backends run alongside.
// Locks taken here are held briefly and one at a time, except that the controller's
// core lock is held while a message is queued or control switches (core before targets),
// and the targets lock while a confirmed link comes up. The store's lock is never held
// with another.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "discovery/discovery.hpp"
#include "input/capture/capture.hpp"
#include "input/clipboard/sync.hpp"
#include "input/settings/config.hpp"
#include "input/controller/controller.hpp"
#include "input/emulation/emulation.hpp"
#include "input/link/identity.hpp"
#include "input/receiver/receiver.hpp"
#include "input/settings/settings_store.hpp"
#include "input/common/setup_status.hpp"

namespace quorbel::input {

// Everything the input status shows, in one snapshot read part by part.
struct InputStatus {
  std::string fingerprint;
  std::string device_name;
  InputSettings settings;
  ControllerStatus controller;
  ReceiverStatus receiver;
  std::optional<std::string> clipboard_error;
  SetupStatus setup;
  // Why input.json is not being saved (it is there but cannot be read), while it is not.
  std::optional<std::string> settings_error;
};

// The compact JSON form, keys in field order, every key present.
std::string to_json(const InputStatus& status);

// The platform pieces the service drives: how injection, capture and the system
// clipboard are opened, and where the probes look. The three factories must be callable
// (a backend that cannot open gives its error text instead); tests give fakes.
struct InputPlatform {
  emulation::EmulatorFactory emulator;
  capture::CaptureFactory capture;
  clipboard::ClipboardBackendFactory clipboard;
  EnvLookup env = process_env();
  std::filesystem::path dev = linux_setup::DEV_ROOT;
  std::uint16_t port = INPUT_PORT;
  LinkTiming timing = {};
};

class InputService {
 public:
  // Loads or makes identity.key and loads input.json in config_dir, and builds both sides
  // and the clipboard service, all stopped: nothing listens, captures, advertises or
  // shares until apply. Fails only when the identity cannot be had, with its error text.
  static std::expected<std::unique_ptr<InputService>, std::string> create(const std::filesystem::path& config_dir,
                                                                          std::string device_name,
                                                                          PeerResolver resolver,
                                                                          discovery::AdvertisedInputCell advertised,
                                                                          InputPlatform platform);
  // Stops everything (stop).
  ~InputService();
  InputService(const InputService&) = delete;
  InputService& operator=(const InputService&) = delete;

  // Brings the listener, then the controller, then clipboard sharing in line with the
  // stored settings. Failures are kept for the status.
  void apply();
  // Stores what the UI may change (the trusted hosts and the portal token stay), keeping
  // learned fingerprints and confirmations, applies, and returns the stored settings.
  InputSettings set_settings(const InputSettings& from_ui);
  // The user's answer to the code shown for a new target: a mismatch removes the target;
  // a match of the code held now lets the link come up and marks the target confirmed.
  std::expected<void, std::string> confirm_target(const std::string& target_id, std::uint32_t code, bool matches);
  // The local user's answer to a pairing request of a host.
  std::expected<void, std::string> decide_pairing(std::uint64_t request_id, bool approve);
  // Gives control to a connected target, or back to this device (none).
  std::expected<void, std::string> set_active(const std::optional<std::string>& target_id);
  // Forgets a trusted host (ASCII case ignored) and closes its live links.
  void forget_host(const std::string& fingerprint);
  // Takes control back from the host that controls this device and tells it so.
  std::expected<void, std::string> release_control();
  // On-screen input for the engaged target; dropped when none is engaged.
  void inject(const capture::CapturedEvent& event);
  void send_text(const std::string& text);
  // Starts capture and injection afresh, after the user fixed device access.
  void retry_backends();
  // Stops the controlling side, then the controlled side, then clipboard sharing: no
  // capture, no links, nothing listening or advertised. The stored settings stay as they
  // are. Safe to call again.
  void stop();

  InputStatus status();

  // The parts, for tests that look inside.
  InputController& controller() { return *controller_; }
  InputReceiver& receiver() { return *receiver_; }
  clipboard::ClipboardSync& clipboard() { return *clipboard_; }
  const std::shared_ptr<SettingsStore>& settings() const { return store_; }
  const Identity& identity() const { return identity_; }

 private:
  InputService() = default;

  Identity identity_;
  std::string device_name_;
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<clipboard::ClipboardSync> clipboard_;
  std::unique_ptr<InputController> controller_;
  std::unique_ptr<InputReceiver> receiver_;
  EnvLookup env_;
  std::filesystem::path dev_;
};

}  // namespace quorbel::input
