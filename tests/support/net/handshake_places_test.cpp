// The places of connections still in their handshake, on a manual clock, with socket
// pairs standing in for accepted connections: a dropped connection is one whose waits are
// interrupted (its handshake then fails and closes it); its socket is left alone.
#include "support/net/handshake_places.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>

#include "fixtures/common/eventually.hpp"

namespace quorbel::support::net {
namespace {

using namespace std::chrono_literals;
using Refusal = HandshakePlaces::Refusal;

// One accepted connection: the listener's end and the peer's.
struct Conn {
  TcpStream ours;
  Fd theirs;
  std::string peer;
  std::unique_ptr<HandshakePlaces::Ticket> ticket;

  // The handshake waiting on our end is woken and fails.
  bool interrupted() {
    std::array<std::uint8_t, 1> byte{};
    auto r = ours.read_some(byte, 1ms);
    return !r && r.error() == "interrupted";
  }
  // Bytes go both ways, and the peer has not seen the connection end.
  bool usable() {
    const std::uint8_t ping = 7;
    if (::send(theirs.get(), &ping, 1, MSG_NOSIGNAL) != 1) return false;
    std::array<std::uint8_t, 1> got{};
    if (!ours.read_exact(got, 1s) || got[0] != ping) return false;
    if (!ours.write_all(got, 1s)) return false;
    pollfd p{theirs.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    return ::recv(theirs.get(), got.data(), 1, MSG_DONTWAIT) == 1 && got[0] == ping;
  }
};

class Places : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  HandshakePlaces places{PlaceLimits{4, 2, 4s}, PenaltyRules{}, clock};
  std::deque<Conn> conns;
  std::vector<std::string> dropped;
  Refusal last_refusal = Refusal::None;
  int port = 40000;

  // Accepts one from ip; nullptr when refused (why in last_refusal).
  Conn* accept(const std::string& ip) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Conn c{TcpStream(Fd(fds[0])), Fd(fds[1]), fmt_peer(ip), nullptr};
    auto admission = places.admit(*SocketAddr::parse_ip(ip, static_cast<std::uint16_t>(port - 1)), c.ours);
    dropped.insert(dropped.end(), admission.dropped.begin(), admission.dropped.end());
    last_refusal = admission.refused;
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
  EXPECT_EQ(last_refusal, Refusal::Share);
  EXPECT_EQ(places.held_by("10.0.0.1"), 2u);
  EXPECT_TRUE(dropped.empty());
  a->ticket->completed();
  EXPECT_FALSE(a->ticket->dropped());
  EXPECT_TRUE(a->usable()) << "giving the place back leaves the connection alone";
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
  EXPECT_TRUE(a1->interrupted());
  EXPECT_TRUE(a1->ticket->dropped());
  for (Conn* c : {b1, a2, c1, d1}) EXPECT_FALSE(c->interrupted()) << c->peer;
  EXPECT_EQ(places.held(), 4u);
  // Giving back a place that was taken already changes nothing.
  a1->ticket->failed();
  EXPECT_EQ(places.held(), 4u);
  EXPECT_EQ(places.held_by("10.0.0.1"), 1u);
}

TEST_F(Places, AmongEqualHoldersTheOneThatKeepsReconnectingLoses) {
  // 10.0.0.1 has connected again and again; 10.0.0.9 once, and before the others.
  Conn* quiet = accept("10.0.0.9");
  for (int i = 0; i < 5; ++i) {
    Conn* c = accept("10.0.0.1");
    ASSERT_NE(c, nullptr);
    c->ticket->completed();
  }
  accept("10.0.0.1");
  accept("10.0.0.2");
  accept("10.0.0.3");
  clock->advance(1s);  // none of them is a newcomer any more
  dropped.clear();
  accept("10.0.0.4");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].starts_with("10.0.0.1:")) << dropped[0];
  EXPECT_FALSE(quiet->interrupted());
}

