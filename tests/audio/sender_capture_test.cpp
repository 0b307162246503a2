// The sending step of the capture loop against a network that is down: in a namespace
// of its own the test has loopback only, so every datagram to another network fails.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "audio/sender.hpp"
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
