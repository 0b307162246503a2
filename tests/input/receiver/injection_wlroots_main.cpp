// The controlled side end to end on a wlroots compositor: an InputReceiver whose emulator
// factory is the program's own path choice, with WAYLAND_DISPLAY at headless sway, a
// private session bus without any portal (that path fails at once), the German layout and
// uinput at a path that does not exist. A trusted scripted host's input must reach wev,
// the only window, as the keysyms and pointer events the host meant.

#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/env/dbus_session.hpp"
#include "fixtures/env/headless_sway.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/injection_factory.hpp"
#include "fixtures/probes/wev_window.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/emulation/emulation.hpp"
#include "input/receiver/receiver.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::InputMsg;
using Events = std::vector<std::string>;

class InputInjectionWlroots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = HeadlessSway::missing()) GTEST_SKIP() << *why;
    if (auto why = WevWindow::missing()) GTEST_SKIP() << *why;
    if (auto why = DbusSession::missing()) GTEST_SKIP() << *why;
    ASSERT_NE(DbusSession::for_process(), nullptr) << "the private bus did not start";
    auto started = HeadlessSway::start();
    ASSERT_TRUE(started) << started.error();
    sway = std::move(*started);
    wayland.emplace("WAYLAND_DISPLAY", sway->socket());
    auto window = WevWindow::start(sway->socket());
    ASSERT_TRUE(window) << window.error();
    wev = std::move(*window);
    rig.shared = std::make_shared<input::RxShared>(rig.identity, "This Desk", rig.store, rig.clipboard, rig.cell,
                                                   program_factory_without_uinput(), rig.clock);
    receiver.emplace(rig.shared);
    receiver->start();
    ASSERT_TRUE(receiver->status(true).listening) << receiver->status(true).listen_error.value_or("");
    ASSERT_TRUE(eventually([&] { return receiver->status(true).backend.has_value(); }, 30s))
        << receiver->status(true).backend_error.value_or("(no error yet)");
    ASSERT_TRUE(wev->wait_for_keyboard()) << wev->output();

    auto identity = make_identity();
    rig.trust(identity.fingerprint(), "Laptop");
    laptop.emplace(ScriptedHost::dial("127.0.0.1", "Laptop", identity));
    ASSERT_EQ(laptop->next(), InputMsg(InputMsg::PairingAccepted{}));
    laptop->send(InputMsg::Enter{});
    // Bring the pointer over the window first: the compositor gives it the pointer focus
    // only then, and what the test checks starts after that.
    laptop->send(InputMsg::Motion{300, 200});
    ASSERT_TRUE(laptop->ping());
    ASSERT_TRUE(wev->wait_for_pointer()) << wev->output();
    // The compositor follows the focus with motion of its own; let that pass first.
    ASSERT_TRUE(wev->wait_quiet()) << wev->output();
    wev->clear();
    // An idle link is closed after a few seconds: the waits above may have come close.
    ASSERT_TRUE(laptop->ping());
  }

  void TearDown() override {
    laptop.reset();
    if (receiver) receiver->stop();
  }

  // The events once `count` arrived, after a moment in which no more may come.
  Events seen(std::size_t count) {
    EXPECT_TRUE(wev->wait_for_events(count)) << wev->output();
    EXPECT_TRUE(wev->wait_quiet()) << wev->output();
    return wev->events();
  }

  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv layout{"XKB_DEFAULT_LAYOUT", "de"};
  ScopedEnv variant{"XKB_DEFAULT_VARIANT", std::nullopt};
  std::unique_ptr<HeadlessSway> sway;
  std::optional<ScopedEnv> wayland;
  std::unique_ptr<WevWindow> wev;
  ReceiverRig rig;
  std::optional<input::InputReceiver> receiver;
  std::optional<ScriptedHost> laptop;
};

TEST_F(InputInjectionWlroots, TrustedHostInputReachesTheWindowInOrder) {
  EXPECT_EQ(receiver->status(true).backend, std::optional<std::string>("wlroots virtual input"));
  laptop->send(InputMsg::Key{30, true});
  laptop->send(InputMsg::Key{30, false});
  laptop->send(InputMsg::Motion{5, 7});
  laptop->send(InputMsg::Button{272, true});
  laptop->send(InputMsg::Button{272, false});
  laptop->send(InputMsg::Scroll{0, 120});
  // German layout: z and y trade places, @ is AltGr+q.
  laptop->send(InputMsg::Text{"zy@"});
  ASSERT_TRUE(laptop->ping());
  const Events expected = {"key a pressed",
                           "key a released",
                           "motion",
                           "button 272 pressed",
                           "button 272 released",
                           "axis 0 -1",
                           "key z pressed",
                           "key z released",
                           "key y pressed",
                           "key y released",
                           "key ISO_Level3_Shift pressed",
                           "key at pressed",
                           "key at released",
                           "key ISO_Level3_Shift released"};
  EXPECT_EQ(seen(expected.size()), expected) << wev->output();
}

TEST_F(InputInjectionWlroots, HeldKeysAreReleasedWhenTheLinkDrops) {
  laptop->send(InputMsg::Key{42, true});
  laptop->send(InputMsg::Key{30, true});
  ASSERT_TRUE(laptop->ping());
  laptop->close();
  // a goes up before shift, so it is still the shifted A.
  const Events expected = {"key Shift_L pressed", "key A pressed", "key A released", "key Shift_L released"};
  EXPECT_EQ(seen(expected.size()), expected) << wev->output();
}

TEST_F(InputInjectionWlroots, ALostCompositorIsLoggedAndTheNextKeyFails) {
  CapturedLog log("warn");
  ASSERT_EQ(::kill(sway->pid(), SIGKILL), 0);
  // Sway takes a moment to die, and until its socket closes a key still goes out; then
  // the loop ends, and a key after that finds the thread gone. Keys (pings keep the link
  // alive) go on until each has happened.
  std::uint16_t code = 30;
  auto press_until = [&](std::string_view line) {
    for (; code < 90; ++code) {
      laptop->send(InputMsg::Key{code, true});
      if (!laptop->ping()) return false;
      if (log.wait_count(line, 1, 200ms) == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(press_until("[INPUT] Wayland connection lost"));
  ++code;
  ASSERT_TRUE(press_until("[INPUT] Injection failed: Wayland connection closed"));
  EXPECT_EQ(log.count("[INPUT] Wayland connection lost"), 1u);
}

}  // namespace
}  // namespace quorbel::testing
