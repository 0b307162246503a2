#pragma once
// Whole input services as the devices of a DeviceRig: each with its own configuration
// directory (identity.key, input.json), injection recorded, capture scripted, and the
// system clipboard that platform_backend opens on the device's own display.
//
//   auto* a = rig.make<InputDevice>(0, "device-a", env_of_a);
//   auto* b = rig.make<InputDevice>(1, "device-b", env_of_b);
//   auto linked = link_devices(rig, 0, *a, 1, *b);   // A controls B
//   ASSERT_TRUE(linked) << linked.error();

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "discovery/discovery.hpp"
#include "input/input_service.hpp"
#include "support/device_rig.hpp"
#include "support/recording_emulator.hpp"
#include "support/scripted_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorbel::testing {

// The id A's settings give B.
inline constexpr const char* LINKED_TARGET_ID = "desk-b";

struct InputDevice {
  // Builds the service, stopped; make it on the device's thread (DeviceRig::make).
  InputDevice(std::string name, input::EnvLookup env);

  std::string name;
  TempDir dir{"quorbel-device"};
  std::shared_ptr<EmulatorRecord> emulated = std::make_shared<EmulatorRecord>();
  std::shared_ptr<ScriptedCaptureState> capture = std::make_shared<ScriptedCaptureState>();
  discovery::AdvertisedInputCell advertised = std::make_shared<discovery::AdvertisedInput>();
  std::unique_ptr<input::InputService> service;
};

// Links A to B as devices that paired before: B lets others control it and trusts A's
// key; A shares input with one target, B at its lab address, pinned to B's key and
// confirmed. Each side is changed on its own thread; returns once A shows the target
// connected and B one host, or says which did not happen within the bound.
std::expected<void, std::string> link_devices(DeviceRig& rig, int a_index, InputDevice& a, int b_index,
                                              InputDevice& b,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace quorbel::testing
