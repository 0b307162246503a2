// The receiver's playback stream against a private sound server: its queue length changes
// on the open stream (the server's granted length read back, the same stream still
// playing), the server's underruns reach it, and failures read as the mixer expects.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/pulse/playback.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/rigs/packet_feeder.hpp"

namespace audio = quorbel::audio;
namespace qt = quorbel::testing;
using namespace std::chrono_literals;

namespace {

// What the mixer plays in: 10 ms stereo frames, each written once the server has room
// for half of one.
constexpr std::size_t MIX_SAMPLES = 960;
constexpr std::size_t MIX_ROOM_BYTES = MIX_SAMPLES * sizeof(float) / 2;

class PulsePlaybackStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qt::PulseServer::missing()) GTEST_SKIP() << *why;
    auto started = qt::PulseServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    ASSERT_TRUE(server->load_null_sink("out", 2));
  }

  // One 10 ms frame of a quiet constant; blocks until the server takes it.
  static std::expected<void, std::string> write_frame(audio::PlaybackStream& stream) {
    static const std::vector<float> samples(MIX_SAMPLES, 0.01f);
    return stream.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                      samples.size() * sizeof(float)));
  }
  void play(audio::PlaybackStream& stream, int frames) {
    for (int i = 0; i < frames; ++i) {
      auto written = write_frame(stream);
      ASSERT_TRUE(written) << written.error();
    }
  }
  // The sound server's list of playback streams, one "index\tsink\t..." line each.
  std::string sink_inputs() {
    auto listed = server->pactl({"list", "short", "sink-inputs"});
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    return listed ? *listed : std::string();
  }

  std::unique_ptr<qt::PulseServer> server;
};

}  // namespace

TEST_F(PulsePlaybackStream, QueueLengthChangesOnTheOpenStream) {
  auto opened = audio::open_pulse_playback(std::string("out"));
  ASSERT_TRUE(opened) << opened.error();
  auto& stream = **opened;
  play(stream, 20);
  const auto first = stream.granted_target_frames();
  ASSERT_TRUE(first);
  // The server may keep a little less than asked for (it counts its own device latency
  // in), never more.
  std::printf("opened at 20 ms, the server keeps %zu frames\n", *first);
  EXPECT_LE(*first, audio::playback_frames_for_ms(20));
  EXPECT_GT(*first, 0u);
  const std::string before = sink_inputs();
  ASSERT_NE(before, "");

  std::size_t last = *first;
  for (std::uint32_t ms : {30u, 60u, 55u}) {
    auto changed = stream.set_target_frames(audio::playback_frames_for_ms(ms));
    ASSERT_TRUE(changed) << changed.error();
    const auto granted = stream.granted_target_frames();
    ASSERT_TRUE(granted);
    std::printf("asked for %u ms, the server keeps %zu frames\n", ms, *granted);
    EXPECT_LE(*granted, audio::playback_frames_for_ms(ms)) << ms;
    if (ms > 30) {
      EXPECT_NE(*granted, last) << ms << " ms: the server kept the old length";
    } else {
      EXPECT_GT(*granted, last) << ms << " ms";
    }
    last = *granted;
    play(stream, 10);
  }
  EXPECT_EQ(sink_inputs(), before) << "the stream was not replaced";
}

TEST_F(PulsePlaybackStream, AnUnderrunOfTheServerIsCounted) {
  auto opened = audio::open_pulse_playback(std::string("out"));
  ASSERT_TRUE(opened) << opened.error();
  auto& stream = **opened;
  play(stream, 20);
  // Playing without a pause underruns only when the machine stalls the writer (a parallel
  // test run does, a quiet machine does not), so that count is shown, not checked; what
  // is checked is that a pause is noticed once.
  std::printf("underruns while playing: %u\n", stream.take_underruns());
  // Nothing written for a while: what was queued plays out and the server says so.
  std::uint32_t seen = 0;
  EXPECT_TRUE(qt::eventually([&] {
    seen += stream.take_underruns();
    return seen >= 1;
  }, 3000ms));
  EXPECT_EQ(seen, 1u) << "one pause, one underrun";
  play(stream, 10);
}

