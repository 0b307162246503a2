// The C++ audio sender end to end: a signal played into a null sink of a private sound
// server is captured from its monitor, encoded, sealed and sent to the independent
// Python peer (tests/audio/peer/sender_peer.py over audio_peer.py), which acts as the
// receiving device and reports what it opened. Runs in a network namespace of its own,
// so the fixed ports are free.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/pulse/capture.hpp"
#include "audio/sender/sender.hpp"
#include "audio/signal/codec.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "i18n/i18n.hpp"

namespace audio = quorbel::audio;
using audio::ChannelMode;
using audio::SenderStatus;
using quorbel::testing::eventually;
using quorbel::testing::Subprocess;
using quorbel::testing::CapturedLog;
using quorbel::testing::PulseServer;
using quorbel::testing::SignalPlayer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string PEER = std::string(QUORBEL_SOURCE_DIR) + "/tests/audio/peer/sender_peer.py";
const std::string RECEIVER_ID = "rx-00c0ffee";
const audio::SenderInfo INFO{"tx-0000abcd", "Desk mic"};

class SenderPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
    if (!std::filesystem::exists(quorbel::testing::system_python())) GTEST_SKIP() << "no /usr/bin/python3";
    auto probe = Subprocess::start({quorbel::testing::system_python(), "-c", "import cryptography"});
    if (!probe || probe->wait(10s).value_or(1) != 0) GTEST_SKIP() << "python3-cryptography is not installed";
    // The tone checks measure what the sender captured: a server at normal priority on a
    // busy machine renders its sinks late now and then, and the gaps that leaves would be
    // counted as the sender's. A desktop's server runs its device threads in real time.
    auto started = PulseServer::start(PulseServer::Scheduling::Desktop);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  void TearDown() override {
    if (sender.status() != SenderStatus::Idle || sender.last_error()) (void)sender.stop();
    audio::set_opus_encoder_blocked(false);
    quorbel::i18n::PORTUGUESE.store(false);
  }

  // Starts the peer and waits until its ports are bound.
  Subprocess peer(std::vector<std::string> args) {
    args.insert(args.begin(), {quorbel::testing::system_python(), PEER});
    auto p = Subprocess::start(args);
    EXPECT_TRUE(p.has_value());
    auto ready = next(*p);
    EXPECT_EQ(ready.value("event", ""), "ready") << ready.dump();
    return std::move(*p);
  }

  static Json next(Subprocess& p, std::chrono::milliseconds timeout = 20s) {
    auto line = p.read_line(timeout);
    if (!line) return nullptr;
    return Json::parse(*line);
  }

  // A null sink with a signal playing into it; the device id of its monitor.
  std::string play(const std::string& sink, int sink_channels, quorbel::testing::SignalSource signal,
                   int played_channels) {
    auto module = server->load_null_sink(sink, sink_channels);
    EXPECT_TRUE(module) << module.error();
    modules[sink] = module.value_or(0);
    players.push_back(std::make_unique<SignalPlayer>(sink, played_channels, std::move(signal)));
    EXPECT_FALSE(players.back()->failure()) << *players.back()->failure();
    return "pulse:" + sink + ".monitor";
  }

  std::unique_ptr<PulseServer> server;
  std::map<std::string, std::uint32_t> modules;
  std::vector<std::unique_ptr<SignalPlayer>> players;
  audio::AudioSender sender{audio::pulse_capture_devices(), 1.0f};
};

struct DumpedPayload {
  std::uint8_t kind;
  std::vector<std::uint8_t> bytes;
};

std::vector<DumpedPayload> read_dump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<DumpedPayload> out;
  while (true) {
    std::uint8_t head[3];
    if (!in.read(reinterpret_cast<char*>(head), 3)) break;
    DumpedPayload p{head[0], std::vector<std::uint8_t>(static_cast<std::size_t>(head[1] | (head[2] << 8)))};
    if (!in.read(reinterpret_cast<char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()))) break;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

