// Evdev capture: the translation table over (type, code, value) fixtures, classification
// and touchpad resolutions, and the capture thread against fake devices with real pollable
// descriptors (grabs, failed opens, read errors, POLLERR, unplugging, stop). The real
// device layer has its own test, evdev_device_test.cpp.

#include "input/capture/evdev.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/common/threads.hpp"
#include "fixtures/fakes/fake_evdev.hpp"
#include "i18n/i18n.hpp"

namespace quorbel::input::capture::evdev {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeEvdev;
using testing::has_thread;

// "type code value" per line; '#' starts a comment; "--" separates reads.
std::vector<std::vector<InputEvent>> parse_reads(std::string_view text) {
  std::vector<std::vector<InputEvent>> reads(1);
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (line.find("--") != std::string::npos) {
      reads.emplace_back();
      continue;
    }
    std::istringstream fields(line);
    unsigned type = 0, code = 0;
    std::int32_t value = 0;
    if (fields >> type >> code >> value) {
      reads.back().push_back(InputEvent{static_cast<std::uint16_t>(type), static_cast<std::uint16_t>(code), value});
    }
  }
  return reads;
}

std::vector<std::string> describe_all(const std::vector<CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

Dev make_dev(std::vector<Kind> kinds) { return Dev{nullptr, std::move(kinds)}; }

struct TranslationCase {
  const char* name;
  std::vector<Kind> (*kinds)();
  const char* fixture;
  std::vector<std::string> expected;
};

std::vector<Kind> keyboard() { return {Kind{Kind::Keyboard{}}}; }
std::vector<Kind> hires_mouse() { return {Kind{Kind::Mouse{true}}}; }
std::vector<Kind> legacy_mouse() { return {Kind{Kind::Mouse{false}}}; }
std::vector<Kind> keyboard_touchpad() {
  return {Kind{Kind::Keyboard{}}, Kind{Kind::Touchpad{Touchpad(40, 40)}}};
}

TEST(EvdevTranslation, FixturesGiveTheCapturedStream) {
  const std::vector<TranslationCase> cases = {
      {"keyboard with a wheel uses legacy steps", keyboard, R"(
        2 8 1     # REL_WHEEL up
        0 0 0
        2 8 -2
        2 6 1     # REL_HWHEEL right
        0 0 0
        1 30 1
        0 0 0
        1 30 0
        0 0 0
        2 0 5     # no REL_X capability needed to sum motion
        0 0 0)",
       {"scroll 0,120", "scroll 0,-240", "scroll 120,0", "key 30 down", "key 30 up", "motion 5,0"}},
      {"hi-res mouse ignores legacy wheel, passes hi-res one to one", hires_mouse, R"(
        2 8 1
        2 11 120
        0 0 0
        2 12 -60
        2 6 1
        0 0 0
        2 0 3
        2 1 -2
        0 0 0
        1 272 1
        0 0 0
        1 273 0
        1 278 1
        1 279 1   # not a button, not a key
        0 0 0)",
       {"scroll 0,120", "scroll -60,0", "motion 3,-2", "button 272 down", "button 273 up", "button 278 down"}},
      {"keyboard and touchpad split key codes at 255", keyboard_touchpad, R"(
        1 30 1
        1 255 1
        1 272 1   # BTN_LEFT goes to the pad, which passes it on
        1 272 0
        1 352 1   # a key code the pad swallows
        3 0 100
        3 1 100
        1 325 1
        1 330 1
        0 0 0
        3 0 140
        0 0 0
        1 325 0
        1 330 0
        0 0 0)",
       {"key 30 down", "key 255 down", "button 272 down", "button 272 up", "motion 5,0", "button 272 down",
        "button 272 up"}},
      {"auto-repeat is dropped", keyboard, R"(
        1 30 1
        0 0 0
        1 30 2
        0 0 0
        1 30 2
        0 0 0
        1 30 0
        0 0 0)",
       {"key 30 down", "key 30 up"}},
      {"SYN_DROPPED and other types are ignored", legacy_mouse, R"(
        2 0 5
        0 3 0     # SYN_DROPPED: no report, motion kept
        4 4 458   # EV_MSC
        3 0 100   # absolute axis of a mouse
        0 0 0)",
       {"motion 5,0"}},
      {"wheel before the motion of its report", legacy_mouse, R"(
        2 0 2
        2 0 3
        2 8 1
        2 1 1
        0 0 0)",
       {"scroll 0,120", "motion 5,1"}},
      {"a report split over two reads", legacy_mouse, R"(
        2 0 2
        2 1 4
        --
        2 0 3
        0 0 0)",
       {"motion 5,4"}},
      {"key code ranges", keyboard, R"(
        1 0 1
        1 256 1
        1 351 1
        1 352 1
        1 767 1
        1 768 1)",
       {"key 0 down", "key 352 down", "key 767 down"}},
  };
  for (const auto& c : cases) {
    Dev dev = make_dev(c.kinds());
    std::vector<CapturedEvent> out;
    for (const auto& read : parse_reads(c.fixture)) {
      for (const auto& e : read) translate(dev, e, out);
    }
    EXPECT_EQ(describe_all(out), c.expected) << c.name;
  }
}

