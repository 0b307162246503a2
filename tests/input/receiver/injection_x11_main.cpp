// The controlled side end to end on X11: an InputReceiver whose emulator factory is the
// program's own path choice (DISPLAY at a private Xvfb, no Wayland, layout us, uinput at
// a path that does not exist) and a trusted scripted host dialling it. What the host
// sends must reach the X server, in order; a host that drops its link while holding keys
// leaves them released; without XTEST the backend error names both failed paths.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "fixtures/common/scoped_env.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/injection_factory.hpp"
#include "fixtures/probes/raw_event_listener.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/emulation/emulation.hpp"
#include "input/receiver/receiver.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::InputMsg;
using Raw = std::vector<RawEvent>;

struct Desktop {
  std::unique_ptr<Xvfb> server;
  std::optional<ScopedEnv> display;
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv layout{"XKB_DEFAULT_LAYOUT", "us"};
  ScopedEnv variant{"XKB_DEFAULT_VARIANT", std::nullopt};
  ReceiverRig rig;

  explicit Desktop(std::vector<std::string> server_args = {}) {
    auto x = Xvfb::start(server_args);
    if (!x) throw std::runtime_error(x.error());
    server = std::move(*x);
    display.emplace("DISPLAY", server->display());
    rig.shared = std::make_shared<input::RxShared>(rig.identity, "This Desk", rig.store, rig.clipboard, rig.cell,
                                                   program_factory_without_uinput(), rig.clock);
  }
};

std::optional<std::vector<std::string>> needs(ReceiverRig& rig) {
  auto capability = rig.cell->snapshot_or_default();
  if (!capability) return std::nullopt;
  return capability->needs;
}

TEST(InputInjectionX11, TrustedHostInputReachesTheServerInOrder) {
  if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
  Desktop desktop;
  auto listener = RawEventListener::start(desktop.server->display());
  ASSERT_TRUE(listener) << listener.error();
  input::InputReceiver receiver(desktop.rig.shared);
  receiver.start();
  ASSERT_TRUE(receiver.status(true).listening) << receiver.status(true).listen_error.value_or("");
  ASSERT_TRUE(eventually([&] { return receiver.status(true).backend.has_value(); }, 10s))
      << receiver.status(true).backend_error.value_or("");
  EXPECT_EQ(receiver.status(true).backend, std::optional<std::string>("XTest"));
  EXPECT_TRUE(eventually([&] { return needs(desktop.rig) == std::vector<std::string>{}; }, 3s));

  auto identity = make_identity();
  desktop.rig.trust(identity.fingerprint(), "Laptop");
  ScriptedHost laptop = ScriptedHost::dial("127.0.0.1", "Laptop", identity);
  ASSERT_EQ(laptop.next(), InputMsg(InputMsg::PairingAccepted{}));

  laptop.send(InputMsg::Enter{});
  laptop.send(InputMsg::Key{30, true});
  laptop.send(InputMsg::Key{30, false});
  laptop.send(InputMsg::Motion{5, 7});
  laptop.send(InputMsg::Button{272, true});
  laptop.send(InputMsg::Button{272, false});
  laptop.send(InputMsg::Scroll{0, 120});
  laptop.send(InputMsg::Text{"aB"});
  ASSERT_TRUE(laptop.ping());
  const Raw expected = {RawEvent::key(38, true),    RawEvent::key(38, false),     RawEvent::motion(),
                        RawEvent::button(1, true),  RawEvent::button(1, false),   RawEvent::button(4, true),
                        RawEvent::button(4, false), RawEvent::key(38, true),      RawEvent::key(38, false),
                        RawEvent::key(50, true),    RawEvent::key(56, true),      RawEvent::key(56, false),
                        RawEvent::key(50, false)};
  EXPECT_TRUE((*listener)->wait_for_count(expected.size()));
  EXPECT_TRUE((*listener)->wait_quiet());
  EXPECT_EQ((*listener)->events(), expected);
  (*listener)->clear();

  // Holding shift+a and dropping the link: a goes up before shift.
  laptop.send(InputMsg::Key{42, true});
  laptop.send(InputMsg::Key{30, true});
  ASSERT_TRUE(laptop.ping());
  laptop.close();
  ASSERT_TRUE((*listener)->wait_for_count(4));
  ASSERT_TRUE((*listener)->wait_quiet());
  EXPECT_EQ((*listener)->keys(), (Raw{RawEvent::key(50, true), RawEvent::key(38, true), RawEvent::key(38, false),
                                      RawEvent::key(50, false)}));
  receiver.stop();
}