TEST_F(SenderPulse, PcmToneArrivesInOrderAndReconnectsAfterTheLinkCloses) {
  audio::set_opus_encoder_blocked(true);
  auto device = play("tone", 1, quorbel::testing::sine(1000.0f, 0.5f, 1), 1);
  // Two seconds a session: the tone is read over the second one, well clear of the
  // moment the new capture stream joins the source, and a pause of the test's own player
  // on a busy machine has to cover half of it to move the figure.
  auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--sessions", "2", "--count", "200"});
  CapturedLog log("quorbel_lib::audio=debug,warn");
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Mono, INFO));

  auto first = next(p);
  ASSERT_EQ(first.value("event", ""), "session") << first.dump();
  EXPECT_EQ(first["receiver_id"], RECEIVER_ID);
  EXPECT_EQ(first["sender_info"], (Json{{"id", INFO.id}, {"label", INFO.label}}));
  EXPECT_EQ(first["count"], 200);
  EXPECT_EQ(first["first"], 0);
  EXPECT_TRUE(first["in_order"].get<bool>());
  EXPECT_EQ(first["gaps"], 0);
  EXPECT_EQ(first["kinds"], Json::array({0}));
  EXPECT_EQ(first["payload_lengths"], Json::array({1920}));
  ASSERT_EQ(first["tone"].size(), 1u);
  EXPECT_NEAR(first["tone"][0].get<double>(), 0.5, 0.05);
  EXPECT_LT(first["off"][0].get<double>(), 0.02);

  // The peer closed the first control link: a new session, a new stream id, from 0.
  auto second = next(p);
  ASSERT_EQ(second.value("event", ""), "session") << second.dump();
  EXPECT_NE(second["stream_id"], first["stream_id"]);
  EXPECT_EQ(second["first"], 0);
  EXPECT_TRUE(second["in_order"].get<bool>());
  EXPECT_EQ(second["count"], 200);
  EXPECT_NEAR(second["tone"][0].get<double>(), 0.5, 0.05);
  EXPECT_TRUE(log.has("[SENDER] Receiver control link closed"));
  EXPECT_TRUE(log.has("[SENDER] Reconnecting after receiver disconnect"));
  // Both sessions were agreed and streamed. The status is not sampled here: the peer
  // closes the second link too, so by now the sender may be reconnecting again.
  EXPECT_GE(log.wait_count("[SENDER] Handshake complete (stream ", 2, 3000ms), 2u);

  auto stop_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 600ms);
  EXPECT_EQ(sender.status(), SenderStatus::Idle);
  EXPECT_EQ(sender.last_error(), std::nullopt);
  EXPECT_TRUE(log.has("[SENDER] Total packets sent: "));
  EXPECT_TRUE(log.has("[SENDER] Worker stopped"));
}

TEST_F(SenderPulse, StereoOpusKeepsTheChannelsApart) {
  auto device = play("duo", 2, quorbel::testing::stereo_sines(440.0f, 1000.0f, 0.4f), 2);
  auto dump = std::filesystem::temp_directory_path() / ("quorbel-sender-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dump);
  auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "150", "--dump", dump.string()});
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Stereo, INFO));
  auto session = next(p);
  ASSERT_EQ(session.value("event", ""), "session") << session.dump();
  EXPECT_TRUE(session["in_order"].get<bool>());
  EXPECT_EQ(session["first"], 0);
  EXPECT_EQ(session["kinds"], Json::array({1}));
  ASSERT_TRUE(sender.stop());

  auto payloads = read_dump((dump / "session1.bin").string());
  std::filesystem::remove_all(dump);
  ASSERT_EQ(payloads.size(), 150u);
  audio::AudioDecoder decoder;
  std::vector<float> decoded;
  for (const auto& payload : payloads) {
    auto block = decoder.decode(payload.kind, payload.bytes);
    decoded.insert(decoded.end(), block.begin(), block.end());
  }
  // The second half, well past the codec's start-up, in 50 ms pieces (whole periods of
  // both tones).
  std::span<const float> tail(decoded.data() + decoded.size() / 2, decoded.size() / 2);
  auto left = quorbel::testing::channel_of(tail, 2, 0);
  auto right = quorbel::testing::channel_of(tail, 2, 1);
  using quorbel::testing::median_tone_amplitude;
  EXPECT_NEAR(median_tone_amplitude(left, 440.0, 2400), 0.4, 0.06);
  EXPECT_LT(median_tone_amplitude(left, 1000.0, 2400), 0.03);
  EXPECT_NEAR(median_tone_amplitude(right, 1000.0, 2400), 0.4, 0.06);
  EXPECT_LT(median_tone_amplitude(right, 440.0, 2400), 0.03);
}