class EvdevFakeTest : public ::testing::Test {
 protected:
  FakeEvdev fake;

  struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> answer{false};
  };
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  CaptureCallback callback() {
    return [r = recorder](const CapturedEvent& e) {
      std::lock_guard lock(r->mutex);
      r->events.push_back(describe(e));
      return r->answer.load();
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lock(recorder->mutex);
    return recorder->events;
  }
  bool wait_events(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    return testing::eventually([&] { return events().size() >= n; }, timeout, 2ms);
  }
};

TEST_F(EvdevFakeTest, ClassificationAndResolutions) {
  auto wheel_kbd = fake.add(0, [] {
    auto s = FakeEvdev::keyboard("wheel keyboard");
    s.rel = {REL_WHEEL};
    return s;
  }());
  auto mouse = fake.add(1, FakeEvdev::mouse("hires mouse", true));
  auto combo = fake.add(2, [] {
    auto s = FakeEvdev::touchpad("combo", 4000, 2000, 0, 0);
    for (std::uint16_t k = 1; k <= 88; ++k) s.keys.push_back(k);
    return s;
  }());
  // ABS_Y without resolution: the fallback comes from the ABS_X range, 0..3000 -> 30.
  auto pad30 = fake.add(3, FakeEvdev::touchpad("pad30", 3000, 999999, 12, 0));
  auto failing = fake.add(4, [] {
    auto s = FakeEvdev::touchpad("pad-query-fails", 3000, 3000, 40, 40);
    s.abs_query_fails = true;
    return s;
  }());
  // An ABS_X spanning the whole 32-bit range: its width does not fit in 32 bits.
  auto wide = fake.add(9, [] {
    auto s = FakeEvdev::touchpad("wide", 0, 100, 0, 0);
    s.abs[ABS_X] = AbsInfo{0, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, 0, 0};
    return s;
  }());
  auto own = fake.add(5, FakeEvdev::keyboard("Quorbel virtual input"));
  auto nothing = fake.add(6, FakeEvdev::Spec{"power button", {116}, {}, {}, false});
  auto unnamed = fake.add(7, [] {
    auto s = FakeEvdev::mouse("", false);
    s.name.reset();
    return s;
  }());
  fake.add(8, FakeEvdev::keyboard("x"));
  std::filesystem::rename(fake.dev() / "input" / "event8", fake.dev() / "input" / "mouse0");

  CapturedLog log;
  auto table = scan({}, fake.source());
  ASSERT_EQ(table.size(), 7u);
  EXPECT_FALSE(table.contains(own));
  EXPECT_FALSE(table.contains(nothing));
  EXPECT_TRUE(fake.opens(own) == 1 && !fake.is_open(own)) << "opened only to read its name";
  EXPECT_FALSE(fake.is_open(nothing));

  auto kinds_of = [&](const std::string& path) {
    std::vector<std::string> names;
    for (auto& k : table.at(path).kinds) {
      names.push_back(std::visit(
          [](auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Kind::Keyboard>) return "keyboard";
            if constexpr (std::is_same_v<T, Kind::Mouse>) return v.hi_res ? "mouse(hi-res)" : "mouse";
            return "touchpad";
          },
          k.value));
    }
    return names;
  };
  EXPECT_EQ(kinds_of(wheel_kbd), (std::vector<std::string>{"keyboard"}));
  EXPECT_TRUE(table.at(wheel_kbd).legacy_wheel());
  EXPECT_EQ(kinds_of(mouse), (std::vector<std::string>{"mouse(hi-res)"}));
  EXPECT_FALSE(table.at(mouse).legacy_wheel());
  EXPECT_EQ(kinds_of(combo), (std::vector<std::string>{"keyboard", "touchpad"}));
  EXPECT_EQ(kinds_of(unnamed), (std::vector<std::string>{"mouse"}));

  struct Res {
    std::string path;
    float x, y;
  };
  for (const auto& r : {Res{combo, 40.0f, 40.0f}, Res{pad30, 12.0f, 30.0f}, Res{failing, 10.0f, 10.0f},
                            Res{wide, 42949672.95f, 42949672.95f}}) {
    auto* pad = table.at(r.path).touchpad();
    ASSERT_NE(pad, nullptr) << r.path;
    EXPECT_FLOAT_EQ(pad->res_x(), r.x) << r.path;
    EXPECT_FLOAT_EQ(pad->res_y(), r.y) << r.path;
  }
  EXPECT_EQ(log.count("[INPUT] Capturing hires mouse (" + mouse + ")"), 1u);
  EXPECT_EQ(log.count("[INPUT] Capturing unnamed device (" + unnamed + ")"), 1u);

  // Known paths are not opened again.
  auto again = scan(table, fake.source());
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(fake.opens(mouse), 1);
}

