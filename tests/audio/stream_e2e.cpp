// Streaming between two devices: a test signal played into null sink "src" on a private
// sound server is captured by a C++ sender on device A, sent over the bridge to device
// B, whose receiver hub plays it into null sink "dst"; dst's monitor is recorded and
// checked. Each device lives in a network namespace of its own (the ports are fixed).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/link/handshake.hpp"
#include "audio/pulse/capture.hpp"
#include "audio/pulse/playback.hpp"
#include "audio/receiver/receiver.hpp"
#include "audio/sender/sender.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/rigs/packet_feeder.hpp"

namespace audio = quorbel::audio;
namespace qt = quorbel::testing;
using namespace std::chrono_literals;
using qt::eventually;

namespace {

constexpr int SENDER = 0;
constexpr int RECEIVER = 1;

// Short 1 kHz bursts, one every 500 ms, on one channel only.
qt::SignalSource bursts(int channel) {
  return [channel](std::span<float> block, std::uint64_t first_frame) {
    for (std::size_t i = 0; i < block.size() / 2; ++i) {
      const auto frame = first_frame + i;
      const bool on = frame % 24000 < 960;
      const float v = on ? 0.6f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * frame / 48000.0)) : 0.0f;
      block[2 * i] = channel == 0 ? v : 0.0f;
      block[2 * i + 1] = channel == 1 ? v : 0.0f;
    }
  };
}

