// Captured X11 input forwarded to another device: the controlling device (device A, its
// own network namespace) runs the real controller with capture::start on a private Xvfb
// that another client types into through XTest; the controlled device (B) runs the input
// receiver with a recording emulator. The two trust each other already, so the link comes
// straight up. The typed hotkey engages B: what follows arrives there in order, no key of
// the chord leaks, and A's focused window gets nothing; the hotkey back gives A its input.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/recording_emulator.hpp"
#include "fixtures/probes/x11_client.hpp"
#include "fixtures/rigs/controlled_device.hpp"
#include "fixtures/rigs/device_rig.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/capture/capture.hpp"
#include "input/capture/x11.hpp"
#include "input/controller/controller.hpp"
#include "input/link/identity.hpp"
#include "input/receiver/receiver.hpp"
#include "input/settings/settings_store.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorCall;

const std::string kId = "kvm-0000cccc";

struct Controlling {
  Controlling(Identity identity, const std::string& display)
      : store(std::make_shared<SettingsStore>(dir.path(), InputSettings{})) {
    // The real choice, on this test's display; no event devices on this machine.
    const EnvLookup env = [display](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "DISPLAY") return display;
      return std::nullopt;
    };
    const capture::CaptureFactory evdev_absent = [](capture::CaptureCallback, capture::GrabFlag) -> capture::StartResult {
      return std::unexpected(std::string("no event devices here"));
    };
    capture::CaptureFactory start = [env, display, evdev_absent](capture::CaptureCallback cb, capture::GrabFlag flag) {
      return capture::start(std::move(cb), std::move(flag), env, capture::x11::starter(display), evdev_absent);
    };
    controller = std::make_unique<InputController>(std::move(identity), "Controlling desk", shared, store,
                                                   [](const std::string&) { return std::nullopt; }, std::move(start));
  }
  void set_settings(const InputSettings& settings) {
    store->update([&](InputSettings& stored) { stored = settings; });
    controller->apply(settings);
  }

  testing::TempDir dir{"quorbel-controlling"};
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>(capture::make_grab_flag(), nullptr);
  std::unique_ptr<InputController> controller;
};

TEST(InputCaptureForwarding, TypedHotkeyEngagesTheTargetAndTheHotkeyBackRestoresTheDesktop) {
  if (auto why = testing::Xvfb::missing()) GTEST_SKIP() << *why;
  // Declared before the rig, so that the display outlives the devices that use it.
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::X11Client> typist;
  std::unique_ptr<testing::X11Client> desktop;
  auto made = testing::DeviceRig::create(2);
  if (!made) GTEST_SKIP() << made.error();
  testing::DeviceRig& rig = **made;
  testing::CapturedLog log("info");

  testing::DeviceThread& a = rig.device(0);
  a.run([&] {
    auto server = testing::Xvfb::start();
    if (!server) throw std::runtime_error(server.error());
    xvfb = std::move(*server);
    auto t = testing::X11Client::connect(xvfb->display());
    auto d = testing::X11Client::connect(xvfb->display());
    if (!t || !d) throw std::runtime_error("cannot connect to the test display");
    typist = std::move(*t);
    desktop = std::move(*d);
  });
  typist->no_acceleration();
  desktop->focused_window();

  Identity controller_identity = testing::make_identity();
  const std::string controller_key = controller_identity.fingerprint();
  testing::ControlledDevice* rx = rig.make<testing::ControlledDevice>(
      1, std::vector<TrustedHost>{TrustedHost{controller_key, "Controlling desk"}});
  rig.device(1).run([&] { rx->start(); });
  Controlling* tx = rig.make<Controlling>(0, std::move(controller_identity), xvfb->display());

  InputSettings settings;
  settings.host_enabled = true;
  InputTarget target;
  target.id = kId;
  target.name = "Receiving desk";
  target.ip = rig.ip(1);
  target.fingerprint = rx->shared->identity.fingerprint();
  target.confirmed = true;
  target.hotkey = {29, 56, 2};  // Ctrl+Alt+1
  settings.targets.push_back(target);
  a.run([&] { tx->set_settings(settings); });
  ASSERT_EQ(tx->controller->status().capture_backend, "X11 (XInput2)")
      << ::testing::PrintToString(tx->controller->status().capture_error);
  ASSERT_TRUE(testing::eventually([&] { return tx->shared->is_connected(kId); }, 10s));

  const auto type = [&](std::initializer_list<std::pair<std::uint8_t, bool>> keys) {
    for (auto [code, pressed] : keys) typist->key(code, pressed);
    typist->sync();
  };
  // Ctrl+Alt+1 typed (X keycodes 37, 64, 10), released 1, Alt, Ctrl.
  type({{37, true}, {64, true}, {10, true}, {10, false}, {64, false}, {37, false}});
  ASSERT_TRUE(testing::eventually([&] { return tx->controller->status().active == kId; }, 5s));
  ASSERT_TRUE(testing::eventually([&] { return !desktop->keyboard_grabbable(); }, 5s)) << "capture took no grab";
  const int presses_before = desktop->key_presses();

  type({{38, true}, {38, false}});  // a
  typist->move_by(6, -4);
  typist->sync();
  type({{56, true}, {56, false}});  // b
  ASSERT_TRUE(rx->record->wait_for_calls(6, 10s)) << ::testing::PrintToString(rx->record->calls());
  EXPECT_EQ(rx->record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::key(30, true), EmulatorCall::key(30, false),
                                       EmulatorCall::motion(6, -4), EmulatorCall::key(48, true),
                                       EmulatorCall::key(48, false)}));
  EXPECT_EQ(desktop->key_presses(), presses_before) << "A's window saw keys typed for B";

  // Ctrl+Alt+Esc back: Ctrl and Alt reach B, Esc does not; A gets its input again.
  rx->record->clear();
  type({{37, true}, {64, true}, {9, true}, {9, false}, {64, false}, {37, false}});
  ASSERT_TRUE(testing::eventually([&] { return !tx->controller->status().active; }, 5s));
  ASSERT_TRUE(rx->record->wait_for_calls(5, 10s));
  EXPECT_EQ(rx->record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::key(29, true), EmulatorCall::key(56, true),
                                       EmulatorCall::key(29, false), EmulatorCall::key(56, false),
                                       EmulatorCall::leave()}));
  EXPECT_TRUE(testing::eventually([&] { return desktop->keyboard_grabbable(); }, 5s));
  type({{38, true}, {38, false}});
  EXPECT_TRUE(testing::eventually([&] { return desktop->key_presses() == presses_before + 1; }));
  EXPECT_EQ(rx->record->calls().size(), 5u) << "nothing more reached B";
}

}  // namespace
}  // namespace quorbel::input