TEST_F(SenderPulse, AutoModeFollowsTheSourceUpToStereo) {
  audio::set_opus_encoder_blocked(true);
  struct Case {
    const char* sink;
    int channels;
    ChannelMode mode;
    int payload_kind;
    int payload_bytes;
  };
  const Case cases[] = {
      {"six", 6, ChannelMode::Auto, 2, 3840},
      {"six_mono", 6, ChannelMode::Mono, 0, 1920},
      {"single", 1, ChannelMode::Auto, 0, 1920},
      {"single_up", 1, ChannelMode::Stereo, 2, 3840},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    auto device = play(c.sink, c.channels, quorbel::testing::sine(600.0f, 0.3f, c.channels), c.channels);
    // A second of packets: their second half is well past the stream's start on a busy
    // machine too.
    auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "100", "--tone-hz", "600"});
    ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, c.mode, INFO));
    auto session = next(p);
    ASSERT_EQ(session.value("event", ""), "session") << session.dump();
    EXPECT_EQ(session["kinds"], Json::array({c.payload_kind}));
    EXPECT_EQ(session["payload_lengths"], Json::array({c.payload_bytes}));
    for (const auto& level : session["tone"]) EXPECT_GT(level.get<double>(), 0.1);
    ASSERT_TRUE(sender.stop());
    p.wait(5s);
  }
}

TEST_F(SenderPulse, VolumeCellScalesTheStream) {
  audio::set_opus_encoder_blocked(true);
  auto device = play("quiet", 1, quorbel::testing::sine(1000.0f, 0.5f, 1), 1);
  struct Case {
    float volume;
    double level;
  };
  for (auto c : {Case{0.5f, 0.25}, Case{0.0f, 0.0}}) {
    SCOPED_TRACE(c.volume);
    auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "60"});
    sender.set_volume(c.volume);
    ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Mono, INFO));
    auto session = next(p);
    ASSERT_EQ(session.value("event", ""), "session") << session.dump();
    EXPECT_NEAR(session["tone"][0].get<double>(), c.level, 0.03);
    ASSERT_TRUE(sender.stop());
    p.wait(5s);
  }
}

TEST_F(SenderPulse, LosingTheSourceIsFatalInTheUsersLanguage) {
  audio::set_opus_encoder_blocked(true);
  struct Case {
    bool portuguese;
    bool kill_server;
    const char* prefix;
  };
  const Case cases[] = {
      {false, false, "Lost the audio source: "},
      {true, false, "A origem do áudio foi perdida: "},
      {false, true, "Lost the audio source: "},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::string sink = "usb" + std::to_string(round++);
    auto device = play(sink, 1, quorbel::testing::sine(1000.0f, 0.5f, 1), 1);
    auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "20", "--hold", "10"});
    quorbel::i18n::PORTUGUESE.store(c.portuguese);
    ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Mono, INFO));
    auto session = next(p);
    ASSERT_EQ(session.value("event", ""), "session") << session.dump();
    ASSERT_EQ(sender.status(), SenderStatus::Streaming);
    if (c.kill_server) {
      players.clear();
      server->kill();
    } else {
      ASSERT_TRUE(server->unload_module(modules[sink]));
    }
    ASSERT_TRUE(eventually([&] { return sender.status() == SenderStatus::Idle; }, 5s));
    ASSERT_TRUE(sender.last_error());
    EXPECT_EQ(sender.last_error()->rfind(c.prefix, 0), 0u) << *sender.last_error();
    // The sender ended its session, so the receiving side sees the link close.
    EXPECT_EQ(next(p).value("event", ""), "closed");
    ASSERT_TRUE(sender.stop());
    EXPECT_EQ(sender.status(), SenderStatus::Idle);
    EXPECT_TRUE(sender.last_error());
    quorbel::i18n::PORTUGUESE.store(false);
  }
}

TEST_F(SenderPulse, CaptureSetUpFailuresAreFatal) {
  struct Case {
    const char* device;
    const char* prefix;
  };
  const Case cases[] = {
      {"pulse:", "Invalid pulse device ID: pulse:"},
      {"pulse_sink:x", "Invalid pulse device ID: pulse_sink:x"},
      {"pulse:no_such_source", "Failed to create PulseAudio capture stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "0", "--hold", "10"});
    ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, std::string(c.device), ChannelMode::Auto, INFO));
    ASSERT_TRUE(eventually([&] { return sender.status() == SenderStatus::Idle && sender.last_error(); }, 10s));
    EXPECT_EQ(sender.last_error()->rfind(c.prefix, 0), 0u) << *sender.last_error();
    auto session = next(p);
    EXPECT_EQ(session.value("event", ""), "session");
    EXPECT_EQ(next(p).value("event", ""), "closed");
    ASSERT_TRUE(sender.stop());
  }
}

