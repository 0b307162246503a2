// The places of connections still in their handshake, on a manual clock, with socket
// pairs standing in for accepted connections: a dropped connection is one whose other end
// sees it end.
#include "support/handshake_places.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

namespace quorbel::support::net {
namespace {

using namespace std::chrono_literals;

// One accepted connection: the listener's end and the peer's.
struct Conn {
  Fd ours;
  Fd theirs;
  std::string peer;
  std::unique_ptr<HandshakePlaces::Ticket> ticket;

  // The peer sees the connection end (its read gives end of stream).
  bool ended() const {
    pollfd p{theirs.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte = 0;
    return ::recv(theirs.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }
};

class Places : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  HandshakePlaces places{PlaceLimits{4, 2, 4s}, clock};
  std::deque<Conn> conns;
  std::vector<std::string> dropped;
  int port = 40000;

  // Accepts one from ip; nullptr when refused.
  Conn* accept(const std::string& ip) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Conn c{Fd(fds[0]), Fd(fds[1]), fmt_peer(ip), nullptr};
    auto admission = places.admit(*SocketAddr::parse_ip(ip, static_cast<std::uint16_t>(port - 1)), c.ours.get());
    dropped.insert(dropped.end(), admission.dropped.begin(), admission.dropped.end());
    if (!admission.ticket) return nullptr;
    c.ticket = std::move(admission.ticket);
    conns.push_back(std::move(c));
    return &conns.back();
  }
  std::string fmt_peer(const std::string& ip) { return ip + ":" + std::to_string(port++); }
};

TEST_F(Places, AnAddressHoldsOnlyItsShareAndAFinishedHandshakeGivesItsPlaceBack) {
  Conn* a = accept("10.0.0.1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(accept("10.0.0.1"), nullptr);
  EXPECT_EQ(accept("10.0.0.1"), nullptr) << "a third from one address is refused";
  EXPECT_EQ(places.held_by("10.0.0.1"), 2u);
  EXPECT_TRUE(dropped.empty());
  a->ticket->release();
  EXPECT_FALSE(a->ticket->dropped());
  EXPECT_FALSE(a->ended()) << "giving the place back leaves the connection alone";
  EXPECT_EQ(places.held_by("10.0.0.1"), 1u);
  EXPECT_NE(accept("10.0.0.1"), nullptr);
}

TEST_F(Places, FullPlacesPushOutTheOldestOfTheAddressHoldingTheMost) {
  Conn* b1 = accept("10.0.0.2");
  Conn* a1 = accept("10.0.0.1");
  clock->advance(10ms);
  Conn* a2 = accept("10.0.0.1");
  Conn* c1 = accept("10.0.0.3");
  ASSERT_EQ(places.held(), 4u);
  const std::string a1_peer = a1->peer;
  Conn* d1 = accept("10.0.0.4");
  ASSERT_NE(d1, nullptr) << "a newcomer is never turned away for lack of room";
  EXPECT_EQ(dropped, std::vector<std::string>{a1_peer});
  EXPECT_TRUE(a1->ended());
  EXPECT_TRUE(a1->ticket->dropped());
  for (Conn* c : {b1, a2, c1, d1}) EXPECT_FALSE(c->ended()) << c->peer;
  EXPECT_EQ(places.held(), 4u);
  // Giving back a place that was taken already changes nothing.
  a1->ticket->release();
  EXPECT_EQ(places.held(), 4u);
  EXPECT_EQ(places.held_by("10.0.0.1"), 1u);
}

TEST_F(Places, AmongEqualHoldersTheOneThatKeepsReconnectingLoses) {
  // 10.0.0.1 has connected again and again; 10.0.0.9 once, and before the others.
  Conn* quiet = accept("10.0.0.9");
  for (int i = 0; i < 5; ++i) {
    Conn* c = accept("10.0.0.1");
    ASSERT_NE(c, nullptr);
    c->ticket->release();
  }
  accept("10.0.0.1");
  accept("10.0.0.2");
  accept("10.0.0.3");
  dropped.clear();
  accept("10.0.0.4");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].starts_with("10.0.0.1:")) << dropped[0];
  EXPECT_FALSE(quiet->ended());
}

TEST_F(Places, TheWholeHandshakeHasADeadlineFromAccept) {
  Conn* early = accept("10.0.0.1");
  clock->advance(3s);
  Conn* later = accept("10.0.0.2");
  EXPECT_TRUE(places.expire().empty());
  clock->advance(1s);
  EXPECT_EQ(places.expire(), std::vector<std::string>{early->peer});
  EXPECT_TRUE(early->ended());
  EXPECT_TRUE(early->ticket->dropped());
  EXPECT_FALSE(later->ended());
  EXPECT_EQ(places.held(), 1u);
  later->ticket->release();
  clock->advance(10s);
  EXPECT_TRUE(places.expire().empty()) << "a finished handshake is no longer watched";
  EXPECT_FALSE(later->ended());
}

}  // namespace
}  // namespace quorbel::support::net
