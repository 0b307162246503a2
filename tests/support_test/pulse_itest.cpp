// The private sound-server fixture itself: what is played into a null sink can be
// recorded from its monitor, and the server can be killed and brought back.
#include "support/pulse.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using quorbel::testing::PulseServer;

TEST(PulseFixture, PlaysIntoASinkRecordsFromItsMonitorAndRestarts) {
  if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
  auto started = PulseServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  EXPECT_EQ(std::string(std::getenv("PULSE_SERVER")), server.address());
  ASSERT_TRUE(server.load_null_sink("fixture", 2, "Fixture Sink"));
  auto sinks = server.pactl({"list", "sinks"});
  ASSERT_TRUE(sinks);
  EXPECT_NE(sinks->find("Fixture Sink"), std::string::npos);
  EXPECT_NE(sinks->find("float32le 2ch 48000Hz"), std::string::npos);

  {
    quorbel::testing::SignalPlayer player("fixture", 2, quorbel::testing::stereo_sines(500.0f, 1500.0f, 0.4f));
    ASSERT_FALSE(player.failure()) << *player.failure();
    auto warmup = quorbel::testing::record_frames("fixture.monitor", 2, 4800);
    ASSERT_TRUE(warmup) << warmup.error();
    auto recorded = quorbel::testing::record_frames("fixture.monitor", 2, 9600);
    ASSERT_TRUE(recorded) << recorded.error();
    auto left = quorbel::testing::channel_of(*recorded, 2, 0);
    auto right = quorbel::testing::channel_of(*recorded, 2, 1);
    EXPECT_NEAR(quorbel::testing::tone_amplitude(left, 500.0), 0.4, 0.05);
    EXPECT_LT(quorbel::testing::tone_amplitude(left, 1500.0), 0.02);
    EXPECT_NEAR(quorbel::testing::tone_amplitude(right, 1500.0), 0.4, 0.05);
    EXPECT_GT(player.frames_played(), 0u);
  }

  server.kill();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(server.pactl({"info"}));
  EXPECT_FALSE(quorbel::testing::record_frames("fixture.monitor", 2, 480));
  ASSERT_TRUE(server.restart());
  EXPECT_TRUE(server.pactl({"info"}));
  // Modules do not survive a restart.
  EXPECT_FALSE(quorbel::testing::record_frames("fixture.monitor", 2, 480));
}

TEST(PulseFixture, BadModuleArgumentsFailWithTheServersText) {
  if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
  auto started = PulseServer::start();
  ASSERT_TRUE(started) << started.error();
  auto loaded = (*started)->load_module("module-null-sink", {"no_such_argument=1"});
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("pactl failed"), std::string::npos) << loaded.error();
}
