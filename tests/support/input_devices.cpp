#include "support/input_devices.hpp"

#include <stdexcept>
#include <thread>

#include "input/clipboard/desktop.hpp"

namespace quorbel::testing {

using namespace std::chrono_literals;

InputDevice::InputDevice(std::string device_name, input::EnvLookup env) : name(std::move(device_name)) {
  input::InputPlatform platform;
  platform.emulator = RecordingEmulatorFactory(emulated).factory();
  platform.capture = scripted_capture_factory(capture);
  platform.clipboard = [env] { return input::clipboard::platform_backend(env); };
  platform.env = env;
  platform.dev = dir.path() / "no-dev";
  platform.timing.initial_backoff = 200ms;
  // The target is reached at its stored address; nothing is discovered.
  auto made = input::InputService::create(dir.path(), name, [](const std::string&) { return std::nullopt; },
                                          advertised, std::move(platform));
  if (!made) throw std::runtime_error(made.error());
  service = std::move(*made);
}

namespace {

bool wait_for(DeviceThread& device, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (device.run(done)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

std::expected<void, std::string> link_devices(DeviceRig& rig, int a_index, InputDevice& a, int b_index,
                                              InputDevice& b, std::chrono::milliseconds timeout) {
  const std::string fp_a = rig.device(a_index).run([&] { return a.service->identity().fingerprint(); });
  const std::string fp_b = rig.device(b_index).run([&] { return b.service->identity().fingerprint(); });
  rig.device(b_index).run([&] {
    b.service->settings()->update([&](input::InputSettings& s) {
      s.receive_enabled = true;
      s.trusted_hosts = {input::TrustedHost{fp_a, a.name}};
    });
    b.service->apply();
  });
  // Through the store, as a pairing left it: a target the UI adds is unconfirmed.
  rig.device(a_index).run([&] {
    a.service->settings()->update([&](input::InputSettings& s) {
      s.host_enabled = true;
      s.targets = {input::InputTarget{LINKED_TARGET_ID, b.name, rig.ip(b_index), fp_b, {29, 56, 2}, true}};
    });
    a.service->apply();
  });
  const bool connected = wait_for(
      rig.device(a_index),
      [&] {
        auto targets = a.service->status().controller.targets;
        return targets.size() == 1 && targets[0].state == input::LinkState::Connected;
      },
      timeout);
  if (!connected) {
    auto targets = rig.device(a_index).run([&] { return a.service->status().controller.targets; });
    std::string why = targets.empty() ? "no target"
                                      : "state " + std::to_string(static_cast<int>(targets[0].state)) + ", " +
                                            targets[0].error.value_or("no error text");
    return std::unexpected("A's link to B did not come up: " + why);
  }
  if (!wait_for(rig.device(b_index), [&] { return b.service->status().receiver.hosts.size() == 1; }, timeout)) {
    return std::unexpected(std::string("B does not show A as its host"));
  }
  return {};
}

}  // namespace quorbel::testing