TEST_F(EvdevFakeTest, EventsFlowInOrderAndAReportSplitOverReadsStaysWhole) {
  auto kbd = fake.add(0, FakeEvdev::keyboard("kbd"));
  auto mouse = fake.add(1, FakeEvdev::mouse("mouse", false));
  for (bool answer : {false, true}) {
    recorder->answer = answer;
    {
      std::lock_guard lock(recorder->mutex);
      recorder->events.clear();
    }
    auto cap = EvdevCapture::start(callback(), make_grab_flag(), fake.source());
    ASSERT_TRUE(cap) << cap.error();
    EXPECT_EQ((*cap)->name(), "evdev");
    ASSERT_TRUE(fake.send(kbd, {{1, 30, 1}, {0, 0, 0}, {1, 30, 2}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}));
    ASSERT_TRUE(wait_events(2));
    ASSERT_TRUE(fake.send(mouse, {{2, 0, 2}, {2, 1, 4}}));
    std::this_thread::sleep_for(60ms);  // several passes: the first half is read alone
    ASSERT_TRUE(fake.send(mouse, {{2, 0, 3}, {0, 0, 0}, {1, 272, 1}, {0, 0, 0}}));
    ASSERT_TRUE(wait_events(4));
    EXPECT_EQ(events(), (std::vector<std::string>{"key 30 down", "key 30 up", "motion 5,4", "button 272 down"}))
        << "callback answering " << answer;
    (*cap)->stop();
  }
}

TEST_F(EvdevFakeTest, FailedGrabWarnsOncePerDeviceUntilTheFlagChanges) {
  auto kbd = fake.add(0, FakeEvdev::keyboard("kbd"));
  auto mouse = fake.add(1, FakeEvdev::mouse("mouse", false));
  fake.fail_grabs(mouse, "Device or resource busy");
  CapturedLog log;
  auto flag = make_grab_flag();
  auto cap = EvdevCapture::start(callback(), flag, fake.source());
  ASSERT_TRUE(cap) << cap.error();
  const std::string warning = "[INPUT] Grab " + mouse + " failed: Device or resource busy";

  flag->store(true);
  ASSERT_TRUE(fake.wait_grabbed(kbd, true));
  std::this_thread::sleep_for(150ms);  // several more passes with the flag set
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_EQ(fake.grab_calls(mouse), 1);
  // The device that refused the grab still delivers to capture.
  fake.send(mouse, {{1, 272, 1}, {0, 0, 0}});
  ASSERT_TRUE(wait_events(1));

  flag->store(false);
  ASSERT_TRUE(fake.wait_grabbed(kbd, false));
  flag->store(true);
  ASSERT_TRUE(fake.wait_grabbed(kbd, true));
  EXPECT_EQ(log.wait_count(warning, 2), 2u);

  (*cap)->stop();
  EXPECT_FALSE(fake.grabbed(kbd)) << "stop releases the grab";
}

