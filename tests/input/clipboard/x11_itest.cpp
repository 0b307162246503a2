// The X11 clipboard access and its XFixes watch against a private Xvfb, with xclip as the
// other program a user copies and pastes with.
#include "input/clipboard/x11.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "input/clipboard/desktop.hpp"
#include "support/captured_log.hpp"
#include "support/clip_tools.hpp"
#include "support/xvfb.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::copy_with;
using quorbel::testing::eventually;
using quorbel::testing::paste_with;
using quorbel::testing::Xvfb;

namespace {

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
    if (!quorbel::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    auto x = Xvfb::start(extra_args());
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    display_ = x_->display();
    env_ = [d = display_](const char* name) -> std::optional<std::string> {
      if (std::strcmp(name, "DISPLAY") == 0) return d;
      return std::nullopt;
    };
  }
  virtual std::vector<std::string> extra_args() const { return {}; }

  std::expected<void, std::string> xclip_copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    return copy_with({"xclip", "-display", display_, "-selection", "clipboard", "-t", type, "-i"}, bytes);
  }
  std::expected<std::string, std::string> xclip_paste(const std::string& type = "UTF8_STRING") {
    return paste_with({"xclip", "-display", display_, "-selection", "clipboard", "-t", type, "-o"});
  }

  std::unique_ptr<Xvfb> x_;
  std::string display_;
  quorbel::input::EnvLookup env_;
};

class X11ClipboardWithoutXFixes : public X11Clipboard {
  std::vector<std::string> extra_args() const override { return {"-extension", "XFIXES"}; }
};

std::string big_text(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + (i / 97) % 26);
  return s;
}

}  // namespace

TEST_F(X11Clipboard, TextBothWaysWithIncrForLargeContent) {
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto& cb = **access;
  auto none = cb.text();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().unavailable) << "nobody owns the clipboard yet";

  ASSERT_TRUE(xclip_copy("from xclip ✓"));
  ASSERT_TRUE(eventually([&] { auto t = cb.text(); return t && *t == "from xclip ✓"; }));

  ASSERT_TRUE(cb.set_text("from quorbel ✓"));
  EXPECT_EQ(xclip_paste().value_or("<failed>"), "from quorbel ✓");
  EXPECT_EQ(xclip_paste("STRING").value_or("<failed>"), "from quorbel \x3f") << "Latin-1 for old programs";
  auto own = cb.text();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "from quorbel ✓") << "its own content is answered locally";
  EXPECT_FALSE(cb.image()) << "text only";

  // 1 MiB each way goes in pieces (INCR).
  const std::string big = big_text(1 << 20);
  ASSERT_TRUE(cb.set_text(big));
  auto pasted = xclip_paste();
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(pasted->size(), big.size());
  EXPECT_TRUE(*pasted == big);
  const std::string other = big_text((1 << 20) + 1);
  ASSERT_TRUE(xclip_copy(other));
  std::optional<std::string> read;
  ASSERT_TRUE(eventually([&] {
    auto t = cb.text();
    if (t && t->size() == other.size()) read = *t;
    return read.has_value();
  }, 10s));
  EXPECT_TRUE(*read == other);

  ASSERT_TRUE(cb.clear());
  auto cleared = cb.text();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().unavailable);
}

TEST_F(X11Clipboard, ImagesAndCopiedFiles) {
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto& cb = **access;
  clipboard::RgbaImage image{4, 3, {}};
  for (int i = 0; i < 12; ++i) image.pixels.insert(image.pixels.end(), {std::uint8_t(i * 20), 9, 200, 255});
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);

  ASSERT_TRUE(xclip_copy(*png, "image/png"));
  std::optional<clipboard::RgbaImage> read;
  ASSERT_TRUE(eventually([&] {
    auto got = cb.image();
    if (got) read = *got;
    return read.has_value();
  }));
  EXPECT_EQ(*read, image);
  auto text = cb.text();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().unavailable) << "an image is no text";

  ASSERT_TRUE(cb.set_image(image));
  auto pasted = xclip_paste("image/png");
  ASSERT_TRUE(pasted);
  auto decoded = clipboard::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(pasted->data()), pasted->size()), clipboard::ImageFormat::Png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, image);

  ASSERT_TRUE(xclip_copy("# copied\r\nfile:///tmp/a%20b.png\r\nhttp://example.org/\r\n", "text/uri-list"));
  std::optional<std::vector<std::string>> files;
  ASSERT_TRUE(eventually([&] {
    auto got = cb.file_paths();
    if (got) files = *got;
    return files.has_value();
  }));
  EXPECT_EQ(*files, (std::vector<std::string>{"/tmp/a b.png"}));
}

// An owner that never answers costs one bounded wait, never a stuck worker.
TEST_F(X11Clipboard, SilentOwnerIsAReadError) {
  int screen = 0;
  xcb_connection_t* silent = xcb_connect(display_.c_str(), &screen);
  ASSERT_FALSE(xcb_connection_has_error(silent));
  const xcb_setup_t* setup = xcb_get_setup(silent);
  xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, xcb_setup_roots_iterator(setup).data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(silent);

  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto started = std::chrono::steady_clock::now();
  auto text = (*access)->text();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().unavailable);
  EXPECT_EQ(text.error().message, "the program holding the clipboard did not answer");
  EXPECT_LT(took, std::chrono::milliseconds(clipboard::X11_STEP_TIMEOUT_MS * 2));
  xcb_disconnect(silent);
}

TEST_F(X11Clipboard, WatchCountsEveryOwnerChange) {
  auto watch = clipboard::SelectionWatch::create(env_);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ((*watch)->token(), 0u);
  EXPECT_EQ((*watch)->token(), 0u) << "nothing happened";
  ASSERT_TRUE(xclip_copy("one"));
  ASSERT_TRUE(eventually([&] { return (*watch)->token().value_or(0) >= 1; }));
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access);
  auto before = *(*watch)->token();
  ASSERT_TRUE((*access)->set_text("two"));
  ASSERT_TRUE(eventually([&] { return (*watch)->token().value_or(0) > before; })) << "our own copy counts too";

  // The whole desktop backend uses this watch on X11.
  quorbel::testing::CapturedLog log;
  auto desktop = clipboard::Desktop::create(env_);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE((*desktop)->has_watch());
  EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events"), 0u);

  // The server going away breaks the watch.
  x_->kill();
  ASSERT_TRUE(eventually([&] { return !(*watch)->token(); }));
}

TEST_F(X11ClipboardWithoutXFixes, NoWatchAndTheInfoLine) {
  auto watch = clipboard::SelectionWatch::create(env_);
  ASSERT_FALSE(watch);
  quorbel::testing::CapturedLog log;
  auto desktop = clipboard::Desktop::create(env_);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE((*desktop)->has_watch());
  EXPECT_FALSE((*desktop)->change_token());
  EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events (" + watch.error() +
                      "); images and copied files are shared when control switches"),
            1u);
  // (No writes here: this Xvfb aborts on selection-owner changes without XFixes.)
}
