// The input commands: an unavailable input state in the language of the moment, and
// on-screen motion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/commands/common.hpp"
#include "commands_fixture.hpp"

using namespace std::chrono_literals;
using quorbel::support::json::Json;
using namespace quorbel::testing;

namespace {

TEST_F(Commands, EmptyInputStateIsUnavailableInTheLanguageOfTheMoment) {
  EXPECT_EQ(fails("get_input_status"), "Keyboard/mouse sharing is unavailable on this device");
  EXPECT_EQ(fails("input_setup_install"), "Keyboard/mouse sharing is unavailable on this device");
  EXPECT_EQ(ok("input_send_text", {{"text", "hi"}}), "null");
  EXPECT_EQ(ok("set_language", {{"language", "pt-BR"}}), "null");
  EXPECT_EQ(fails("get_input_status"), "O compartilhamento de teclado e mouse não está disponível neste dispositivo");
  EXPECT_EQ(fails("input_decide_pairing", {{"requestId", 1}, {"approve", true}}),
            "O compartilhamento de teclado e mouse não está disponível neste dispositivo");
  EXPECT_EQ(ok("input_send_key", {{"code", 30}, {"pressed", true}}), "null");
  for (const char* other : {"pt-br", "pt-BR ", "pt", "en"}) {
    ok("set_language", {{"language", other}});
    EXPECT_EQ(fails("get_input_status"), "Keyboard/mouse sharing is unavailable on this device") << other;
  }
}

TEST_F(Commands, OnScreenMotionWithAnInfinityTakesNoLock) {
  // The input lock is held by this thread: a command that tried to take it would hang.
  auto guard = app_->input->lock();
  ASSERT_TRUE(guard);
  auto pending = call_async(*app_, "input_send_motion", Json::parse(R"({"dx":1e39,"dy":0})"));
  auto answer = pending->wait(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result.value_or(""), "null");
  pending = call_async(*app_, "input_send_scroll", Json::parse(R"({"dx":0,"dy":-1e39})"));
  answer = pending->wait(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result.value_or(""), "null");
}

}  // namespace
