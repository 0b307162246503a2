// The controlling side against a scripted controlled-side peer on loopback: a real secure
// link (the peer runs the responder handshake), the real link workers and the controller,
// with a scripted capture in place of the platform capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/common/threads.hpp"
#include "fixtures/fakes/fake_clipboard.hpp"
#include "fixtures/fakes/scripted_capture.hpp"
#include "i18n/i18n.hpp"
#include "input/controller/controller.hpp"
#include "input/link/secure.hpp"
#include "input/settings/settings_store.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using capture::CapturedEvent;
using Clock = std::chrono::steady_clock;

Identity make_identity() {
  auto pair = crypto::noise::generate_keypair();
  EXPECT_TRUE(pair.has_value());
  return Identity{pair->private_key, pair->public_key};
}

// A controlled device as far as the link goes: listens on the input port, runs the
// responder handshake, then plays its part of the script for every connection.
class ScriptedPeer {
 public:
  enum class Mode {
    Accept,           // PairingPending, then PairingAccepted; answers pings
    Decline,          // PairingPending, then PairingDeclined
    AcceptThenClose,  // PairingAccepted, then closes after 200 ms
    DropBeforeHello,  // closes the connection before any handshake
  };

  explicit ScriptedPeer(Mode mode) : mode_(mode), identity_(make_identity()) {
    auto listener = support::net::TcpListener::bind(*support::net::SocketAddr::parse_ip("127.0.0.1", INPUT_PORT));
    EXPECT_TRUE(listener.has_value()) << listener.error();
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }

  void set_mode(Mode mode) { mode_ = mode; }
  // Sends on the live link, if there is one.
  bool send(const InputMsg& message) {
    std::lock_guard lock(mutex_);
    return current_ && current_->send(message).has_value();
  }
  std::string fingerprint() const { return identity_.fingerprint(); }

  std::vector<Clock::time_point> accepts() const {
    std::lock_guard lock(mutex_);
    return accepts_;
  }
  int handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }
  std::optional<std::uint32_t> last_code() const {
    std::lock_guard lock(mutex_);
    return last_code_;
  }
  // Every message received but pings.
  std::vector<InputMsg> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  bool wait_accepts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepts_.size() >= count; });
  }

 private:
  void serve() {
    while (!stop_) {
      auto accepted = listener_->accept(50ms);
      if (!accepted || !*accepted) {
        continue;
      }
      // The mode of this connection is fixed when it is accepted.
      const Mode mode = mode_.load();
      {
        std::lock_guard lock(mutex_);
        accepts_.push_back(Clock::now());
      }
      changed_.notify_all();
      if (mode == Mode::DropBeforeHello) {
        continue;  // the stream closes here
      }
      auto link = handshake(std::move(**accepted), identity_.private_key, "Scripted peer", false);
      if (!link) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        ++handshakes_;
        last_code_ = link->code;
      }
      session(*link, mode);
    }
  }

  void session(EstablishedLink& link, Mode mode) {
    {
      std::lock_guard lock(mutex_);
      current_ = link.sender;
    }
    struct Forget {
      ScriptedPeer& peer;
      ~Forget() {
        std::lock_guard lock(peer.mutex_);
        peer.current_.reset();
      }
    } forget{*this};
    if (mode == Mode::Accept || mode == Mode::Decline) {
      // Any code: the controlling side shows its own.
      (void)link.sender.send(InputMsg::PairingPending{999999});
      std::this_thread::sleep_for(500ms);
    }
    if (mode == Mode::Decline) {
      (void)link.sender.send(InputMsg::PairingDeclined{});
    } else {
      (void)link.sender.send(InputMsg::PairingAccepted{});
    }
    const auto started = Clock::now();
    while (!stop_) {
      if (mode == Mode::AcceptThenClose && Clock::now() - started > 200ms) {
        link.sender.close();
        return;
      }
      auto message = link.receiver.recv();
      if (!message) {
        return;
      }
      std::lock_guard lock(mutex_);
      if (message->is<InputMsg::Ping>()) {
        ++pings_;
        (void)link.sender.send(InputMsg::Pong{});
      } else {
        received_.push_back(std::move(*message));
      }
      changed_.notify_all();
    }
  }

  std::atomic<Mode> mode_;
  Identity identity_;
  std::optional<support::net::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Clock::time_point> accepts_;
  int handshakes_ = 0;
  std::optional<std::uint32_t> last_code_;
  std::vector<InputMsg> received_;
  std::optional<LinkSender> current_;
  int pings_ = 0;
  std::thread thread_;
};

