// X11 capture against a private Xvfb: XTest input from another client arrives translated;
// while the grab flag is set the local desktop gets nothing and the pointer stays centred,
// yet capture still hears everything (the hotkey back must arrive); other clients' grabs;
// stop and a lost server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/threads.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/event_recorder.hpp"
#include "fixtures/probes/x11_client.hpp"
#include "input/capture/x11.hpp"

namespace quorbel::input::capture::x11 {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::EventRecorder;
using testing::has_thread;
using testing::X11Client;
using testing::Xvfb;

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
    auto server = Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    xvfb = std::move(*server);
    auto c = X11Client::connect(xvfb->display());
    ASSERT_TRUE(c) << c.error();
    input = std::move(*c);
    auto w = X11Client::connect(xvfb->display());
    ASSERT_TRUE(w) << w.error();
    witness = std::move(*w);
    input->no_acceleration();
    centre = {static_cast<std::int16_t>(input->screen_size().first / 2),
              static_cast<std::int16_t>(input->screen_size().second / 2)};
  }

  std::unique_ptr<X11Capture> start_capture() {
    auto cap = X11Capture::start(recorder->callback(), flag, xvfb->display());
    EXPECT_TRUE(cap) << cap.error();
    return cap ? std::move(*cap) : nullptr;
  }
  void tap(std::uint8_t keycode) {
    input->key(keycode, true);
    input->key(keycode, false);
    input->sync();
  }
  bool centred() { return input->pointer() == centre; }
  // The grab is taken once the pointer was warped to the centre.
  bool engage() {
    input->move_to(10, 10);
    input->sync();
    flag->store(true);
    return testing::eventually([&] { return centred(); });
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<X11Client> input;
  std::unique_ptr<X11Client> witness;
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  GrabFlag flag = make_grab_flag();
  std::pair<std::int16_t, std::int16_t> centre;
};

TEST_F(X11CaptureTest, KeysButtonsWheelAndExactMotionWhateverTheCallbackAnswers) {
  std::vector<std::vector<std::string>> streams;
  for (bool answer : {false, true}) {
    recorder->clear();
    recorder->answer = answer;
    auto cap = start_capture();
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->name(), "X11 (XInput2)");
    tap(38);
    for (std::uint8_t b : {1, 3, 2, 8, 9}) {
      input->button(b, true);
      input->button(b, false);
    }
    input->button(4, true);
    input->button(4, false);
    input->button(7, true);
    input->button(7, false);
    input->sync();
    input->move_by(7, -3);
    input->sync();
    ASSERT_TRUE(recorder->wait_count(15)) << ::testing::PrintToString(recorder->events());
    streams.push_back(recorder->events());
    cap->stop();
  }
  const std::vector<std::string> expected = {
      "key 30 down",     "key 30 up",       "button 272 down", "button 272 up", "button 273 down",
      "button 273 up",   "button 274 down", "button 274 up",   "button 275 down", "button 275 up",
      "button 276 down", "button 276 up",   "scroll 0,120",    "scroll 120,0",  "motion 7,-3"};
  EXPECT_EQ(streams[0], expected);
  EXPECT_EQ(streams[1], expected);
}

// An absolute XTest move (a VNC server, xdotool mousemove) gives the new position, through
// the same device whose relative moves give amounts: the positions go out as the
// difference from the previous one, the amounts as they came.
TEST_F(X11CaptureTest, AbsoluteMovesGoOutAsDifferencesRelativeOnesAsTheyCame) {
  auto cap = start_capture();
  ASSERT_TRUE(cap);
  input->move_to(500, 400);
  input->move_to(510, 400);
  input->move_to(510, 420);
  input->sync();
  input->move_by(7, -3);
  input->sync();
  input->move_to(530, 425);
  input->sync();
  tap(38);  // the end marker
  ASSERT_TRUE(recorder->wait_count(6)) << ::testing::PrintToString(recorder->events());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"motion 10,0", "motion 0,20", "motion 7,-3", "motion 20,5",
                                                           "key 30 down", "key 30 up"}));

  // Engaged, with the pointer put back at the centre after every motion, the same.
  ASSERT_TRUE(engage());
  recorder->clear();
  input->move_to(600, 500);
  input->move_to(605, 502);
  input->sync();
  input->move_by(-4, 6);
  input->sync();
  tap(38);
  ASSERT_TRUE(testing::eventually([&] {
    auto events = recorder->events();
    return !events.empty() && events.back() == "key 30 up";
  })) << ::testing::PrintToString(recorder->events());
  // The first move goes out as the way from the position engaging moved to (10,10).
  auto events = recorder->events();
  ASSERT_GE(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(std::vector<std::string>(events.end() - 5, events.end()),
            (std::vector<std::string>{"motion 590,490", "motion 5,2", "motion -4,6", "key 30 down", "key 30 up"}));
  EXPECT_TRUE(testing::eventually([&] { return centred(); }));
}

// Moves made the moment start() has returned are told apart too: the device motion events
// that tell an absolute move from a relative one are selected before it returns, not
// merely sent (the other client's moves could reach the server first).
TEST_F(X11CaptureTest, MovesRightAfterStartAreToldApart) {
  for (int round = 0; round < 20; ++round) {
    recorder->clear();
    auto cap = start_capture();
    ASSERT_TRUE(cap);
    input->move_to(300, 300);
    input->move_to(310, 305);
    input->move_by(-2, 4);
    tap(38);
    ASSERT_TRUE(recorder->wait_count(4)) << ::testing::PrintToString(recorder->events());
    ASSERT_EQ(recorder->events(), (std::vector<std::string>{"motion 10,5", "motion -2,4", "key 30 down", "key 30 up"}))
        << "round " << round;
    cap->stop();
  }
}

