// A sender and a receiver hub together without a sound server: the sender records from the
// fake capture server (tests/fixtures/fakes/fake_capture_server.hpp) and streams over
// loopback to the hub, which plays into the fake playback server, so what plays can be
// compared with what was recorded. The test program runs in a network namespace of its
// own, so the hub has the fixed ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/receiver/receiver.hpp"
#include "audio/sender/sender.hpp"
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

TEST(LoopbackStream, TheSourcePlaysAtTheReceiverUntilItIsLostWhichEndsTheSenderInTheUsersLanguage) {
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
