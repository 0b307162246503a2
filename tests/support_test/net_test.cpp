#include "support/net.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quorbel::support::net;
using namespace std::chrono_literals;

TEST(Net, AddressTextTable) {
  struct Case {
    const char* ip;
    bool ok;
    const char* text;
  };
  const Case cases[] = {{"192.168.1.4", true, "192.168.1.4:45680"},
                        {"::1", true, "[::1]:45680"},
                        {"fe80::1", true, "[fe80::1]:45680"},
                        {"localhost", false, ""},
                        {"192.168.1", false, ""},
                        {" 10.0.0.1", false, ""},
                        {"", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto addr = SocketAddr::parse_ip(c.ip, 45680);
    ASSERT_EQ(addr.has_value(), c.ok);
    EXPECT_EQ(is_ip_literal(c.ip), c.ok);
    if (c.ok) {
      EXPECT_EQ(addr->to_string(), c.text);
    }
  }
}

TEST(Net, TcpRoundTripTimeoutsAndClose) {
  auto listener = TcpListener::bind(*SocketAddr::parse_ip("127.0.0.1", 0));
  ASSERT_TRUE(listener) << listener.error();
  auto addr = *listener->local_addr();
  auto none = listener->accept(10ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto client = TcpStream::connect(addr, 1000ms);
  ASSERT_TRUE(client) << client.error();
  auto server = listener->accept(1000ms);
  ASSERT_TRUE(server && server->has_value());
  TcpStream peer = std::move(**server);

  const std::uint8_t hello[] = {1, 2, 3, 4};
  ASSERT_TRUE(client->write_all(hello, 1000ms));
  std::uint8_t got[4] = {};
  ASSERT_TRUE(peer.read_exact(got, 1000ms));
  EXPECT_EQ(got[3], 4);

  auto timed_out = peer.read_exact(got, 20ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out");

  client->close();
  auto closed = peer.read_exact(got, 1000ms);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "connection closed");
  // Writing into a closed connection reports an error instead of raising SIGPIPE.
  std::vector<std::uint8_t> big(1 << 20);
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) failed = !peer.write_all(big, 200ms);
  EXPECT_TRUE(failed);
}

TEST(Net, ListenerRebindsAfterTimeWait) {
  auto first = TcpListener::bind(*SocketAddr::parse_ip("127.0.0.1", 0));
  ASSERT_TRUE(first);
  auto addr = *first->local_addr();
  {
    auto c = TcpStream::connect(addr, 1000ms);
    auto s = first->accept(1000ms);
    ASSERT_TRUE(c && s && s->has_value());
    // The server side closes first, so its port sits in TIME_WAIT.
    (*s)->close();
  }
  *first = std::move(*first);
  first = std::unexpected(std::string("closed"));
  auto again = TcpListener::bind(addr);
  EXPECT_TRUE(again) << again.error();
}

TEST(Net, UdpDatagramsAreCutToTheBuffer) {
  auto rx = UdpSocket::bind(*SocketAddr::parse_ip("127.0.0.1", 0));
  auto tx = UdpSocket::open(AF_INET);
  ASSERT_TRUE(rx && tx);
  std::vector<std::uint8_t> payload(100, 7);
  ASSERT_TRUE(tx->send_to(payload, *rx->local_addr()));
  std::uint8_t buf[40];
  auto got = rx->recv_from(buf, 1000ms);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->size, 40u);
  EXPECT_EQ((*got)->from.ip_text(), "127.0.0.1");
  auto nothing = rx->recv_from(buf, 20ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}
