// The tray the program asks for: its items and texts, what the items and a click do, and
// the start-minimised launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/tray_menu.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/rigs/app_rig.hpp"
#include "i18n/i18n.hpp"

using quorbel::app::App;
using namespace quorbel::testing;
namespace tray_menu = quorbel::app::tray_menu;

namespace {

class TrayMenu : public ::testing::Test {
 protected:
  void TearDown() override { quorbel::i18n::set_language("en"); }

  std::unique_ptr<App> make(quorbel::app::AppOptions options) {
    auto app = std::make_unique<App>(std::move(options));
    app->set_shell(&shell_);
    return app;
  }

  TempDir dir_;
  RecordingShell shell_;
};

TEST_F(TrayMenu, MinimizedIsMatchedExactlyOnEveryArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool hides;
  };
  const Case cases[] = {
      {{"quorbel", "--minimized"}, true},
      {{"--minimized"}, true},
      {{"quorbel", "x", "--minimized", "--minimized"}, true},
      {{"quorbel", "--Minimized"}, false},
      {{"quorbel", "--minimized=1"}, false},
      {{"quorbel", " --minimized"}, false},
      {{"quorbel"}, false},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    App app(rig_options(dir_.path(), c.argv));
    app.set_shell(&shell);
    ASSERT_TRUE(tray_menu::setup(app));
    auto calls = shell.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide"), c.hides ? 1 : 0) << c.argv.back();
    if (c.hides) {
      EXPECT_EQ(calls.front(), "hide");
    }
  }
}

TEST_F(TrayMenu, TrayItemsAndClicks) {
  auto app = make(rig_options(dir_.path()));
  tray_menu::update_language(*app);  // before the tray: nothing
  ASSERT_TRUE(tray_menu::setup(*app));
  auto tray = shell_.tray();
  ASSERT_TRUE(tray);
  tray->on_menu("show");
  tray->on_left_click();
  tray->on_menu("other");
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"tray", "show", "focus", "show", "focus"}));

  auto language = call(*app, "set_language", {{"language", "pt-BR"}});
  ASSERT_TRUE(language && language->result);
  language = call(*app, "set_language", {{"language", "pt"}});
  ASSERT_TRUE(language && language->result);
  auto calls = shell_.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
            (std::vector<std::string>{"text show=Mostrar Quorbel", "text quit=Sair", "text show=Show Quorbel",
                                      "text quit=Quit"}));

  tray->on_menu("quit");
  calls = shell_.calls();
  EXPECT_EQ(calls.back(), "exit 0");
}

TEST_F(TrayMenu, QuitEndsTheProcessWhenTheLoopCannotBeAsked) {
  // The child runs the test program afresh rather than a fork of this many-threaded
  // process: a forked child that starts threads (the app's pools) may inherit a lock held
  // by a thread that does not exist there, and the thread sanitizer refuses it outright.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecordingShell shell;
        shell.exit_accepted = false;
        App app(rig_options(dir_.path()));
        app.set_shell(&shell);
        tray_menu::on_menu(app, "quit");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
