#include "input/common/linux_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "fixtures/common/temp_dir.hpp"

namespace fs = std::filesystem;
namespace linux_setup = quorbel::input::linux_setup;
using quorbel::testing::TempDir;

namespace {

// A character-device major number that no driver of this kernel has registered:
// opening a node with it fails as a device whose module is not loaded does.
std::optional<unsigned> unclaimed_char_major() {
  std::ifstream devices("/proc/devices");
  std::set<unsigned> used;
  std::string line;
  bool chars = false;
  while (std::getline(devices, line)) {
    if (line.starts_with("Character")) {
      chars = true;
    } else if (line.starts_with("Block")) {
      chars = false;
    } else if (chars) {
      std::istringstream in(line);
      unsigned major;
      if (in >> major) used.insert(major);
    }
  }
  if (used.empty()) return std::nullopt;
  for (unsigned m : {60u, 61u, 62u, 63u, 120u, 121u, 122u, 240u, 241u, 242u}) {
    if (!used.contains(m)) return m;
  }
  return std::nullopt;
}

void touch(const fs::path& p, mode_t mode = 0644) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// Runs the probe as the unprivileged user "nobody" in a child process.
bool as_nobody(const std::function<bool()>& probe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    ::_exit(probe() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
  return WEXITSTATUS(status) == 1;
}

}  // namespace

// Each test builds a fake device directory. It lives in a tmpfs mounted in a mount
// namespace of this test process alone, so device nodes can be made there.
class DeviceProbes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir("quorbel-dev");
    if (::geteuid() != 0) {
      why_no_nodes_ = "device nodes need root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", root_->path().c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why_no_nodes_ = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    major_ = unclaimed_char_major();
    if (!major_) why_no_nodes_ = "no unclaimed character major number";
  }
  static void TearDownTestSuite() {
    if (mounted_) ::umount2(root_->path().c_str(), MNT_DETACH);
    delete root_;
  }

  void SetUp() override {
    static int n = 0;
    dev_ = root_->path() / ("dev" + std::to_string(n++));
    fs::create_directories(dev_);
  }

  // A character node whose driver is absent; false (test skipped) when none can be made.
  bool driverless_node(const fs::path& p) {
    if (!why_no_nodes_.empty()) return false;
    return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(*major_, 0)) == 0;
  }

  static inline TempDir* root_ = nullptr;
  static inline bool mounted_ = false;
  static inline std::optional<unsigned> major_;
  static inline std::string why_no_nodes_;
  fs::path dev_;
};

TEST_F(DeviceProbes, EventDevicesTable) {
  EXPECT_FALSE(linux_setup::can_read_input_devices(dev_)) << "no input directory";
  fs::create_directories(dev_ / "input");
  EXPECT_FALSE(linux_setup::can_read_input_devices(dev_)) << "empty input directory";
  touch(dev_ / "input" / "mouse0");
  touch(dev_ / "input" / "Event0");
  EXPECT_FALSE(linux_setup::can_read_input_devices(dev_)) << "no entry named event*";
  touch(dev_ / "input" / "event7");
  EXPECT_TRUE(linux_setup::can_read_input_devices(dev_)) << "a readable event entry";
}

