// The start-at-login entry: where it is written, its text and Exec quoting, how a desktop
// reads and runs it, and which path it names for a program replaced while it runs.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/autostart.hpp"
#include "file_text.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/scoped_env.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/rigs/app_rig.hpp"

using namespace std::chrono_literals;
using quorbel::app::App;
using namespace quorbel::testing;
namespace autostart = quorbel::app::autostart;
namespace fs = std::filesystem;

namespace {

TEST(Autostart, EntryIsWrittenOnceAndRemoved) {
  TempDir dir;
  App app(rig_options(dir.path()));
  const fs::path entry = dir.path() / "config" / "autostart" / "Quorbel.desktop";
  auto enabled = autostart::is_enabled(app);
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
  ASSERT_TRUE(autostart::enable(app));
  ASSERT_TRUE(autostart::enable(app));
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  auto program = autostart::current_executable(app.argv());
  ASSERT_TRUE(program);
  EXPECT_EQ(slurp(entry), autostart::entry_text(*program));
  EXPECT_TRUE(*autostart::is_enabled(app));
  ASSERT_TRUE(autostart::disable(app));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(autostart::disable(app));
  EXPECT_FALSE(*autostart::is_enabled(app));

  // Without XDG_CONFIG_HOME the entry goes under HOME.
  RigEnv env;
  env.vars["HOME"] = (dir.path() / "h").string();
  App home(rig_options(env));
  ASSERT_TRUE(autostart::enable(home));
  EXPECT_TRUE(fs::exists(dir.path() / "h" / ".config" / "autostart" / "Quorbel.desktop"));
}

TEST(Autostart, EntryTextAndExecQuoting) {
  EXPECT_EQ(autostart::entry_text("/usr/bin/quorbel"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quorbel\nComment=Quorbelstartup script\n"
            "Exec=/usr/bin/quorbel --minimized\nStartupNotify=false\nTerminal=false\n");
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/q/quorbel", "/opt/q/quorbel --minimized"},
      {"/home/a b/quorbel", "\"/home/a b/quorbel\" --minimized"},
      {"/opt/q$x/quorbel", "\"/opt/q\\\\$x/quorbel\" --minimized"},
      {"/opt/50%/quorbel", "/opt/50%%/quorbel --minimized"},
      {"/opt/it's/quorbel", "\"/opt/it's/quorbel\" --minimized"},
      {"/opt/a\"b/quorbel", "\"/opt/a\\\\\"b/quorbel\" --minimized"},
      {"/opt/a\\b/quorbel", "\"/opt/a\\\\\\\\b/quorbel\" --minimized"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::exec_line(c.path), c.exec) << c.path;
}

// Copies a file and gives the copy the mode of a program.
void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// The entry launched as a desktop does: GLib reads it and runs its Exec line. A stub
// program at each path records what it was started with.
TEST(Autostart, TheDesktopEntryParserRunsTheProgramWithMinimized) {
  TempDir dir;
  const fs::path record = dir.path() / "record";
  // No "%" here: GLib looks for the program before it undoes the "%%" escape, so it
  // refuses any such path, however the entry writes it.
  const char* names[] = {"plain", "a b", "q$x", "it's", "a\"b", "a\\b", "semi;colon", "back`tick"};
  for (const char* name : names) {
    const fs::path program = dir.path() / name / "quorbel";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
                           << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(program, fs::perms(0755));
    const fs::path entry = dir.path() / "Quorbel.desktop";
    std::ofstream(entry) << autostart::entry_text(program);
    fs::remove(record);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GLib refused the entry for " << name << ":\n" << slurp(entry);
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    std::string why = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << name << ": " << why;
    quorbel::testing::eventually([&] { return fs::exists(record); }, 10s, 10ms);
    EXPECT_EQ(slurp(record), program.string() + "\n--minimized\n") << name;
  }
}

// What the kernel names a program that was replaced while it runs, and where the entry
// then points.
TEST(Autostart, AProgramReplacedWhileRunningIsNamedByItsPath) {
  TempDir dir;
  const fs::path installed = dir.path() / "bin" / "quorbel";
  copy_program("/bin/sleep", installed);
  pid_t pid = -1;
  char arg0[] = "quorbel";
  char arg1[] = "30";
  char* child_argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, installed.c_str(), nullptr, nullptr, child_argv, environ), 0);
  // An upgrade writes the new file beside the old one and renames it over.
  copy_program("/bin/sleep", dir.path() / "bin" / ".quorbel.new");
  fs::rename(dir.path() / "bin" / ".quorbel.new", installed);
  std::error_code error;
  const std::string link = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(link, installed.string() + " (deleted)");
  auto found = autostart::program_path(link, {"quorbel"});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, installed);
  // The kernel's text itself would make an entry that a desktop refuses to start.
  auto loads = [&](const fs::path& program) {
    const fs::path entry = dir.path() / "Quorbel.desktop";
    std::ofstream(entry) << autostart::entry_text(program);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info != nullptr) g_object_unref(info);
    return info != nullptr;
  };
  EXPECT_FALSE(loads(link));
  EXPECT_TRUE(loads(*found));

  // Removed without a replacement: argv[0], as a path or as a name on PATH.
  const fs::path gone = dir.path() / "old" / "quorbel (deleted)";
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  found = autostart::program_path(gone.string(), {"bin/quorbel", "--minimized"});
  fs::current_path(cwd);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, installed);
  {
    ScopedEnv path("PATH", (dir.path() / "empty").string() + ":" + (dir.path() / "bin").string());
    found = autostart::program_path(gone.string(), {"quorbel"});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, installed);
    // Nowhere to be found: an error, never an entry that starts nothing.
    found = autostart::program_path(gone.string(), {"absent-quorbel"});
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("Failed to find the program's path: ")) << found.error();
  }
  // A path that exists is taken as it is, suffix or not.
  const fs::path odd = dir.path() / "odd" / "quorbel (deleted)";
  copy_program("/bin/sleep", odd);
  EXPECT_EQ(autostart::program_path(odd.string(), {"x"}).value_or(""), odd);
}

}  // namespace