TEST_F(SenderPulse, UnavailableReceiverIsRetriedWithGrowingPauses) {
  auto p = peer({"answer", "--status", "3", "--times", "4"});
  CapturedLog log("quorbel_lib::audio=debug,warn");
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, std::nullopt, ChannelMode::Auto, INFO));
  std::vector<double> times;
  for (int i = 0; i < 4; ++i) {
    auto attempt = next(p);
    ASSERT_EQ(attempt.value("event", ""), "attempt") << attempt.dump();
    times.push_back(attempt["t"].get<double>());
    EXPECT_EQ(next(p).value("event", ""), "answered");
  }
  // The peer notes each attempt before it answers, and the sender pauses only after the
  // answer: an interval is never shorter than its pause. How much longer is the peer's
  // and the sender's turn on the processors (sender_test holds the exact pauses); a
  // sender that went straight to its longest pause would be later still.
  const double expected[] = {0.5, 0.75, 1.0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double interval = times[static_cast<std::size_t>(i) + 1] - times[static_cast<std::size_t>(i)];
    EXPECT_GE(interval, expected[i] - 0.02);
    EXPECT_LT(interval, expected[i] + 0.6);
  }
  EXPECT_EQ(sender.status(), SenderStatus::Connecting);
  EXPECT_EQ(sender.last_error(), std::nullopt);
  EXPECT_TRUE(log.has(
      "[SENDER] Waiting for receiver: That receiver is not available on the remote device (is it started?)."));
  ASSERT_TRUE(sender.stop());
}

TEST_F(SenderPulse, VersionMismatchIsFatal) {
  auto p = peer({"answer", "--status", "2"});
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, std::nullopt, ChannelMode::Auto, INFO));
  ASSERT_TRUE(eventually([&] { return sender.status() == SenderStatus::Idle && sender.last_error(); }, 5s));
  EXPECT_EQ(*sender.last_error(),
            "Receiver protocol version mismatch. Both devices must run the same Quorbel version.");
  ASSERT_TRUE(sender.stop());
  EXPECT_EQ(sender.status(), SenderStatus::Idle);
}

TEST_F(SenderPulse, SilentReceiverTimesOutAndIsRetried) {
  auto p = peer({"silent", "--times", "2", "--hold", "6"});
  CapturedLog log("quorbel_lib::audio=debug,warn");
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, std::nullopt, ChannelMode::Auto, INFO));
  auto attempt = next(p);
  ASSERT_EQ(attempt.value("event", ""), "attempt");
  auto closed = next(p);
  ASSERT_EQ(closed.value("event", ""), "closed") << closed.dump();
  EXPECT_NEAR(closed["t"].get<double>() - attempt["t"].get<double>(), 3.0, 0.5);
  auto again = next(p);
  EXPECT_EQ(again.value("event", ""), "attempt");
  EXPECT_EQ(sender.status(), SenderStatus::Connecting);
  EXPECT_EQ(sender.last_error(), std::nullopt);
  EXPECT_TRUE(log.has("[SENDER] Waiting for receiver: Handshake read failed: "));
  ASSERT_TRUE(sender.stop());
}

TEST_F(SenderPulse, StopDuringABackOffPauseReturnsQuickly) {
  // Nothing listens: every attempt is refused at once and followed by a pause.
  CapturedLog log("quorbel_lib::audio=debug,warn");
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, std::nullopt, ChannelMode::Auto, INFO));
  ASSERT_TRUE(eventually([&] { return log.has("[SENDER] Waiting for receiver: Handshake connect failed: "); }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sender.status(), SenderStatus::Connecting);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(sender.status(), SenderStatus::Idle);
  EXPECT_EQ(sender.stop().error(), "Sender is not running");
}

