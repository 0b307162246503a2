// The XTest emulator against a private Xvfb: what each operation makes the server's core
// devices do, seen through XInput2 raw events, the key state and the pointer position;
// and a server without XTEST.

#include "input/emulation/x11.hpp"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "fixtures/common/scoped_env.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/raw_event_listener.hpp"
#include "input/emulation/uinput.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::emulation::XTestEmulator;
using Raw = std::vector<RawEvent>;

input::emulation::LookupSource us_lookup() {
  return [] { return input::keymap::KeyLookup::for_layout("us", ""); };
}

// A second client that looks at the server's state.
struct Observer {
  xcb_connection_t* c;
  explicit Observer(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~Observer() { xcb_disconnect(c); }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  bool key_down(std::uint8_t keycode) const {
    auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (reply == nullptr) return false;
    const bool down = (reply->keys[keycode / 8] >> (keycode % 8)) & 1;
    std::free(reply);
    return down;
  }
  std::pair<int, int> pointer() const {
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root()), nullptr);
    if (reply == nullptr) return {-1, -1};
    std::pair<int, int> at{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
  }
  void warp(int x, int y) const {
    xcb_warp_pointer(c, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    xcb_flush(c);
    (void)pointer();  // a round trip: the warp is done
  }
};

class XTestOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
    auto x = Xvfb::start();
    ASSERT_TRUE(x) << x.error();
    server = std::move(*x);
    auto l = RawEventListener::start(server->display());
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    auto e = XTestEmulator::connect(server->display(), us_lookup());
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
    observer = std::make_unique<Observer>(server->display());
  }

  // Everything the server did for what was sent so far, once it has gone quiet.
  Raw settled(std::size_t at_least) {
    EXPECT_TRUE(listener->wait_for_count(at_least));
    EXPECT_TRUE(listener->wait_quiet());
    auto seen = listener->events();
    listener->clear();
    return seen;
  }

  std::unique_ptr<Xvfb> server;
  std::unique_ptr<RawEventListener> listener;
  std::unique_ptr<XTestEmulator> emulator;
  std::unique_ptr<Observer> observer;
};

TEST_F(XTestOnXvfb, KeysAreSentAsKeycodesEightHigher) {
  EXPECT_EQ(emulator->name(), "XTest");
  ASSERT_TRUE(emulator->key(30, true));
  EXPECT_EQ(settled(1), (Raw{RawEvent::key(38, true)}));
  EXPECT_TRUE(observer->key_down(38));
  ASSERT_TRUE(emulator->key(30, false));
  EXPECT_EQ(settled(1), (Raw{RawEvent::key(38, false)}));
  EXPECT_FALSE(observer->key_down(38));

  ASSERT_TRUE(emulator->key(247, true));
  ASSERT_TRUE(emulator->key(247, false));
  EXPECT_EQ(settled(2), (Raw{RawEvent::key(255, true), RawEvent::key(255, false)}));

  // Codes XTest cannot express succeed and send nothing: the next event seen is the marker.
  ASSERT_TRUE(emulator->key(248, true));
  ASSERT_TRUE(emulator->button(280, true));
  ASSERT_TRUE(emulator->button(271, true));
  ASSERT_TRUE(emulator->key(2, true));
  ASSERT_TRUE(emulator->key(2, false));
  EXPECT_EQ(settled(2), (Raw{RawEvent::key(10, true), RawEvent::key(10, false)}));
}

TEST_F(XTestOnXvfb, ButtonsFollowTheTable) {
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> table = {
      {272, 1}, {273, 3}, {274, 2}, {275, 8}, {276, 9}, {277, 9}, {278, 8}};
  for (auto [code, x_button] : table) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(emulator->button(code, true));
    ASSERT_TRUE(emulator->button(code, false));
    EXPECT_EQ(settled(2), (Raw{RawEvent::button(x_button, true), RawEvent::button(x_button, false)}));
  }
}

