// The Wayland data-control clipboard access and watch against headless sway, with
// wl-copy and wl-paste as the user's programs.
#include "input/clipboard/wayland.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/clip_tools.hpp"
#include "support/sway.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::copy_with;
using quorbel::testing::eventually;
using quorbel::testing::paste_with;

namespace {

class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = quorbel::testing::HeadlessSway::missing()) GTEST_SKIP() << *why;
    if (!quorbel::testing::have_program("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
    auto sway = quorbel::testing::HeadlessSway::start();
    ASSERT_TRUE(sway) << sway.error();
    sway_ = std::move(*sway);
    socket_ = sway_->socket();
    env_ = [s = socket_](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "WAYLAND_DISPLAY") return s;
      return std::nullopt;
    };
    tool_env_ = {"WAYLAND_DISPLAY=" + socket_};
  }

  std::expected<void, std::string> wl_copy(const std::string& bytes, const std::string& type = "text/plain") {
    return copy_with({"wl-copy", "-t", type}, bytes, tool_env_);
  }
  std::expected<std::string, std::string> wl_paste(const std::string& type = "text/plain") {
    return paste_with({"wl-paste", "-n", "-t", type}, tool_env_);
  }

  std::unique_ptr<quorbel::testing::HeadlessSway> sway_;
  std::string socket_;
  quorbel::input::EnvLookup env_;
  std::vector<std::string> tool_env_;
};

clipboard::RgbaImage noise(std::uint32_t w, std::uint32_t h) {
  clipboard::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 random(7);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  return image;
}

}  // namespace

TEST_F(WaylandClipboard, TextImagesAndFilesBothWays) {
  auto access = clipboard::open_wayland_clipboard(env_);
  ASSERT_TRUE(access) << access.error().value_or("no manager");
  auto& cb = **access;

  ASSERT_TRUE(wl_copy("from wl-copy ✓"));
  ASSERT_TRUE(eventually([&] { auto t = cb.text(); return t && *t == "from wl-copy ✓"; }));
  ASSERT_TRUE(cb.set_text("from quorbel ✓"));
  EXPECT_EQ(wl_paste().value_or("<failed>"), "from quorbel ✓");
  EXPECT_EQ(cb.text().value_or(""), "from quorbel ✓") << "its own content answered locally";

  const auto image = noise(64, 48);
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);
  ASSERT_TRUE(wl_copy(*png, "image/png"));
  std::optional<clipboard::RgbaImage> read;
  ASSERT_TRUE(eventually([&] {
    auto got = cb.image();
    if (got) read = *got;
    return read.has_value();
  }));
  EXPECT_EQ(*read, image);
  auto no_text = cb.text();
  ASSERT_FALSE(no_text);
  EXPECT_TRUE(no_text.error().unavailable);

  ASSERT_TRUE(cb.set_image(image));
  auto pasted = wl_paste("image/png");
  ASSERT_TRUE(pasted) << pasted.error();
  auto decoded = clipboard::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(pasted->data()), pasted->size()), clipboard::ImageFormat::Png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, image);

  ASSERT_TRUE(wl_copy("file:///srv/x%20y.jpg\r\n", "text/uri-list"));
  std::optional<std::vector<std::string>> files;
  ASSERT_TRUE(eventually([&] {
    auto got = cb.file_paths();
    if (got) files = *got;
    return files.has_value();
  }));
  EXPECT_EQ(*files, (std::vector<std::string>{"/srv/x y.jpg"}));

  ASSERT_TRUE(cb.clear());
  ASSERT_TRUE(eventually([&] { auto t = cb.text(); return !t && t.error().unavailable; }));
}

TEST_F(WaylandClipboard, WatchMovesWithEveryCopy) {
  auto watch = clipboard::DataControlWatch::create(env_);
  ASSERT_TRUE(watch) << watch.error().value_or("no manager");
  auto start = (*watch)->token();
  ASSERT_TRUE(start);
  ASSERT_TRUE(wl_copy("one"));
  ASSERT_TRUE(eventually([&] { return (*watch)->token().value_or(0) > *start; }));
  auto access = clipboard::open_wayland_clipboard(env_);
  ASSERT_TRUE(access);
  auto before = *(*watch)->token();
  ASSERT_TRUE((*access)->set_text("two"));
  ASSERT_TRUE(eventually([&] { return (*watch)->token().value_or(0) > before; }));
}

// A paste that goes away half-way through a large image must not end this process
// (no SIGPIPE) nor stop the access from serving the next paste.
TEST_F(WaylandClipboard, PasterKilledMidImageLeavesUsRunning) {
  auto access = clipboard::open_wayland_clipboard(env_);
  ASSERT_TRUE(access);
  const auto image = noise(1200, 1000);  // about 4.8 MB of PNG
  ASSERT_TRUE((*access)->set_image(image));
  for (int round = 0; round < 3; ++round) {
    auto cut = quorbel::testing::paste_cut_short({"wl-paste", "-n", "-t", "image/png"}, tool_env_);
    ASSERT_TRUE(cut) << cut.error();
  }
  auto whole = wl_paste("image/png");
  ASSERT_TRUE(whole) << whole.error();
  auto decoded = clipboard::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(whole->data()), whole->size()), clipboard::ImageFormat::Png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 1200u);
}
