// Two devices, each in a network namespace of its own with its own Xvfb and configuration
// directory, each running a whole input service whose clipboard platform_backend opens on
// that device's display. A controls B over the real input link (the two paired before),
// so the clipboard crosses that link; xclip is the user on both displays.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/clip_tools.hpp"
#include "fixtures/rigs/device_rig.hpp"
#include "fixtures/rigs/input_devices.hpp"
#include "input/clipboard/desktop.hpp"
#include "input/clipboard/sync.hpp"
#include "input/clipboard/x11.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::decode_png;
using quorbel::testing::eventually;
using quorbel::testing::noise_image;
using quorbel::testing::Xvfb;

namespace {

// What the workers log for each transfer sent: A sends to its target, B to its host.
constexpr const char* kToTarget = " to target:";
constexpr const char* kToHost = " to host:";

struct Side {
  int index = 0;
  std::unique_ptr<Xvfb> x;  // started on the device's thread, so reached in its namespace
  std::string display;
  quorbel::testing::InputDevice* device = nullptr;
};

class ClipboardX11E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
    if (!quorbel::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    auto rig = quorbel::testing::DeviceRig::create(2);
    if (!rig) GTEST_SKIP() << rig.error();
    rig_ = std::move(*rig);
    a_.index = 0;
    b_.index = 1;
    for (Side* side : {&a_, &b_}) {
      auto x = rig_->device(side->index).run([] { return Xvfb::start(); });
      ASSERT_TRUE(x) << x.error();
      side->x = std::move(*x);
      side->display = side->x->display();
      quorbel::input::EnvLookup env = [d = side->display](const char* name) -> std::optional<std::string> {
        if (std::strcmp(name, "DISPLAY") == 0) return d;
        return std::nullopt;
      };
      side->device = rig_->make<quorbel::testing::InputDevice>(side->index, side->index == 0 ? "device-a" : "device-b",
                                                                env);
    }
    auto linked = quorbel::testing::link_devices(*rig_, 0, *a_.device, 1, *b_.device);
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(shares(a_, b_) && shares(b_, a_)) << "the link carries no clipboard content";
  }

  // Copies and pastes run on the device's thread: its display is reached only from there.
  std::expected<void, std::string> copy(Side& side, const std::string& bytes, const std::string& type = "UTF8_STRING") {
    return rig_->device(side.index).run([&] {
      return quorbel::testing::copy_with(
          {"xclip", "-display", side.display, "-selection", "clipboard", "-t", type, "-i"}, bytes);
    });
  }
  std::expected<std::string, std::string> paste(Side& side, const std::string& type = "UTF8_STRING") {
    return rig_->device(side.index).run([&] {
      return quorbel::testing::paste_with(
          {"xclip", "-display", side.display, "-selection", "clipboard", "-t", type, "-o"}, {}, 5s);
    });
  }
  bool has(Side& side, const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return paste(side, "UTF8_STRING").value_or("") == text; }, timeout);
  }
  // A fresh text copied on `from` reaches `to`: both workers have taken their first look
  // since the link came up (content copied before that is not shared by design).
  bool shares(Side& from, Side& to) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
      const std::string probe = fmt::format("probe {} from device {}", round, from.index);
      if (copy(from, probe) && has(to, probe, 2s)) return true;
    }
    return false;
  }
  // Runs on A's thread: an X connection to A's display.
  xcb_connection_t* connect_a() {
    return rig_->device(a_.index).run([&] {
      int screen = 0;
      return xcb_connect(a_.display.c_str(), &screen);
    });
  }

  quorbel::testing::CapturedLog log_{"quorbel_lib::input::clipboard=debug,warn"};
  Side a_, b_;  // their displays outlive the rig, which ends the services first
  std::unique_ptr<quorbel::testing::DeviceRig> rig_;
};


double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

xcb_atom_t clipboard_atom(xcb_connection_t* c) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  if (reply == nullptr) return XCB_NONE;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

TEST_F(ClipboardX11E2e, TextGoesOverAndNothingComesBack) {
  const auto sent_by_a = log_.count(kToTarget);
  const auto sent_by_b = log_.count(kToHost);
  ASSERT_TRUE(copy(a_, "copied on A ✓"));
  ASSERT_TRUE(has(b_, "copied on A ✓"));
  EXPECT_EQ(log_.wait_count(kToTarget, sent_by_a + 1, 5s), sent_by_a + 1) << "A sent it once";
  // Echo would come on one of B's next polls; give it several.
  std::this_thread::sleep_for(clipboard::POLL_INTERVAL * 3);
  EXPECT_EQ(log_.count(kToHost), sent_by_b) << "B sent content back";
  EXPECT_EQ(paste(a_).value_or(""), "copied on A ✓") << "xclip still holds A's clipboard";

  const std::string mib(1 << 20, 'm');
  ASSERT_TRUE(copy(a_, mib));
  ASSERT_TRUE(has(b_, mib, 30s)) << "1 MiB arrives (INCR on both displays)";
  const auto refused = log_.count("[CLIPBOARD] Not sharing");
  ASSERT_TRUE(copy(a_, std::string((1 << 20) + 1, 'o')));
  ASSERT_EQ(log_.wait_count("[CLIPBOARD] Not sharing", refused + 1, 10s), refused + 1) << "A never looked at it";
  EXPECT_EQ(paste(b_).value_or("").size(), mib.size()) << "1 MiB + 1 is not shared";

  // A stops controlling B: B's worker has no peer left and idles, and programs on B can
  // still paste what B holds.
  rig_->device(a_.index).run([&] {
    auto settings = a_.device->service->settings()->get();
    settings.host_enabled = false;
    a_.device->service->set_settings(settings);
  });
  ASSERT_TRUE(eventually(
      [&] { return rig_->device(b_.index).run([&] { return b_.device->service->status().receiver.hosts.empty(); }); },
      10s));
  EXPECT_EQ(paste(b_).value_or("").size(), mib.size());
}

