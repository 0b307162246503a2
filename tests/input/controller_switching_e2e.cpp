// Two devices, each in a network namespace of its own on one bridge: the controlling
// device (the controller with a scripted capture) and the controlled one (the input
// receiver with a recording emulator). The controller is turned down once, finds the
// receiver through the peer resolver, pairs with it (approved there, code confirmed
// here), switches control to it and back by hotkey, gets the link back with the growing
// retry delay after the receiver restarts, and refuses the receiver once its key changed.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/fakes/recording_emulator.hpp"
#include "fixtures/fakes/scripted_capture.hpp"
#include "fixtures/rigs/controlled_device.hpp"
#include "fixtures/rigs/device_rig.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/controller/controller.hpp"
#include "input/link/identity.hpp"
#include "input/receiver/receiver.hpp"
#include "input/settings/settings_store.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using capture::CapturedEvent;
using testing::EmulatorCall;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kId = "kvm-0000bbbb";

// Peer discovery as the controlling device sees it: the receiver's input capability as
// the receiver publishes it, at the receiver's address. Link workers ask before every
// connection attempt to a pinned target, so the calls are the attempts' start times.
class Discovery {
 public:
  Discovery(discovery::AdvertisedInputCell cell, std::string ip) : cell_(std::move(cell)), ip_(std::move(ip)) {}

  std::optional<std::string> resolve(const std::string& fingerprint) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Clock::now());
    }
    auto published = cell_->lock();
    if (!published || !published->get() || !same_fingerprint(published->get()->fingerprint, fingerprint)) {
      return std::nullopt;
    }
    return ip_;
  }
  std::vector<Clock::time_point> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const { return calls().size(); }

 private:
  const discovery::AdvertisedInputCell cell_;
  const std::string ip_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> calls_;
};

// The controlling device: its settings store, the controller's shared state, the
// scripted capture and the controller.
struct ControllingDevice {
  explicit ControllingDevice(PeerResolver resolver)
      : store(std::make_shared<SettingsStore>(dir.path(), InputSettings{})),
        controller(std::make_unique<InputController>(testing::make_identity(), "Controlling desk", shared, store,
                                                     std::move(resolver),
                                                     testing::scripted_capture_factory(capture))) {}

  // The settings change as the input service makes it: stored, then applied.
  void set_settings(const InputSettings& settings) {
    store->update([&](InputSettings& stored) { stored = settings; });
    controller->apply(settings);
  }

  // The local user says the codes on both screens match; what the input service's code
  // confirmation does.
  std::expected<void, std::string> confirm_code(const std::string& id, std::uint32_t code) {
    {
      auto table = shared->targets.lock();
      if (!table) return std::unexpected(std::string("Controller poisoned"));
      auto found = table->get().find(id);
      if (found == table->get().end()) return std::unexpected(std::string("That device isn't connecting"));
      auto& record = found->second;
      if (!record.needs_confirmation || record.pairing_code != code) {
        return std::unexpected(std::string("That code is out of date; compare the one shown now"));
      }
      record.needs_confirmation = false;
      if (auto held = std::exchange(record.held_sender, std::nullopt)) shared->link_up(id, record, std::move(*held));
    }
    store->update([&](InputSettings& settings) {
      for (auto& target : settings.targets) {
        if (target.id == id) {
          target.confirmed = true;
          break;
        }
      }
    });
    return {};
  }

  TargetStatus target() {
    auto status = controller->status();
    return status.targets.empty() ? TargetStatus{} : status.targets.front();
  }
  bool wait_state(LinkState state, milliseconds timeout = 10s) {
    return testing::eventually([&] { return target().state == state; }, timeout);
  }

  testing::TempDir dir{"quorbel-controlling"};
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>(capture::make_grab_flag(), nullptr);
  std::shared_ptr<testing::ScriptedCaptureState> capture = std::make_shared<testing::ScriptedCaptureState>();
  std::unique_ptr<InputController> controller;
};

