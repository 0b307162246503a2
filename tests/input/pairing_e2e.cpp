// Two complete devices, each in a network namespace of its own with discovery running:
// A adds B by the fingerprint that B announces, B's user approves, A's user confirms the
// code, A takes control of B by hotkey and from the device list, input typed and moved
// on A is injected on B, both settings files hold what the pairing taught them, the
// clipboard crosses once and does not come back, and forgetting A on B ends the link.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "fixtures/common/eventually.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "fixtures/fakes/fake_clipboard.hpp"
#include "fixtures/fakes/recording_emulator.hpp"
#include "fixtures/fakes/scripted_capture.hpp"
#include "fixtures/rigs/device_rig.hpp"
#include "input/controller/peer_resolver.hpp"
#include "input/input_service.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorCall;
using CapturedEvent = capture::CapturedEvent;

// One device: a thread inside its namespace that runs every call into the device's
// services, one at a time, as the shell's command thread would. Sockets and threads the
// services make are then in that namespace.
class Device {
 public:
  Device(const testing::NetnsLab& lab, int index, std::string name)
      : name_(std::move(name)), thread_(std::make_unique<testing::DeviceThread>(lab, index)) {}
  ~Device() {
    run([this] {
      service.reset();
      if (discovery) {
        if (auto locked = discovery->lock()) (*locked)->stop();
      }
    });
    thread_.reset();
  }

  template <typename F>
  auto run(F body) -> decltype(body()) {
    return thread_->run(std::move(body));
  }

  void start() {
    run([this] {
      discovery::DiscoveryHooks hooks;
      hooks.hostname = [n = name_] { return n; };
      discovery = std::make_shared<support::Guarded<discovery::NetworkDiscovery>>(
          std::in_place, std::make_shared<discovery::AdvertisedReceivers>(), advertised, hooks);
      (*discovery->lock())->start();
      InputPlatform platform;
      platform.emulator = testing::RecordingEmulatorFactory(emulated).factory();
      platform.capture = testing::scripted_capture_factory(capture);
      platform.clipboard = testing::fake_clipboard_factory(desktop);
      platform.dev = dir.path() / "no-dev";
      platform.timing.initial_backoff = 200ms;
      auto made = InputService::create(dir.path(), name_, make_peer_resolver(discovery), advertised,
                                        std::move(platform));
      ASSERT_TRUE(made) << made.error();
      service = std::move(*made);
      service->apply();
    });
  }

