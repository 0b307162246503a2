// A clipboard service on headless sway (run as an unprivileged user, reached through an
// absolute WAYLAND_DISPLAY) linked directly to one on a private Xvfb; wl-copy and wl-paste
// are the user on the Wayland side, xclip on the X11 side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/sync.hpp"
#include "support/clip_tools.hpp"
#include "support/sway.hpp"
#include "support/xvfb.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::eventually;

namespace {

struct Side {
  std::shared_ptr<clipboard::ClipboardSync> sync;
  std::atomic<int> chunks_out{0};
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


class ClipboardWaylandE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = quorbel::testing::HeadlessSway::missing()) GTEST_SKIP() << *why;
    if (auto why = quorbel::testing::Xvfb::missing()) GTEST_SKIP() << *why;
    for (const char* tool : {"wl-copy", "wl-paste", "xclip"}) {
      if (!quorbel::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto sway = quorbel::testing::HeadlessSway::start();
    ASSERT_TRUE(sway) << sway.error();
    sway_ = std::move(*sway);
    auto x = quorbel::testing::Xvfb::start();
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    wl_env_ = {"WAYLAND_DISPLAY=" + sway_->socket()};
    quorbel::input::EnvLookup a_env = [s = sway_->socket()](const char* name) -> std::optional<std::string> {
      if (std::strcmp(name, "WAYLAND_DISPLAY") == 0) return s;
      return std::nullopt;
    };
    quorbel::input::EnvLookup b_env = [d = x_->display()](const char* name) -> std::optional<std::string> {
      if (std::strcmp(name, "DISPLAY") == 0) return d;
      return std::nullopt;
    };
    a_.sync = std::make_shared<clipboard::ClipboardSync>([a_env] { return clipboard::platform_backend(a_env); });
    b_.sync = std::make_shared<clipboard::ClipboardSync>([b_env] { return clipboard::platform_backend(b_env); });
    link(a_, "target:b", b_, "host:a");
    link(b_, "host:a", a_, "target:b");
    a_.sync->set_enabled(true);
    b_.sync->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return a_.sync->running() && b_.sync->running(); }));
    std::this_thread::sleep_for(300ms);
  }
  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->sync) side->sync->set_enabled(false);
    }
  }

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

  std::expected<void, std::string> wl_copy(const std::string& bytes, const std::string& type = "text/plain") {
    return quorbel::testing::copy_with({"wl-copy", "-t", type}, bytes, wl_env_);
  }
  std::expected<std::string, std::string> wl_paste(const std::string& type = "text/plain") {
    return quorbel::testing::paste_with({"wl-paste", "-n", "-t", type}, wl_env_, 5s);
  }
  std::expected<void, std::string> x_copy(const std::string& bytes) {
    return quorbel::testing::copy_with({"xclip", "-display", x_->display(), "-selection", "clipboard", "-i"}, bytes);
  }
  std::expected<std::string, std::string> x_paste(const std::string& type = "UTF8_STRING") {
    return quorbel::testing::paste_with(
        {"xclip", "-display", x_->display(), "-selection", "clipboard", "-t", type, "-o"}, {}, 5s);
  }

  std::unique_ptr<quorbel::testing::HeadlessSway> sway_;
  std::unique_ptr<quorbel::testing::Xvfb> x_;
  std::vector<std::string> wl_env_;
  Side a_, b_;
};

}  // namespace

TEST_F(ClipboardWaylandE2e, TextBothWaysWithoutEcho) {
  ASSERT_TRUE(wl_copy("from sway ✓"));
  ASSERT_TRUE(eventually([&] { return x_paste().value_or("") == "from sway ✓"; }, 10s));
  ASSERT_TRUE(x_copy("from X ✓"));
  ASSERT_TRUE(eventually([&] { return wl_paste().value_or("") == "from X ✓"; }, 10s));
  // What A wrote for B is not sent back to B.
  int sent = a_.chunks_out.load();
  std::this_thread::sleep_for(clipboard::POLL_INTERVAL * 3);
  EXPECT_EQ(a_.chunks_out.load(), sent) << "A echoed its own write";
}

// With the data-control watch an image goes out as soon as it is copied: no forced check.
TEST_F(ClipboardWaylandE2e, ImageGoesOutAtOnce) {
  const auto image = noise(96, 64, 3);
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);
  ASSERT_TRUE(wl_copy(*png, "image/png"));
  std::optional<clipboard::RgbaImage> got;
  ASSERT_TRUE(eventually([&] {
    auto pasted = x_paste("image/png");
    if (pasted) got = decode(*pasted);
    return got.has_value();
  }, 10s));
  EXPECT_EQ(*got, image);
}

TEST_F(ClipboardWaylandE2e, PasteKilledMidImageLeavesTheProgramRunning) {
  const auto image = noise(1200, 1000, 4);
  auto png = *clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(quorbel::testing::copy_with(
      {"xclip", "-display", x_->display(), "-selection", "clipboard", "-t", "image/png", "-i"}, png));
  // B's image reaches A's clipboard; a paste there is cut off half-way, twice.
  ASSERT_TRUE(eventually([&] { return wl_paste("image/png").value_or("").size() > 1000; }, 15s));
  for (int round = 0; round < 2; ++round) {
    auto paster = quorbel::testing::start_reading({"wl-paste", "-n", "-t", "image/png"}, wl_env_);
    ASSERT_TRUE(paster) << paster.error();
    char buffer[4096];
    ASSERT_GT(read(paster->read_fd, buffer, sizeof buffer), 0);
    kill(paster->pid, SIGKILL);
    waitpid(paster->pid, nullptr, 0);
    close(paster->read_fd);
  }
  ASSERT_TRUE(wl_copy("after the cut"));
  EXPECT_TRUE(eventually([&] { return x_paste().value_or("") == "after the cut"; }, 10s));
  EXPECT_TRUE(a_.sync->running());
}