TEST_F(XTestOnXvfb, ScrollClicksWholeNotchesVerticalFirst) {
  ASSERT_TRUE(emulator->scroll(0, 60));
  ASSERT_TRUE(emulator->scroll(0, 60));
  EXPECT_EQ(settled(2), (Raw{RawEvent::button(4, true), RawEvent::button(4, false)}));
  ASSERT_TRUE(emulator->scroll(0, -240));
  EXPECT_EQ(settled(4), (Raw{RawEvent::button(5, true), RawEvent::button(5, false), RawEvent::button(5, true),
                             RawEvent::button(5, false)}));
  ASSERT_TRUE(emulator->scroll(-120, 0));
  EXPECT_EQ(settled(2), (Raw{RawEvent::button(6, true), RawEvent::button(6, false)}));
  ASSERT_TRUE(emulator->scroll(120, 120));
  EXPECT_EQ(settled(4), (Raw{RawEvent::button(4, true), RawEvent::button(4, false), RawEvent::button(7, true),
                             RawEvent::button(7, false)}));
}

// An absurd amount sends at most 100 clicks per axis and leaves less than a notch behind:
// the next notch is one click again.
TEST_F(XTestOnXvfb, ScrollIsCappedAndLeavesNoBacklog) {
  ASSERT_TRUE(emulator->scroll(-1e9f, 3e12f));
  Raw expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back(RawEvent::button(4, true));
    expected.push_back(RawEvent::button(4, false));
  }
  for (int i = 0; i < 100; ++i) {
    expected.push_back(RawEvent::button(6, true));
    expected.push_back(RawEvent::button(6, false));
  }
  EXPECT_EQ(settled(expected.size()), expected);
  ASSERT_TRUE(emulator->scroll(0, -1e12f));
  settled(200);
  ASSERT_TRUE(emulator->scroll(0, 120));
  ASSERT_TRUE(emulator->key(2, true));
  auto after = settled(1);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), RawEvent::key(10, true));
  EXPECT_LE(after.size(), 3u) << "at most one click before the marker";
}

TEST_F(XTestOnXvfb, MotionIsRelativeInWholePixels) {
  observer->warp(200, 200);
  listener->clear();
  ASSERT_TRUE(emulator->motion(10.5f, -20));
  EXPECT_EQ(settled(1), (Raw{RawEvent::motion()}));
  EXPECT_EQ(observer->pointer(), std::make_pair(210, 180));
  ASSERT_TRUE(emulator->motion(0.25f, 0));
  ASSERT_TRUE(emulator->motion(0.25f, 0));
  settled(1);
  EXPECT_EQ(observer->pointer(), std::make_pair(211, 180)) << "the kept halves made one pixel";
  ASSERT_TRUE(emulator->motion(100000, -0.5f));
  settled(1);
  EXPECT_EQ(observer->pointer(), std::make_pair(1279, 180)) << "clamped to 16 bits, then to the screen";
}

TEST_F(XTestOnXvfb, TextTypesChordsInTheLayout) {
  ASSERT_TRUE(emulator->text("aB"));
  EXPECT_EQ(settled(6), (Raw{RawEvent::key(38, true), RawEvent::key(38, false), RawEvent::key(50, true),
                             RawEvent::key(56, true), RawEvent::key(56, false), RawEvent::key(50, false)}));
}

TEST_F(XTestOnXvfb, BrokenConnectionFailsWithItsText) {
  server->kill();
  auto sent = emulator->key(30, true);
  for (int i = 0; sent && i < 50; ++i) sent = emulator->key(30, i % 2 == 0);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("X11 flush: ") || sent.error().starts_with("XTest: ")) << sent.error();
}

TEST(XTestWithoutExtension, ConnectFailsAndCreateGoesOnToUinput) {
  if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
  auto x = Xvfb::start({"-extension", "XTEST"});
  ASSERT_TRUE(x) << x.error();
  auto e = XTestEmulator::connect((*x)->display(), us_lookup());
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("XTest missing: ")) << e.error();

  auto paths = input::emulation::default_paths();
  bool uinput_tried = false;
  paths.uinput = [&]() -> input::emulation::Opened {
    uinput_tried = true;
    return std::unexpected(std::string("stand-in"));
  };
  // The XTest path connects to the display DISPLAY names, as in the program.
  ScopedEnv display("DISPLAY", (*x)->display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto made = input::emulation::create({}, input::process_env(), paths);
  ASSERT_FALSE(made);
  EXPECT_TRUE(uinput_tried);
  EXPECT_EQ(made.error(), "No way to inject input on this desktop (XTest: " + e.error() + "; uinput: stand-in)");
}

}  // namespace
}  // namespace quorbel::testing
