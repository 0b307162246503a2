#include "support/net/sockets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace quorbel::support::net;
using namespace std::chrono_literals;

TEST(Net, AddressTextTable) {
  struct Case {
    const char* ip;
    bool ok;
    const char* text;
  };
  using namespace std::string_view_literals;
  const struct {
    std::string_view ip;
    bool ok;
    const char* text;
  } cases[] = {{"192.168.1.4", true, "192.168.1.4:45680"},
               {"::1", true, "[::1]:45680"},
               {"fe80::1", true, "[fe80::1]:45680"},
               {"localhost", false, ""},
               {"192.168.1", false, ""},
               {" 10.0.0.1", false, ""},
               {"", false, ""},
               // The text ends at its size, not at a NUL inside it.
               {"127.0.0.1\0 evil"sv, false, ""},
               {"127.0.0.1\0"sv, false, ""},
               {"::1\0"sv, false, ""},
               {"\0"sv, false, ""},
               // A leading zero could be read as octal by another program: refused.
               {"010.0.0.1", false, ""},
               {"192.168.001.4", false, ""},
               {"0.0.0.0", true, "0.0.0.0:45680"},
               {"0:0::01", true, "[::1]:45680"},
               {"::00001", false, ""},
               // An IPv4 address in IPv6 form stays IPv6.
               {"::ffff:192.168.1.4", true, "[::ffff:192.168.1.4]:45680"},
               {"::FFFF:C0A8:0104", true, "[::ffff:192.168.1.4]:45680"},
               {"::ffff:192.168.1.4\0"sv, false, ""},
               {"::ffff:192.168.01.4", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip));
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

// An interrupt wakes a read and a write blocked on other threads and fails every later
// one, without ending the connection; retired, it is forgotten and the stream works again.
TEST(Net, InterruptWakesWaitsAndRetiringLeavesTheStreamUsable) {
  auto listener = TcpListener::bind(*SocketAddr::parse_ip("127.0.0.1", 0));
  ASSERT_TRUE(listener) << listener.error();
  auto client = TcpStream::connect(*listener->local_addr(), 1000ms);
  ASSERT_TRUE(client) << client.error();
  auto accepted = listener->accept(1000ms);
  ASSERT_TRUE(accepted && accepted->has_value());
  TcpStream ours = std::move(**accepted);
  auto interrupt = Interrupt::create();
  ASSERT_TRUE(interrupt) << interrupt.error();
  ours.watch(*interrupt);

  std::uint8_t byte[1] = {};
  auto reader = std::async(std::launch::async, [&] { return ours.read_exact(byte, 20s); });
  // A write that waits for room: the client reads nothing, so the socket fills.
  std::vector<std::uint8_t> big(32 << 20);
  auto writer = std::async(std::launch::async, [&] { return ours.write_all(big, 20s); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*interrupt)->raise());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the read was not woken";
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the write was not woken";
  EXPECT_EQ(reader.get().error(), "interrupted");
  EXPECT_EQ(writer.get().error(), "interrupted");
  EXPECT_EQ(ours.read_some(byte, 0ms).error(), "interrupted") << "and every later wait fails";

  (*interrupt)->retire();
  EXPECT_FALSE((*interrupt)->raise()) << "a retired interrupt cannot be raised";
  const std::uint8_t ping[] = {9};
  ASSERT_TRUE(client->write_all(ping, 1000ms));
  std::vector<std::uint8_t> drained(64 << 10);
  // What the interrupted write left in the socket comes first; then the stream works.
  std::size_t got = 0;
  for (;;) {
    auto n = client->read_some(drained, 200ms);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_GT(got, 0u);
  ASSERT_TRUE(ours.read_exact(byte, 1000ms));
  EXPECT_EQ(byte[0], 9);
  ASSERT_TRUE(ours.write_all(ping, 1000ms));
  ASSERT_TRUE(client->read_exact(byte, 1000ms));
  EXPECT_EQ(byte[0], 9);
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

// A pair of connected loopback streams.
struct StreamPair {
  TcpStream a, b;
};

StreamPair connected_pair() {
  auto listener = TcpListener::bind(*SocketAddr::parse_ip("127.0.0.1", 0));
  if (!listener) throw std::runtime_error(listener.error());
  auto a = TcpStream::connect(*listener->local_addr(), 1000ms);
  auto b = listener->accept(1000ms);
  if (!a || !b || !b->has_value()) throw std::runtime_error("no loopback connection");
  return {std::move(*a), std::move(**b)};
}

// A peer that sends one byte at a time, each well inside the limit, must not stretch the
// limit for the whole read: it is a deadline, not a per-byte allowance.
TEST(Net, ReadExactLimitsTheWholeBufferNotEachByte) {
  auto pair = connected_pair();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::uint8_t one = 1;
    for (int i = 0; i < 40 && !stop.load(); ++i) {
      if (!pair.a.write_all(std::span(&one, 1), 1000ms)) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::uint8_t buf[20] = {};
  const auto start = std::chrono::steady_clock::now();
  auto r = pair.b.read_exact(buf, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  stop.store(true);
  drip.join();
  ASSERT_FALSE(r) << "20 bytes at one per 50 ms cannot arrive within 300 ms";
  EXPECT_EQ(r.error(), "timed out");
  EXPECT_LT(took, 800ms);

  // The same limit shared by two reads (a header, then its body), on a quiet connection:
  // the drip above may have left a byte behind that it sent after the read gave up.
  auto quiet = connected_pair();
  auto deadline = std::chrono::steady_clock::now() + 100ms;
  std::uint8_t head[1];
  auto first = quiet.b.read_exact_until(head, deadline);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "timed out");
}

// The one parser of "address:port" texts: numeric only, IPv6 in brackets and only there.
TEST(Net, SocketAddressTextTable) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: "invalid socket address syntax"
  };
  const Case cases[] = {
      {"192.168.1.4:45680", "192.168.1.4:45680"},
      {"[::1]:45681", "[::1]:45681"},
      {"[fe80::1]:0", "[fe80::1]:0"},
      {"[192.168.1.4]:45680", nullptr},  // brackets hold IPv6 only
      {"::1:45680", nullptr},            // IPv6 needs brackets
      {"fe80::1:45680", nullptr},
      {"localhost:45680", nullptr},      // never a name lookup
      {"192.168.1.4", nullptr},
      {"192.168.1.4:", nullptr},
      {"192.168.1.4:65536", nullptr},
      {"192.168.1.4:+1", nullptr},
      {"192.168.1.4:80x", nullptr},
      {"[::1]45680", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = parse_socket_addr(c.text);
    if (c.parsed == nullptr) {
      ASSERT_FALSE(addr);
      EXPECT_EQ(addr.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(addr) << addr.error();
      EXPECT_EQ(addr->to_string(), c.parsed);
    }
  }
  EXPECT_EQ(host_port_text("10.0.0.2", 45678), "10.0.0.2:45678");
  EXPECT_EQ(host_port_text("fe80::1", 45678), "[fe80::1]:45678");
  EXPECT_EQ(host_port_text("[fe80::1]", 45678), "[fe80::1]:45678");
  EXPECT_EQ(host_port_text("desk.local", 1), "desk.local:1");
}

// A failed mode change is reported, not taken for success (connect and accept rely on it).
TEST(Net, BlockingModeFailuresAreReported) {
  auto bad = set_blocking(-1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("blocking mode: Bad file descriptor")) << bad.error();
  auto pair = connected_pair();
  EXPECT_TRUE(set_nonblocking(pair.a.fd()));
  EXPECT_TRUE(set_blocking(pair.a.fd()));
}
