// Two clipboard services on two X servers, each opened by platform_backend on its own
// Xvfb and linked to the other directly (each peer's send function hands the chunk to the
// other service, as a link would), with xclip as the user on both displays.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/sync.hpp"
#include "input/clipboard/x11.hpp"
#include "support/clip_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::eventually;
using quorbel::testing::Xvfb;

namespace {

struct Side {
  std::unique_ptr<Xvfb> x;
  std::string display;
  std::shared_ptr<clipboard::ClipboardSync> sync;
  std::atomic<int> chunks_out{0};

  std::expected<void, std::string> copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    return quorbel::testing::copy_with({"xclip", "-display", display, "-selection", "clipboard", "-t", type, "-i"},
                                       bytes);
  }
  std::expected<std::string, std::string> paste(const std::string& type = "UTF8_STRING") {
    return quorbel::testing::paste_with({"xclip", "-display", display, "-selection", "clipboard", "-t", type, "-o"},
                                        {}, 5s);
  }
};

class ClipboardX11E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
    if (!quorbel::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    for (Side* side : {&a_, &b_}) {
      auto x = Xvfb::start();
      ASSERT_TRUE(x) << x.error();
      side->x = std::move(*x);
      side->display = side->x->display();
      quorbel::input::EnvLookup env = [d = side->display](const char* name) -> std::optional<std::string> {
        if (std::strcmp(name, "DISPLAY") == 0) return d;
        return std::nullopt;
      };
      side->sync = std::make_shared<clipboard::ClipboardSync>([env] { return clipboard::platform_backend(env); });
    }
    link(a_, "target:b", b_, "host:a");
    link(b_, "host:a", a_, "target:b");
    a_.sync->set_enabled(true);
    b_.sync->set_enabled(true);
  }
  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->sync) side->sync->set_enabled(false);
    }
  }

  // from's worker sends to `to`, which knows from under from_name.
  static void link(Side& from, const std::string& to_name, Side& to, const std::string& from_name) {
    std::weak_ptr<clipboard::ClipboardSync> target = to.sync;
    from.sync->add_peer(to_name, [target, from_name, &from](const clipboard::ClipboardChunk& chunk) {
      ++from.chunks_out;
      auto sync = target.lock();
      if (!sync) return false;
      sync->on_chunk(from_name, chunk.transfer_id, chunk.kind, chunk.total, chunk.data);
      return true;
    });
  }

  bool b_has(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return b_.paste().value_or("") == text; }, timeout);
  }

  Side a_, b_;
};


clipboard::RgbaImage noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  clipboard::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
  }
  return image;
}

std::optional<clipboard::RgbaImage> decode(const std::string& png) {
  auto image = clipboard::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
                                       clipboard::ImageFormat::Png);
  if (!image) return std::nullopt;
  return *image;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

TEST_F(ClipboardX11E2e, TextGoesOverAndNothingComesBack) {
  ASSERT_TRUE(eventually([&] { return a_.sync->running() && b_.sync->running(); }));
  std::this_thread::sleep_for(300ms);  // both workers took their first look
  ASSERT_TRUE(a_.copy("copied on A ✓"));
  ASSERT_TRUE(b_has("copied on A ✓"));
  int back = b_.chunks_out.load();
  std::this_thread::sleep_for(clipboard::POLL_INTERVAL * 3);
  EXPECT_EQ(b_.chunks_out.load(), back) << "B sent content back";
  EXPECT_EQ(back, 0);
  EXPECT_EQ(a_.paste().value_or(""), "copied on A ✓") << "xclip still holds A's clipboard";

  const std::string mib(1 << 20, 'm');
  ASSERT_TRUE(a_.copy(mib));
  ASSERT_TRUE(b_has(mib, 30s)) << "1 MiB arrives (INCR on both displays)";
  ASSERT_TRUE(a_.copy(std::string((1 << 20) + 1, 'o')));
  std::this_thread::sleep_for(clipboard::POLL_INTERVAL * 4);
  EXPECT_EQ(b_.paste().value_or("").size(), mib.size()) << "1 MiB + 1 is not shared";

  // While B's worker idles (no peers), programs on B can still paste what B holds.
  b_.sync->remove_peer("host:a");
  std::this_thread::sleep_for(clipboard::POLL_INTERVAL * 2);
  EXPECT_EQ(b_.paste().value_or("").size(), mib.size());
}

