// Both sides for real on loopback: the controller with a scripted capture switches to the
// input receiver (trusted, so no pairing questions), forwards captured input into the
// receiver's recording emulator, and takes control back with the local hotkey.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fixtures/common/temp_dir.hpp"
#include "fixtures/fakes/recording_emulator.hpp"
#include "fixtures/fakes/scripted_capture.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/controller/controller.hpp"
#include "input/receiver/receiver.hpp"
#include "input/settings/settings_store.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using capture::CapturedEvent;
using testing::EmulatorCall;

const std::string kId = "kvm-0000bbbb";

TEST(ControllerSwitching, HotkeysMoveControlToTheReceiverAndBack) {
  testing::ReceiverRig rig;
  rig.install_emulator();
  const auto host_identity = testing::make_identity();
  rig.trust(host_identity.fingerprint(), "Controlling desk");
  InputReceiver receiver(rig.shared);
  receiver.start();
  ASSERT_FALSE(receiver.listen_error()) << *receiver.listen_error();

  testing::TempDir dir;
  InputSettings settings;
  settings.host_enabled = true;
  settings.pointer_speed = 2.0F;
  InputTarget target;
  target.id = kId;
  target.name = "This Desk";
  target.ip = "127.0.0.1";
  target.fingerprint = rig.identity.fingerprint();
  target.hotkey = {29, 56, 2};
  target.confirmed = true;
  settings.targets.push_back(target);
  auto store = std::make_shared<SettingsStore>(dir.path(), settings);
  auto shared = std::make_shared<Shared>(capture::make_grab_flag(), nullptr);
  auto capture = std::make_shared<testing::ScriptedCaptureState>();
  InputController controller(host_identity, "Controlling desk", shared, store, PeerResolver{},
                             testing::scripted_capture_factory(capture));
  controller.apply(settings);
  ASSERT_TRUE(testing::eventually([&] { return shared->is_connected(kId); }, 10s));

  // Before the switch nothing is injected.
  capture->push(CapturedEvent::motion(5, 5));
  // Ctrl+Alt+2: the chord's keys never reach the receiver; Ctrl's release engages it.
  for (auto e : {CapturedEvent::key(29, true), CapturedEvent::key(56, true), CapturedEvent::key(2, true),
                 CapturedEvent::key(2, false), CapturedEvent::key(56, false), CapturedEvent::key(29, false),
                 CapturedEvent::motion(3, -1), CapturedEvent::key(30, true), CapturedEvent::key(30, true),
                 CapturedEvent::key(30, false), CapturedEvent::button(272, true)}) {
    capture->push(e);
  }
  ASSERT_TRUE(rig.record->wait_for_calls(5, 10s));
  EXPECT_TRUE(capture->wait_grab(true));
  EXPECT_EQ(controller.status().active, kId);
  EXPECT_EQ(rig.record->calls(), (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::motion(6, -2),
                                                            EmulatorCall::key(30, true), EmulatorCall::key(30, false),
                                                            EmulatorCall::button(272, true)}));
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& host : receiver.status(true).hosts) {
      if (host.controlling) return true;
    }
    return false;
  }));

  // Ctrl+Alt+Esc with the button still down: Ctrl and Alt reach the receiver, Esc does
  // not; on Leave the receiver lets go of everything the host left pressed.
  rig.record->clear();
  for (auto e : {CapturedEvent::key(29, true), CapturedEvent::key(56, true), CapturedEvent::key(1, true),
                 CapturedEvent::key(1, false), CapturedEvent::key(56, false), CapturedEvent::key(29, false)}) {
    capture->push(e);
  }
  EXPECT_TRUE(capture->wait_grab(false));
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& call : rig.record->calls()) {
      if (call == EmulatorCall::leave()) return true;
    }
    return false;
  }));
  const auto calls = rig.record->calls();
  EXPECT_EQ(std::vector<EmulatorCall>(calls.begin(), calls.begin() + 2),
            (std::vector<EmulatorCall>{EmulatorCall::key(29, true), EmulatorCall::key(56, true)}));
  for (const auto& call : calls) {
    EXPECT_NE(call, EmulatorCall::key(1, true));
  }
  // Everything held is released: the button, then the modifiers.
  EXPECT_NE(std::find(calls.begin(), calls.end(), EmulatorCall::button(272, false)), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), EmulatorCall::key(29, false)), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), EmulatorCall::key(56, false)), calls.end());
  EXPECT_EQ(controller.status().active, std::nullopt);

  // Afterwards captured input stays here.
  const auto before = rig.record->calls().size();
  capture->push(CapturedEvent::motion(1, 1));
  ASSERT_TRUE(capture->wait_delivered(19));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.record->calls().size(), before);

  controller.stop();
  receiver.stop();
}

}  // namespace
}  // namespace quorbel::input
