// One audio sender: its start and stop rules, the errors that end it, and the back-off
// between connection attempts.
#include "audio/sender/sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "fixtures/common/eventually.hpp"
#include "fixtures/fakes/fake_capture_server.hpp"

namespace audio = quorbel::audio;
using audio::ChannelMode;
using audio::SenderStatus;

TEST(AudioSender, StartStopRulesAndFatalErrors) {
  const auto devices = std::make_shared<quorbel::testing::FakeCaptureServer>()->devices();
  audio::AudioSender sender(devices, std::numeric_limits<float>::infinity());
  EXPECT_EQ(sender.volume(), 1.0f);
  EXPECT_EQ(audio::AudioSender(devices, 9.0f).volume(), 1.5f);
  EXPECT_EQ(sender.stop().error(), "Sender is not running");

  // A destination id of 65 bytes is fatal before any connection is tried.
  ASSERT_TRUE(sender.start("127.0.0.1", std::string(65, 'r'), std::nullopt, ChannelMode::Auto, {"tx-1", "Mic"}));
  quorbel::testing::eventually([&] { return sender.status() == SenderStatus::Idle; }, std::chrono::seconds(2));
  EXPECT_EQ(sender.status(), SenderStatus::Idle);
  EXPECT_EQ(sender.last_error(), "Destination receiver id is too long");
  // Stopping a sender that ended on a fatal error succeeds and keeps its error.
  EXPECT_TRUE(sender.stop());
  EXPECT_EQ(sender.last_error(), "Destination receiver id is too long");

  // A new start clears the error; a second start is refused and changes nothing.
  ASSERT_TRUE(sender.start("127.0.0.1", "rx-00000001", std::nullopt, ChannelMode::Auto, {"tx-1", "Mic"}));
  EXPECT_EQ(sender.last_error(), std::nullopt);
  EXPECT_EQ(sender.start("127.0.0.2", "rx-2", std::nullopt, ChannelMode::Auto, {"tx-1", "Mic"}).error(),
            "Sender is already running");
  EXPECT_EQ(sender.current_target()->first, "127.0.0.1");
  EXPECT_TRUE(sender.stop());
  EXPECT_EQ(sender.status(), SenderStatus::Idle);

  // A host that is not an address is fatal too.
  ASSERT_TRUE(sender.start("desk.local", "rx-1", std::nullopt, ChannelMode::Auto, {"tx-1", "Mic"}));
  quorbel::testing::eventually([&] { return sender.status() == SenderStatus::Idle; }, std::chrono::seconds(2));
  ASSERT_TRUE(sender.last_error());
  EXPECT_EQ(sender.last_error()->rfind("Invalid handshake address: ", 0), 0u) << *sender.last_error();
  EXPECT_TRUE(sender.stop());
}

TEST(SenderBackoff, Sequence) {
  std::vector<long> pauses;
  auto b = audio::BACKOFF_START;
  for (int i = 0; i < 9; ++i) {
    pauses.push_back(static_cast<long>(b.count()));
    b = audio::next_backoff(b);
  }
  EXPECT_EQ(pauses, (std::vector<long>{500, 750, 1000, 1250, 1500, 1750, 2000, 2000, 2000}));
}
