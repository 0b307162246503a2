// One audio sender: its start and stop rules, the errors that end it, the back-off between
// connection attempts, and whole sessions from a fake capture server to a real receiver
// hub playing into a fake playback server (each test program runs in a network namespace
// of its own, so the hub has the fixed ports).
#include "audio/sender/sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/receiver/receiver.hpp"
#include "audio/signal/codec.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/fakes/fake_capture_server.hpp"
#include "fixtures/fakes/fake_playback_server.hpp"
#include "i18n/i18n.hpp"

namespace audio = quorbel::audio;
namespace qt = quorbel::testing;
using audio::ChannelMode;
using audio::SenderStatus;
using namespace std::chrono_literals;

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

TEST(AudioSender, TheSourcePlaysAtTheReceiverUntilItIsLostWhichEndsTheSenderInTheUsersLanguage) {
  audio::set_opus_encoder_blocked(true);  // PCM, so that the level that plays is exact
  auto playback = std::make_shared<qt::FakePlaybackServer>();
  auto hub = std::make_unique<audio::ReceiverHub>(std::make_shared<quorbel::discovery::AdvertisedReceivers>(),
                                                  playback->devices());
  const std::string receiver = hub->add(std::nullopt).id;
  ASSERT_TRUE(hub->start_endpoint(receiver));
  auto capture = std::make_shared<qt::FakeCaptureServer>();
  capture->add_source("mic", 1);
  audio::AudioSender sender(capture->devices(), 0.5f);

  struct Case {
    bool portuguese;
    const char* error;
  };
  for (const Case c : {Case{false, "Lost the audio source: Connection terminated"},
                       Case{true, "A origem do áudio foi perdida: Connection terminated"}}) {
    SCOPED_TRACE(c.error);
    playback->clear_frames();
    ASSERT_TRUE(sender.start("127.0.0.1", receiver, std::string("pulse:mic"), ChannelMode::Mono, {"tx-1", "Mic"}));
    // The source as a server renders it: a block every 10 ms.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      const std::vector<float> block(audio::FRAME_SAMPLES, 0.4f);
      while (feeding.load()) {
        capture->feed(block);
        std::this_thread::sleep_for(10ms);
      }
    });
    // Mono 0.4 at half volume plays as 0.2 on both sides.
    auto playing = [&] {
      int n = 0;
      for (const auto& frame : playback->frames()) {
        if (std::all_of(frame.samples.begin(), frame.samples.end(), [](float v) { return std::fabs(v - 0.2f) < 1e-4f; }))
          ++n;
      }
      return n >= 20;
    };
    EXPECT_TRUE(qt::eventually(playing, 10s));
    EXPECT_EQ(sender.status(), SenderStatus::Streaming);
    EXPECT_EQ(hub->inbound_count(), 1u);
    feeding.store(false);
    feeder.join();

    quorbel::i18n::PORTUGUESE.store(c.portuguese);
    capture->fail_reads("Connection terminated");
    EXPECT_TRUE(qt::eventually([&] { return sender.status() == SenderStatus::Idle; }, 5s));
    quorbel::i18n::PORTUGUESE.store(false);
    EXPECT_EQ(sender.last_error(), c.error);
    // The session ends with the sender: the receiver sees its link close.
    EXPECT_TRUE(qt::eventually([&] { return hub->inbound_count() == 0; }, 5s));
    EXPECT_TRUE(sender.stop());
  }
  EXPECT_EQ(capture->opens().size(), 2u);
  audio::set_opus_encoder_blocked(false);
}