TEST_F(X11CaptureTest, WhileEngagedTheDesktopGetsNothingButCaptureHearsTheChord) {
  witness->focused_window();
  auto cap = start_capture();
  ASSERT_TRUE(cap);
  tap(38);
  EXPECT_TRUE(testing::eventually([&] { return witness->key_presses() == 1; })) << "not engaged: the window gets keys";
  ASSERT_TRUE(recorder->wait_count(2));

  ASSERT_TRUE(engage());
  recorder->clear();
  // Ctrl+Alt+2, released in reverse.
  for (std::uint8_t k : {37, 64, 11}) input->key(k, true);
  for (std::uint8_t k : {11, 64, 37}) input->key(k, false);
  input->sync();
  ASSERT_TRUE(recorder->wait_count(6)) << "capture went deaf while grabbed";
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"key 29 down", "key 56 down", "key 3 down", "key 3 up",
                                                           "key 56 up", "key 29 up"}));
  EXPECT_EQ(witness->key_presses(), 1) << "the focused window got keys while engaged";

  // Motion is captured and the pointer goes back to the centre.
  input->move_by(30, 20);
  input->sync();
  ASSERT_TRUE(recorder->wait_count(7));
  EXPECT_EQ(recorder->events().back(), "motion 30,20");
  EXPECT_TRUE(testing::eventually([&] { return centred(); }));
  EXPECT_FALSE(witness->keyboard_grabbable());

  // Released: the window has its keys back.
  flag->store(false);
  EXPECT_TRUE(testing::eventually([&] { return witness->keyboard_grabbable(); }));
  tap(38);
  EXPECT_TRUE(testing::eventually([&] { return witness->key_presses() == 2; }));
}

TEST_F(X11CaptureTest, AnotherClientsKeyboardGrabIsRetriedEveryPassWhileEventsFlow) {
  witness->focused_window();
  ASSERT_TRUE(witness->grab_keyboard());
  input->move_to(10, 10);
  input->sync();
  CapturedLog log;
  auto cap = start_capture();
  ASSERT_TRUE(cap);
  flag->store(true);
  EXPECT_GE(log.wait_count("[INPUT] X11 grab failed; retrying", 5, 2s), 5u);
  tap(38);
  ASSERT_TRUE(recorder->wait_count(2));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"key 30 down", "key 30 up"}));
  EXPECT_FALSE(centred()) << "no grab, no warp";

  witness->ungrab();
  EXPECT_TRUE(testing::eventually([&] { return centred(); })) << "the grab is taken once freed";
  EXPECT_FALSE(witness->keyboard_grabbable());
  const auto retries = log.count("[INPUT] X11 grab failed; retrying");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("[INPUT] X11 grab failed; retrying"), retries) << "no retries once held";
}

TEST_F(X11CaptureTest, HalfMadeGrabIsReleasedWhenTheFlagClears) {
  // Another client holds the pointer: capture gets the keyboard but not the pointer.
  witness->focused_window();
  ASSERT_TRUE(witness->grab_pointer());
  CapturedLog log;
  auto cap = start_capture();
  ASSERT_TRUE(cap);
  flag->store(true);
  EXPECT_GE(log.wait_count("[INPUT] X11 grab failed; retrying", 3, 2s), 3u);
  tap(38);
  ASSERT_TRUE(recorder->wait_count(2));
  EXPECT_EQ(witness->key_presses(), 0) << "the keyboard half of the grab holds";

  flag->store(false);
  EXPECT_TRUE(testing::eventually([&] {
    tap(38);
    return witness->key_presses() > 0;
  })) << "clearing the flag must give the window its keys back";
}

TEST_F(X11CaptureTest, StopWhileGrabbedReleasesAndJoinsOnce) {
  witness->focused_window();
  auto cap = start_capture();
  ASSERT_TRUE(cap);
  EXPECT_TRUE(testing::eventually([] { return has_thread("input-capture-x"); }));
  ASSERT_TRUE(engage());
  EXPECT_FALSE(witness->keyboard_grabbable());
  cap->stop();
  EXPECT_FALSE(has_thread("input-capture-x"));
  EXPECT_TRUE(witness->keyboard_grabbable());
  tap(38);
  EXPECT_EQ(witness->key_presses(), 1);
  cap->stop();  // a second stop returns at once

  // Destroyed without stop: the thread ends too.
  {
    auto other = start_capture();
    ASSERT_TRUE(other);
    EXPECT_TRUE(testing::eventually([] { return has_thread("input-capture-x"); }));
  }
  EXPECT_FALSE(has_thread("input-capture-x"));
}

TEST_F(X11CaptureTest, LostServerEndsCaptureWithAWarning) {
  CapturedLog log;
  auto cap = start_capture();
  ASSERT_TRUE(cap);
  witness.reset();
  input.reset();
  xvfb->kill();
  EXPECT_EQ(log.wait_count("[INPUT] X11 connection lost: ", 1, 3s), 1u);
  EXPECT_TRUE(testing::eventually([] { return !has_thread("input-capture-x"); }));
  EXPECT_EQ(cap->name(), "X11 (XInput2)");
  cap->stop();
}

}  // namespace
}  // namespace quorbel::input::capture::x11