void push_all(testing::ScriptedCaptureState& capture, std::initializer_list<CapturedEvent> events) {
  for (const auto& e : events) capture.push(e);
}

// Ctrl+Alt+2, the target's hotkey, released Alt first and Ctrl last.
const std::initializer_list<CapturedEvent> kSwitchChord = {
    CapturedEvent::key(29, true),  CapturedEvent::key(56, true),  CapturedEvent::key(2, true),
    CapturedEvent::key(2, false),  CapturedEvent::key(56, false), CapturedEvent::key(29, false)};

TEST(InputControllerSwitching, TwoDevicesPairSwitchReconnectAndRefuseAChangedKey) {
  // Device 2 is a machine where nothing listens: the stale address of the target.
  auto made = testing::DeviceRig::create(3, 2);
  if (!made) GTEST_SKIP() << made.error();
  testing::DeviceRig& rig = **made;
  const std::string receiver_ip = rig.ip(1);
  const std::string stale_ip = rig.ip(2);
  testing::CapturedLog log("info");

  testing::DeviceThread& a = rig.device(0);
  testing::DeviceThread& b = rig.device(1);
  testing::ControlledDevice* rx = rig.make<testing::ControlledDevice>(1);
  b.run([&] { rx->start(); });
  auto discovery = std::make_shared<Discovery>(rx->cell, receiver_ip);
  ControllingDevice* tx = rig.make<ControllingDevice>(
      0, [discovery](const std::string& fingerprint) { return discovery->resolve(fingerprint); });
  const std::string first_key = rx->fingerprint();

  // 1. A new target, not yet paired, at its address: the receiver's user declines.
  InputSettings settings;
  settings.host_enabled = true;
  InputTarget target;
  target.id = kId;
  target.name = "Receiving desk";
  target.ip = receiver_ip;
  target.hotkey = {29, 56, 2};
  settings.targets.push_back(target);
  a.run([&] { tx->set_settings(settings); });
  ASSERT_TRUE(tx->wait_state(LinkState::AwaitingApproval)) << ::testing::PrintToString(tx->target().error);
  auto request = rx->wait_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "Controlling desk");
  // Both screens show the same code.
  EXPECT_EQ(tx->target().pairing_code, request->code);
  // The first link pinned the receiver's key, still to be confirmed.
  ASSERT_EQ(tx->store->get().targets.size(), 1u);
  EXPECT_EQ(tx->store->get().targets[0].fingerprint, first_key);
  EXPECT_FALSE(tx->store->get().targets[0].confirmed);
  ASSERT_TRUE(rx->decide(request->id, false));
  ASSERT_TRUE(tx->wait_state(LinkState::Rejected));
  EXPECT_EQ(tx->target().error, "The other device declined pairing");
  EXPECT_FALSE(tx->target().pairing_code);
  EXPECT_TRUE(testing::eventually([&] { return rx->shared->requests().empty() && rx->shared->hosts().empty(); }));
  EXPECT_TRUE(rx->store->get().trusted_hosts.empty());
  EXPECT_TRUE(rx->record->calls().empty());
  // A declined address is not asked about again for a while; the user here asks again
  // after that pause, which the test skips rather than waits out.
  if (auto paused = rx->shared->declined.lock()) paused->get().clear();

  // 2. The target pinned to the receiver's key, its stored address stale: the resolver
  // finds it. Approved there, the code confirmed here.
  const auto tried_before = discovery->count();
  settings.targets[0].fingerprint = first_key;
  settings.targets[0].confirmed = false;
  settings.targets[0].ip = stale_ip;
  a.run([&] { tx->set_settings(settings); });
  ASSERT_TRUE(tx->wait_state(LinkState::AwaitingApproval)) << ::testing::PrintToString(tx->target().error);
  EXPECT_GT(discovery->count(), tried_before);
  EXPECT_EQ(tx->target().ip, receiver_ip);
  request = rx->wait_request();
  ASSERT_TRUE(request);
  const auto code = request->code;
  EXPECT_EQ(tx->target().pairing_code, code);
  ASSERT_TRUE(rx->decide(request->id, true));
  ASSERT_TRUE(tx->wait_state(LinkState::ConfirmCode));
  EXPECT_TRUE(tx->target().needs_confirmation);
  EXPECT_EQ(tx->target().pairing_code, code);
  EXPECT_FALSE(tx->shared->is_connected(kId));
  ASSERT_EQ(rx->store->get().trusted_hosts.size(), 1u);
  EXPECT_EQ(rx->store->get().trusted_hosts[0].name, "Controlling desk");
  const std::string controller_key = rx->store->get().trusted_hosts[0].fingerprint;
  const auto confirmed = tx->confirm_code(kId, code);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(tx->target().state, LinkState::Connected);
  EXPECT_TRUE(tx->shared->is_connected(kId));
  EXPECT_TRUE(tx->store->get().targets[0].confirmed);
  EXPECT_EQ(log.wait_count("[INPUT] Paired with Controlling desk", 1), 1u);

  // 3. Ctrl+Alt+2 hands control over: none of the chord's keys reaches the receiver, the
  // release of Ctrl (the last key up) engages it, and what follows is injected there.
  auto& capture = *tx->capture;
  push_all(capture, {CapturedEvent::motion(5, 5)});
  push_all(capture, kSwitchChord);
  push_all(capture, {CapturedEvent::motion(3, -1), CapturedEvent::key(30, true), CapturedEvent::key(30, true),
                     CapturedEvent::key(30, false), CapturedEvent::button(272, true)});
  ASSERT_TRUE(rx->record->wait_for_calls(5, 10s));
  EXPECT_TRUE(capture.wait_grab(true));
  EXPECT_EQ(tx->controller->status().active, kId);
  EXPECT_EQ(rx->record->calls(), (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::motion(3, -1),
                                                            EmulatorCall::key(30, true), EmulatorCall::key(30, false),
                                                            EmulatorCall::button(272, true)}));
  EXPECT_TRUE(testing::eventually([&] { return rx->host_controls(); }));
  for (const auto& host : rx->shared->hosts()) EXPECT_EQ(host.fingerprint, controller_key);

  // Ctrl+Alt+Esc, the button still down: Ctrl and Alt reach the receiver, Esc does not;
  // the Leave releases everything the controller left pressed there.
  rx->record->clear();
  push_all(capture, {CapturedEvent::key(29, true), CapturedEvent::key(56, true), CapturedEvent::key(1, true),
                     CapturedEvent::key(1, false), CapturedEvent::key(56, false), CapturedEvent::key(29, false)});
  EXPECT_TRUE(capture.wait_grab(false));
  ASSERT_TRUE(rx->record->wait_for_calls(6, 10s));
  EXPECT_EQ(rx->record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::key(29, true), EmulatorCall::key(56, true),
                                       EmulatorCall::button(272, false), EmulatorCall::key(29, false),
                                       EmulatorCall::key(56, false), EmulatorCall::leave()}));
  EXPECT_EQ(tx->controller->status().active, std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return !rx->host_controls(); }));

  // 4. The receiver stops and starts again. The controller's attempts come after growing
  // delays: 1 s, then 2 s, then 3 s, the one that finds the receiver back.
  const auto base = discovery->count();
  const auto stopped_at = Clock::now();
  b.run([&] { rx->receiver->stop(); });
  ASSERT_TRUE(testing::eventually([&] { return discovery->count() >= base + 3; }, 20s));
  // Connection refused comes back at once; give the third attempt time to fail.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(discovery->count(), base + 3);
  EXPECT_EQ(tx->target().state, LinkState::Disconnected);
  EXPECT_TRUE(tx->target().error.has_value());
  EXPECT_FALSE(tx->shared->is_connected(kId));
  b.run([&] { rx->receiver->start(); });
  // Trusted there and confirmed here: straight to connected.
  ASSERT_TRUE(tx->wait_state(LinkState::Connected, 15s)) << ::testing::PrintToString(tx->target().error);
  const auto calls = discovery->calls();
  ASSERT_EQ(calls.size(), base + 4);
  const auto gap = [&](std::size_t i) {
    return std::chrono::duration_cast<milliseconds>(calls[base + i + 1] - calls[base + i]);
  };
  // The link's end is noticed within a ping interval, then the pause after a normal end.
  const auto first = std::chrono::duration_cast<milliseconds>(calls[base] - stopped_at);
  EXPECT_GE(first, 450ms);
  EXPECT_LT(first, 3000ms);
  const std::vector<milliseconds> expected = {1000ms, 2000ms, 3000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(gap(i), expected[i] - 50ms) << "gap " << i;
    EXPECT_LT(gap(i), expected[i] + 1000ms) << "gap " << i;
  }
  EXPECT_GT(gap(1), gap(0) + 500ms);
  EXPECT_GT(gap(2), gap(1) + 500ms);
  EXPECT_TRUE(rx->shared->requests().empty());

  // The link that came back carries input.
  rx->record->clear();
  push_all(capture, kSwitchChord);
  push_all(capture, {CapturedEvent::key(48, true), CapturedEvent::key(48, false)});
  ASSERT_TRUE(rx->record->wait_for_calls(3, 10s));
  EXPECT_EQ(rx->record->calls(), (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::key(48, true),
                                                            EmulatorCall::key(48, false)}));
  EXPECT_EQ(tx->controller->status().active, kId);

  // 5. The receiver comes back with a new identity.key, announcing its new key. The user
  // gives the controller the receiver's address; it is refused for the changed key and
  // nothing reaches the receiver.
  b.run([&] {
    rx->stop();
    std::filesystem::remove(rx->dir / IDENTITY_FILE_NAME);
    rx->start();
  });
  ASSERT_NE(rx->fingerprint(), first_key);
  // The engaged target's link went down: control is back here.
  EXPECT_TRUE(testing::eventually([&] { return !tx->controller->status().active; }, 10s));
  EXPECT_TRUE(capture.wait_grab(false));
  EXPECT_EQ(log.wait_count("[INPUT] Lost the link to kvm-0000bbbb; control returns here", 1), 1u);
  rx->record->clear();
  const auto sessions_before = rx->shared->next_id.load();
  settings = tx->store->get();
  settings.targets[0].ip = receiver_ip;
  a.run([&] { tx->set_settings(settings); });
  ASSERT_TRUE(tx->wait_state(LinkState::KeyMismatch)) << ::testing::PrintToString(tx->target().error);
  EXPECT_EQ(tx->target().error, receiver_ip +
                                    " has a different identity than the paired device; remove and re-add it if "
                                    "this is expected");
  // The receiver saw one connection, which the controller closed.
  EXPECT_TRUE(testing::eventually([&] { return rx->shared->next_id.load() >= sessions_before + 1; }));
  EXPECT_TRUE(testing::eventually([&] { return rx->shared->hosts().empty(); }));
  // The target's hotkey does nothing while the link is refused.
  const auto delivered = capture.deliveries().size();
  push_all(capture, kSwitchChord);
  push_all(capture, {CapturedEvent::key(48, true), CapturedEvent::key(48, false)});
  ASSERT_TRUE(capture.wait_delivered(delivered + 8));
  EXPECT_EQ(log.wait_count("[INPUT] Hotkey for kvm-0000bbbb ignored: not connected", 1), 1u);
  tx->shared->send_to(kId, InputMsg::Key{30, true});
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rx->record->calls().empty());
  EXPECT_FALSE(rx->host_controls());
  EXPECT_EQ(rx->shared->next_id.load(), sessions_before + 1);
  EXPECT_EQ(tx->target().state, LinkState::KeyMismatch);
  EXPECT_EQ(tx->store->get().targets[0].fingerprint, first_key);
}

}  // namespace
}  // namespace quorbel::input
