// The capture loop's own steps: the gain rule, the destination text and the sequence
// limit, and sending against a network that is down (in a namespace of its own the test
// has loopback only, so every datagram to another network fails).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "audio/sender/sender.hpp"
#include "fixtures/common/captured_log.hpp"

namespace audio = quorbel::audio;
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
