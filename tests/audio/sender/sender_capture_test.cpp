// The capture loop: its own steps (the gain rule, the destination text and the sequence
// limit, sending against a network that is down: in a namespace of its own the test has
// loopback only, so every datagram to another network fails), and whole sessions of it
// recording from a fake capture server (tests/fixtures/fakes/fake_capture_server.hpp) and
// sending to a loopback socket that opens each datagram with the session's key.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "audio/link/crypto.hpp"
#include "audio/sender/sender.hpp"
#include "audio/signal/codec.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/fakes/fake_capture_server.hpp"
#include "i18n/i18n.hpp"

namespace audio = quorbel::audio;
namespace i18n = quorbel::i18n;
namespace net = quorbel::support::net;
namespace qt = quorbel::testing;

TEST(SenderSend, AFailingNetworkIsLoggedOnceNotAHundredTimesASecond) {
  qt::CapturedLog log("quorbel_lib::audio::sender=debug,warn");
  auto socket = net::UdpSocket::bind(net::SocketAddr::ipv4_any(0));
  ASSERT_TRUE(socket);
  const auto unreachable = net::SocketAddr::parse_ip("10.255.0.1", audio::AUDIO_UDP_PORT);
  ASSERT_TRUE(unreachable);
  const std::vector<std::uint8_t> datagram(100, 0);
  quorbel::support::log::RepeatedLine errors;
  // Two seconds of blocks, as the capture loop would send them.
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(audio::send_datagram(*socket, datagram, *unreachable, errors));
  }
  const std::expected<net::SocketAddr, std::string> unresolved = std::unexpected(std::string("Name or service not known"));
  EXPECT_FALSE(audio::send_datagram(*socket, datagram, unresolved, errors));
  const auto lines = log.matching("[SENDER] Send error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("unreachable"), std::string::npos) << lines[0];
  EXPECT_EQ(errors.held_back(), 200u);

  // A datagram that can go out is sent.
  auto receiver = net::UdpSocket::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(audio::send_datagram(*socket, datagram, *receiver->local_addr(), errors));
  std::vector<std::uint8_t> buf(200);
  auto got = receiver->recv_from(buf, std::chrono::milliseconds(1000));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 100u);
}

TEST(SenderCapture, GainRule) {
  struct Case {
    float gain;
    float in;
    float out;
  };
  const Case cases[] = {
      {1.0f, 1.2f, 1.2f},      // exactly 1: untouched, not limited
      {1.0001f, 1.2f, 1.0f},   // limited
      {1.0001f, -1.2f, -1.0f},
      {0.0f, 0.8f, 0.0f},
      {0.5f, 0.8f, 0.4f},
      {1.5f, 0.5f, 0.75f},
      {std::nextafter(1.0f, 2.0f), 1.2f, 1.0f},  // one epsilon away counts as a gain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    float sample = c.in;
    audio::apply_gain(std::span<float>(&sample, 1), c.gain);
    EXPECT_FLOAT_EQ(sample, c.out);
  }
}

