// Evdev capture on real kernel devices. This machine's kernel has no uinput, so the host
// side (EvdevVm.*) boots a VM on Debian's kernel that runs this same program with the
// guest tests (EvdevGuest.*): they make a keyboard, a hi-res mouse, a touchpad and a
// device named as our own injection device with raw uinput ioctls, and run the real
// EvdevCapture on /dev/input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/env/uinput_vm.hpp"
#include "fixtures/probes/event_recorder.hpp"
#include "input/capture/evdev.hpp"

namespace quorbel::input::capture::evdev {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::EventRecorder;

bool in_vm() { return std::getenv("QUORBEL_IN_VM") != nullptr; }

// One uinput device made with raw ioctls.
class UDevice {
 public:
  struct Abs {
    int code, min, max, res;
  };
  UDevice(std::string name, std::vector<int> keys, std::vector<int> rels, std::vector<Abs> abs)
      : name_(std::move(name)), keys_(std::move(keys)), rels_(std::move(rels)), abs_(std::move(abs)) {
    create();
  }
  ~UDevice() { destroy(); }

  void create() {
    fd_ = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("/dev/uinput: ") + std::strerror(errno));
    ::ioctl(fd_, UI_SET_EVBIT, EV_SYN);
    if (!keys_.empty()) ::ioctl(fd_, UI_SET_EVBIT, EV_KEY);
    for (int k : keys_) ::ioctl(fd_, UI_SET_KEYBIT, k);
    if (!rels_.empty()) ::ioctl(fd_, UI_SET_EVBIT, EV_REL);
    for (int r : rels_) ::ioctl(fd_, UI_SET_RELBIT, r);
    if (!abs_.empty()) ::ioctl(fd_, UI_SET_EVBIT, EV_ABS);
    for (const auto& a : abs_) {
      ::ioctl(fd_, UI_SET_ABSBIT, a.code);
      uinput_abs_setup setup{};
      setup.code = static_cast<__u16>(a.code);
      setup.absinfo.minimum = a.min;
      setup.absinfo.maximum = a.max;
      setup.absinfo.resolution = a.res;
      if (::ioctl(fd_, UI_ABS_SETUP, &setup) != 0) throw std::runtime_error("UI_ABS_SETUP");
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = 0x2;
    std::strncpy(setup.name, name_.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(fd_, UI_DEV_SETUP, &setup) != 0 || ::ioctl(fd_, UI_DEV_CREATE) != 0) {
      throw std::runtime_error("UI_DEV_CREATE: " + std::string(std::strerror(errno)));
    }
    path_.reset();
    testing::eventually([&] { return (path_ = find_node(name_)).has_value(); });
    if (!path_) throw std::runtime_error("no event node for " + name_);
  }
  void destroy() {
    if (fd_ < 0) return;
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
    fd_ = -1;
  }

  void emit(std::vector<std::array<int, 3>> events) {
    for (const auto& [type, code, value] : events) {
      input_event e{};
      e.type = static_cast<__u16>(type);
      e.code = static_cast<__u16>(code);
      e.value = value;
      (void)::write(fd_, &e, sizeof e);
    }
  }
  const std::string& path() const { return *path_; }

  static std::optional<std::string> find_node(const std::string& name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/input", ec)) {
      if (!entry.path().filename().string().starts_with("event")) continue;
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[256] = {};
      ::ioctl(fd, EVIOCGNAME(sizeof buf - 1), buf);
      ::close(fd);
      if (name == buf) return entry.path().string();
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  std::vector<int> keys_, rels_;
  std::vector<Abs> abs_;
  int fd_ = -1;
  std::optional<std::string> path_;
};

// A second reader of a node, as the desktop would be.
class Reader {
 public:
  explicit Reader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Events pending for this reader.
  int pending() {
    int n = 0;
    input_event e{};
    while (::read(fd_, &e, sizeof e) == sizeof e) ++n;
    return n;
  }
  // Whether another opener holds the exclusive grab (our own try is released at once).
  bool grabbed_elsewhere() {
    if (::ioctl(fd_, EVIOCGRAB, 1) == 0) {
      ::ioctl(fd_, EVIOCGRAB, 0);
      return false;
    }
    return errno == EBUSY;
  }

 private:
  int fd_;
};

std::vector<int> keyboard_keys() {
  std::vector<int> keys;
  for (int k = 1; k <= 88; ++k) keys.push_back(k);
  return keys;
}

TEST(EvdevGuest, RealDevicesAreClassifiedCapturedGrabbedAndFoundAgain) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the VM";
  UDevice keyboard("VM keyboard", keyboard_keys(), {}, {});
  UDevice mouse("VM mouse", {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}, {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES}, {});
  UDevice pad("VM touchpad", {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP}, {},
              {{ABS_X, 0, 3000, 0}, {ABS_Y, 0, 2000, 20}});
  UDevice own("Quorbel virtual input", keyboard_keys(), {}, {});

