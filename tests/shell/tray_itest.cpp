// The tray against a status-notifier host on a private bus (the fake tray host), through
// the real indicator library: title, icon path, menu texts, clicks and re-texting.

#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop_rig.hpp"

namespace quorbel::shell {
namespace {

using namespace quorbel::testing;

// A 32x32 RGBA PNG made with gdk-pixbuf (the program's own icon belongs to the application
// layer; any valid icon shows the path here).
std::vector<std::uint8_t> test_icon() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x7c5cffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

TEST(TrayOnAHost, ShowsTheMenuTakesClicksAndReTexts) {
  if (auto why = DesktopRig::missing()) GTEST_SKIP() << *why;
  DesktopRig rig;
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto library = load_tray_library(default_tray_libraries());
  ASSERT_TRUE(library) << library.error();

  auto icon = test_icon();
  auto decoded = decode_icon(icon);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 32);
  EXPECT_EQ(decoded->height, 32);
  EXPECT_TRUE(decoded->has_alpha);

  std::vector<std::string> clicked;
  auto tray = Tray::create(*library, icon, "Quorbel", {{"show", "Show Quorbel"}, {"quit", "Quit"}},
                           [&](const std::string& id) { clicked.push_back(id); });
  ASSERT_TRUE(tray) << tray.error();
  auto pump = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  ASSERT_TRUE(rig.wait_tray_menu({"Show Quorbel", "Quit"}, 20s, pump)) << rig.tray_log();
  EXPECT_EQ(rig.last_item.value("title", ""), "Quorbel");
  EXPECT_EQ(rig.last_item.value("id", ""), "app.quorbel");
  const std::string theme = rig.last_item.value("icon_theme_path", "");
  const std::string icon_file = theme + "/" + rig.last_item.value("icon_name", "") + ".png";
  ASSERT_TRUE(std::filesystem::exists(icon_file)) << rig.tray_log();
  std::ifstream in(icon_file, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), icon);
  EXPECT_EQ(std::filesystem::status(theme).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  rig.tray_click("Quit");
  EXPECT_TRUE(wait_for([&] { pump(); return !clicked.empty(); }, 10s, 10ms));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});

  (*tray)->set_item_text("show", "Mostrar Quorbel");
  (*tray)->set_item_text("quit", "Sair");
  (*tray)->set_item_text("other", "ignored");
  EXPECT_TRUE(rig.wait_tray_menu({"Mostrar Quorbel", "Sair"}, 10s, pump)) << rig.tray_log();
}

}  // namespace
}  // namespace quorbel::shell
