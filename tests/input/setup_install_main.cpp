// linux_setup::install against fakes of pkexec, modprobe and udevadm placed first on PATH,
// running the real script as the fake pkexec's child. The process runs in a private mount
// namespace (see setup_install.cmake) and lays an overlay over /etc, so the script writes
// the real paths while the machine's /etc stays as it was. What only the real
// authorisation dialog would show (polkit's own prompt, a real udev applying the rules)
// cannot run here.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/common/temp_dir.hpp"
#include "i18n/i18n.hpp"
#include "input/common/linux_setup.hpp"

namespace quorbel::input::linux_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The fake pkexec checks that it is asked to run "/bin/sh" "-c" and the real script,
// then behaves as FAKE_PKEXEC says.
const char* kFakePkexec = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_LOG.pkexec"
if [ "$1" != /bin/sh ] || [ "$2" != -c ] || [ "$3" != "$(cat "$FAKE_EXPECT_SCRIPT")" ] || [ $# -ne 3 ]; then
  echo "fake pkexec: unexpected arguments" >&2
  exit 99
fi
case "$FAKE_PKEXEC" in
  run) exec "$@" ;;
  cancel126) exit 126 ;;
  cancel127) exit 127 ;;
  fail) printf '\n\n  script broke: no space left  \n\n' >&2; exit 1 ;;
  signal) kill -KILL $$ ;;
  noread) exec 0<&-; sleep 0.2; exit 0 ;;
esac
exit 98
)SH";

const char* kFakeTool = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_LOG.$(basename "$0")"
# When the script's last command ran, in wall-clock nanoseconds.
[ "$1" = settle ] && date +%s%N > "$FAKE_LOG.settled"
if [ "$(basename "$0")" = udevadm ] && [ "$1" = trigger ] && [ -n "$FAKE_GRANT_DEV" ]; then
  mkdir -p "$FAKE_GRANT_DEV/input"
  : > "$FAKE_GRANT_DEV/input/event3"
  : > "$FAKE_GRANT_DEV/uinput"
fi
exit 0
)SH";

class SetupInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An overlay over /etc, private to this mount namespace.
    upper_root_ = new testing::TempDir("quorbel-etc-overlay");
    const auto upper = upper_root_->path() / "upper";
    const auto work = upper_root_->path() / "work";
    fs::create_directories(upper);
    fs::create_directories(work);
    const std::string options = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
    overlay_ok_ = ::mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
    if (!overlay_ok_) return;
    fs::create_directories("/etc/udev/rules.d");
    fs::create_directories("/etc/modules-load.d");
  }
  static void TearDownTestSuite() {
    if (overlay_ok_) ::umount2("/etc", MNT_DETACH);
    delete upper_root_;
    upper_root_ = nullptr;
  }

  void SetUp() override {
    if (!overlay_ok_) GTEST_SKIP() << "no overlay over /etc (needs root in a private mount namespace)";
    fs::remove(RULES_PATH);
    fs::remove(MODULES_LOAD_PATH);
    bin_ = std::make_unique<testing::TempDir>("quorbel-fake-bin");
    write_script(bin_->path() / "pkexec", kFakePkexec);
    write_script(bin_->path() / "modprobe", kFakeTool);
    write_script(bin_->path() / "udevadm", kFakeTool);
    std::ofstream(bin_->path() / "expected-script") << setup_script();
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_->path().string() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_EXPECT_SCRIPT", (bin_->path() / "expected-script").c_str(), 1);
    ::setenv("FAKE_LOG", (bin_->path() / "log").c_str(), 1);
    ::unsetenv("FAKE_GRANT_DEV");
  }
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    i18n::PORTUGUESE = false;
  }

  void behave(const char* mode) { ::setenv("FAKE_PKEXEC", mode, 1); }
  std::string log(const char* tool) const { return slurp(bin_->path() / (std::string("log.") + tool)); }
  // Time from the script's last command (written by the fake udevadm) to now.
  std::chrono::nanoseconds since_script_ended() const {
    const auto ended = std::stoll(log("settled"));
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return now - std::chrono::nanoseconds(ended);
  }

  static inline testing::TempDir* upper_root_ = nullptr;
  static inline bool overlay_ok_ = false;
  std::unique_ptr<testing::TempDir> bin_;
  std::string saved_path_;
};

