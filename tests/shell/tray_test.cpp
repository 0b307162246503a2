#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include "app/tray_menu.hpp"

namespace quorbel::shell {
namespace {

TEST(TrayLibrary, AMissingLibraryFailsWithEveryFileNamed) {
  auto lib = load_tray_library({"libquorbel-absent-indicator.so.1", "libquorbel-absent-other.so.1"});
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().find("libquorbel-absent-indicator.so.1"), std::string::npos) << lib.error();
  EXPECT_NE(lib.error().find("libquorbel-absent-other.so.1"), std::string::npos) << lib.error();
}

TEST(TrayLibrary, ALibraryWithoutTheIndicatorFunctionsIsPassedOver) {
  auto lib = load_tray_library({"libz.so.1", "libquorbel-absent-other.so.1"});
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().find("libz.so.1 lacks"), std::string::npos) << lib.error();
}

TEST(TrayLibrary, TheDefaultListNamesBothLibraries) {
  EXPECT_EQ(default_tray_libraries(),
            (std::vector<std::string>{"libayatana-appindicator3.so.1", "libappindicator3.so.1"}));
}

TEST(TrayLibrary, TheInstalledIndicatorLibraryOpens) {
  auto lib = load_tray_library(default_tray_libraries());
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(lib->file, "libayatana-appindicator3.so.1");
}

TEST(TrayIcon, TheProgramsIconDecodesTo32By32Rgba) {
  auto icon = decode_icon(app::tray_menu::icon_png());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  EXPECT_EQ(icon->channels, 4);
  EXPECT_TRUE(icon->has_alpha);
}

TEST(TrayIcon, SomethingThatIsNotAPngDoesNotDecode) {
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  EXPECT_FALSE(decode_icon(junk));
  EXPECT_FALSE(decode_icon({}));
}

}  // namespace
}  // namespace quorbel::shell
