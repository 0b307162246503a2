// The data-control change watch and the choice of watch, against a fake compositor that
// lists only what each case needs (and a private Xvfb for the X11 fallback).
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/fakes/fake_compositor.hpp"
#include "fixtures/fakes/fake_system_clipboard.hpp"
#include "fixtures/probes/clip_tools.hpp"
#include "input/clipboard/desktop.hpp"
#include "input/clipboard/wayland.hpp"

namespace clipboard = quorbel::input::clipboard;
using quorbel::testing::CapturedLog;
using quorbel::testing::eventually;
using quorbel::testing::FakeCompositor;

namespace {

quorbel::input::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::unique_ptr<FakeCompositor> start(FakeCompositor::Options options) {
  auto compositor = FakeCompositor::start(options);
  EXPECT_TRUE(compositor) << compositor.error();
  return compositor ? std::move(*compositor) : nullptr;
}

const std::string NO_EVENTS_TAIL = "); images and copied files are shared when control switches";

}  // namespace

TEST(DataControlWatch, WhatTheCompositorLacksDecidesTheWatch) {
  {
    auto compositor = start({.seat = true, .data_control = false, .ext_data_control = true});
    ASSERT_TRUE(compositor);
    auto env = env_of({{"WAYLAND_DISPLAY", compositor->socket()}});
    auto watch = clipboard::DataControlWatch::create(env);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), "only ext-data-control");
    CapturedLog log;
    EXPECT_FALSE(clipboard::Watch::create(env));
    EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events (only ext-data-control" + NO_EVENTS_TAIL), 1u);
  }
  {
    auto compositor = start({.seat = false, .data_control = true, .ext_data_control = false});
    ASSERT_TRUE(compositor);
    auto env = env_of({{"WAYLAND_DISPLAY", compositor->socket()}});
    auto watch = clipboard::DataControlWatch::create(env);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), "no seat");
    CapturedLog log;
    EXPECT_FALSE(clipboard::Watch::create(env));
    EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events (no seat" + NO_EVENTS_TAIL), 1u);
  }
  {
    auto env = env_of({{"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}});
    auto watch = clipboard::DataControlWatch::create(env);
    ASSERT_FALSE(watch);
    ASSERT_TRUE(watch.error());
    EXPECT_NE(watch.error()->find("can't connect"), std::string::npos) << *watch.error();
  }
}

// Without any data-control manager, an X server on DISPLAY still gives a watch (and the
// X11 access serves the clipboard).
TEST(DataControlWatch, NoManagerFallsBackToX11) {
  if (auto why = quorbel::testing::Xvfb::missing()) GTEST_SKIP() << *why;
  auto x = quorbel::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto compositor = start({.seat = true, .data_control = false, .ext_data_control = false});
  ASSERT_TRUE(compositor);
  auto env = env_of({{"WAYLAND_DISPLAY", compositor->socket()}, {"DISPLAY", (*x)->display()}});
  auto watch = clipboard::DataControlWatch::create(env);
  ASSERT_FALSE(watch);
  EXPECT_FALSE(watch.error()) << "no manager at all carries no text";
  CapturedLog log;
  auto desktop = clipboard::Desktop::create(env);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE((*desktop)->has_watch());
  EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events"), 0u);
  EXPECT_EQ((*desktop)->change_token(), 0u);
}

// One presence rule for every desktop choice: WAYLAND_DISPLAY set to the empty text is
// set (as for injection and capture), so the Wayland watch is tried and fails with a
// text, and X11 on DISPLAY serves the clipboard without a watch.
TEST(DataControlWatch, AnEmptyWaylandDisplayIsSet) {
  if (auto why = quorbel::testing::Xvfb::missing()) GTEST_SKIP() << *why;
  auto x = quorbel::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto env = env_of({{"WAYLAND_DISPLAY", ""}, {"DISPLAY", (*x)->display()}});
  auto watch = clipboard::DataControlWatch::create(env);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), std::optional<std::string>("WAYLAND_DISPLAY is empty"));
  CapturedLog log;
  auto desktop = clipboard::Desktop::create(env);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE((*desktop)->has_watch());
  EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events (WAYLAND_DISPLAY is empty" + NO_EVENTS_TAIL), 1u);

  auto only_wayland = clipboard::open_system_clipboard(env_of({{"WAYLAND_DISPLAY", ""}}));
  ASSERT_FALSE(only_wayland);
  EXPECT_EQ(only_wayland.error(), "WAYLAND_DISPLAY is empty");
}

TEST(DataControlWatch, CountsSelectionsNotPrimarySelectionsUntilFinished) {
  auto compositor = start({});
  ASSERT_TRUE(compositor);
  auto env = env_of({{"WAYLAND_DISPLAY", compositor->socket()}});
  auto made = clipboard::DataControlWatch::create(env);
  ASSERT_TRUE(made) << made.error().value_or("no manager");
  ASSERT_TRUE(eventually([&] { return compositor->devices() == 1; }));
  auto state = std::make_shared<quorbel::testing::FakeSystemState>();
  clipboard::Desktop desktop(std::make_unique<quorbel::testing::FakeSystemClipboard>(state),
                             clipboard::Watch(std::move(*made)));
  EXPECT_EQ(desktop.change_token(), 0u);

  compositor->send_selection(true);
  ASSERT_TRUE(eventually([&] { return desktop.change_token() == 1u; }));
  compositor->send_selection(false);
  ASSERT_TRUE(eventually([&] { return desktop.change_token() == 2u; })) << "a clear counts";
  compositor->send_primary_selection();
  compositor->send_selection(true);
  ASSERT_TRUE(eventually([&] { return desktop.change_token() >= 3u; }));
  EXPECT_EQ(desktop.change_token(), 3u) << "the primary selection does not count";

  CapturedLog log;
  compositor->send_finished();
  ASSERT_TRUE(eventually([&] { return !desktop.change_token(); }));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(desktop.change_token());
  EXPECT_EQ(log.count("[CLIPBOARD] Lost the clipboard change events; checking by reading"), 1u);
  // Polling goes on by reading.
  state->text = "still read";
  auto read = desktop.read(false);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->bytes, "still read");
}