  // Real classification and resolutions.
  {
    auto table = scan({}, Source{});
    ASSERT_TRUE(table.contains(keyboard.path()));
    ASSERT_TRUE(table.contains(mouse.path()));
    ASSERT_TRUE(table.contains(pad.path()));
    EXPECT_FALSE(table.contains(own.path()));
    EXPECT_EQ(table.at(keyboard.path()).kinds.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Kind::Keyboard>(table.at(keyboard.path()).kinds[0].value));
    ASSERT_EQ(table.at(mouse.path()).kinds.size(), 1u);
    EXPECT_TRUE(std::get<Kind::Mouse>(table.at(mouse.path()).kinds[0].value).hi_res);
    auto* touchpad = table.at(pad.path()).touchpad();
    ASSERT_NE(touchpad, nullptr);
    EXPECT_FLOAT_EQ(touchpad->res_x(), 30.0f);
    EXPECT_FLOAT_EQ(touchpad->res_y(), 20.0f);
  }

  CapturedLog log("debug");
  auto recorder = std::make_shared<EventRecorder>();
  auto flag = make_grab_flag();
  auto cap = EvdevCapture::start(recorder->callback(), flag);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(log.count("[INPUT] Capturing Quorbel virtual input"), 0u);

  // Translated events from each device; our own device is never read.
  own.emit({{EV_KEY, KEY_Z, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_Z, 0}, {EV_SYN, SYN_REPORT, 0}});
  keyboard.emit({{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(recorder->wait_count(2));
  mouse.emit({{EV_REL, REL_X, 4}, {EV_REL, REL_Y, -2}, {EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 120},
              {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(recorder->wait_count(4));
  pad.emit({{EV_KEY, BTN_TOUCH, 1}, {EV_KEY, BTN_TOOL_FINGER, 1}, {EV_ABS, ABS_X, 1000}, {EV_ABS, ABS_Y, 1000},
            {EV_SYN, SYN_REPORT, 0}, {EV_ABS, ABS_X, 1030}, {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(recorder->wait_count(5));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"key 30 down", "key 30 up", "scroll 0,120", "motion 4,-2",
                                                           "motion 5,0"}));

  // Flag set: every node is grabbed, a second reader gets nothing, capture gets it all.
  Reader kbd_reader(keyboard.path()), mouse_reader(mouse.path()), pad_reader(pad.path());
  flag->store(true);
  ASSERT_TRUE(testing::eventually([&] {
    return kbd_reader.grabbed_elsewhere() && mouse_reader.grabbed_elsewhere() && pad_reader.grabbed_elsewhere();
  }));
  kbd_reader.pending();
  mouse_reader.pending();
  pad_reader.pending();
  recorder->clear();
  keyboard.emit({{EV_KEY, KEY_B, 1}, {EV_SYN, SYN_REPORT, 0}});
  mouse.emit({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, SYN_REPORT, 0}});
  pad.emit({{EV_ABS, ABS_X, 1060}, {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(recorder->wait_count(3));
  EXPECT_EQ(kbd_reader.pending(), 0);
  EXPECT_EQ(mouse_reader.pending(), 0);
  EXPECT_EQ(pad_reader.pending(), 0);

  // The mouse unplugged and plugged back while engaged: gone, found again within about
  // 2 s, grabbed at once.
  const std::string old_path = mouse.path();
  mouse.destroy();
  EXPECT_EQ(log.wait_count("[INPUT] Input device " + old_path + " went away", 1, 2s), 1u);
  const auto replugged = std::chrono::steady_clock::now();
  mouse.create();
  EXPECT_EQ(log.wait_count("[INPUT] Capturing VM mouse (" + mouse.path() + ")", 2, 3s), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - replugged, 2500ms);
  Reader again(mouse.path());
  // Grabbed right after the scan that logged it.
  EXPECT_TRUE(testing::eventually([&] { return again.grabbed_elsewhere(); }, 200ms));
  recorder->clear();
  mouse.emit({{EV_REL, REL_X, 9}, {EV_SYN, SYN_REPORT, 0}});
  ASSERT_TRUE(recorder->wait_count(1));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"motion 9,0"}));

  // Stop releases every grab.
  (*cap)->stop();
  EXPECT_FALSE(kbd_reader.grabbed_elsewhere());
  EXPECT_FALSE(again.grabbed_elsewhere());
  EXPECT_FALSE(pad_reader.grabbed_elsewhere());
  keyboard.emit({{EV_KEY, KEY_C, 1}, {EV_SYN, SYN_REPORT, 0}});
  EXPECT_TRUE(testing::eventually([&] { return kbd_reader.pending() > 0; }));
}

TEST(EvdevVm, GuestTestsPassOnRealDevices) {
  if (in_vm()) GTEST_SKIP() << "the host side";
  if (auto why = testing::UinputVm::missing()) GTEST_SKIP() << *why;
  testing::VmRun what;
  what.program = "/proc/self/exe";
  what.args = {"--gtest_filter=EvdevGuest.*"};
  auto run = testing::UinputVm::run(what);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->console;
  EXPECT_NE(run->console.find("[  PASSED  ] 1 test"), std::string::npos) << run->console;
}

}  // namespace
}  // namespace quorbel::input::capture::evdev