class ControllerLinkTest : public ::testing::Test {
 protected:
  void make_controller(const InputSettings& initial, PeerResolver resolver = {},
                       std::shared_ptr<clipboard::ClipboardSync> clipboard = nullptr) {
    store = std::make_shared<SettingsStore>(dir.path(), initial);
    shared = std::make_shared<Shared>(capture::make_grab_flag(), std::move(clipboard));
    controller = std::make_unique<InputController>(make_identity(), "Controlling desk", shared, store,
                                                   std::move(resolver), testing::scripted_capture_factory(capture));
    controller->apply(initial);
  }
  void TearDown() override {
    if (controller) {
      controller->stop();
    }
  }

  static InputSettings settings_with(InputTarget target) {
    InputSettings s;
    s.host_enabled = true;
    s.targets.push_back(std::move(target));
    return s;
  }
  static InputTarget target(std::string ip, std::optional<std::string> fingerprint = std::nullopt,
                            bool confirmed = true) {
    InputTarget t;
    t.id = "kvm-0000aaaa";
    t.name = "Laptop";
    t.ip = std::move(ip);
    t.fingerprint = std::move(fingerprint);
    t.hotkey = {29, 56, 2};
    t.confirmed = confirmed;
    return t;
  }

  TargetStatus status_of_target() {
    auto status = controller->status();
    EXPECT_EQ(status.targets.size(), 1u);
    return status.targets.empty() ? TargetStatus{} : status.targets.front();
  }
  bool wait_state(LinkState state, std::chrono::milliseconds timeout = 5s) {
    return testing::eventually([&] { return status_of_target().state == state; }, timeout, 10ms);
  }

  testing::TempDir dir;
  std::shared_ptr<testing::ScriptedCaptureState> capture = std::make_shared<testing::ScriptedCaptureState>();
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<Shared> shared;
  std::unique_ptr<InputController> controller;
};

const std::string kId = "kvm-0000aaaa";

TEST_F(ControllerLinkTest, FirstPairingPinsTheKeyAndHoldsTheLinkUntilTheCodeIsConfirmed) {
  ScriptedPeer peer(ScriptedPeer::Mode::Accept);
  make_controller(settings_with(target("127.0.0.1")));
  ASSERT_TRUE(wait_state(LinkState::AwaitingApproval));
  ASSERT_TRUE(peer.last_code());
  // The code shown is the link's own, not the one the peer put in its message.
  EXPECT_EQ(status_of_target().pairing_code, peer.last_code());
  EXPECT_NE(status_of_target().pairing_code, 999999u);

  ASSERT_TRUE(wait_state(LinkState::ConfirmCode));
  auto status = status_of_target();
  EXPECT_EQ(status.pairing_code, peer.last_code());
  EXPECT_TRUE(status.needs_confirmation);
  EXPECT_EQ(status.ip, "127.0.0.1");
  EXPECT_FALSE(shared->is_connected(kId));
  const auto stored = store->get();
  ASSERT_EQ(stored.targets.size(), 1u);
  EXPECT_EQ(stored.targets[0].fingerprint, peer.fingerprint());
  EXPECT_FALSE(stored.targets[0].confirmed);

  // Until the code is confirmed nothing but pings reaches the peer.
  shared->send_to(kId, InputMsg::Key{30, true});
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(peer.received().empty());
  EXPECT_GE(peer.pings(), 1);

  // The user confirms: the held queue becomes the live link.
  {
    auto table = shared->targets.lock();
    auto& record = (*table)->at(kId);
    ASSERT_TRUE(record.held_sender);
    auto held = *record.held_sender;
    shared->link_up(kId, record, held);
  }
  EXPECT_TRUE(shared->is_connected(kId));
  EXPECT_EQ(status_of_target().state, LinkState::Connected);
  EXPECT_FALSE(status_of_target().pairing_code);
  shared->send_to(kId, InputMsg::Key{31, true});
  ASSERT_TRUE(peer.wait_received(1));
  EXPECT_EQ(peer.received().front(), (InputMsg{InputMsg::Key{31, true}}));
}

