// The tray the program asks for: its icon, items and texts, what the items and a click do,
// the start-minimised launch, and an icon that is not one ending start-up with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/tray_menu.hpp"
#include "fixtures/common/captured_log.hpp"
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

// The start of a PNG up to the end of its image header, as read_rgba_png_header reads it.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                     std::uint8_t colour, const char* chunk = "IHDR") {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  out.insert(out.end(), chunk, chunk + 4);
  for (std::uint32_t v : {width, height}) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  out.insert(out.end(), {depth, colour, 0, 0, 0, 0, 0, 0, 0});  // methods, then the chunk's CRC
  return out;
}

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

TEST_F(TrayMenu, AnIconThatIsNotA32By32RgbaPngEndsTheSetUpWithItsReason) {
  const auto real = tray_menu::icon_png();
  struct Case {
    std::vector<std::uint8_t> icon;
    std::string reason;
  };
  std::vector<std::uint8_t> gif(40, 0);
  std::copy_n("GIF89a", 6, gif.begin());
  const Case cases[] = {
      {gif, "not a PNG"},
      {std::vector<std::uint8_t>(real.begin(), real.begin() + 20), "too short for a PNG"},
      {png_header(32, 32, 8, 6, "IDAT"), "no image header"},
      {png_header(16, 16, 8, 6), "16x16, not 32x32"},
      {png_header(32, 64, 8, 6), "32x64, not 32x32"},
      {png_header(32, 32, 8, 2), "not 8-bit RGBA"},
      {png_header(32, 32, 16, 6), "not 8-bit RGBA"},
  };
  for (const auto& c : cases) {
    CapturedLog log("quorbel_lib=info,warn");
    RecordingShell shell;
    auto options = rig_options(dir_.path());
    options.tray_icon_png = c.icon;
    App app(std::move(options));
    app.set_shell(&shell);
    auto done = tray_menu::setup(app);
    ASSERT_FALSE(done) << c.reason;
    EXPECT_EQ(done.error(), "Failed to load tray icon") << c.reason;
    EXPECT_TRUE(log.has("[APP] Failed to load tray icon: " + c.reason)) << ::testing::PrintToString(log.lines());
    // The window layer was never asked for a tray, and nothing will re-text one.
    const auto calls = shell.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray"), 0) << c.reason;
    EXPECT_FALSE(app.tray_items_registered()) << c.reason;
  }

  // An icon of the options that is one reaches the window layer as it was given.
  const auto good = png_header(32, 32, 8, 6);
  auto options = rig_options(dir_.path());
  options.tray_icon_png = good;
  auto app = make(std::move(options));
  ASSERT_TRUE(tray_menu::setup(*app));
  auto tray = shell_.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(std::vector<std::uint8_t>(tray->icon_png.begin(), tray->icon_png.end()), good);
  EXPECT_TRUE(app->tray_items_registered());
}

}  // namespace
