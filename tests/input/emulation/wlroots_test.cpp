// The compositor's virtual pointer and keyboard path against a fake compositor that lists
// exactly the globals a case needs and records every request it receives.
#include "input/emulation/wlroots.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/fake_compositor.hpp"
#include "fixtures/probes/clip_tools.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
namespace wlroots = input::emulation::wlroots;
using Requests = std::vector<std::string>;

input::emulation::LookupSource us_lookup() {
  return [] { return input::keymap::KeyLookup::for_layout("us", ""); };
}

FakeCompositor::Options full_options() {
  FakeCompositor::Options options;
  options.data_control = false;
  options.virtual_pointer = true;
  options.virtual_keyboard = true;
  return options;
}

// A compositor with both managers and an emulator connected to it; the set-up's own
// requests are already taken off the record.
struct Connected {
  std::unique_ptr<FakeCompositor> compositor;
  std::optional<ScopedEnv> env;
  std::unique_ptr<wlroots::WlrootsEmulator> emulator;

  Connected() {
    auto c = FakeCompositor::start(full_options());
    if (!c) throw std::runtime_error(c.error());
    compositor = std::move(*c);
    env.emplace("WAYLAND_DISPLAY", compositor->socket());
    auto e = wlroots::WlrootsEmulator::connect(us_lookup());
    if (!e) throw std::runtime_error(e.error());
    emulator = std::move(*e);
    if (!compositor->wait_for_input(3)) throw std::runtime_error("the set-up's requests never arrived");
    compositor->clear_input();
  }

  // The requests once `count` have arrived (and a moment later, nothing more).
  Requests requests(std::size_t count) {
    EXPECT_TRUE(compositor->wait_for_input(count)) << ::testing::PrintToString(compositor->input_requests());
    return compositor->input_requests();
  }
};

TEST(WlrootsSetup, EachMissingPieceHasItsOwnText) {
  struct Case {
    const char* name;
    bool display, seat, pointer, keyboard;
    const char* expected_start;
  };
  const Case cases[] = {
      {"no display", false, true, true, true, "no Wayland display: "},
      {"no seat", true, false, true, true, "no wl_seat"},
      {"no pointer manager", true, true, false, true, "compositor lacks zwlr_virtual_pointer_manager_v1"},
      {"no keyboard manager", true, true, true, false, "compositor lacks zwp_virtual_keyboard_manager_v1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompositor::Options options = full_options();
    options.seat = c.seat;
    options.virtual_pointer = c.pointer;
    options.virtual_keyboard = c.keyboard;
    auto compositor = FakeCompositor::start(options);
    ASSERT_TRUE(compositor) << compositor.error();
    ScopedEnv env("WAYLAND_DISPLAY",
                  c.display ? (*compositor)->socket() : (dir.path() / "no-such-compositor").string());
    auto e = wlroots::WlrootsEmulator::connect(us_lookup());
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with(c.expected_start)) << e.error();
    if (!c.display) EXPECT_EQ(e.error(), "no Wayland display: No such file or directory");
    else EXPECT_EQ(e.error(), c.expected_start);
  }
}