TEST_F(ControllerLinkTest, ConfirmedTargetConnectsAndGetsForwardedInput) {
  ScriptedPeer peer(ScriptedPeer::Mode::Accept);
  // Stored in lower case, reported in upper case: the same key.
  std::string pin = peer.fingerprint();
  for (auto& c : pin) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto settings = settings_with(target("127.0.0.1", pin, true));
  settings.pointer_speed = 1.5F;
  make_controller(settings);
  ASSERT_TRUE(wait_state(LinkState::Connected));
  EXPECT_FALSE(status_of_target().needs_confirmation);
  EXPECT_EQ(controller->status().capture_backend, "evdev");

  // Ctrl+Alt+2 switches to the target; the release of Ctrl (the last key up) engages it.
  capture->push(CapturedEvent::key(29, true));
  capture->push(CapturedEvent::key(56, true));
  capture->push(CapturedEvent::key(2, true));
  capture->push(CapturedEvent::key(2, false));
  capture->push(CapturedEvent::key(56, false));
  capture->push(CapturedEvent::key(29, false));
  capture->push(CapturedEvent::motion(2, -4));
  capture->push(CapturedEvent::scroll(0, 120));
  ASSERT_TRUE(peer.wait_received(3));
  EXPECT_EQ(controller->status().active, kId);
  EXPECT_TRUE(capture->wait_grab(true));
  EXPECT_EQ(peer.received(), (std::vector<InputMsg>{InputMsg::Enter{}, InputMsg::Motion{3, -6},
                                                    InputMsg::Scroll{0, 120}}));

  // Ctrl+Alt+Esc brings control back: Ctrl and Alt reach the target, Esc does not.
  for (auto e : {CapturedEvent::key(29, true), CapturedEvent::key(56, true), CapturedEvent::key(1, true),
                 CapturedEvent::key(1, false), CapturedEvent::key(56, false), CapturedEvent::key(29, false)}) {
    capture->push(e);
  }
  ASSERT_TRUE(peer.wait_received(6));
  EXPECT_TRUE(capture->wait_grab(false));
  const auto got = peer.received();
  EXPECT_EQ(std::vector<InputMsg>(got.begin() + 3, got.end()),
            (std::vector<InputMsg>{InputMsg::Key{29, true}, InputMsg::Key{56, true}, InputMsg::Leave{}}));
  EXPECT_EQ(controller->status().active, std::nullopt);

  // Stop with the target engaged gives control back here first: a Leave is queued (the
  // link is closed right after, so it may or may not get out) and the grab ends.
  {
    auto core = shared->core.lock();
    shared->switch_to(**core, kId);
  }
  ASSERT_TRUE(peer.wait_received(7));
  EXPECT_TRUE(shared->grab->load());
  controller->stop();
  EXPECT_FALSE(shared->grab->load());
  std::this_thread::sleep_for(100ms);
  const auto after = peer.received();
  ASSERT_LE(after.size(), 8u);
  if (after.size() == 8) {
    EXPECT_EQ(after.back(), InputMsg{InputMsg::Leave{}});
  }
  const auto status = controller->status();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.capture_backend);
  EXPECT_TRUE(status.targets.empty());
  EXPECT_EQ(capture->stops(), 1);
}