TEST_F(ClipboardX11E2e, ImagesCopiedFilesAndClears) {
  std::this_thread::sleep_for(300ms);
  const auto image = noise(120, 80, 1);
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);
  ASSERT_TRUE(a_.copy(*png, "image/png"));
  std::optional<clipboard::RgbaImage> got;
  ASSERT_TRUE(eventually([&] {
    auto pasted = b_.paste("image/png");
    if (pasted) got = decode(*pasted);
    return got.has_value();
  }, 30s));
  EXPECT_EQ(*got, image) << "the same pixels";

  // A copied JPEG file goes over as PNG.
  quorbel::testing::TempDir dir;
  auto jpeg_path = dir.path() / "photo.jpg";
  {
    auto photo = noise(64, 40, 2);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(photo.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 64, 40, 256,
                                                 nullptr, nullptr);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, jpeg_path.c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(pixbuf);
  }
  ASSERT_TRUE(a_.copy("file://" + jpeg_path.string() + "\r\n", "text/uri-list"));
  got.reset();
  ASSERT_TRUE(eventually([&] {
    auto pasted = b_.paste("image/png");
    if (pasted) {
      auto decoded = decode(*pasted);
      if (decoded && decoded->width == 64) got = decoded;
    }
    return got.has_value();
  }, 30s));
  EXPECT_EQ(got->height, 40u);

  // The user empties A's clipboard (its owner goes): B's shared copy is cleared too.
  int screen = 0;
  xcb_connection_t* c = xcb_connect(a_.display.c_str(), &screen);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(c, XCB_NONE, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(c);
  xcb_disconnect(c);
  EXPECT_TRUE(eventually([&] { return !b_.paste("TARGETS"); }, 30s)) << "B's clipboard still has an owner";
}

TEST_F(ClipboardX11E2e, SwitchingOffWhileAnOwnerStallsReturnsInTime) {
  std::this_thread::sleep_for(300ms);
  int screen = 0;
  xcb_connection_t* silent = xcb_connect(a_.display.c_str(), &screen);
  xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, xcb_setup_roots_iterator(xcb_get_setup(silent)).data->root,
                    0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(silent);
  std::this_thread::sleep_for(700ms);  // A's worker is now waiting for the silent owner
  auto started = std::chrono::steady_clock::now();
  a_.sync->set_enabled(false);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(3 * clipboard::X11_STEP_TIMEOUT_MS))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  xcb_disconnect(silent);
}

TEST_F(ClipboardX11E2e, CopyToPasteLatency) {
  std::this_thread::sleep_for(300ms);
  std::vector<double> text_ms, image_ms;
  for (int i = 0; i < 20; ++i) {
    std::string text = fmt::format("{:04}", i) + std::string(1020, 't');
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a_.copy(text));
    ASSERT_TRUE(eventually([&] { return b_.paste().value_or("") == text; }, 30s));
    text_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (int i = 0; i < 20; ++i) {
    auto image = noise(740, 700, 100 + i);  // about 2 MiB of PNG
    auto png = *clipboard::encode_png(image.width, image.height, image.pixels);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a_.copy(png, "image/png"));
    auto want = clipboard::pixel_hash(image.width, image.height, image.pixels);
    std::size_t last_size = 0;
    ASSERT_TRUE(eventually([&] {
      auto pasted = b_.paste("image/png");
      if (!pasted || pasted->size() == last_size) return false;
      auto decoded = decode(*pasted);
      if (!decoded || clipboard::pixel_hash(decoded->width, decoded->height, decoded->pixels) != want) {
        last_size = pasted->size();
        return false;
      }
      return true;
    }, 60s));
    image_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (i == 0) std::cout << "PNG size " << png.size() << " bytes\n";
  }
  std::cout << fmt::format("copy-to-paste 1 KiB text: p50 {:.0f} ms, p95 {:.0f} ms\n", percentile(text_ms, 0.5),
                           percentile(text_ms, 0.95));
  std::cout << fmt::format("copy-to-paste 2 MiB PNG: p50 {:.0f} ms, p95 {:.0f} ms\n", percentile(image_ms, 0.5),
                           percentile(image_ms, 0.95));
}
