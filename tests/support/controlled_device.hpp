#pragma once
// The controlled side of a two-device test, built from the real receiver and test parts:
// its configuration directory (identity.key, input.json), the clipboard service on a fake
// desktop clipboard, the advertised capability, injection through a recording emulator.
// Make, start and stop it on its device's thread (DeviceRig), so that the listener and
// its connection threads live in that device's namespace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "input/clipboard/sync.hpp"
#include "input/receiver/receiver.hpp"
#include "input/settings/settings_store.hpp"
#include "support/fake_clipboard.hpp"
#include "support/recording_emulator.hpp"
#include "support/temp_dir.hpp"

namespace quorbel::testing {

struct ControlledDevice {
  // Lets others control it and trusts the hosts given; nothing runs until start.
  explicit ControlledDevice(std::vector<input::TrustedHost> trusted = {});
  // Stops the receiver; a receiver whose threads do not end is a test failure.
  ~ControlledDevice();
  ControlledDevice(const ControlledDevice&) = delete;
  ControlledDevice& operator=(const ControlledDevice&) = delete;

  // Loads identity.key from the configuration directory (made there the first time) and
  // starts a receiver with it; throws when it cannot listen.
  void start();
  // Stops the receiver and waits for its connection and start-up threads.
  void stop();
  std::string fingerprint() const { return shared->identity.fingerprint(); }

  // The one waiting pairing request, once there is one.
  std::optional<input::PairingRequest> wait_request();
  // Records the local user's answer, as the input service does.
  bool decide(std::uint64_t request, bool approve);
  bool host_controls();

  TempDir dir{"quorbel-controlled"};
  std::shared_ptr<input::SettingsStore> store;
  std::shared_ptr<FakeClipboard> desktop = std::make_shared<FakeClipboard>();
  std::shared_ptr<input::clipboard::ClipboardSync> clipboard =
      std::make_shared<input::clipboard::ClipboardSync>(fake_clipboard_factory(desktop));
  discovery::AdvertisedInputCell cell = std::make_shared<discovery::AdvertisedInput>();
  std::shared_ptr<EmulatorRecord> record = std::make_shared<EmulatorRecord>();
  RecordingEmulatorFactory factory{record};
  std::shared_ptr<input::RxShared> shared;
  std::unique_ptr<input::InputReceiver> receiver;
};

}  // namespace quorbel::testing