TEST_F(ControllerLinkTest, ChangedKeyIsNeverLinkedAndWaitsFifteenSeconds) {
  ScriptedPeer peer(ScriptedPeer::Mode::Accept);
  make_controller(settings_with(target("127.0.0.1", "00112233445566FF", true)));
  ASSERT_TRUE(wait_state(LinkState::KeyMismatch));
  EXPECT_EQ(status_of_target().error,
            "127.0.0.1 has a different identity than the paired device; remove and re-add it if this is expected");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(peer.handshakes(), 1);
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(peer.pings(), 0);
  EXPECT_EQ(status_of_target().state, LinkState::KeyMismatch);
  // The pin in the settings is untouched.
  EXPECT_EQ(store->get().targets[0].fingerprint, "00112233445566FF");
  // A stop during the long wait is noticed within a wait step.
  const auto start = Clock::now();
  controller->stop();
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST_F(ControllerLinkTest, DeclineStaysVisibleAndTheNextAttemptWaitsFifteenSeconds) {
  ScriptedPeer peer(ScriptedPeer::Mode::Decline);
  make_controller(settings_with(target("127.0.0.1")));
  ASSERT_TRUE(wait_state(LinkState::Rejected));
  EXPECT_EQ(status_of_target().error, "The other device declined pairing");
  EXPECT_FALSE(status_of_target().pairing_code);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(peer.accepts().size(), 1u);
  EXPECT_EQ(status_of_target().state, LinkState::Rejected);
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(ControllerLinkTest, FailedAttemptsBackOffOneTwoThreeThreeSeconds) {
  ScriptedPeer peer(ScriptedPeer::Mode::DropBeforeHello);
  make_controller(settings_with(target("127.0.0.1")));
  ASSERT_TRUE(peer.wait_accepts(5, 15s));
  const auto at = peer.accepts();
  const std::vector<std::chrono::milliseconds> expected = {1000ms, 2000ms, 3000ms, 3000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
    // Never shorter than its step; the room above it is for a busy machine and still
    // tells one step from the next (they are a second apart).
    EXPECT_GE(gap, expected[i] - 50ms) << "gap " << i;
    EXPECT_LT(gap, expected[i] + 900ms) << "gap " << i;
  }
  ASSERT_TRUE(wait_state(LinkState::Disconnected));
  EXPECT_TRUE(status_of_target().error.has_value());
}

TEST_F(ControllerLinkTest, NormalEndReconnectsAfterHalfASecondAndResetsTheBackOff) {
  ScriptedPeer peer(ScriptedPeer::Mode::AcceptThenClose);
  auto t = target("127.0.0.1");
  make_controller(settings_with(t));
  ASSERT_TRUE(peer.wait_accepts(1, 5s));
  // From the second connection on the peer refuses the handshake.
  peer.set_mode(ScriptedPeer::Mode::DropBeforeHello);
  ASSERT_TRUE(peer.wait_accepts(3, 10s));
  const auto at = peer.accepts();
  // First link: ~200 ms up, then read by the writer within a ping interval; then 0.5 s.
  const auto gap1 = std::chrono::duration_cast<std::chrono::milliseconds>(at[2] - at[1]);
  EXPECT_GE(gap1, 950ms);  // a failure right after a normal end waits 1 s
  EXPECT_LT(gap1, 1900ms);  // not the 2 s of a back-off that was not reset
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(at[1] - at[0]);
  EXPECT_GE(first, 650ms);  // 200 ms of link and 0.5 s pause at the least
  // The end is noticed by the next ping (1.7 s at most on an idle machine), not by the
  // link's read time-out (3.7 s at the least); the room between is for a busy machine.
  EXPECT_LT(first, 3500ms);
}

TEST_F(ControllerLinkTest, IdleLinkPingsOnceASecond) {
  ScriptedPeer peer(ScriptedPeer::Mode::AcceptThenClose);
  peer.set_mode(ScriptedPeer::Mode::Accept);
  auto pin = peer.fingerprint();
  make_controller(settings_with(target("127.0.0.1", pin, true)));
  ASSERT_TRUE(wait_state(LinkState::Connected));
  std::this_thread::sleep_for(3200ms);
  EXPECT_GE(peer.pings(), 3);
  EXPECT_LE(peer.pings(), 4);
  // A key queued between pings goes out at once.
  const auto start = Clock::now();
  shared->send_to(kId, InputMsg::Key{30, true});
  ASSERT_TRUE(peer.wait_received(1));
  EXPECT_LT(Clock::now() - start, 300ms);
}

TEST_F(ControllerLinkTest, PinnedTargetIsDialledWhereDiscoverySeesIt) {
  ScriptedPeer peer(ScriptedPeer::Mode::Accept);
  std::atomic<int> asked{0};
  const auto pin = peer.fingerprint();
  make_controller(settings_with(target("10.99.99.99", pin, true)),
                  [&](const std::string& fingerprint) -> std::optional<std::string> {
                    ++asked;
                    if (same_fingerprint(fingerprint, pin)) {
                      return "127.0.0.1";
                    }
                    return std::nullopt;
                  });
  ASSERT_TRUE(wait_state(LinkState::Connected));
  EXPECT_EQ(status_of_target().ip, "127.0.0.1");
  EXPECT_GE(asked.load(), 1);
}

// A link worker that dies by an exception must not leave its target looking as if it
// were still connecting: the target shows the failure and is not tried again.
TEST_F(ControllerLinkTest, WorkerThatDiesByAnExceptionShowsItOnItsTarget) {
  testing::CapturedLog log;
  std::atomic<int> asked{0};
  make_controller(settings_with(target("127.0.0.1", "0123456789ABCDEF", true)),
                  [&](const std::string&) -> std::optional<std::string> {
                    ++asked;
                    throw std::runtime_error("injected fault");
                  });
  testing::eventually([&] { return status_of_target().error.has_value(); }, 3s, 10ms);
  auto status = status_of_target();
  EXPECT_EQ(status.state, LinkState::Disconnected);
  EXPECT_EQ(status.error, std::optional<std::string>("Link worker failed: injected fault"));
  EXPECT_EQ(log.wait_count("[INPUT] Thread failed: injected fault", 1), 1u);
  std::this_thread::sleep_for(700ms);  // longer than the first back-off
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(ControllerLinkTest, NoAddressIsShownAndRetried) {
  make_controller(settings_with(target("")));
  testing::eventually([&] { return status_of_target().error.has_value(); }, 3s, 10ms);
  EXPECT_EQ(status_of_target().state, LinkState::Disconnected);
  EXPECT_EQ(status_of_target().error, "No address for this device yet");
  // The worker thread carries the target id in its name, cut to Linux's 15 characters.
  EXPECT_TRUE(testing::has_thread("input-link-kvm-"));
}

TEST_F(ControllerLinkTest, ApplyKeepsRunningWorkersAndRestartsOnAddressChange) {
  ScriptedPeer peer(ScriptedPeer::Mode::Accept);
  auto settings = settings_with(target("127.0.0.1", peer.fingerprint(), true));
  make_controller(settings);
  ASSERT_TRUE(wait_state(LinkState::Connected));
  {
    testing::CapturedLog log;
    settings.targets[0].name = "Renamed";
    controller->apply(settings);
    EXPECT_EQ(status_of_target().name, "Renamed");
    EXPECT_EQ(status_of_target().state, LinkState::Connected);
    EXPECT_EQ(peer.accepts().size(), 1u);
    EXPECT_EQ(capture->starts(), 1);
    EXPECT_TRUE(log.lines().empty());
  }
  // Control on the target, then its address changes: the worker is replaced and control
  // comes back here.
  {
    auto core = shared->core.lock();
    shared->switch_to(**core, kId);
  }
  testing::CapturedLog log;
  settings.targets[0].ip = "127.0.0.2";
  controller->apply(settings);
  EXPECT_EQ(controller->status().active, std::nullopt);
  EXPECT_EQ(log.count("[INPUT] Lost the link to kvm-0000aaaa; control returns here"), 1u);
  // Removing the target removes it from the status.
  settings.targets.clear();
  controller->apply(settings);
  EXPECT_TRUE(controller->status().targets.empty());
}

TEST_F(ControllerLinkTest, ClipboardTravelsBothWaysOverALiveLink) {
  ScriptedPeer peer(ScriptedPeer::Mode::Accept);
  auto desktop = std::make_shared<testing::FakeClipboard>();
  auto sync = std::make_shared<clipboard::ClipboardSync>(testing::fake_clipboard_factory(desktop));
  sync->set_enabled(true);
  make_controller(settings_with(target("127.0.0.1", peer.fingerprint(), true)), {}, sync);
  ASSERT_TRUE(wait_state(LinkState::Connected));
  // The worker records what the clipboard holds when the peer appears and sends only later
  // copies: wait for that first look, or a copy made before it is taken as old content.
  ASSERT_TRUE(desktop->wait_reads(1));

  // A local copy reaches the target as chunks through the link's queue.
  desktop->copy(clipboard::Content::text("hello from here"));
  ASSERT_TRUE(peer.wait_received(1, 5s));
  const auto first = peer.received().front();
  const auto* chunk = first.get_if<InputMsg::ClipboardChunk>();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), "hello from here");
  EXPECT_EQ(chunk->total, 15u);

  // A transfer from the target is handed to the clipboard service under the target's name.
  const std::string text = "hello from there";
  ASSERT_TRUE(peer.send(InputMsg::ClipboardChunk{77, clipboard::KIND_TEXT, static_cast<std::uint32_t>(text.size()),
                                                  std::vector<std::uint8_t>(text.begin(), text.end())}));
  EXPECT_TRUE(desktop->wait_last_write(clipboard::Content::text(text)));

  // When the link ends the peer is removed: a later copy goes nowhere.
  controller->stop();
  const auto before = peer.received().size();
  desktop->copy(clipboard::Content::text("after the end"));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(peer.received().size(), before);
  sync->set_enabled(false);
}

TEST_F(ControllerLinkTest, PoisonedLocksHideTargetsAndRefuseCapturedEvents) {
  auto settings = settings_with(target(""));
  make_controller(settings);
  EXPECT_EQ(controller->status().targets.size(), 1u);
  shared->targets.poison_for_test();
  EXPECT_TRUE(controller->status().targets.empty());
  controller->apply(settings);  // record changes are skipped, nothing fails
  EXPECT_TRUE(controller->status().targets.empty());
  shared->core.poison_for_test();
  EXPECT_FALSE(handle_captured_event(*shared, CapturedEvent::key(29, true)));
  const auto status = controller->status();
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.active);
  controller->stop();
  EXPECT_FALSE(controller->status().enabled);
}

TEST_F(ControllerLinkTest, CaptureFailureIsReportedAndRetriedByTheNextApply) {
  capture->fail_starts_with("no input devices");
  InputSettings settings;
  settings.host_enabled = true;
  make_controller(settings);
  auto status = controller->status();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.capture_error, "no input devices");
  EXPECT_FALSE(status.capture_backend);
  capture->fail_starts_with(std::nullopt);
  controller->apply(settings);
  status = controller->status();
  EXPECT_FALSE(status.capture_error);
  EXPECT_EQ(status.capture_backend, "evdev");
  EXPECT_EQ(to_json(status),
            R"({"enabled":true,"capture_backend":"evdev","capture_error":null,"active":null,"targets":[]})");
  settings.host_enabled = false;
  controller->apply(settings);
  EXPECT_EQ(to_json(controller->status()),
            R"({"enabled":false,"capture_backend":null,"capture_error":null,"active":null,"targets":[]})");
}

}  // namespace
}  // namespace quorbel::input
