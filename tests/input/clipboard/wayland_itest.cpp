// The Wayland data-control clipboard access and watch against headless sway, with
// wl-copy and wl-paste as the user's programs.
#include "input/clipboard/wayland.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/sync.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include "fixtures/env/headless_sway.hpp"
#include "fixtures/probes/clip_tools.hpp"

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

// Another program offering text through data-control that writes each paste of it one
// byte at a time, with a pause before each byte.
class TrickleSource {
 public:
  TrickleSource(const std::string& socket, std::string text, std::chrono::milliseconds pause)
      : text_(std::move(text)), pause_(pause) {
    display_ = wl_display_connect(socket.c_str());
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY, this);
    wl_display_roundtrip(display_);
    if (manager_ == nullptr || seat_ == nullptr) return;
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &DEVICE, this);
    source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source_, &SOURCE, this);
    zwlr_data_control_source_v1_offer(source_, "text/plain;charset=utf-8");
    zwlr_data_control_device_v1_set_selection(device_, source_);
    ready_ = wl_display_roundtrip(display_) >= 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleSource() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& writer : writers_) writer.join();
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  bool ready() const { return ready_; }
  // Bytes written to pasting programs so far.
  int sent() const { return sent_.load(); }

 private:
  void serve() {
    while (!stop_) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      wl_display_flush(display_);
      pollfd p{wl_display_get_fd(display_), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        wl_display_read_events(display_);
      } else {
        wl_display_cancel_read(display_);
      }
      wl_display_dispatch_pending(display_);
    }
  }
  void trickle(int fd) {
    // The reader giving up closes its end: the write then fails instead of ending the test.
    clipboard::ignore_sigpipe_in_this_thread();
    for (char c : text_) {
      for (auto waited = std::chrono::milliseconds(0); waited < pause_ && !stop_; waited += 10ms) {
        std::this_thread::sleep_for(10ms);
      }
      if (stop_ || ::write(fd, &c, 1) != 1) break;
      ++sent_;
    }
    ::close(fd);
  }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* self = static_cast<TrickleSource*>(data);
    if (std::string_view(interface) == zwlr_data_control_manager_v1_interface.name) {
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    } else if (std::string_view(interface) == wl_seat_interface.name && self->seat_ == nullptr) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}
  static void data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer != nullptr) zwlr_data_control_offer_v1_destroy(offer);
  }
  static void finished(void*, zwlr_data_control_device_v1*) {}
  static void send(void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
    auto* self = static_cast<TrickleSource*>(data);
    self->writers_.emplace_back([self, fd] { self->trickle(fd); });
  }
  static void cancelled(void*, zwlr_data_control_source_v1*) {}

  static constexpr wl_registry_listener REGISTRY = {global, global_remove};
  static constexpr zwlr_data_control_device_v1_listener DEVICE = {data_offer, selection, finished, selection};
  static constexpr zwlr_data_control_source_v1_listener SOURCE = {send, cancelled};

  std::string text_;
  std::chrono::milliseconds pause_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> writers_;  // made on the serving thread, joined after it
  std::thread thread_;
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

// A source that writes its text one byte a second keeps one read for at most the read's
// bound; a stop request ends the read at once.
TEST_F(WaylandClipboard, TricklingSourceCostsOneBoundedReadAndAStopEndsItAtOnce) {
  auto access = clipboard::open_wayland_clipboard(env_);
  ASSERT_TRUE(access) << access.error().value_or("no manager");
  TrickleSource source(socket_, std::string(40, 't'), 1000ms);
  ASSERT_TRUE(source.ready());
  std::expected<std::string, clipboard::ReadError> text = std::unexpected(clipboard::ReadError::none_available());
  // The access sees the new selection a moment after it was set.
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(eventually([&] {
    auto started = std::chrono::steady_clock::now();
    text = (*access)->text();
    took = std::chrono::steady_clock::now() - started;
    return text || !text.error().unavailable;
  }, 10s));
  ASSERT_FALSE(text) << "the whole text came in " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                     << " s";
  EXPECT_EQ(text.error().message, "the program holding the clipboard took longer than 5 s to hand it over");
  EXPECT_LT(took, std::chrono::milliseconds(clipboard::WAYLAND_READ_TIMEOUT_MS + 1000));

  auto stopped = quorbel::testing::read_stopped_after(**access, 1s);
  ASSERT_FALSE(stopped.text);
  EXPECT_EQ(stopped.text.error().message, clipboard::READ_STOPPED);
  EXPECT_LT(stopped.took, 1500ms);
}

// Switching sharing off while the worker is inside such a read returns at once.
TEST_F(WaylandClipboard, SwitchingOffDuringATricklingReadReturnsAtOnce) {
  std::unique_ptr<TrickleSource> source;
  auto off = quorbel::testing::switch_off_during_read(
      [env = env_] { return clipboard::platform_backend(env); },
      [&] { source = std::make_unique<TrickleSource>(socket_, std::string(40, 't'), 1000ms); },
      [&] { return source->sent() >= 1; });
  ASSERT_TRUE(off) << off.error();
  EXPECT_LT(off->took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(off->took).count() << " ms";
  EXPECT_FALSE(off->running);
  EXPECT_EQ(off->chunks, 0);
}
