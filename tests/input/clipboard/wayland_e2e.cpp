// Two devices in network namespaces of their own, each a whole input service with its
// own configuration directory, A controlling B over the real input link (the two paired
// before). A's desktop is headless sway (run as an unprivileged user, reached through an
// absolute WAYLAND_DISPLAY) with wl-copy and wl-paste as the user; B's is a private Xvfb
// with xclip.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/headless_sway.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/clip_tools.hpp"
#include "fixtures/rigs/device_rig.hpp"
#include "fixtures/rigs/input_devices.hpp"
#include "input/clipboard/desktop.hpp"
#include "input/clipboard/sync.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::decode_png;
using quorbel::testing::eventually;
using quorbel::testing::noise_image;

namespace {

// What A's worker logs for each transfer it sends to its target.
constexpr const char* kSentByA = " to target:";


class ClipboardWaylandE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = quorbel::testing::HeadlessSway::missing()) GTEST_SKIP() << *why;
    if (auto why = quorbel::testing::Xvfb::missing()) GTEST_SKIP() << *why;
    for (const char* tool : {"wl-copy", "wl-paste", "xclip"}) {
      if (!quorbel::testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto rig = quorbel::testing::DeviceRig::create(2);
    if (!rig) GTEST_SKIP() << rig.error();
    rig_ = std::move(*rig);
    auto sway = rig_->device(0).run([] { return quorbel::testing::HeadlessSway::start(); });
    ASSERT_TRUE(sway) << sway.error();
    sway_ = std::move(*sway);
    auto x = rig_->device(1).run([] { return quorbel::testing::Xvfb::start(); });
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
    a_ = rig_->make<quorbel::testing::InputDevice>(0, "device-a", a_env);
    b_ = rig_->make<quorbel::testing::InputDevice>(1, "device-b", b_env);
    auto linked = quorbel::testing::link_devices(*rig_, 0, *a_, 1, *b_);
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(a_to_b_ready() && b_to_a_ready()) << "the link carries no clipboard content";
  }

  // Each user runs on its device's thread, in that device's namespace.
  std::expected<void, std::string> wl_copy(const std::string& bytes, const std::string& type = "text/plain") {
    return rig_->device(0).run([&] { return quorbel::testing::copy_with({"wl-copy", "-t", type}, bytes, wl_env_); });
  }
  std::expected<std::string, std::string> wl_paste(const std::string& type = "text/plain") {
    return rig_->device(0).run(
        [&] { return quorbel::testing::paste_with({"wl-paste", "-n", "-t", type}, wl_env_, 5s); });
  }
  std::expected<void, std::string> x_copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    return rig_->device(1).run([&] {
      return quorbel::testing::copy_with(
          {"xclip", "-display", x_->display(), "-selection", "clipboard", "-t", type, "-i"}, bytes);
    });
  }
  std::expected<std::string, std::string> x_paste(const std::string& type = "UTF8_STRING") {
    return rig_->device(1).run([&] {
      return quorbel::testing::paste_with(
          {"xclip", "-display", x_->display(), "-selection", "clipboard", "-t", type, "-o"}, {}, 5s);
    });
  }

  // A fresh text copied on one side reaches the other: both workers have taken their
  // first look since the link came up (content copied before that is not shared).
  bool a_to_b_ready() {
    return probe([&](const std::string& text) { return wl_copy(text).has_value(); },
                 [&] { return x_paste().value_or(""); });
  }
  bool b_to_a_ready() {
    return probe([&](const std::string& text) { return x_copy(text).has_value(); },
                 [&] { return wl_paste().value_or(""); });
  }
  template <typename Copy, typename Paste>
  static bool probe(Copy copy, Paste paste) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
      const std::string text = fmt::format("probe {}", round);
      if (copy(text) && eventually([&] { return paste() == text; }, 2s)) return true;
    }
    return false;
  }

  quorbel::testing::CapturedLog log_{"quorbel_lib::input::clipboard=debug,warn"};
  // The desktops outlive the rig, which ends the services first.
  std::unique_ptr<quorbel::testing::HeadlessSway> sway_;
  std::unique_ptr<quorbel::testing::Xvfb> x_;
  std::vector<std::string> wl_env_;
  std::unique_ptr<quorbel::testing::DeviceRig> rig_;
  quorbel::testing::InputDevice* a_ = nullptr;
  quorbel::testing::InputDevice* b_ = nullptr;
};

}  // namespace

TEST_F(ClipboardWaylandE2e, TextBothWaysWithoutEcho) {
  ASSERT_TRUE(wl_copy("from sway ✓"));
  ASSERT_TRUE(eventually([&] { return x_paste().value_or("") == "from sway ✓"; }, 10s));
  const auto sent = log_.count(kSentByA);
  ASSERT_TRUE(x_copy("from X ✓"));
  ASSERT_TRUE(eventually([&] { return wl_paste().value_or("") == "from X ✓"; }, 10s));
  // What A wrote for B is not sent back to B; an echo would come on one of A's next polls.
  std::this_thread::sleep_for(clipboard::POLL_INTERVAL * 3);
  EXPECT_EQ(log_.count(kSentByA), sent) << "A echoed its own write";
}

// With the data-control watch an image goes out as soon as it is copied: nothing forces
// a check (control never switches here).
TEST_F(ClipboardWaylandE2e, ImageGoesOutAtOnce) {
  const auto image = noise_image(96, 64, 3);
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);
  ASSERT_TRUE(wl_copy(*png, "image/png"));
  std::optional<clipboard::RgbaImage> got;
  ASSERT_TRUE(eventually([&] {
    auto pasted = x_paste("image/png");
    if (pasted) got = decode_png(*pasted);
    return got.has_value();
  }, 10s));
  EXPECT_EQ(*got, image);
}

TEST_F(ClipboardWaylandE2e, PasteKilledMidImageLeavesTheProgramRunning) {
  const auto image = noise_image(1200, 1000, 4);
  auto png = *clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(x_copy(png, "image/png"));
  // B's image reaches A's clipboard; a paste there is cut off half-way, twice.
  ASSERT_TRUE(eventually([&] { return wl_paste("image/png").value_or("").size() > 1000; }, 15s));
  for (int round = 0; round < 2; ++round) {
    auto cut = rig_->device(0).run(
        [&] { return quorbel::testing::paste_cut_short({"wl-paste", "-n", "-t", "image/png"}, wl_env_); });
    ASSERT_TRUE(cut) << cut.error();
  }
  ASSERT_TRUE(wl_copy("after the cut"));
  EXPECT_TRUE(eventually([&] { return x_paste().value_or("") == "after the cut"; }, 10s));
  EXPECT_TRUE(a_->service->clipboard().running());
}