// Among equal holders, an address with ends against it goes before one without, even one
// that connects more often: the crowd's, not a device that keeps coming back.
TEST_F(Places, AmongEqualHoldersTheOneWithEndsAgainstItLoses) {
  Conn* crowd = accept("10.0.0.1");
  ASSERT_NE(crowd, nullptr);
  accept("10.0.0.1");
  accept("10.0.0.1");  // refused for its share: one end against it
  ASSERT_EQ(last_refusal, Refusal::Share);
  crowd->ticket->failed();  // and a second
  Conn* device = nullptr;
  for (int i = 0; i < 4; ++i) {
    device = accept("10.0.0.7");  // it has connected more often
    ASSERT_NE(device, nullptr);
    if (i < 3) device->ticket->completed();
  }
  accept("10.0.0.2");
  accept("10.0.0.3");
  ASSERT_EQ(places.held(), 4u);
  clock->advance(1s);
  dropped.clear();
  accept("10.0.0.4");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].starts_with("10.0.0.1:")) << dropped[0];
  EXPECT_FALSE(device->interrupted());
}

// A connection just accepted has had no time to finish its handshake: while older ones
// hold places it is spared, however often its address connected. When every place is
// that young, the one there longest goes.
TEST_F(Places, NewcomersAreSparedWhileOlderConnectionsHoldPlaces) {
  accept("10.0.0.1");
  accept("10.0.0.2");
  accept("10.0.0.3");
  clock->advance(2s);
  Conn* young = nullptr;
  for (int i = 0; i < 3; ++i) {
    young = accept("10.0.0.7");
    if (i < 2) young->ticket->completed();  // it has connected more often than the others
  }
  ASSERT_EQ(places.held(), 4u);
  for (const char* newcomer : {"10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
    dropped.clear();
    accept(newcomer);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].starts_with("10.0.0.7:")) << dropped[0];
  }
  EXPECT_FALSE(young->interrupted());
  // Now every place holds a newcomer: the one there longest goes.
  dropped.clear();
  accept("10.0.0.8");
  EXPECT_EQ(dropped, std::vector<std::string>{young->peer});
}

TEST_F(Places, TheWholeHandshakeHasADeadlineFromAccept) {
  Conn* early = accept("10.0.0.1");
  clock->advance(3s);
  Conn* later = accept("10.0.0.2");
  EXPECT_TRUE(places.expire().empty());
  clock->advance(1s);
  EXPECT_EQ(places.expire(), std::vector<std::string>{early->peer});
  EXPECT_TRUE(early->interrupted());
  EXPECT_TRUE(early->ticket->dropped());
  EXPECT_FALSE(later->interrupted());
  EXPECT_EQ(places.held(), 1u);
  later->ticket->completed();
  clock->advance(10s);
  EXPECT_TRUE(places.expire().empty()) << "a finished handshake is no longer watched";
  EXPECT_TRUE(later->usable());
}

// The handshake read its last message, and before its thread tells the ticket, the
// deadline passes or a newcomer pushes it out: the connection is still served, never
// closed by the places.
TEST_F(Places, AHandshakeThatCompletedIsNeverClosedByTheDrop) {
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "pushed out");
    conns.clear();
    HandshakePlaces own{PlaceLimits{1, 1, 4s}, PenaltyRules{}, clock};
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Conn c{TcpStream(Fd(fds[0])), Fd(fds[1]), "10.0.0.1:1", nullptr};
    auto admission = own.admit(*SocketAddr::parse_ip("10.0.0.1", 1), c.ours);
    ASSERT_TRUE(admission.ticket);
    c.ticket = std::move(admission.ticket);
    // The peer's last message arrives and is read: on the wire the handshake is over.
    const std::uint8_t last = 3;
    ASSERT_EQ(::send(c.theirs.get(), &last, 1, 0), 1);
    std::array<std::uint8_t, 1> got{};
    ASSERT_TRUE(c.ours.read_exact(got, 1s));
    if (by_deadline) {
      clock->advance(4s);
      ASSERT_EQ(own.expire().size(), 1u);
    } else {
      int other[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
      TcpStream newcomer{Fd(other[0])};
      Fd newcomer_peer(other[1]);
      clock->advance(1s);  // old enough to give way to a newcomer
      ASSERT_EQ(own.admit(*SocketAddr::parse_ip("10.0.0.2", 2), newcomer).dropped.size(), 1u);
    }
    c.ticket->completed();
    EXPECT_TRUE(c.ticket->dropped()) << "the places did let it go";
    EXPECT_TRUE(c.usable()) << "yet the completed handshake's connection is served";
  }
}