TEST(WlrootsSetup, WithoutAKeymapNothingIsTried) {
  ScopedEnv env("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
  auto e = wlroots::WlrootsEmulator::connect([] { return std::optional<input::keymap::KeyLookup>(); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no XKB keymap available");
}

TEST(WlrootsSetup, TheKeyboardGetsTheLookupsKeymapAsATerminatedMemoryFile) {
  auto compositor = FakeCompositor::start(full_options());
  ASSERT_TRUE(compositor) << compositor.error();
  ScopedEnv env("WAYLAND_DISPLAY", (*compositor)->socket());
  auto lookup = input::keymap::KeyLookup::for_layout("us", "");
  ASSERT_TRUE(lookup);
  const std::string& text = lookup->keymap_text();
  auto e = wlroots::WlrootsEmulator::connect(us_lookup());
  ASSERT_TRUE(e) << e.error();
  // connect returns only after the set-up's roundtrip: everything has arrived.
  EXPECT_EQ((*compositor)->input_requests(),
            (Requests{"create_virtual_pointer", "create_virtual_keyboard",
                      "keymap 1 " + std::to_string(text.size() + 1)}));
  const std::string file = (*compositor)->keymap();
  ASSERT_EQ(file.size(), text.size() + 1);
  EXPECT_EQ(file.back(), '\0');
  EXPECT_EQ(file.substr(0, text.size()), text);
  EXPECT_TRUE((*compositor)->keymap_file_name().starts_with("/memfd:quorbel-keymap")) << (*compositor)->keymap_file_name();
  EXPECT_EQ((*e)->name(), "wlroots virtual input");
}

TEST(WlrootsScroll, AxesFollowTheNotchRule) {
  struct Case {
    double dx, dy;
    std::vector<wlroots::Axis> expected;
  };
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {0, 120, {{0, -15, -1}}},
      {60, 0, {{1, 7.5, 1}}},
      {0, 0, {}},
      {-60, -60, {{0, 7.5, 1}, {1, -7.5, -1}}},  // halves away from zero
      {0, 59, {{0, -7.375, 0}}},
      {240, -360, {{0, 45, 3}, {1, 30, 2}}},
      {0, 1e12, {{0, -1.25e11, MIN}}},
      {-1e12, 0, {{1, -1.25e11, MIN}}},
      {1e12, 0, {{1, 1.25e11, MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scroll " << c.dx << " " << c.dy);
    auto axes = wlroots::scroll_axes(c.dx, c.dy);
    ASSERT_EQ(axes.size(), c.expected.size());
    for (std::size_t i = 0; i < axes.size(); ++i) {
      EXPECT_EQ(axes[i].axis, c.expected[i].axis);
      EXPECT_DOUBLE_EQ(axes[i].value, c.expected[i].value);
      EXPECT_EQ(axes[i].discrete, c.expected[i].discrete);
    }
  }
  auto nan = wlroots::scroll_axes(0, std::nan(""));
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_EQ(nan[0].discrete, 0);
}

TEST(WlrootsScroll, EachScrollIsOneSourceItsAxesAndOneFrame) {
  struct Case {
    float dx, dy;
    Requests expected;
  };
  const Case cases[] = {
      {0, 120, {"axis_source 0", "axis_discrete 0 -15 -1", "frame"}},
      {60, 0, {"axis_source 0", "axis_discrete 1 7.5 1", "frame"}},
      {0, 0, {"axis_source 0", "frame"}},
  };
  Connected rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scroll " << c.dx << " " << c.dy);
    ASSERT_TRUE(rig.emulator->scroll(c.dx, c.dy));
    EXPECT_EQ(rig.requests(c.expected.size()), c.expected);
    rig.compositor->clear_input();
  }
}

TEST(WlrootsCommands, PointerCommandsEndInAFrameAndKeysCarryTheModifiers) {
  Connected rig;
  ASSERT_TRUE(rig.emulator->motion(5, -7.5f));
  ASSERT_TRUE(rig.emulator->button(272, true));
  ASSERT_TRUE(rig.emulator->button(272, false));
  ASSERT_TRUE(rig.emulator->key(42, true));
  ASSERT_TRUE(rig.emulator->key(30, true));
  ASSERT_TRUE(rig.emulator->key(30, false));
  ASSERT_TRUE(rig.emulator->key(42, false));
  // us: Shift is the first modifier (mask 1); the key code goes out as given.
  const Requests expected = {"motion 5 -7.5", "frame",           "button 272 1",     "frame",
                             "button 272 0",  "frame",           "key 42 1",         "modifiers 1 0 0 0",
                             "key 30 1",      "modifiers 1 0 0 0", "key 30 0",       "modifiers 1 0 0 0",
                             "key 42 0",      "modifiers 0 0 0 0"};
  EXPECT_EQ(rig.requests(expected.size()), expected);
  const auto times = rig.compositor->input_times();
  ASSERT_EQ(times.size(), 7u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]);
}

TEST(WlrootsCommands, TextIsTypedWithTheLookupsChords) {
  Connected rig;
  ASSERT_TRUE(rig.emulator->text("aA"));
  const Requests expected = {"key 30 1", "modifiers 0 0 0 0", "key 30 0", "modifiers 0 0 0 0",
                             "key 42 1", "modifiers 1 0 0 0", "key 30 1", "modifiers 1 0 0 0",
                             "key 30 0", "modifiers 1 0 0 0", "key 42 0", "modifiers 0 0 0 0"};
  EXPECT_EQ(rig.requests(expected.size()), expected);
}

TEST(WlrootsCommands, StampsAreMillisecondsThatWrap) {
  using std::chrono::milliseconds;
  EXPECT_EQ(wlroots::stamp(milliseconds(0)), 0u);
  EXPECT_EQ(wlroots::stamp(std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(wlroots::stamp(std::chrono::seconds(3) + milliseconds(250)), 3250u);
  EXPECT_EQ(wlroots::stamp(milliseconds((1ll << 32) + 5)), 5u);
}

TEST(WlrootsLifecycle, DroppingTheEmulatorDestroysBothDevices) {
  Connected rig;
  ASSERT_TRUE(rig.emulator->key(30, true));
  // The press is on the record before the drop, so what follows is the drop's own doing.
  ASSERT_EQ(rig.requests(2).size(), 2u);
  rig.emulator.reset();
  auto got = rig.requests(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Requests(got.begin(), got.begin() + 2), (Requests{"key 30 1", "modifiers 0 0 0 0"}));
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(Requests(got.begin() + 2, got.end()), (Requests{"keyboard destroyed", "pointer destroyed"}));
}

TEST(WlrootsLifecycle, ALostCompositorIsLoggedOnceAndLaterCommandsFail) {
  CapturedLog log("warn");
  Connected rig;
  rig.compositor.reset();
  ASSERT_TRUE(rig.emulator->key(30, true));  // queued before the loop can know
  input::emulation::Status last;
  ASSERT_TRUE(eventually(
      [&] {
        last = rig.emulator->key(30, false);
        return !last.has_value();
      },
      5s));
  EXPECT_EQ(last.error(), "Wayland connection closed");
  EXPECT_EQ(log.wait_count("[INPUT] Wayland connection lost", 1), 1u);
  EXPECT_EQ(rig.emulator->motion(1, 1).error(), "Wayland connection closed");
  EXPECT_EQ(rig.emulator->text("a").error(), "Wayland connection closed");
}

TEST(WlrootsLifecycle, ASlowCompositorHoldsCommandsBackWithoutLosingThem) {
  CapturedLog log("warn");
  Connected rig;
  // More than the socket holds while the compositor reads nothing.
  constexpr int COUNT = 20000;
  rig.compositor->stall(1500ms);
  for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(rig.emulator->motion(1, 0));
  ASSERT_TRUE(rig.compositor->wait_for_input(2 * COUNT, 30s)) << rig.compositor->input_requests().size();
  EXPECT_EQ(log.count("[INPUT] Wayland connection lost"), 0u);
  EXPECT_TRUE(rig.emulator->key(30, true));
}

// A socket that accepts connections (the kernel does) and never answers.
struct SilentCompositor {
  TempDir dir;
  std::string path = (dir.path() / "wayland-silent").string();
  int fd = -1;
  SilentCompositor() {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
  }
  // Closing the listener resets the waiting connection, so the abandoned thread ends.
  ~SilentCompositor() { ::close(fd); }
};

TEST(WlrootsSetup, ACompositorThatNeverAnswersIsGivenUpAfterTheBound) {
  SilentCompositor silent;
  ScopedEnv env("WAYLAND_DISPLAY", silent.path);
  const auto started = std::chrono::steady_clock::now();
  auto e = wlroots::WlrootsEmulator::connect(us_lookup(), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the compositor didn't answer");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace quorbel::testing