// Frame indices where a channel's level first rises above the threshold after silence.
std::vector<std::size_t> onsets(std::span<const float> mono) {
  std::vector<std::size_t> found;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (std::fabs(mono[i]) > 0.2f) {
      if (quiet > 4800) found.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

// Start times (in frames) of the 10 ms blocks whose level is below half the tone's.
std::vector<std::size_t> weak_blocks_of(std::span<const float> mono) {
  std::vector<std::size_t> found;
  for (std::size_t start = 0; start + 480 <= mono.size(); start += 480) {
    if (qt::rms(mono.subspan(start, 480)) < 0.15) found.push_back(start);
  }
  return found;
}

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qt::PulseServer::missing()) GTEST_SKIP() << *why;
    auto created = qt::NetnsLab::create(2);
    if (!created) GTEST_SKIP() << created.error();
    lab = std::move(*created);
    auto started = qt::PulseServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    load_sinks();
    on(RECEIVER, [&] {
      hub = std::make_unique<audio::ReceiverHub>(std::make_shared<quorbel::discovery::AdvertisedReceivers>(),
                                                   audio::pulse_playback_devices());
      receiver_id = hub->add(std::string("pulse_sink:dst")).id;
      auto up = hub->start_endpoint(receiver_id);
      ASSERT_TRUE(up) << up.error();
    });
  }
  void TearDown() override {
    players.clear();
    if (sender) on(SENDER, [&] { (void)sender->stop(); });
    if (hub) on(RECEIVER, [&] { hub.reset(); });
  }

  void load_sinks() {
    for (const char* sink : {"src", "dst"}) {
      auto loaded = server->load_null_sink(sink, 2);
      ASSERT_TRUE(loaded) << loaded.error();
    }
  }
  // Runs body on a thread inside the device's namespace; what it starts stays there.
  void on(int device, const std::function<void()>& body) { lab->spawn_in(device, body).join(); }

  void start_sender() {
    on(SENDER, [&] {
      sender = std::make_unique<audio::AudioSender>(audio::pulse_capture_devices(), 1.0f);
      auto started = sender->start(lab->ip(RECEIVER), receiver_id, std::string("pulse:src.monitor"),
                                   audio::ChannelMode::Stereo, {"tx-0000e2e0", "Device A"});
      ASSERT_TRUE(started) << started.error();
    });
  }
  void play(const std::string& sink, qt::SignalSource signal) {
    players.push_back(std::make_unique<qt::SignalPlayer>(sink, 2, std::move(signal)));
    ASSERT_FALSE(players.back()->failure()) << *players.back()->failure();
  }
  std::vector<float> record_dst(std::size_t frames) { return record("dst.monitor", frames); }
  std::vector<float> record(const std::string& source, std::size_t frames) {
    auto recorded = qt::record_frames(source, 2, frames);
    EXPECT_TRUE(recorded) << (recorded ? "" : recorded.error());
    return recorded ? *recorded : std::vector<float>{};
  }
  // Waits until dst plays the tone.
  bool tone_arrives(double frequency, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = qt::channel_of(record_dst(9600), 2, 0);
      if (!left.empty() && qt::tone_amplitude(left, frequency) > 0.2) return true;
    }
    return false;
  }

  // One 20 s take of the tone played into src, as it comes out of dst. None of the
  // sound server's clients here run with real-time priority, so on a busy machine the
  // test's own player can fall behind now and then. What went into the sender is
  // recorded alongside from src's monitor: a gap there is the measuring side's, and the
  // same gap comes out of dst a stream's delay later, so it is not held against the
  // path. Any other gap in dst is the path's own.
  struct Take {
    bool recorded = false;  // both recordings came back whole
    std::uint64_t lost = 0;
    std::uint64_t stalled = 0;
    std::uint64_t underruns = 0;  // of the playback queue, as the receiver counted them
    std::size_t weak[2] = {0, 0};
    std::size_t unexplained[2] = {0, 0};
    std::size_t off_windows[2] = {0, 0};
    // A stalled frame is one the receiver filled from the stream's own audio (the
    // codec's concealment) because the next packet came later than its buffer's target:
    // the target follows the jitter it has seen, so a burst after a quiet spell costs a
    // frame now and then, and the tone plays on through it (the block levels show that).
    // More than a handful would mean the buffer no longer adapts.
    bool clean() const {
      for (int c : {0, 1}) {
        if (unexplained[c] != 0 || weak[c] > 40 || off_windows[c] > 20) return false;
      }
      return recorded && lost == 0 && stalled <= 10;
    }
  };
  Take take(const qt::CapturedLog& log) {
    Take result;
    const auto before = qt::receiver_stats(log.matching("last 5 s"));
    const auto underruns_before = hub->playback_underruns_for(receiver_id);
    std::vector<float> input;
    std::thread input_recorder([&] { input = record("src.monitor", 48000 * 21); });
    const auto samples = record_dst(48000 * 20);
    input_recorder.join();
    EXPECT_EQ(samples.size(), 48000u * 20 * 2);
    EXPECT_EQ(input.size(), 48000u * 21 * 2);
    result.recorded = samples.size() == 48000u * 20 * 2 && input.size() == 48000u * 21 * 2;
    if (!result.recorded) return result;
    std::this_thread::sleep_for(5500ms);  // the statistics line that covers the end
    const auto after = qt::receiver_stats(log.matching("last 5 s"));
    result.lost = after.lost - before.lost;
    result.stalled = after.stalled - before.stalled;
    result.underruns = hub->playback_underruns_for(receiver_id) - underruns_before;
    for (int channel : {0, 1}) {
      auto mono = qt::channel_of(samples, 2, channel);
      // The first moments of a new recording stream are its own start-up, not the stream's.
      std::span<const float> checked = std::span<const float>(mono).subspan(4800);
      // Level and frequency per 100 ms: drift correction may shift the pitch by up to 3 %
      // for a while, so the tone is looked for in that band.
      for (std::size_t start = 0; start + 4800 <= checked.size(); start += 4800) {
        auto window = checked.subspan(start, 4800);
        double best = 0.0;
        for (double f = 425.0; f <= 455.0; f += 2.5) best = std::max(best, qt::tone_amplitude(window, f));
        if (std::fabs(best - 0.5) > 0.1 || qt::tone_amplitude(window, 880.0) > 0.05) ++result.off_windows[channel];
      }
      const auto input_gaps = weak_blocks_of(qt::channel_of(input, 2, channel));
      const auto weak = weak_blocks_of(checked);
      result.weak[channel] = weak.size();
      // Both recordings start within a few milliseconds of each other and the stream's
      // delay stays under 600 ms (its buffer's largest target and the playback buffer), so
      // an input gap explains a dst gap that lies up to that much after it.
      for (auto start : weak) {
        const std::size_t at = start + 4800;
        const bool explained = std::any_of(input_gaps.begin(), input_gaps.end(), [&](std::size_t in) {
          return in <= at + 2400 && at <= in + 28800;
        });
        if (!explained) ++result.unexplained[channel];
        std::printf("weak block at %.2f s (rms %.3f)%s\n", static_cast<double>(at) / 48000.0,
                    qt::rms(checked.subspan(start, 480)), explained ? ", a gap in the input" : "");
      }
    }
    return result;
  }

  std::unique_ptr<qt::NetnsLab> lab;
  std::unique_ptr<qt::PulseServer> server;
  std::unique_ptr<audio::ReceiverHub> hub;
  std::unique_ptr<audio::AudioSender> sender;
  std::vector<std::unique_ptr<qt::SignalPlayer>> players;
  std::string receiver_id;
};

}  // namespace

