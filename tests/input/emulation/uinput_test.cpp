// The uinput emulator against a stand-in for the kernel: the set-up calls and identity
// record, the events each operation writes (with their SYN_REPORT writes), the error
// texts, interrupted and partial writes, and the remainders kept between calls.

#include "input/emulation/uinput.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quorbel::testing {
namespace {

using input::emulation::UinputEmulator;
using input::emulation::UinputEvent;
using input::emulation::UinputSys;
using Events = std::vector<UinputEvent>;

constexpr int FD = 42;

struct FakeKernel final : UinputSys {
  // Calls as seen; one write is one entry of decoded events.
  std::vector<std::pair<unsigned long, unsigned long>> ioctls;
  std::optional<uinput_setup> setup;
  std::vector<Events> writes;
  std::string pending;  // bytes of a write split by partial writes
  std::filesystem::path opened_path;
  int opened_flags = 0;
  int closes = 0;
  int open_error = 0;
  unsigned long fail_request = 0;
  int fail_error = 0;
  // Replies of the next write calls, in order: a byte count cap, or a negated errno.
  std::deque<ssize_t> write_script;

  int open(const std::filesystem::path& path, int flags) override {
    opened_path = path;
    opened_flags = flags;
    return open_error != 0 ? -open_error : FD;
  }
  int ioctl(int fd, unsigned long request, unsigned long value) override {
    EXPECT_EQ(fd, FD);
    ioctls.emplace_back(request, value);
    return request == fail_request ? -fail_error : 0;
  }
  int ioctl(int fd, unsigned long request, const void* record) override {
    EXPECT_EQ(fd, FD);
    ioctls.emplace_back(request, 0);
    if (request == UI_DEV_SETUP) setup = *static_cast<const uinput_setup*>(record);
    return request == fail_request ? -fail_error : 0;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    EXPECT_EQ(fd, FD);
    std::size_t take = size;
    if (!write_script.empty()) {
      ssize_t reply = write_script.front();
      write_script.pop_front();
      if (reply < 0) return reply;
      take = std::min(size, static_cast<std::size_t>(reply));
    }
    pending.append(static_cast<const char*>(data), take);
    if (pending.size() % sizeof(input_event) == 0) {
      Events events;
      for (std::size_t off = 0; off < pending.size(); off += sizeof(input_event)) {
        input_event e{};
        std::memcpy(&e, pending.data() + off, sizeof(e));
        EXPECT_EQ(e.input_event_sec, 0);
        EXPECT_EQ(e.input_event_usec, 0);
        events.push_back({e.type, e.code, e.value});
      }
      writes.push_back(events);
      pending.clear();
    }
    return static_cast<ssize_t>(take);
  }
  void close(int fd) override {
    EXPECT_EQ(fd, FD);
    ++closes;
  }
};

const Events SYN = {{EV_SYN, SYN_REPORT, 0}};

struct Rig {
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::unique_ptr<UinputEmulator> emulator;

