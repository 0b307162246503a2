// Runs inside the VM (see uinput_vm_host.cpp), as root, with the real uinput and evdev
// drivers: the device the emulator creates, read back through its event node.

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/emulation/uinput.hpp"

namespace {

using namespace std::chrono_literals;
using quorbel::input::emulation::UinputEmulator;

const std::string NO_ACCESS = "no access to /dev/uinput (run the input setup)";

struct Ev {
  std::uint16_t type, code;
  std::int32_t value;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Ev& e) {
  return out << "(" << e.type << "," << e.code << "," << e.value << ")";
}
const Ev SYN{EV_SYN, SYN_REPORT, 0};

std::string device_name(const std::string& node) {
  int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char name[256] = {};
  ::ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name);
  ::close(fd);
  return name;
}

// The event node of our virtual device, waited for (devtmpfs makes it shortly after
// the device appears).
std::string find_node(std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (DIR* dir = ::opendir("/dev/input")) {
      while (dirent* entry = ::readdir(dir)) {
        std::string node = std::string("/dev/input/") + entry->d_name;
        if (std::strncmp(entry->d_name, "event", 5) == 0 && device_name(node) == "Quorbel virtual input") {
          ::closedir(dir);
          return node;
        }
      }
      ::closedir(dir);
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

std::unique_ptr<UinputEmulator> open_emulator() {
  auto opened = UinputEmulator::open();
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return nullptr;
  }
  return std::move(*opened);
}

// Reads events until count have come or a second passes without any.
std::vector<Ev> read_events(int fd, std::size_t count) {
  std::vector<Ev> out;
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    input_event e{};
    if (::read(fd, &e, sizeof(e)) != static_cast<ssize_t>(sizeof(e))) break;
    out.push_back({e.type, e.code, e.value});
  }
  return out;
}

bool bit(const std::vector<unsigned char>& bits, unsigned n) { return (bits[n / 8] >> (n % 8)) & 1; }

TEST(UinputGuest, DeviceReadsBackItsIdentityAndBits) {
  auto emulator = open_emulator();
  ASSERT_TRUE(emulator);
  const std::string node = find_node();
  ASSERT_FALSE(node.empty());
  int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  input_id id{};
  ASSERT_EQ(::ioctl(fd, EVIOCGID, &id), 0);
  EXPECT_EQ(id.bustype, 0x03);
  EXPECT_EQ(id.vendor, 0x1234);
  EXPECT_EQ(id.product, 0x5678);
  EXPECT_EQ(id.version, 0x0111);

  std::vector<unsigned char> types(EV_MAX / 8 + 1), keys(KEY_MAX / 8 + 1), rels(REL_MAX / 8 + 1);
  ASSERT_GE(::ioctl(fd, EVIOCGBIT(0, types.size()), types.data()), 0);
  ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()), 0);
  ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_REL, rels.size()), rels.data()), 0);
  ::close(fd);
  EXPECT_TRUE(bit(types, EV_KEY));
  EXPECT_TRUE(bit(types, EV_REL));
  EXPECT_FALSE(bit(types, EV_ABS));
  for (unsigned k = 0; k <= KEY_MAX; ++k) {
    const bool wanted = (k >= 1 && k <= 255) || (k >= 352 && k <= 639) || (k >= 272 && k <= 278);
    ASSERT_EQ(bit(keys, k), wanted) << "key " << k;
  }
  for (unsigned r = 0; r <= REL_MAX; ++r) {
    const bool wanted = r == REL_X || r == REL_Y || r == REL_WHEEL || r == REL_HWHEEL || r == REL_WHEEL_HI_RES ||
                        r == REL_HWHEEL_HI_RES;
    EXPECT_EQ(bit(rels, r), wanted) << "axis " << r;
  }
}

TEST(UinputGuest, EventNodeGivesMotionScrollAndText) {
  auto emulator = open_emulator();
  ASSERT_TRUE(emulator);
  const std::string node = find_node();
  ASSERT_FALSE(node.empty());
  int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // The kernel passes no relative event of value 0, so REL_Y 0 does not arrive.
  ASSERT_TRUE(emulator->motion(0.4f, 0));
  ASSERT_TRUE(emulator->motion(0.4f, 0));
  ASSERT_TRUE(emulator->motion(0.4f, 0));
  ASSERT_TRUE(emulator->motion(-1.5f, 2));
  EXPECT_EQ(read_events(fd, 5), (std::vector<Ev>{{EV_REL, REL_X, 1}, SYN, {EV_REL, REL_X, -1}, {EV_REL, REL_Y, 2},
                                                 SYN}));

  ASSERT_TRUE(emulator->scroll(0, 60));
  ASSERT_TRUE(emulator->scroll(0, 60));
  EXPECT_EQ(read_events(fd, 5), (std::vector<Ev>{{EV_REL, REL_WHEEL_HI_RES, 60}, SYN, {EV_REL, REL_WHEEL_HI_RES, 60},
                                                 {EV_REL, REL_WHEEL, 1}, SYN}));

  ASSERT_TRUE(emulator->text("A"));
  EXPECT_EQ(read_events(fd, 8), (std::vector<Ev>{{EV_KEY, 42, 1}, SYN, {EV_KEY, 30, 1}, SYN, {EV_KEY, 30, 0}, SYN,
                                                 {EV_KEY, 42, 0}, SYN}));
  ::close(fd);
}

TEST(UinputGuest, DroppingTheEmulatorRemovesTheDevice) {
  auto emulator = open_emulator();
  ASSERT_TRUE(emulator);
  const std::string node = find_node();
  ASSERT_FALSE(node.empty());
  emulator.reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (find_node(0ms) == node && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(find_node(0ms).empty());
}

TEST(UinputGuest, UnprivilegedProcessOnA0600NodeHasNoAccess) {
  ASSERT_EQ(::chmod("/dev/uinput", 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string text = "opened";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      text = "could not drop privileges";
    } else if (auto opened = UinputEmulator::open(); !opened) {
      text = opened.error();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, NO_ACCESS);
}

TEST(UinputGuestWithoutModule, OpeningFailsWithTheSetUpHint) {
  struct stat st {};
  EXPECT_NE(::stat("/dev/uinput", &st), 0) << "the module is not loaded in this boot";
  auto opened = UinputEmulator::open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), NO_ACCESS);
}

}  // namespace