// Ends of connections that hold or ask for a place count against their address: failed
// handshakes, refusals for its share and deadlines. Past the tolerated ones the address is
// refused at once, without being counted again; an answer, a completed handshake or being
// pushed out by others costs nothing, and a completed handshake forgives.
TEST_F(Places, AnAddressWhoseConnectionsKeepEndingIsRefusedForAPause) {
  struct Case {
    const char* how;
    // One end against ip; the other connections it needed are gone after it.
    std::function<void(const std::string&)> end;
  };
  const auto settle = [&] {
    for (auto& conn : conns) conn.ticket->answered();
    conns.clear();
  };
  const std::vector<Case> cases = {
      {"failed handshakes", [&](const std::string& ip) { accept(ip)->ticket->failed(); }},
      {"tickets that go untold", [&](const std::string& ip) { accept(ip)->ticket.reset(); }},
      {"refusals for its share",
       [&](const std::string& ip) {
         accept(ip);
         accept(ip);
         EXPECT_EQ(accept(ip), nullptr);
         settle();
       }},
      {"deadlines",
       [&](const std::string& ip) {
         accept(ip);
         clock->advance(4s);
         EXPECT_EQ(places.expire().size(), 1u);
         settle();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string ip = "10.0.0." + std::to_string(++n);
    for (int i = 0; i < 3; ++i) c.end(ip);
    conns.clear();
    EXPECT_FALSE(places.paused(ip)) << "three ends are tolerated";
    c.end(ip);
    conns.clear();
    ASSERT_TRUE(places.paused(ip));
    EXPECT_EQ(accept(ip), nullptr);
    EXPECT_EQ(last_refusal, Refusal::Penalty);
    EXPECT_EQ(places.held_by(ip), 0u);
    clock->advance(250ms);
    Conn* after = accept(ip);
    ASSERT_NE(after, nullptr) << "the refusal during the pause did not lengthen it";
    after->ticket->completed();
    EXPECT_FALSE(places.paused(ip));
    conns.clear();
    clock->advance(31s);
  }
  // Answers the peer can act on are no nuisance.
  for (int i = 0; i < 10; ++i) accept("10.0.3.1")->ticket->answered();
  EXPECT_FALSE(places.paused("10.0.3.1"));
  // Nor is a host whose connections others push out, nor is the handshake that then fails
  // because of it.
  for (int i = 0; i < 10; ++i) {
    Conn* pushed = accept("10.0.4.1");
    ASSERT_NE(pushed, nullptr) << i;
    accept("10.0.5.1");
    accept("10.0.5.2");
    accept("10.0.5.3");
    clock->advance(1s);
    dropped.clear();
    accept("10.0.5.4");
    ASSERT_EQ(dropped, std::vector<std::string>{pushed->peer}) << i;
    pushed->ticket->failed();
    settle();
  }
  EXPECT_FALSE(places.paused("10.0.4.1"));
}

// A burst: every place holds a connection younger than the grace. The address that
// arrives fastest gives way, its newcomer first; a host that tries now and then keeps its
// single connection, however long it has been there.
TEST_F(Places, ABurstGivesUpTheFastestAddressNotAHostsSingleConnection) {
  Conn* host = accept("10.0.0.9");
  ASSERT_NE(host, nullptr);
  for (int i = 0; i < 40; ++i) {
    clock->advance(1ms);
    Conn* c = accept(i % 2 == 0 ? "10.0.0.1" : "10.0.0.2");
    if (c != nullptr && i % 4 < 2) c->ticket->completed();  // the crowd hands back some places
  }
  EXPECT_FALSE(host->interrupted());
  EXPECT_FALSE(host->ticket->dropped());
  for (const auto& d : dropped) EXPECT_FALSE(d.starts_with("10.0.0.9:")) << d;
  // A newcomer of a host that tries now and then still gets in: the fastest gives way.
  dropped.clear();
  Conn* other = accept("10.0.0.8");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_FALSE(dropped[0].starts_with("10.0.0.9:")) << dropped[0];
}

// A connection whose peer's last handshake message is in is neither pushed out nor timed
// out: its handshake is over on the wire, only its thread has not read it yet. That holds
// for a message of known length and for a frame whose length leads it; one whose last
// message is only partly in is pushed out as before. Over real TCP, which tells how many
// bytes have arrived.
TEST_F(Places, AConnectionWhoseLastMessageIsInIsNotEnded) {
  auto listener = TcpListener::bind(*SocketAddr::parse_ip("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto addr = listener->local_addr();
  ASSERT_TRUE(addr);
  HandshakePlaces own{PlaceLimits{3, 3, 4s}, PenaltyRules{}, clock};
  struct Tcp {
    TcpStream ours, theirs;
    std::unique_ptr<HandshakePlaces::Ticket> ticket;
  };
  auto open = [&](const char* ip) {
    Tcp t;
    t.theirs = *TcpStream::connect(*addr, 1s);
    auto accepted = listener->accept(1s);
    EXPECT_TRUE(accepted && accepted->has_value());
    t.ours = std::move(**accepted);
    t.ticket = own.admit(*SocketAddr::parse_ip(ip, 1), t.ours).ticket;
    EXPECT_TRUE(t.ticket);
    return t;
  };
  const std::vector<std::uint8_t> first(10, 1), last(5, 2), frame = {0, 3, 7, 7, 7};
  Tcp in = open("10.0.0.1");
  Tcp framed = open("10.0.0.2");
  Tcp partly = open("10.0.0.3");
  for (Tcp* t : {&in, &framed, &partly}) {
    ASSERT_TRUE(t->theirs.write_all(first, 1s));
    std::vector<std::uint8_t> got(first.size());
    ASSERT_TRUE(t->ours.read_exact(got, 1s));
    t->ticket->expecting(t->ours, first.size(), t == &framed ? std::nullopt : std::optional(last.size()));
  }
  ASSERT_TRUE(in.theirs.write_all(last, 1s));
  ASSERT_TRUE(framed.theirs.write_all(frame, 1s));
  ASSERT_TRUE(partly.theirs.write_all(std::span(last).first(4), 1s));
  // The counts are in once the listener's ends see the bytes.
  ASSERT_TRUE(testing::eventually([&] {
    std::array<std::uint8_t, 5> peek{};
    return in.ours.peek(peek) == 5 && framed.ours.peek(peek) == 5 && partly.ours.peek(peek) == 4;
  }, 5s));
  clock->advance(2s);
  std::vector<std::string> out;
  std::vector<std::unique_ptr<HandshakePlaces::Ticket>> newcomers;
  TcpStream unused;
  for (const char* newcomer : {"10.0.0.4", "10.0.0.5"}) {
    auto admission = own.admit(*SocketAddr::parse_ip(newcomer, 1), unused);
    out.insert(out.end(), admission.dropped.begin(), admission.dropped.end());
    if (std::string(newcomer) == "10.0.0.5") {
      EXPECT_EQ(admission.refused, Refusal::Full) << "in a burst the newcomer gives way";
    }
    newcomers.push_back(std::move(admission.ticket));
  }
  EXPECT_EQ(out, std::vector<std::string>{"10.0.0.3:1"}) << "the one only partly in gave way";
  clock->advance(4s);
  EXPECT_EQ(own.expire().size(), 1u) << "the newcomer timed out, the ones that are in did not";
  for (Tcp* t : {&in, &framed}) {
    EXPECT_FALSE(t->ticket->dropped());
    std::vector<std::uint8_t> got(t == &framed ? frame.size() : last.size());
    ASSERT_TRUE(t->ours.read_exact(got, 1s)) << "its last message is read, not interrupted";
    t->ticket->read();
  }
  EXPECT_EQ(own.expire().size(), 2u) << "once read, the deadline holds again";
}

// A crowd of 16 addresses opens fresh connections at a few thousand a second (each holds
// its place, silent, until it is pushed out or runs out of time), and each of its addresses
// completes a stranger's handshake every 20 s, the first ones before it begins. The
// trusted device, from an address of its own, needs a few milliseconds for its handshake
// and tries every 200 ms, with or without a handshake of its own just before;
// at the input listener its key is trusted, at the audio listener any sender is a
// stranger. The listeners' limits: 16 places, 4 per address, 4 s, 1 s grace. It must get
// in within its first few tries, and a crowd that never completes a handshake must still
// be paused for its ends.
TEST(PlacesUnderACrowd, ATrustedDeviceGetsInBesideACrowdThatCompletesHandshakes) {
  using Peer = HandshakePlaces::Peer;
  struct Case {
    const char* listener;
    Peer trusted_device;  // how its completed handshake counts at this listener
    int crowd_per_second;
    Duration handshake;
    bool crowd_handshakes;
    bool earlier_handshake;
  };
  std::vector<Case> cases;
  for (Peer listener : {Peer::Trusted, Peer::Stranger}) {
    for (auto [rate, handshake] : {std::pair{4000, Duration(5ms)}, std::pair{8000, Duration(2ms)},
                                   std::pair{8000, Duration(5ms)}}) {
      for (bool crowd_handshakes : {true, false}) {
        for (bool earlier : {false, true}) {
          cases.push_back({listener == Peer::Trusted ? "input" : "audio", listener, rate, handshake, crowd_handshakes,
                           earlier});
        }
      }
    }
  }
  constexpr int CROWD = 16;
  constexpr int FEW_TRIES = 3;
  constexpr int TRIES = 25;
  const auto crowd_ip = [](int i) { return "10.0.1." + std::to_string(i + 1); };
  const auto peer = [](const std::string& ip, std::uint16_t port) { return *SocketAddr::parse_ip(ip, port); };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}/s, {} ms handshake, crowd {}, {} earlier handshake", c.listener,
                             c.crowd_per_second, std::chrono::duration_cast<std::chrono::milliseconds>(c.handshake).count(),
                             c.crowd_handshakes ? "completing handshakes" : "without handshakes",
                             c.earlier_handshake ? "with an" : "without an"));
    auto clock = std::make_shared<ManualClock>();
    HandshakePlaces places(PlaceLimits{16, 4, 4s, 1s}, PenaltyRules{}, clock);
    TcpStream unused;  // the places only hand it an interrupt to watch
    std::vector<std::unique_ptr<HandshakePlaces::Ticket>> held;
    std::uint16_t port = 1;
    const std::string device = "10.0.9.1";
    if (c.earlier_handshake) {
      auto earlier = places.admit(peer(device, port++), unused);
      ASSERT_TRUE(earlier.ticket);
      earlier.ticket->completed(c.trusted_device);
    }
    const Duration step = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / c.crowd_per_second;
    std::vector<Instant> handshake_due(CROWD);
    for (auto& due : handshake_due) due = clock->now();
    std::vector<bool> crowd_paused(CROWD, false);
    const Instant first_try = clock->now() + 2s;
    Instant next_try = first_try;
    std::unique_ptr<HandshakePlaces::Ticket> trying;
    Instant trying_done{};
    int tries = 0;
    std::optional<int> got_in_at;
    int refused = 0;
    int pushed_out = 0;
    for (int n = 0; !got_in_at && tries <= TRIES; ++n) {
      clock->advance(step);
      const Instant now = clock->now();
      places.expire();
      // The crowd's next connection, from its addresses in turn.
      const int from = n % CROWD;
      auto admitted = places.admit(peer(crowd_ip(from), port++), unused);
      if (admitted.refused == HandshakePlaces::Refusal::Penalty) crowd_paused[from] = true;
      if (admitted.ticket) held.push_back(std::move(admitted.ticket));
      // Its handshakes, a stranger's, each taking no time.
      for (int i = 0; i < CROWD && c.crowd_handshakes; ++i) {
        if (now < handshake_due[i]) continue;
        auto proving = places.admit(peer(crowd_ip(i), port++), unused);
        if (proving.ticket) proving.ticket->completed(Peer::Stranger);
        handshake_due[i] = now + (proving.ticket ? Duration(20s) : Duration(100ms));
      }
      // A dropped connection's handshake fails.
      std::erase_if(held, [](auto& t) {
        if (!t->dropped()) return false;
        t->failed();
        return true;
      });
      if (trying && now >= trying_done) {
        if (trying->dropped()) {
          ++pushed_out;
          trying->failed();
        } else {
          trying->completed(c.trusted_device);
          got_in_at = tries;
        }
        trying.reset();
      }
      if (!trying && !got_in_at && now >= next_try) {
        ++tries;
        next_try = now + 200ms;
        auto attempt = places.admit(peer(device, port++), unused);
        if (attempt.ticket) {
          trying = std::move(attempt.ticket);
          trying_done = now + c.handshake;
        } else {
          ++refused;
        }
      }
    }
    EXPECT_TRUE(got_in_at) << "locked out: " << refused << " tries refused, " << pushed_out << " pushed out";
    EXPECT_LE(got_in_at.value_or(TRIES), FEW_TRIES) << refused << " tries refused, " << pushed_out << " pushed out";
    if (!c.crowd_handshakes) {
      EXPECT_EQ(std::count(crowd_paused.begin(), crowd_paused.end(), true), CROWD)
          << "every address of a crowd that never completes a handshake is paused";
    }
  }
}

}  // namespace
}  // namespace quorbel::support::net
