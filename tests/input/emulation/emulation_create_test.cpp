// emulation::create over a table environment and stand-in paths: which paths are tried in
// which order on each kind of desktop, that the first one to open wins, and the joined
// failure text in both languages.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "fixtures/fakes/recording_emulator.hpp"
#include "i18n/i18n.hpp"
#include "input/emulation/emulation.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::emulation::EmulationContext;
using input::emulation::Opened;
using input::emulation::PathConstructors;

input::EnvLookup table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Paths that record their turn and fail with "<name> down" unless told to open.
struct Paths {
  std::vector<std::string> tried;
  std::string opens;  // the path that succeeds, or none
  std::optional<std::string> portal_token;
  std::chrono::milliseconds portal_wait{0};
  bool portal_callback_set = false;

  Opened attempt(const std::string& name) {
    tried.push_back(name);
    if (name == opens) return std::make_unique<RecordingEmulator>(std::make_shared<EmulatorRecord>(), name);
    return std::unexpected(name + " down");
  }

  PathConstructors constructors() {
    PathConstructors c;
    c.portal = [this](EmulationContext context, std::chrono::milliseconds wait) {
      portal_token = context.restore_token;
      portal_callback_set = static_cast<bool>(context.on_restore_token);
      portal_wait = wait;
      return attempt("portal");
    };
    c.wlroots = [this] { return attempt("wlroots"); };
    c.xtest = [this] { return attempt("xtest"); };
    c.uinput = [this] { return attempt("uinput"); };
    return c;
  }
};

EmulationContext context() { return EmulationContext{"saved-token", [](std::string) {}}; }

struct OrderCase {
  const char* desktop;
  std::map<std::string, std::string> env;
  std::vector<std::string> tried;
  const char* joined;
};

TEST(EmulationCreate, TriesThePathsOfEachDesktopInOrder) {
  const std::vector<OrderCase> cases = {
      {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {"portal", "wlroots", "uinput"},
       "libei portal: portal down; wlroots: wlroots down; uinput: uinput down"},
      {"empty WAYLAND_DISPLAY with DISPLAY", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
       {"portal", "wlroots", "uinput"}, "libei portal: portal down; wlroots: wlroots down; uinput: uinput down"},
      {"X11", {{"DISPLAY", ":0"}}, {"xtest", "uinput"}, "XTest: xtest down; uinput: uinput down"},
      {"empty DISPLAY", {{"DISPLAY", ""}}, {"xtest", "uinput"}, "XTest: xtest down; uinput: uinput down"},
      {"no display", {}, {"uinput"}, "uinput: uinput down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    Paths paths;
    auto made = input::emulation::create(context(), table_env(c.env), paths.constructors(), 250ms);
    ASSERT_FALSE(made);
    EXPECT_EQ(paths.tried, c.tried);
    EXPECT_EQ(made.error(), std::string("No way to inject input on this desktop (") + c.joined + ")");
  }
}

TEST(EmulationCreate, FirstPathThatOpensWinsAndOnlyThePortalGetsTheContext) {
  struct WinCase {
    std::map<std::string, std::string> env;
    std::string opens;
    std::vector<std::string> tried;
  };
  const std::vector<WinCase> cases = {
      {{{"WAYLAND_DISPLAY", "w"}}, "portal", {"portal"}},
      {{{"WAYLAND_DISPLAY", "w"}}, "wlroots", {"portal", "wlroots"}},
      {{{"DISPLAY", ":1"}}, "xtest", {"xtest"}},
      {{{"DISPLAY", ":1"}}, "uinput", {"xtest", "uinput"}},
      {{}, "uinput", {"uinput"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opens);
    Paths paths;
    paths.opens = c.opens;
    auto made = input::emulation::create(context(), table_env(c.env), paths.constructors(), 250ms);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), c.opens);
    EXPECT_EQ(paths.tried, c.tried);
  }
  Paths wayland;
  (void)input::emulation::create(context(), table_env({{"WAYLAND_DISPLAY", "w"}}), wayland.constructors(), 250ms);
  EXPECT_EQ(wayland.portal_token, std::optional<std::string>("saved-token"));
  EXPECT_TRUE(wayland.portal_callback_set);
  EXPECT_EQ(wayland.portal_wait, 250ms);
}

TEST(EmulationCreate, JoinedFailureFollowsTheLanguageAtThatMoment) {
  Paths paths;
  i18n::set_language("pt-BR");
  auto made = input::emulation::create(context(), table_env({{"DISPLAY", ":0"}}), paths.constructors());
  i18n::set_language("en");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Não há como simular entrada neste computador (XTest: xtest down; uinput: uinput down)");
}

// From here on no thread of this process can be started, as at the thread limit: clone
// and clone3 fail with EAGAIN.
bool forbid_threads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a child process that can start no thread: the portal path (the program's own) fails
// with the system's text and the next paths are tried, rather than an exception leaving
// the factory with no backend and no error.
void create_without_threads() {
  if (!forbid_threads()) {
    std::fprintf(stderr, "seccomp refused\n");
    std::_Exit(3);
  }
  Paths paths;
  PathConstructors c = paths.constructors();
  c.portal = input::emulation::default_paths().portal;
  const auto env = table_env({{"WAYLAND_DISPLAY", "wayland-0"}});
  try {
    auto failed = input::emulation::create(context(), env, c, 250ms);
    paths.opens = "wlroots";
    auto opened = input::emulation::create(context(), env, c, 250ms);
    std::fprintf(stderr, "[%s] [%s]\n", failed ? "opened" : failed.error().c_str(),
                 opened ? std::string((*opened)->name()).c_str() : opened.error().c_str());
    std::_Exit(!failed && opened ? 0 : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "create threw: %s\n", e.what());
    std::_Exit(2);
  }
}

TEST(EmulationCreateDeathTest, APortalThreadThatCannotStartIsThePortalsFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_without_threads(), ::testing::ExitedWithCode(0),
              "\\[No way to inject input on this desktop \\(libei portal: Resource temporarily unavailable; "
              "wlroots: wlroots down; uinput: uinput down\\)\\] \\[wlroots\\]");
}

}  // namespace
}  // namespace quorbel::testing