  InputStatus status() {
    return run([this] { return service->status(); });
  }
  std::string fingerprint() {
    return run([this] { return service->identity().fingerprint(); });
  }
  std::string input_json() const {
    std::ifstream in(dir.path() / config::FILE_NAME, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::TempDir dir{"quorbel-e2e"};
  std::shared_ptr<testing::EmulatorRecord> emulated = std::make_shared<testing::EmulatorRecord>();
  std::shared_ptr<testing::ScriptedCaptureState> capture = std::make_shared<testing::ScriptedCaptureState>();
  std::shared_ptr<testing::FakeClipboard> desktop = std::make_shared<testing::FakeClipboard>();
  discovery::AdvertisedInputCell advertised = std::make_shared<discovery::AdvertisedInput>();
  std::shared_ptr<support::Guarded<discovery::NetworkDiscovery>> discovery;
  std::unique_ptr<InputService> service;

 private:
  std::string name_;
  std::unique_ptr<testing::DeviceThread> thread_;
};

// Two whole input services handshake over real sockets here: allow them longer than a field
// takes to change.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return testing::eventually(done, timeout, 25ms);
}

std::optional<TargetStatus> target_of(const InputStatus& status, const std::string& id) {
  for (const auto& t : status.controller.targets) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// The calls recorded after the last Enter.
std::vector<EmulatorCall> since_enter(const std::vector<EmulatorCall>& calls) {
  auto it = std::find(calls.rbegin(), calls.rend(), EmulatorCall::enter());
  if (it == calls.rend()) return {};
  return {it.base(), calls.end()};
}

TEST(InputEndToEnd, PairEngageInjectShareAndForget) {
  auto lab = testing::NetnsLab::create(2);
  if (!lab) GTEST_SKIP() << lab.error();
  Device a(**lab, 0, "device-a");
  Device b(**lab, 1, "device-b");
  a.start();
  b.start();
  ASSERT_TRUE(a.service && b.service);
  const std::string fp_a = a.fingerprint();
  const std::string fp_b = b.fingerprint();

  // B lets other devices control it; its capability reaches A through discovery.
  b.run([&] {
    InputSettings s;
    s.receive_enabled = true;
    b.service->set_settings(s);
  });
  std::optional<discovery::NetworkDevice> found;
  ASSERT_TRUE(wait_until([&] {
    auto devices = (*a.discovery->lock())->get_discovered_devices();
    for (const auto& d : devices) {
      if (d.input && d.input->fingerprint == fp_b) found = d;
    }
    return found.has_value();
  }))
      << "B's capability never reached A";
  EXPECT_EQ(found->ip, (*lab)->ip(1));

  // A adds B by that fingerprint; the stored address is stale, so only the resolver
  // leads the link to B.
  a.run([&] {
    InputSettings s;
    s.host_enabled = true;
    s.pointer_speed = 2.0F;
    s.targets = {InputTarget{"desk-b", found->hostname, "192.0.2.1", found->input->fingerprint, {29, 2}, true}};
    auto stored = a.service->set_settings(s);
    EXPECT_FALSE(stored.targets.at(0).confirmed);
  });

  // B's user sees the request and approves it.
  std::optional<PairingRequest> request;
  ASSERT_TRUE(wait_until([&] {
    auto pending = b.status().receiver.pending;
    if (!pending.empty()) request = pending.front();
    return request.has_value();
  }))
      << "no pairing request on B";
  EXPECT_EQ(request->fingerprint, fp_a);
  EXPECT_EQ(request->name, "device-a");
  ASSERT_TRUE(b.run([&] { return b.service->decide_pairing(request->id, true); }));

  // A's user compares the code and confirms it.
  std::optional<TargetStatus> waiting;
  ASSERT_TRUE(wait_until([&] {
    waiting = target_of(a.status(), "desk-b");
    return waiting && waiting->needs_confirmation && waiting->pairing_code;
  }))
      << "A never showed the code";
  EXPECT_EQ(*waiting->pairing_code, request->code);
  EXPECT_EQ(waiting->ip, (*lab)->ip(1));
  ASSERT_TRUE(a.run([&] { return a.service->confirm_target("desk-b", *waiting->pairing_code, true); }));
  ASSERT_TRUE(wait_until([&] {
    auto t = target_of(a.status(), "desk-b");
    return t && t->state == LinkState::Connected;
  }));
  EXPECT_TRUE(wait_until([&] { return b.status().receiver.hosts.size() == 1; }));

  // Hotkey Ctrl+1 on A engages B once the chord is let go.
  a.capture->script({CapturedEvent::key(29, true), CapturedEvent::key(2, true), CapturedEvent::key(2, false),
                     CapturedEvent::key(29, false)});
  ASSERT_TRUE(wait_until([&] { return b.emulated->calls_of(EmulatorCall::Kind::Enter).size() == 1; }));
  EXPECT_EQ(b.emulated->calls_of(EmulatorCall::Kind::Key).size(), 0U) << "the hotkey leaked to B";
  EXPECT_EQ(a.status().controller.active, "desk-b");
  EXPECT_TRUE(a.capture->wait_grab(true));
  a.capture->push(CapturedEvent::key(30, true));
  a.capture->push(CapturedEvent::key(30, false));
  a.capture->push(CapturedEvent::motion(3, 4));
  ASSERT_TRUE(wait_until([&] { return since_enter(b.emulated->calls()).size() >= 3; }));
  EXPECT_EQ(since_enter(b.emulated->calls()),
            (std::vector<EmulatorCall>{EmulatorCall::key(30, true), EmulatorCall::key(30, false),
                                       EmulatorCall::motion(6, 8)}));
  auto hosts = b.status().receiver.hosts;
  ASSERT_EQ(hosts.size(), 1U);
  EXPECT_TRUE(hosts[0].controlling);

  // Back to A, then B again from the device list; on-screen input follows.
  ASSERT_TRUE(a.run([&] { return a.service->set_active(std::nullopt); }));
  ASSERT_TRUE(wait_until([&] { return b.emulated->calls().back() == EmulatorCall::leave(); }));
  ASSERT_TRUE(a.run([&] { return a.service->set_active("desk-b"); }));
  ASSERT_TRUE(wait_until([&] { return b.emulated->calls_of(EmulatorCall::Kind::Enter).size() == 2; }));
  a.run([&] {
    a.service->inject(CapturedEvent::key(31, true));
    a.service->inject(CapturedEvent::key(31, false));
    a.service->inject(CapturedEvent::motion(3, 4));
    a.service->inject(CapturedEvent::scroll(3, 4));
    a.service->inject(CapturedEvent::button(272, true));
    a.service->inject(CapturedEvent::button(272, false));
    a.service->send_text("olá");
  });
  ASSERT_TRUE(wait_until([&] { return since_enter(b.emulated->calls()).size() >= 7; }));
  EXPECT_EQ(since_enter(b.emulated->calls()),
            (std::vector<EmulatorCall>{EmulatorCall::key(31, true), EmulatorCall::key(31, false),
                                       EmulatorCall::motion(6, 8), EmulatorCall::scroll(3, 4),
                                       EmulatorCall::button(272, true), EmulatorCall::button(272, false),
                                       EmulatorCall::text_of("olá")}));

  // B's user takes control back while A holds Shift down on B: B lets the key go and A
  // hears that control came back.
  a.run([&] { a.service->inject(CapturedEvent::key(42, true)); });
  ASSERT_TRUE(wait_until([&] { return b.emulated->calls().back() == EmulatorCall::key(42, true); }));
  ASSERT_TRUE(b.run([&] { return b.service->release_control(); }));
  EXPECT_TRUE(wait_until([&] { return !a.status().controller.active.has_value(); }));
  EXPECT_TRUE(wait_until(
      [&] { return b.emulated->calls_of(EmulatorCall::Kind::Key).back() == EmulatorCall::key(42, false); }));
  EXPECT_FALSE(b.status().receiver.hosts.at(0).controlling);
  EXPECT_FALSE(b.run([&] { return b.service->release_control(); }));
  ASSERT_TRUE(a.run([&] { return a.service->set_active("desk-b"); }));
  ASSERT_TRUE(wait_until([&] { return b.emulated->calls_of(EmulatorCall::Kind::Enter).size() == 3; }));

  // What each side learned is on disk.
  const std::string a_json = fmt::format(R"j({{
  "host_enabled": true,
  "receive_enabled": false,
  "targets": [
    {{
      "id": "desk-b",
      "name": "device-b",
      "ip": "192.0.2.1",
      "fingerprint": "{}",
      "hotkey": [
        29,
        2
      ],
      "confirmed": true
    }}
  ],
  "local_hotkey": [
    29,
    56,
    1
  ],
  "cycle_hotkey": [],
  "trusted_hosts": [],
  "pointer_speed": 2.0,
  "share_clipboard": true,
  "portal_restore_token": null
}})j",
                                         fp_b);
  const std::string b_json = fmt::format(R"j({{
  "host_enabled": false,
  "receive_enabled": true,
  "targets": [],
  "local_hotkey": [
    29,
    56,
    1
  ],
  "cycle_hotkey": [],
  "trusted_hosts": [
    {{
      "fingerprint": "{}",
      "name": "device-a"
    }}
  ],
  "pointer_speed": 1.0,
  "share_clipboard": true,
  "portal_restore_token": null
}})j",
                                         fp_a);
  EXPECT_EQ(a.input_json(), a_json);
  EXPECT_EQ(b.input_json(), b_json);

  // Text copied on A lands on B's clipboard once and is not sent back to A.
  a.desktop->copy(clipboard::Content::text("shared from A"));
  EXPECT_TRUE(b.desktop->wait_last_write(clipboard::Content::text("shared from A"), 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a.desktop->writes().empty());
  EXPECT_EQ(b.desktop->writes().size(), 1U);

  // B forgets A (the fingerprint in lower case): the link closes, control comes back to
  // A, and A has to ask again.
  std::string lower = fp_a;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  b.run([&] { b.service->forget_host(lower); });
  EXPECT_TRUE(b.status().settings.trusted_hosts.empty());
  EXPECT_EQ(b.input_json().find(fp_a), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return !a.status().controller.active.has_value(); }));
  EXPECT_TRUE(wait_until([&] {
    auto pending = b.status().receiver.pending;
    return !pending.empty() && pending.front().fingerprint == fp_a && pending.front().id != request->id;
  })) << "A did not ask again after being forgotten";
  EXPECT_EQ(b.emulated->calls().back(), EmulatorCall::leave());

  // This time B's user declines: A shows the refusal.
  auto again = b.status().receiver.pending.at(0);
  ASSERT_TRUE(b.run([&] { return b.service->decide_pairing(again.id, false); }));
  EXPECT_TRUE(wait_until([&] {
    auto t = target_of(a.status(), "desk-b");
    return t && t->state == LinkState::Rejected;
  })) << "A did not show the refusal";
  EXPECT_TRUE(b.status().settings.trusted_hosts.empty());
}

}  // namespace
}  // namespace quorbel::input