TEST_F(SenderPulse, HungSoundServerNeitherHoldsUpStopNorKeepsStreaming) {
  audio::set_opus_encoder_blocked(true);
  auto device = play("hang", 1, quorbel::testing::sine(1000.0f, 0.5f, 1), 1);
  for (bool wait_for_failure : {false, true}) {
    SCOPED_TRACE(wait_for_failure);
    auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "20", "--hold", "10"});
    ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Mono, INFO));
    ASSERT_EQ(next(p).value("event", ""), "session");
    server->freeze();
    if (wait_for_failure) {
      // Nothing arrives any more: after the stall limit the source counts as lost.
      ASSERT_TRUE(eventually([&] { return sender.status() == SenderStatus::Idle; }, audio::CAPTURE_STALL_LIMIT + 3s));
      ASSERT_TRUE(sender.last_error());
      EXPECT_EQ(*sender.last_error(), "Lost the audio source: the sound server stopped delivering audio");
      EXPECT_TRUE(sender.stop());
    } else {
      std::this_thread::sleep_for(300ms);
      auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(sender.stop());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
      EXPECT_EQ(sender.last_error(), std::nullopt);
    }
    server->thaw();
    EXPECT_EQ(next(p).value("event", ""), "closed");
  }
}

TEST_F(SenderPulse, VolumeChangeWhileStreamingTakesEffectAtOnce) {
  audio::set_opus_encoder_blocked(true);
  auto device = play("live", 1, quorbel::testing::sine(1000.0f, 0.5f, 1), 1);
  auto dump = std::filesystem::temp_directory_path() / ("quorbel-volume-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dump);
  auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "200", "--dump", dump.string()});
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Mono, INFO));
  ASSERT_TRUE(eventually([&] { return sender.packets() >= 100; }, 5s));
  sender.set_volume(0.5f);
  std::uint64_t changed_at = sender.packets();
  ASSERT_EQ(next(p).value("event", ""), "session");
  ASSERT_TRUE(sender.stop());
  auto payloads = read_dump((dump / "session1.bin").string());
  std::filesystem::remove_all(dump);
  ASSERT_EQ(payloads.size(), 200u);
  auto level = [&](std::size_t index) {
    std::vector<float> samples(payloads[index].bytes.size() / 4);
    std::memcpy(samples.data(), payloads[index].bytes.data(), samples.size() * 4);
    return quorbel::testing::rms(samples) * std::sqrt(2.0);  // a sine's amplitude
  };
  // Well before the change full level, from a block after it on half; never in between
  // for more than the one block that was being captured. A gap in what the test played
  // (a busy machine) only lowers a block, so no block may be above its level and most
  // must be at it.
  ASSERT_LT(changed_at + 12, payloads.size());
  auto expect_level = [&](std::size_t from, std::size_t to, double wanted, double tolerance) {
    std::vector<double> levels;
    for (std::size_t i = from; i < to; ++i) {
      levels.push_back(level(i));
      EXPECT_LT(levels.back(), wanted + tolerance) << "block " << i;
    }
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], wanted, tolerance) << "blocks " << from << " to " << to;
  };
  expect_level(changed_at - 30, changed_at - 10, 0.5, 0.03);
  expect_level(changed_at + 2, payloads.size(), 0.25, 0.02);
}

// The capture stream asks its source for block-sized fragments: the source then renders
// and hands audio over once per block, not four times, and a source that nothing else asks
// for less is left at a block's latency. The monitor's configured latency is what the
// server made of the request.
TEST_F(SenderPulse, CaptureAsksItsSourceForBlockPieces) {
  auto device = play("pieces", 2, quorbel::testing::stereo_sines(440.0f, 1000.0f, 0.4f), 2);
  auto p = peer({"stream", "--receiver-id", RECEIVER_ID, "--count", "300"});
  ASSERT_TRUE(sender.start("127.0.0.1", RECEIVER_ID, device, ChannelMode::Stereo, INFO));
  ASSERT_TRUE(eventually([&] { return sender.packets() >= 20; }, 5s));
  std::optional<long> configured_usec;
  ASSERT_TRUE(eventually(
      [&] {
        auto listed = server->pactl({"list", "sources"});
        if (!listed) return false;
        const auto block = listed->find("Name: pieces.monitor");
        if (block == std::string::npos) return false;
        const auto at = listed->find("configured ", listed->find("Latency: ", block));
        if (at == std::string::npos) return false;
        configured_usec = std::atol(listed->c_str() + at + std::strlen("configured "));
        return *configured_usec > 0;
      },
      5s));
  const long fragment_usec = static_cast<long>(audio::CAPTURE_FRAGMENT_FRAMES * 1000000 / audio::SAMPLE_RATE);
  EXPECT_EQ(fragment_usec, 10000);
  EXPECT_LE(*configured_usec, fragment_usec + 100);
  EXPECT_GT(*configured_usec, 0);
  ASSERT_TRUE(sender.stop());
}