TEST_F(PulsePlaybackStream, FailuresReadAsTheMixerExpects) {
  auto none = audio::open_pulse_playback(std::string("nosuch"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Failed to create PulseAudio playback stream: ")) << none.error();
  EXPECT_NE(none.error().find("(code "), std::string::npos) << none.error();

  auto opened = audio::pulse_playback_on(server->address())(std::nullopt);
  ASSERT_TRUE(opened) << opened.error();
  play(**opened, 5);
  server->kill();
  std::expected<void, std::string> written;
  // The first writes may still find room the server granted before it died.
  EXPECT_TRUE(qt::eventually([&] {
    written = write_frame(**opened);
    return !written.has_value();
  }, 3000ms));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(code "), std::string::npos) << written.error();
  EXPECT_FALSE((*opened)->set_target_frames(2880));
  EXPECT_FALSE((*opened)->granted_target_frames());
}

TEST_F(PulsePlaybackStream, RoomWaitedForIsRoomAWriteFindsAndComesAtThePaceOfPlay) {
  auto opened = audio::open_pulse_playback(std::string("out"));
  ASSERT_TRUE(opened) << opened.error();
  auto& stream = **opened;
  play(stream, 20);
  static const std::vector<float> half(MIX_SAMPLES / 2, 0.01f);
  auto write_half = [&] {
    return stream.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(half.data()),
                                                      half.size() * sizeof(float)));
  };
  // A second of frames, each written once there is room for half of it, as the mixer
  // does: how many of the first writes after each wait went in at once, and how long the
  // second took.
  struct Paced {
    int quick = 0;
    std::chrono::steady_clock::duration took{};
  };
  constexpr int FRAMES = 100;
  using Write = std::function<std::expected<void, std::string>()>;
  auto paced = [&](const Write& write_first, const Write& write_rest, std::chrono::microseconds quick) {
    Paced out;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) {
      auto room = stream.wait_room(MIX_ROOM_BYTES);
      EXPECT_TRUE(room) << room.error();
      if (!room) break;
      const auto before = std::chrono::steady_clock::now();
      auto written = write_first();
      EXPECT_TRUE(written) << written.error();
      if (std::chrono::steady_clock::now() - before < quick) ++out.quick;
      if (auto rest = write_rest(); !rest) ADD_FAILURE() << rest.error();
    }
    out.took = std::chrono::steady_clock::now() - start;
    return out;
  };
  // Half a frame and then the other half: the first finds its room at once, and the waits
  // keep time with what the sink plays, one frame per 10 ms.
  const Paced halves = paced(write_half, write_half, 2ms);
  EXPECT_GE(halves.quick, FRAMES * 9 / 10);
  EXPECT_GT(halves.took, 900ms);
  EXPECT_LT(halves.took, 1300ms);
  // A whole frame on half its room: the server asks for half a frame at a time, and a
  // write cut to the room would wait about 5 ms for the second half every time; the whole
  // frame goes in at once and the waits still keep time with play.
  const Paced frames = paced([&] { return write_frame(stream); }, [] { return std::expected<void, std::string>{}; }, 2500us);
  std::printf("%d of %d whole frames went in at once\n", frames.quick, FRAMES);
  EXPECT_GE(frames.quick, FRAMES / 2);
  EXPECT_GT(frames.took, 900ms) << "the server took frames faster than it plays them";

  server->kill();
  std::expected<void, std::string> room;
  EXPECT_TRUE(qt::eventually([&] {
    room = stream.wait_room(MIX_ROOM_BYTES);
    if (room) (void)write_frame(stream);
    return !room.has_value();
  }, 3000ms));
  ASSERT_FALSE(room);
  EXPECT_NE(room.error().find("(code "), std::string::npos) << room.error();
}