TEST_F(ClipboardX11E2e, ImagesCopiedFilesAndClears) {
  const auto image = noise_image(120, 80, 1);
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);
  ASSERT_TRUE(copy(a_, *png, "image/png"));
  std::optional<clipboard::RgbaImage> got;
  ASSERT_TRUE(eventually([&] {
    auto pasted = paste(b_, "image/png");
    if (pasted) got = decode_png(*pasted);
    return got.has_value();
  }, 30s));
  EXPECT_EQ(*got, image) << "the same pixels";

  // A copied JPEG file goes over as PNG.
  quorbel::testing::TempDir dir;
  auto jpeg_path = dir.path() / "photo.jpg";
  {
    auto photo = noise_image(64, 40, 2);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(photo.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 64, 40, 256,
                                                 nullptr, nullptr);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, jpeg_path.c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(pixbuf);
  }
  ASSERT_TRUE(copy(a_, "file://" + jpeg_path.string() + "\r\n", "text/uri-list"));
  got.reset();
  ASSERT_TRUE(eventually([&] {
    auto pasted = paste(b_, "image/png");
    if (pasted) {
      auto decoded = decode_png(*pasted);
      if (decoded && decoded->width == 64) got = decoded;
    }
    return got.has_value();
  }, 30s));
  EXPECT_EQ(got->height, 40u);

  // The user empties A's clipboard (its owner goes): B's shared copy is cleared too.
  xcb_connection_t* c = connect_a();
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_atom_t atom = clipboard_atom(c);
  ASSERT_NE(atom, static_cast<xcb_atom_t>(XCB_NONE));
  xcb_set_selection_owner(c, XCB_NONE, atom, XCB_CURRENT_TIME);
  // A round trip before hanging up: a busy X server that sees the hang-up first closes
  // the client without reading what it sent last, and the clipboard would keep its owner.
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->owner, static_cast<xcb_window_t>(XCB_NONE));
  std::free(owner);
  xcb_disconnect(c);
  EXPECT_TRUE(eventually([&] { return !paste(b_, "TARGETS"); }, 30s)) << "B's clipboard still has an owner";
}

TEST_F(ClipboardX11E2e, SwitchingOffWhileAnOwnerStallsReturnsInTime) {
  xcb_connection_t* silent = connect_a();
  ASSERT_EQ(xcb_connection_has_error(silent), 0);
  xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, xcb_setup_roots_iterator(xcb_get_setup(silent)).data->root,
                    0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t atom = clipboard_atom(silent);
  ASSERT_NE(atom, static_cast<xcb_atom_t>(XCB_NONE));
  xcb_set_selection_owner(silent, window, atom, XCB_CURRENT_TIME);
  xcb_flush(silent);
  // The owner never answers: A's worker, told of the change by its watch, waits on it
  // for up to a step's bound. Switching off must not wait for all of that.
  std::this_thread::sleep_for(700ms);
  auto started = std::chrono::steady_clock::now();
  rig_->device(a_.index).run([&] {
    auto settings = a_.device->service->settings()->get();
    settings.share_clipboard = false;
    a_.device->service->set_settings(settings);
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(3 * clipboard::X11_STEP_TIMEOUT_MS))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(a_.device->service->clipboard().running());
  xcb_disconnect(silent);
}

TEST_F(ClipboardX11E2e, CopyToPasteLatency) {
  std::vector<double> text_ms, image_ms;
  for (int i = 0; i < 20; ++i) {
    std::string text = fmt::format("{:04}", i) + std::string(1020, 't');
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(copy(a_, text));
    ASSERT_TRUE(has(b_, text, 30s));
    text_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (int i = 0; i < 20; ++i) {
    auto image = noise_image(740, 700, 100 + i);  // about 2 MiB of PNG
    auto png = *clipboard::encode_png(image.width, image.height, image.pixels);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(copy(a_, png, "image/png"));
    auto want = clipboard::pixel_hash(image.width, image.height, image.pixels);
    std::size_t last_size = 0;
    ASSERT_TRUE(eventually([&] {
      auto pasted = paste(b_, "image/png");
      if (!pasted || pasted->size() == last_size) return false;
      auto decoded = decode_png(*pasted);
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