TEST(SenderCapture, DestinationTextAndSequenceLimit) {
  EXPECT_EQ(audio::destination_text("10.0.0.2", 45678), "10.0.0.2:45678");
  EXPECT_EQ(audio::destination_text("fe80::1", 45678), "[fe80::1]:45678");
  EXPECT_EQ(audio::destination_text("[fe80::1]", 45678), "[fe80::1]:45678");

  std::atomic<std::uint64_t> packets{audio::SEQUENCE_LIMIT - 2};
  std::atomic<bool> alive{true};
  EXPECT_EQ(audio::claim_sequence(packets, alive), std::optional<std::uint32_t>(0xFFFFFFFEu));
  EXPECT_EQ(audio::claim_sequence(packets, alive), std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_TRUE(alive.load());
  EXPECT_EQ(audio::claim_sequence(packets, alive), std::nullopt);
  EXPECT_FALSE(alive.load());
  EXPECT_EQ(audio::claim_sequence(packets, alive), std::nullopt);
}

namespace {

using namespace std::chrono_literals;

const quorbel::crypto::Key32 KEY = [] {
  quorbel::crypto::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();
constexpr std::uint32_t STREAM_ID = 0x51;

struct Block {
  std::uint32_t sequence = 0;
  audio::PayloadKind kind = audio::PayloadKind::Opus;
  std::vector<float> samples;  // as sent, for PCM payloads
};

// One session of the capture loop on a thread of its own, sending to a loopback socket of
// the test, which opens what arrives with the session's key. Blocks go out as PCM, so
// every sample can be compared.
class CaptureSession {
 public:
  CaptureSession() {
    audio::set_opus_encoder_blocked(true);
    auto bound = net::UdpSocket::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
    EXPECT_TRUE(bound) << bound.error();
    socket_ = std::move(*bound);
  }
  ~CaptureSession() {
    running.store(false);
    if (result_.valid()) result_.wait();
    audio::set_opus_encoder_blocked(false);
  }

  void start(const std::optional<std::string>& device, audio::ChannelMode mode, float volume = 1.0f) {
    volume_bits.store(std::bit_cast<std::uint32_t>(volume));
    const std::uint16_t port = socket_->local_addr()->port();
    result_ = std::async(std::launch::async, [this, device, mode, port] {
      audio::SinkParams params{"127.0.0.1", packets, volume_bits, alive, audio::SessionCipher(KEY), STREAM_ID, port};
      return audio::run_capture(devices, device, mode, params, running);
    });
  }

  // What run_capture returned, once it has returned within the limit.
  std::optional<std::expected<void, std::string>> result(std::chrono::milliseconds limit = 5s) {
    if (!result_.valid() || result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  // The next n blocks that arrive, each waited for at most limit.
  std::vector<Block> receive(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const audio::SessionCipher cipher(KEY);
    std::vector<Block> out;
    std::vector<std::uint8_t> buf(audio::RECV_BUFFER_LEN);
    while (out.size() < n) {
      auto got = socket_->recv_from(buf, limit);
      if (!got || !*got) break;
      auto opened = cipher.open_packet(std::span(buf.data(), (*got)->size));
      EXPECT_TRUE(opened) << "a datagram that does not open under the session key";
      if (!opened) continue;
      EXPECT_EQ(opened->header.stream_id, STREAM_ID);
      Block block{opened->header.sequence, opened->header.kind, std::vector<float>(opened->payload.size() / 4)};
      std::memcpy(block.samples.data(), opened->payload.data(), block.samples.size() * sizeof(float));
      out.push_back(std::move(block));
    }
    return out;
  }
  // Whether anything arrives within limit.
  bool quiet_for(std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> buf(audio::RECV_BUFFER_LEN);
    auto got = socket_->recv_from(buf, limit);
    return got && !*got;
  }

  std::shared_ptr<qt::FakeCaptureServer> server = std::make_shared<qt::FakeCaptureServer>();
  audio::CaptureDevices devices = server->devices();
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint32_t> volume_bits{0};
  std::atomic<bool> alive{true};
  std::atomic<bool> running{true};

 private:
  std::optional<net::UdpSocket> socket_;
  std::future<std::expected<void, std::string>> result_;
};

// Interleaved samples of `blocks` blocks, each sample different and within -0.9..0.9.
std::vector<float> ramp(std::size_t blocks, unsigned channels) {
  std::vector<float> out(blocks * audio::FRAME_SAMPLES * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 1801) / 1000.0f - 0.9f;
  return out;
}

}  // namespace

TEST(SenderCaptureLoop, TheSourceArrivesBlockByBlockInOrderWithTheVolumeApplied) {
  struct Case {
    audio::ChannelMode mode;
    unsigned channels;
    std::size_t piece_frames;  // as the server hands the audio over
  };
  const Case cases[] = {
      {audio::ChannelMode::Mono, 1, 480},    // a block a piece, as the stream asks for
      {audio::ChannelMode::Mono, 1, 100},    // pieces smaller than a block, not dividing it
      {audio::ChannelMode::Stereo, 2, 700},  // larger, so a block spans two pieces
      {audio::ChannelMode::Stereo, 2, 1500},  // several blocks a piece
  };
  constexpr std::size_t BLOCKS = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, pieces of " << c.piece_frames);
    CaptureSession session;
    session.server->add_source("mic", c.channels);
    const auto source = ramp(BLOCKS, c.channels);
    session.server->feed_pieces(source, c.channels, c.piece_frames);
    session.start("pulse:mic", c.mode, 0.5f);

    const auto blocks = session.receive(BLOCKS);
    ASSERT_EQ(blocks.size(), BLOCKS);
    const std::size_t block_samples = audio::FRAME_SAMPLES * c.channels;
    for (std::size_t b = 0; b < BLOCKS; ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(blocks[b].sequence, b);
      EXPECT_EQ(blocks[b].kind, c.channels == 2 ? audio::PayloadKind::PcmStereo : audio::PayloadKind::PcmMono);
      ASSERT_EQ(blocks[b].samples.size(), block_samples);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < block_samples; ++i) {
        if (blocks[b].samples[i] != source[b * block_samples + i] * 0.5f) ++wrong;
      }
      EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(session.packets.load(), BLOCKS);
    // Everything fed went out; the loop waits for more and sends nothing meanwhile.
    EXPECT_TRUE(session.server->wait_starved(5s));
    EXPECT_TRUE(session.quiet_for(100ms));
    session.running.store(false);
    auto result = session.result();
    ASSERT_TRUE(result) << "the loop did not return after the stop";
    EXPECT_TRUE(*result) << result->error();
  }
}

TEST(SenderCaptureLoop, AStopOrTheSessionsEndDuringAWaitReturnsAtOnce) {
  for (bool end_session : {false, true}) {
    SCOPED_TRACE(end_session ? "the session ends" : "the sender stops");
    qt::CapturedLog log("quorbel_lib::audio::sender=info,warn");
    CaptureSession session;
    session.server->add_source(std::nullopt, 2);
    // Half a block: the loop waits inside a block for audio that does not come.
    session.server->feed(std::vector<float>(audio::FRAME_SAMPLES, 0.1f));
    session.start(std::nullopt, audio::ChannelMode::Stereo);
    ASSERT_TRUE(session.server->wait_starved(5s));
    (end_session ? session.alive : session.running).store(false);
    // Well inside the stall limit, after which the wait would end in a failure instead.
    auto result = session.result(std::chrono::duration_cast<std::chrono::milliseconds>(audio::CAPTURE_STALL_LIMIT) / 2);
    ASSERT_TRUE(result) << "the loop was still waiting";
    EXPECT_TRUE(*result) << result->error();
    EXPECT_EQ(session.packets.load(), 0u);
    EXPECT_TRUE(log.has("[SENDER] Capture stopped"));
  }
}

TEST(SenderCaptureLoop, ALostSourceEndsTheSessionInTheUsersLanguage) {
  struct Case {
    bool portuguese;
    std::optional<std::string> failure;  // none: the source stalls
    std::string error;
  };
  const Case cases[] = {
      {false, "Connection terminated", "Lost the audio source: Connection terminated"},
      {true, "Connection terminated", "A origem do áudio foi perdida: Connection terminated"},
      {false, std::nullopt, "Lost the audio source: the sound server stopped delivering audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    i18n::PORTUGUESE.store(c.portuguese);
    CaptureSession session;
    session.server->add_source("mic", 1);
    session.server->feed(ramp(2, 1));
    if (c.failure) session.server->fail_reads(*c.failure);
    session.start("pulse:mic", audio::ChannelMode::Mono);
    // What came before the loss is sent.
    EXPECT_EQ(session.receive(2).size(), 2u);
    auto result = session.result(std::chrono::duration_cast<std::chrono::milliseconds>(audio::CAPTURE_STALL_LIMIT) + 5s);
    i18n::PORTUGUESE.store(false);
    ASSERT_TRUE(result) << "the loop did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
  }
}

TEST(SenderCaptureLoop, TheDeviceIdNamesTheSourceAndTheModeAndSourceTheChannels) {
  struct Case {
    std::optional<std::string> device;
    std::optional<unsigned> source_channels;  // none: the server cannot say
    audio::ChannelMode mode;
    std::optional<std::string> source;
    unsigned channels;
  };
  const Case cases[] = {
      {std::nullopt, 2, audio::ChannelMode::Auto, std::nullopt, 2},
      {"default", 1, audio::ChannelMode::Auto, std::nullopt, 1},
      {"pulse:surround", 6, audio::ChannelMode::Auto, "surround", 2},
      {"pulse:surround", 6, audio::ChannelMode::Mono, "surround", 1},
      {"pulse:mic", 1, audio::ChannelMode::Stereo, "mic", 2},
      {"pulse:mic", std::nullopt, audio::ChannelMode::Auto, "mic", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.device.value_or("(none)") << " " << audio::channel_mode_text(c.mode));
    CaptureSession session;
    if (c.source_channels) session.server->add_source(c.source, *c.source_channels);
    session.server->feed(ramp(1, c.channels));
    session.start(c.device, c.mode);
    if (!c.source_channels) {
      // A source the server cannot say anything of cannot be opened either.
      auto result = session.result();
      ASSERT_TRUE(result);
      EXPECT_EQ(result->error(), "Failed to create PulseAudio capture stream: No such entity");
    } else {
      auto blocks = session.receive(1);
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].samples.size(), audio::FRAME_SAMPLES * c.channels);
    }
    auto opens = session.server->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].source, c.source);
    EXPECT_EQ(opens[0].format.rate, audio::SAMPLE_RATE);
    EXPECT_EQ(opens[0].format.channels, c.channels);
    EXPECT_EQ(opens[0].format.fragment_frames, audio::CAPTURE_FRAGMENT_FRAMES);
  }

  // A device id that names no source, and a server that refuses the stream, end the
  // session before anything is sent.
  {
    CaptureSession session;
    session.start(std::string("alsa:card0"), audio::ChannelMode::Auto);
    auto result = session.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), "Invalid pulse device ID: alsa:card0");
    EXPECT_TRUE(session.server->opens().empty());
  }
  {
    CaptureSession session;
    session.server->add_source(std::nullopt, 2);
    session.server->refuse_open.store(true);
    session.start(std::nullopt, audio::ChannelMode::Auto);
    auto result = session.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), "Failed to create PulseAudio capture stream: Connection refused");
  }
}