TEST_F(EvdevFakeTest, UnopenableNodeIsLoggedOnEveryRescan) {
  auto locked = fake.add(0, FakeEvdev::keyboard("locked"));
  fake.fail_opens(locked, "Permission denied");
  auto clock = std::make_shared<support::ManualClock>();
  CapturedLog log;
  auto cap = EvdevCapture::start(callback(), make_grab_flag(), fake.source(clock));
  ASSERT_TRUE(cap) << cap.error();
  const std::string line = "[INPUT] Skipping " + locked + ": Permission denied";
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_EQ(log.count("[INPUT] No keyboard or mouse found yet in /dev/input"), 1u);
  clock->advance(1999ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(log.count(line), 1u) << "no rescan before 2 s";
  clock->advance(1ms);
  EXPECT_EQ(log.wait_count(line, 2), 2u);
  clock->advance(2s);
  EXPECT_EQ(log.wait_count(line, 3), 3u);
  // Once it opens, it is captured.
  fake.fail_opens(locked, std::nullopt);
  clock->advance(2s);
  EXPECT_TRUE(fake.wait_opens(locked, 1));
  EXPECT_EQ(log.wait_count("[INPUT] Capturing locked (" + locked + ")", 1), 1u);
}

TEST_F(EvdevFakeTest, ReadErrorPollErrAndUnplugRemoveTheDeviceUntilARescanFindsIt) {
  auto kbd = fake.add(0, FakeEvdev::keyboard("kbd"));
  auto clock = std::make_shared<support::ManualClock>();
  CapturedLog log;
  auto flag = make_grab_flag();
  auto cap = EvdevCapture::start(callback(), flag, fake.source(clock));
  ASSERT_TRUE(cap) << cap.error();
  const std::string gone = "[INPUT] Input device " + kbd + " went away";
  flag->store(true);
  ASSERT_TRUE(fake.wait_grabbed(kbd, true));

  struct Breakage {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Breakage> breakages = {
      {"read error", [&] { fake.fail_next_read(kbd, "Input/output error"); }},
      {"POLLERR", [&] { fake.raise_pollerr(kbd); }},
      {"unplugged and back", [&] {
         fake.unplug(kbd);
         fake.add(0, FakeEvdev::keyboard("kbd"));
       }},
  };
  std::size_t expected_gone = 0;
  int expected_opens = 1;
  for (const auto& b : breakages) {
    b.make();
    EXPECT_EQ(log.wait_count(gone, ++expected_gone, 2s), expected_gone) << b.name;
    // Closed right after the line is logged.
    EXPECT_TRUE(testing::eventually([&] { return !fake.is_open(kbd); }, 3s)) << b.name;
    clock->advance(2s);
    EXPECT_TRUE(fake.wait_opens(kbd, ++expected_opens)) << b.name;
    // Found again while the flag is set: grabbed at once, and it delivers.
    EXPECT_TRUE(fake.wait_grabbed(kbd, true)) << b.name;
    const auto before = events().size();
    fake.send(kbd, {{1, 30, 1}, {0, 0, 0}});
    EXPECT_TRUE(wait_events(before + 1)) << b.name;
  }
  (*cap)->stop();
  EXPECT_FALSE(fake.grabbed(kbd));
}

// The thread names itself once it runs.
bool wait_thread(std::string_view name) {
  return testing::eventually([&] { return has_thread(name); }, 2s, 1ms);
}

TEST_F(EvdevFakeTest, StopTwiceOrDestroyAloneJoinsOnce) {
  fake.add(0, FakeEvdev::keyboard("kbd"));
  {
    auto cap = EvdevCapture::start(callback(), make_grab_flag(), fake.source());
    ASSERT_TRUE(cap);
    EXPECT_TRUE(wait_thread("input-capture-e"));
    (*cap)->stop();
    EXPECT_FALSE(has_thread("input-capture-e"));
    (*cap)->stop();
    EXPECT_EQ((*cap)->name(), "evdev");
  }
  {
    auto cap = EvdevCapture::start(callback(), make_grab_flag(), fake.source());
    ASSERT_TRUE(cap);
  }
  EXPECT_FALSE(has_thread("input-capture-e"));
}

TEST(EvdevStart, WithoutReadableEventNodesFailsWithTheSetUpText) {
  testing::TempDir dev;
  std::filesystem::create_directories(dev / "input");
  std::ofstream(dev / "input" / "mouse0").put('x');  // not an event node
  Source source;
  source.dev = dev.path();
  auto en = EvdevCapture::start([](const CapturedEvent&) { return false; }, make_grab_flag(), source);
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error(), "No permission to read /dev/input (run the input setup)");
  i18n::PORTUGUESE = true;
  auto pt = EvdevCapture::start([](const CapturedEvent&) { return false; }, make_grab_flag(), source);
  i18n::PORTUGUESE = false;
  ASSERT_FALSE(pt);
  EXPECT_EQ(pt.error(), "Sem permissão para ler /dev/input (execute a configuração de entrada)");
}

}  // namespace
}  // namespace quorbel::input::capture::evdev