TEST_F(SetupInstall, RealScriptWritesBothFilesAndAccessAppearsAtOnceOrNeverWithinAboutTwoSeconds) {
  // Granted by udev during the script: success at the first test, without a sleep.
  testing::TempDir granted_dev("quorbel-dev");
  ::setenv("FAKE_GRANT_DEV", granted_dev.path().c_str(), 1);
  behave("run");
  auto result = install(granted_dev.path());
  const auto granted_wait = since_script_ended();
  ASSERT_TRUE(result) << result.error();

  const auto rules = slurp(RULES_PATH);
  EXPECT_EQ(rules.size(), 581u);
  EXPECT_EQ(rules, RULES_TEXT);
  EXPECT_EQ(fs::status(RULES_PATH).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(std::string(RULES_PATH) + ".quorbel-tmp"));
  EXPECT_EQ(slurp(MODULES_LOAD_PATH), "uinput\n");
  // Written into the overlay, not the machine's /etc.
  EXPECT_EQ(slurp(upper_root_->path() / "upper/udev/rules.d/60-quorbel-input.rules"), RULES_TEXT);

  EXPECT_EQ(log("modprobe"), "uinput\n");
  EXPECT_EQ(log("udevadm"),
            "control --reload-rules\ntrigger --subsystem-match=input --subsystem-match=misc\nsettle\n");
  EXPECT_EQ(log("pkexec"), "/bin/sh -c " + setup_script() + "\n");

  // Never granted: the same script run, then 20 tests 100 ms apart and the log-out text.
  testing::TempDir empty_dev("quorbel-dev");
  ::unsetenv("FAKE_GRANT_DEV");
  fs::remove(MODULES_LOAD_PATH);
  auto never = install(empty_dev.path());
  const auto never_wait = since_script_ended();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "The rule was installed but access isn't granted yet; log out and back in");
  EXPECT_EQ(slurp(MODULES_LOAD_PATH), "uinput\n") << "a second install writes the files again";
  // Timed from the script's end: on a busy machine the script alone may take seconds.
  EXPECT_LT(granted_wait, 1000ms) << "the granted install slept";
  EXPECT_GE(never_wait, 1900ms);
  EXPECT_LT(never_wait, 10s);
}

TEST_F(SetupInstall, OutcomesOfPkexecBecomeTheirTexts) {
  testing::TempDir dev("quorbel-dev");
  struct Case {
    const char* mode;
    std::string english;
    std::string portuguese;
  };
  const std::vector<Case> cases = {
      {"cancel126", "Authorization was cancelled", "A autorização foi cancelada"},
      {"cancel127", "Authorization was cancelled", "A autorização foi cancelada"},
      {"fail", "Setup failed: script broke: no space left", "A configuração falhou: script broke: no space left"},
      {"signal", "Setup failed: ", "A configuração falhou: "},
      // Exits 0 without reading the rules: the write into it fails quietly, this process
      // lives on, and the outcome is decided by the exit status and the access.
      {"noread", "The rule was installed but access isn't granted yet; log out and back in",
       "A regra foi instalada, mas o acesso ainda não foi concedido; saia da sessão e entre de novo"},
  };
  for (const auto& c : cases) {
    behave(c.mode);
    for (bool portuguese : {false, true}) {
      i18n::PORTUGUESE = portuguese;
      auto result = install(dev.path());
      ASSERT_FALSE(result) << c.mode;
      EXPECT_EQ(result.error(), portuguese ? c.portuguese : c.english) << c.mode;
    }
  }
  i18n::PORTUGUESE = false;
  EXPECT_FALSE(fs::exists(RULES_PATH)) << "no case ran the script";
}

TEST_F(SetupInstall, WithoutPkexecTheSystemErrorIsReported) {
  testing::TempDir empty("quorbel-empty-bin");
  ::setenv("PATH", empty.path().c_str(), 1);
  auto en = install();
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error(), "Couldn't run pkexec: No such file or directory");
  i18n::PORTUGUESE = true;
  auto pt = install();
  ASSERT_FALSE(pt);
  EXPECT_EQ(pt.error(), "Não foi possível executar o pkexec: No such file or directory");
  EXPECT_EQ(pkexec_error("Permission denied"), "Não foi possível executar o pkexec: Permission denied");
}

TEST(SetupScript, TextsAreExact) {
  EXPECT_EQ(RULES_TEXT.size(), 581u);
  EXPECT_EQ(setup_script(),
            "set -e; umask 022; tmp='/etc/udev/rules.d/60-quorbel-input.rules.quorbel-tmp'; cat > \"$tmp\"; mv -f "
            "\"$tmp\" '/etc/udev/rules.d/60-quorbel-input.rules'; printf 'uinput\\n' > "
            "'/etc/modules-load.d/quorbel-uinput.conf'; modprobe uinput || true; udevadm control --reload-rules; "
            "udevadm trigger --subsystem-match=input --subsystem-match=misc; udevadm settle || true");
}

}  // namespace
}  // namespace quorbel::input::linux_setup