TEST_F(TwoDevices, ToneArrivesWholeAndOnTime) {
  quorbel::testing::CapturedLog log("quorbel_lib::audio=info,warn");
  // The tone's player keeps its short buffer: a longer one makes the sound server hand
  // the sender its capture in larger bursts, which moves the receiver's buffer target up
  // (to 200 ms with half a second queued) and would change what is measured.
  play("src", qt::sine(440.0f, 0.5f, 2));
  start_sender();
  ASSERT_TRUE(tone_arrives(440.0, 10s)) << "the tone never reached dst";
  EXPECT_EQ(hub->inbound_count(), 1u);
  auto info = hub->list().at(0);
  EXPECT_EQ(info.inbound_sessions, 1u);
  ASSERT_EQ(info.inbound_streams.size(), 1u);
  EXPECT_EQ(info.inbound_streams[0].peer_ip, lab->ip(SENDER));
  EXPECT_TRUE(eventually([&] { return hub->inbound_streams_for(receiver_id).at(0).sender_label == "Device A"; }));

  // 20 s of the tone: right frequency and level, without dropouts. A take that shows a
  // dropout is taken again, up to three times in all: this machine's virtual processors
  // stall now and then (stalls of 15 to 170 ms were seen even by real-time threads,
  // enough to run any buffer of a low-latency path dry), and such a stall spoils one take
  // but not three in a row, while a path that drops audio by its own fault drops it in
  // every take.
  std::vector<Take> takes;
  for (int attempt = 0; attempt < 3; ++attempt) {
    takes.push_back(take(log));
    const auto& t = takes.back();
    std::printf("take %d: %llu lost, %llu stalled, %llu playback underruns, %zu+%zu weak blocks of which %zu+%zu "
                "unexplained, %zu+%zu windows off\n",
                attempt + 1, static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.stalled),
                static_cast<unsigned long long>(t.underruns),
                t.weak[0], t.weak[1], t.unexplained[0], t.unexplained[1], t.off_windows[0], t.off_windows[1]);
    if (t.clean()) break;
    // Said plainly, so that an intermittent fault shows in the log of a run that passed.
    std::printf("DROPOUT in take %d of 3 (%s); taking it again\n", attempt + 1,
                t.recorded ? "the path lost or stalled audio, or the tone was off" : "a recording came back short");
    std::fflush(stdout);
  }
  std::size_t dropouts = 0;
  for (const auto& t : takes) dropouts += t.clean() ? 0 : 1;
  RecordProperty("takes", static_cast<int>(takes.size()));
  RecordProperty("takes_with_dropouts", static_cast<int>(dropouts));
  std::printf("%zu take(s), %zu with a dropout\n", takes.size(), dropouts);
  std::fflush(stdout);
  const auto& last = takes.back();
  EXPECT_TRUE(last.clean()) << "every take had dropouts; the last: " << last.lost << " packets lost, "
                            << last.stalled << " frames stalled, " << last.unexplained[0] << "+"
                            << last.unexplained[1] << " gaps the input did not have";
  const auto reported = hub->latency_ms_for(receiver_id);
  // At least the shortest jitter target and the shortest playback queue.
  EXPECT_GE(reported, 20u + audio::PLAYBACK_QUEUE_MIN_MS);
  const auto queue_ms = hub->playback_queue_ms_for(receiver_id);
  EXPECT_GE(queue_ms, audio::PLAYBACK_QUEUE_MIN_MS);
  EXPECT_LE(queue_ms, audio::PLAYBACK_QUEUE_MAX_MS);
  RecordProperty("playback_queue_ms", static_cast<int>(queue_ms));
  for (const auto& line : log.matching("underran")) std::printf("%s\n", line.c_str());

  // Delay: bursts go through the stream on the left; the same bursts, played straight
  // into dst on the right, mark when they were sent.
  players.clear();
  play("src", bursts(0));
  play("dst", bursts(1));
  // The buffer's target moves with the jitter it sees (a busy machine moves it a lot), so
  // the reported figure is sampled all through the measurement.
  std::atomic<bool> measuring{true};
  std::vector<std::uint32_t> reported_samples;
  std::vector<std::uint32_t> queue_samples;
  std::thread sampler([&] {
    while (measuring.load()) {
      reported_samples.push_back(hub->latency_ms_for(receiver_id));
      queue_samples.push_back(hub->playback_queue_ms_for(receiver_id));
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto marked = record_dst(48000 * 4);
  measuring.store(false);
  sampler.join();
  auto streamed = onsets(qt::channel_of(marked, 2, 0));
  auto direct = onsets(qt::channel_of(marked, 2, 1));
  ASSERT_GE(streamed.size(), 3u);
  ASSERT_GE(direct.size(), 3u);
  std::vector<double> delays;
  for (auto d : direct) {
    for (auto s : streamed) {
      if (s > d && s - d < 24000) {
        delays.push_back((s - d) / 48.0);
        break;
      }
    }
  }
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());
  const double measured = delays[delays.size() / 2];
  ASSERT_FALSE(reported_samples.empty());
  const double low = *std::min_element(reported_samples.begin(), reported_samples.end());
  const double high = *std::max_element(reported_samples.begin(), reported_samples.end());
  const double latency = (low + high) / 2.0;
  const double queue_low = *std::min_element(queue_samples.begin(), queue_samples.end());
  RecordProperty("measured_delay_ms", std::to_string(measured));
  RecordProperty("reported_latency_ms", std::to_string(latency));
  std::printf("measured delay %.1f ms, reported latency %.0f..%.0f ms (playback queue at least %.0f ms)\n", measured,
              low, high, queue_low);
  // What the receiver reports is its jitter buffer's target depth plus the queue its
  // playback stream keeps on the sound server, as each was when sampled. The sound in the
  // server's queue is there whatever the buffer does, so the delay is at least that
  // queue's length (less a few ms: the server asks for more in steps and the figure is
  // its target). The buffer's level follows a target that jumped up only over seconds
  // (by drift correction), so the delay can lie well under the sum while a busy machine
  // keeps the target high, but never much over it: only the sender's capture, 10 to 20
  // ms, is not in the figure.
  EXPECT_GE(measured, queue_low - 5.0);
  EXPECT_LE(measured, high + 40.0);
  for (const auto& line : log.matching("last 5 s")) std::printf("%s\n", line.c_str());
}

TEST_F(TwoDevices, SeventeenthSenderIsRefused) {
  // Sixteen further senders from device A take every session; the C++ sender, the 17th,
  // gets its key but is turned away.
  std::vector<audio::SenderSession> held;
  on(SENDER, [&] {
    for (int i = 0; i < 16; ++i) {
      auto session = audio::try_handshake(lab->ip(RECEIVER), receiver_id);
      ASSERT_TRUE(session) << session.error().message;
      held.push_back(std::move(*session));
    }
  });
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 16; }));
  quorbel::testing::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  play("src", qt::sine(440.0f, 0.5f, 2));
  start_sender();
  EXPECT_TRUE(eventually([&] { return log.has("[RECEIVER] Too many streams; dropping one from " + lab->ip(SENDER)); }, 10s));
  EXPECT_EQ(hub->inbound_count(), 16u);
  // Once one leaves, the sender's next attempt gets the place.
  held.front().stream.close();
  EXPECT_TRUE(tone_arrives(440.0, 20s));
}