  explicit Rig(bool with_lookup = false) {
    input::emulation::LookupSource lookup = [with_lookup]() -> std::optional<input::keymap::KeyLookup> {
      if (!with_lookup) return std::nullopt;
      return input::keymap::KeyLookup::for_layout("us", "");
    };
    auto opened = UinputEmulator::open("/dev/test-uinput", kernel, lookup);
    if (!opened) throw std::runtime_error(opened.error());
    emulator = std::move(*opened);
    kernel->ioctls.clear();
  }
  // Every write since the last call, SYN writes included.
  std::vector<Events> take() { return std::exchange(kernel->writes, {}); }
};

TEST(UinputEmulator, SetsTheDeviceUpAndCreatesIt) {
  auto kernel = std::make_shared<FakeKernel>();
  auto opened = UinputEmulator::open("/dev/test-uinput", kernel, {});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(kernel->opened_path, "/dev/test-uinput");
  EXPECT_EQ(kernel->opened_flags, O_RDWR | O_CLOEXEC) << "blocking, no creation, never inherited";
  EXPECT_EQ((*opened)->name(), "uinput");

  std::vector<std::pair<unsigned long, unsigned long>> expected = {{UI_SET_EVBIT, EV_KEY}};
  for (unsigned long k = 1; k <= 255; ++k) expected.emplace_back(UI_SET_KEYBIT, k);
  for (unsigned long k = 352; k <= 639; ++k) expected.emplace_back(UI_SET_KEYBIT, k);
  for (unsigned long k = 272; k <= 278; ++k) expected.emplace_back(UI_SET_KEYBIT, k);
  expected.emplace_back(UI_SET_EVBIT, EV_REL);
  for (unsigned long a : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) {
    expected.emplace_back(UI_SET_RELBIT, a);
  }
  expected.emplace_back(UI_DEV_SETUP, 0);
  expected.emplace_back(UI_DEV_CREATE, 0);
  EXPECT_EQ(kernel->ioctls, expected);

  ASSERT_TRUE(kernel->setup);
  EXPECT_STREQ(kernel->setup->name, "Quorbel virtual input");
  EXPECT_EQ(kernel->setup->id.bustype, 0x03);
  EXPECT_EQ(kernel->setup->id.vendor, 0x1234);
  EXPECT_EQ(kernel->setup->id.product, 0x5678);
  EXPECT_EQ(kernel->setup->id.version, 0x0111);
  EXPECT_EQ(kernel->setup->ff_effects_max, 0u);
  EXPECT_TRUE(kernel->writes.empty());

  opened->reset();
  EXPECT_EQ(kernel->closes, 1) << "dropping the emulator closes the device";
}

TEST(UinputEmulator, CreationErrorsAreMappedAndCloseTheFile) {
  const std::string no_access = "no access to /dev/uinput (run the input setup)";
  struct Case {
    const char* what;
    int open_error;
    unsigned long fail_request;
    int fail_error;
    std::string text;
    int closes;
  };
  const std::vector<Case> cases = {
      {"missing node", ENOENT, 0, 0, no_access, 0},
      {"denied", EACCES, 0, 0, no_access, 0},
      {"not permitted", EPERM, 0, 0, no_access, 0},
      {"busy open", EBUSY, 0, 0, std::string("couldn't create the virtual device: ") + std::strerror(EBUSY), 0},
      {"set-up refused", 0, UI_DEV_SETUP, EINVAL,
       std::string("couldn't create the virtual device: ") + std::strerror(EINVAL), 1},
      {"create denied", 0, UI_DEV_CREATE, EPERM, no_access, 1},
      {"key bits", 0, UI_SET_KEYBIT, ENOMEM,
       std::string("couldn't create the virtual device: ") + std::strerror(ENOMEM), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kernel = std::make_shared<FakeKernel>();
    kernel->open_error = c.open_error;
    kernel->fail_request = c.fail_request;
    kernel->fail_error = c.fail_error;
    auto opened = UinputEmulator::open("/dev/test-uinput", kernel, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    EXPECT_EQ(kernel->closes, c.closes);
  }
  auto kernel = std::make_shared<FakeKernel>();
  kernel->open_error = EACCES;
  i18n::set_language("pt-BR");
  auto opened = UinputEmulator::open("/dev/test-uinput", kernel, {});
  i18n::set_language("en");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "sem acesso a /dev/uinput (execute a configuração de entrada)");
}

TEST(UinputEmulator, MotionWritesWholePixelsAndKeepsTheFraction) {
  Rig rig;
  ASSERT_TRUE(rig.emulator->motion(0.4f, 0));
  ASSERT_TRUE(rig.emulator->motion(0.4f, 0));
  EXPECT_TRUE(rig.take().empty());
  ASSERT_TRUE(rig.emulator->motion(0.4f, 0));
  EXPECT_EQ(rig.take(), (std::vector<Events>{{{EV_REL, REL_X, 1}, {EV_REL, REL_Y, 0}}, SYN}));
  EXPECT_NEAR(rig.emulator->motion_remainder().first, 0.2f, 1e-5);

  Rig other;
  ASSERT_TRUE(other.emulator->motion(-1.5f, 0));
  EXPECT_EQ(other.take(), (std::vector<Events>{{{EV_REL, REL_X, -1}, {EV_REL, REL_Y, 0}}, SYN}));
  EXPECT_FLOAT_EQ(other.emulator->motion_remainder().first, -0.5f);
  ASSERT_TRUE(other.emulator->motion(3e9f, -3e9f));
  EXPECT_EQ(other.take(), (std::vector<Events>{{{EV_REL, REL_X, INT32_MAX}, {EV_REL, REL_Y, INT32_MIN}}, SYN}));
}

TEST(UinputEmulator, ScrollWritesHighResolutionValuesThenWholeNotches) {
  struct Step {
    float dx, dy;
    Events events;  // empty: nothing written
  };
  const std::vector<std::vector<Step>> cases = {
      {{0, 60, {{EV_REL, REL_WHEEL_HI_RES, 60}}},
       {0, 60, {{EV_REL, REL_WHEEL_HI_RES, 60}, {EV_REL, REL_WHEEL, 1}}}},
      {{0, -120, {{EV_REL, REL_WHEEL_HI_RES, -120}, {EV_REL, REL_WHEEL, -1}}}},
      {{240, 0, {{EV_REL, REL_HWHEEL_HI_RES, 240}, {EV_REL, REL_HWHEEL, 2}}}},
      {{0.5f, 0, {{EV_REL, REL_HWHEEL_HI_RES, 0}}}},
      {{0, 0, {}}},
      {{130, -250, {{EV_REL, REL_WHEEL_HI_RES, -250},
                    {EV_REL, REL_HWHEEL_HI_RES, 130},
                    {EV_REL, REL_WHEEL, -2},
                    {EV_REL, REL_HWHEEL, 1}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Rig rig;
    for (const auto& step : cases[i]) {
      ASSERT_TRUE(rig.emulator->scroll(step.dx, step.dy));
      auto writes = rig.take();
      if (step.events.empty()) {
        EXPECT_TRUE(writes.empty());
      } else {
        EXPECT_EQ(writes, (std::vector<Events>{step.events, SYN}));
      }
    }
  }
}

// One absurd amount no longer leaves a remainder far above one notch: the next small
// scroll gives what it would have given on a fresh emulator.
TEST(UinputEmulator, SaturatedScrollKeepsOnlyThePartBelowOneNotch) {
  Rig rig;
  ASSERT_TRUE(rig.emulator->scroll(0, 1e12f));
  auto writes = rig.take();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].back(), (UinputEvent{EV_REL, REL_WHEEL, INT32_MAX}));
  EXPECT_LT(std::abs(rig.emulator->scroll_remainder().second), 120.0f);
  ASSERT_TRUE(rig.emulator->scroll(0, -1e12f));
  rig.take();
  const float rest = rig.emulator->scroll_remainder().second;
  EXPECT_LT(std::abs(rest), 120.0f);
  // From here one notch up gives at most one notch, as on a fresh emulator.
  ASSERT_TRUE(rig.emulator->scroll(0, 120));
  writes = rig.take();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].front(), (UinputEvent{EV_REL, REL_WHEEL_HI_RES, 120}));
  for (const auto& e : writes[0]) {
    if (e.code == REL_WHEEL) {
      EXPECT_EQ(e.value, 1);
    }
  }
}

TEST(UinputEmulator, KeysInRangeAndButtonsUnchecked) {
  Rig rig;
  ASSERT_TRUE(rig.emulator->key(0, true));
  ASSERT_TRUE(rig.emulator->key(768, true));
  ASSERT_TRUE(rig.emulator->key(65535, false));
  EXPECT_TRUE(rig.take().empty());
  ASSERT_TRUE(rig.emulator->key(767, true));
  ASSERT_TRUE(rig.emulator->key(1, false));
  ASSERT_TRUE(rig.emulator->button(272, true));
  ASSERT_TRUE(rig.emulator->button(9999, false));
  EXPECT_EQ(rig.take(), (std::vector<Events>{{{EV_KEY, 767, 1}}, SYN, {{EV_KEY, 1, 0}}, SYN, {{EV_KEY, 272, 1}}, SYN,
                                             {{EV_KEY, 9999, 0}}, SYN}));
}

TEST(UinputEmulator, InterruptedAndPartialWritesAreCompleted) {
  Rig rig;
  // Interrupted, then 10 bytes, then the rest of the motion; the SYN interrupted once.
  rig.kernel->write_script = {-EINTR, 10, 1000, -EINTR};
  ASSERT_TRUE(rig.emulator->motion(2, 3));
  EXPECT_EQ(rig.take(), (std::vector<Events>{{{EV_REL, REL_X, 2}, {EV_REL, REL_Y, 3}}, SYN}));

  rig.kernel->write_script = {-EIO};
  auto failed = rig.emulator->key(30, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string("uinput write: ") + std::strerror(EIO));
  rig.kernel->write_script = {1000, -ENODEV};
  failed = rig.emulator->scroll(0, 120);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string("uinput write: ") + std::strerror(ENODEV));
  EXPECT_FLOAT_EQ(rig.emulator->scroll_remainder().second, 0) << "the failed notch is lost, not kept";
}

TEST(UinputEmulator, TextPressesEachChordStepWithItsOwnSyn) {
  Rig rig(true);
  ASSERT_TRUE(rig.emulator->text("A"));
  EXPECT_EQ(rig.take(), (std::vector<Events>{{{EV_KEY, 42, 1}}, SYN, {{EV_KEY, 30, 1}}, SYN, {{EV_KEY, 30, 0}}, SYN,
                                             {{EV_KEY, 42, 0}}, SYN}));
  Rig without;
  auto typed = without.emulator->text("a");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "No keyboard layout available to type text");
}

}  // namespace
}  // namespace quorbel::testing