// The keys of the core keyboard that the server holds down now.
std::vector<std::uint8_t> keys_down(const std::string& display) {
  std::vector<std::uint8_t> down;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  if (auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    for (int code = 8; code < 256; ++code) {
      if (reply->keys[code / 8] & (1u << (code % 8))) down.push_back(static_cast<std::uint8_t>(code));
    }
    std::free(reply);
  }
  xcb_disconnect(c);
  return down;
}

// Retrying the backends (what the retry button and a desktop change do) while the host
// holds Shift: the old XTest emulator lets go of it before its connection closes, or the
// server would keep it down and the new emulator, holding nothing, would swallow the
// host's release.
TEST(InputInjectionX11, RetryingTheBackendsReleasesWhatTheHostHolds) {
  if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
  Desktop desktop;
  auto listener = RawEventListener::start(desktop.server->display());
  ASSERT_TRUE(listener) << listener.error();
  input::InputReceiver receiver(desktop.rig.shared);
  receiver.start();
  ASSERT_TRUE(eventually([&] { return receiver.status(true).backend.has_value(); }, 10s))
      << receiver.status(true).backend_error.value_or("");

  auto identity = make_identity();
  desktop.rig.trust(identity.fingerprint(), "Laptop");
  ScriptedHost laptop = ScriptedHost::dial("127.0.0.1", "Laptop", identity);
  ASSERT_EQ(laptop.next(), InputMsg(InputMsg::PairingAccepted{}));
  laptop.send(InputMsg::Enter{});
  laptop.send(InputMsg::Key{42, true});
  ASSERT_TRUE(laptop.ping());
  ASSERT_TRUE((*listener)->wait_for_count(1));
  EXPECT_EQ(keys_down(desktop.server->display()), (std::vector<std::uint8_t>{50}));
  (*listener)->clear();

  // What InputService::retry_backends does on this side.
  desktop.rig.shared->drop_emulator();
  input::InputReceiver::ensure_backend(desktop.rig.shared);
  ASSERT_TRUE((*listener)->wait_for_count(1)) << "Shift was not released";
  EXPECT_EQ((*listener)->keys(), (Raw{RawEvent::key(50, false)}));
  EXPECT_TRUE(keys_down(desktop.server->display()).empty()) << "Shift stayed down";
  ASSERT_TRUE(eventually([&] { return receiver.status(true).backend.has_value(); }, 10s));

  // The host's own release reaches nothing; what it types next comes out unshifted.
  (*listener)->clear();
  laptop.send(InputMsg::Key{42, false});
  laptop.send(InputMsg::Key{30, true});
  laptop.send(InputMsg::Key{30, false});
  ASSERT_TRUE(laptop.ping());
  ASSERT_TRUE((*listener)->wait_for_count(2));
  EXPECT_TRUE((*listener)->wait_quiet());
  EXPECT_EQ((*listener)->keys(), (Raw{RawEvent::key(38, true), RawEvent::key(38, false)}));
  EXPECT_TRUE(keys_down(desktop.server->display()).empty());
  receiver.stop();
}

TEST(InputInjectionX11, WithoutXTestTheBackendErrorNamesBothPaths) {
  if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
  Desktop desktop({"-extension", "XTEST"});
  input::InputReceiver receiver(desktop.rig.shared);
  receiver.start();
  ASSERT_TRUE(eventually([&] { return receiver.status(true).backend_error.has_value(); }, 10s));
  const auto status = receiver.status(true);
  EXPECT_FALSE(status.backend);
  const std::string error = *status.backend_error;
  EXPECT_TRUE(error.starts_with("No way to inject input on this desktop (XTest: XTest missing: ")) << error;
  EXPECT_TRUE(error.ends_with("; uinput: no access to /dev/uinput (run the input setup))")) << error;
  ASSERT_TRUE(eventually([&] { return needs(desktop.rig) == std::vector<std::string>{"input"}; }, 3s));
  receiver.stop();
}

}  // namespace
}  // namespace quorbel::testing