TEST_F(TwoDevices, ReceiverRestartAndSoundServerRestartBringTheToneBack) {
  play("src", qt::sine(440.0f, 0.5f, 2));
  start_sender();
  ASSERT_TRUE(tone_arrives(440.0, 10s));

  // Stop and start the receiver within a few seconds: the ports bind again and the
  // sender reconnects on its own.
  on(RECEIVER, [&] {
    ASSERT_TRUE(hub->stop_endpoint(receiver_id));
    std::this_thread::sleep_for(500ms);
    auto again = hub->start_endpoint(receiver_id);
    ASSERT_TRUE(again) << again.error();
  });
  EXPECT_TRUE(tone_arrives(440.0, 20s)) << "no tone after the receiver restarted";

  // The sound server dies and comes back (its sinks are made again, as a desktop's
  // configuration would): the playback thread reopens its output.
  quorbel::testing::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  players.clear();
  server->kill();
  std::this_thread::sleep_for(500ms);
  auto restarted = server->restart();
  ASSERT_TRUE(restarted) << restarted.error();
  load_sinks();
  EXPECT_TRUE(eventually([&] { return log.has("[RECEIVER] PulseAudio output is back"); }, 5s));
  EXPECT_TRUE(log.has("[RECEIVER] Lost the PulseAudio output"));
  play("src", qt::sine(440.0f, 0.5f, 2));
  // The sender gives up on a lost capture source; that is its own business, so it is
  // simply started again.
  on(SENDER, [&] {
    if (!audio::is_active(sender->status())) {
      (void)sender->stop();
      auto again = sender->start(lab->ip(RECEIVER), receiver_id, std::string("pulse:src.monitor"),
                                 audio::ChannelMode::Stereo, {"tx-0000e2e0", "Device A"});
      ASSERT_TRUE(again) << again.error();
    }
  });
  EXPECT_TRUE(tone_arrives(440.0, 30s)) << "no tone after the sound server restarted";
}