TEST_F(DeviceProbes, EventNodeWithoutDriverDoesNotCount) {
  fs::create_directories(dev_ / "input");
  if (!driverless_node(dev_ / "input" / "event0")) GTEST_SKIP() << why_no_nodes_;
  EXPECT_FALSE(linux_setup::can_read_input_devices(dev_));
  // A node whose driver is there (the null device's numbers) opens.
  ASSERT_EQ(::mknod((dev_ / "input" / "event1").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  EXPECT_TRUE(linux_setup::can_read_input_devices(dev_)) << "one readable among unusable ones";
}

TEST_F(DeviceProbes, EventDevicesAnUnprivilegedUserCannotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  fs::create_directories(dev_ / "input");
  touch(dev_ / "input" / "event0", 0600);
  touch(dev_ / "input" / "event1", 0600);
  EXPECT_FALSE(as_nobody([&] { return linux_setup::can_read_input_devices(dev_); }));
  ::chmod((dev_ / "input" / "event1").c_str(), 0644);
  EXPECT_TRUE(as_nobody([&] { return linux_setup::can_read_input_devices(dev_); }));
  // An input directory the user may not list.
  ::chmod((dev_ / "input").c_str(), 0700);
  EXPECT_FALSE(as_nobody([&] { return linux_setup::can_read_input_devices(dev_); }));
}

TEST_F(DeviceProbes, UinputTable) {
  EXPECT_FALSE(linux_setup::can_open_uinput(dev_)) << "missing";
  EXPECT_FALSE(fs::exists(dev_ / "uinput")) << "the probe never creates it";
  fs::create_directory(dev_ / "uinput");
  EXPECT_FALSE(linux_setup::can_open_uinput(dev_)) << "a directory does not open for writing";
  fs::remove(dev_ / "uinput");
  touch(dev_ / "uinput", 0644);
  EXPECT_TRUE(linux_setup::can_open_uinput(dev_));
  if (::geteuid() == 0) {
    EXPECT_FALSE(as_nobody([&] { return linux_setup::can_open_uinput(dev_); })) << "not writable for the user";
    ::chmod((dev_ / "uinput").c_str(), 0622);
    EXPECT_TRUE(as_nobody([&] { return linux_setup::can_open_uinput(dev_); })) << "write-only access is enough";
  }
}

TEST_F(DeviceProbes, UinputNodeWithoutDriver) {
  if (!driverless_node(dev_ / "uinput")) GTEST_SKIP() << why_no_nodes_;
  EXPECT_FALSE(linux_setup::can_open_uinput(dev_));
  fs::remove(dev_ / "uinput");
  ASSERT_EQ(::mknod((dev_ / "uinput").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  EXPECT_TRUE(linux_setup::can_open_uinput(dev_)) << "a node with its driver opens";
}

TEST_F(DeviceProbes, ProgramSearchTable) {
  TempDir dirs("quorbel-path");
  fs::create_directories(dirs / "empty");
  fs::create_directories(dirs / "bin");
  fs::create_directories(dirs / "dir" / "pkexec");
  fs::create_directories(dirs / "link");
  fs::create_directories(dirs / "dangling");
  touch(dirs / "bin" / "pkexec", 0755);
  fs::create_symlink(dirs / "bin" / "pkexec", dirs / "link" / "pkexec");
  fs::create_symlink(dirs / "nowhere", dirs / "dangling" / "pkexec");
  auto d = [&](const char* name) { return (dirs / name).string(); };
  struct Case {
    std::optional<std::string> path;
    bool found;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},  // the current directory, which holds no pkexec
      {d("empty"), false},
      {d("empty") + ":" + d("bin"), true},
      {d("dir"), false},       // a directory of that name is not a program
      {d("link"), true},       // links are followed
      {d("dangling"), false},  // to something that must exist
      {d("empty") + "::" + d("dir"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    EXPECT_EQ(linux_setup::find_in_path(c.path, "pkexec"), c.found);
  }
  // An empty entry names the current directory.
  auto here = fs::current_path();
  fs::current_path(dirs / "bin");
  EXPECT_TRUE(linux_setup::find_in_path(d("empty") + ":", "pkexec"));
  EXPECT_TRUE(linux_setup::find_in_path(":" + d("empty"), "pkexec"));
  fs::current_path(here);
}

TEST(PkexecProbe, AnswerIsKeptForTheLifeOfTheProcess) {
  TempDir bin("quorbel-bin");
  touch(bin / "pkexec", 0755);
  // In a child, so this process keeps its own first answer.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("PATH");
    bool first = linux_setup::has_pkexec();
    ::setenv("PATH", bin.path().c_str(), 1);
    bool second = linux_setup::has_pkexec();
    ::_exit(!first && !second ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "PATH unset gives false, and a later PATH is not looked at";

  pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", ("/nonexistent:" + bin.path().string()).c_str(), 1);
    bool first = linux_setup::has_pkexec();
    ::unsetenv("PATH");
    ::_exit(first && linux_setup::has_pkexec() ? 0 : 1);
  }
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
