// The controlled side end to end on its real port: scripted controlling devices dial the
// receiver over loopback with the link's own connect(), an unknown one waits for the
// local user, is approved into input.json, controls the recording emulator and drops
// its link while holding keys; a fourth waiting host is turned away, a seventeenth open
// connection is closed at once; the advertised needs go from "consent" to none.

#include <gtest/gtest.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "input/receiver/receiver.hpp"
#include "input/settings/config.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::InputMsg;
namespace net = support::net;

std::optional<std::vector<std::string>> advertised_needs(ReceiverRig& rig) {
  auto capability = rig.cell->snapshot_or_default();
  if (!capability) return std::nullopt;
  return capability->needs;
}

TEST(InputReceiverPairing, UnknownHostIsApprovedControlsAndLetsGo) {
  ReceiverRig rig;
  CapturedLog log;
  rig.clipboard->set_enabled(true);
  // The backend takes a while, as a desktop asking its user for consent would.
  rig.factory.set_delay(1500ms);
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  ASSERT_TRUE(receiver.status(true).listening);
  EXPECT_EQ(rig.cell->snapshot_or_default()->fingerprint, rig.identity.fingerprint());
  EXPECT_EQ(advertised_needs(rig), std::vector<std::string>{"consent"});

  // An unknown host waits; meanwhile only its pings are answered.
  ScriptedHost laptop = ScriptedHost::dial("127.0.0.1", "Laptop");
  ASSERT_EQ(laptop.next(), InputMsg(InputMsg::PairingPending{laptop.code()}));
  auto status = receiver.status(true);
  ASSERT_EQ(status.pending.size(), 1u);
  const std::uint64_t request = status.pending[0].id;
  EXPECT_EQ(status.pending[0].name, "Laptop");
  EXPECT_EQ(status.pending[0].fingerprint, laptop.fingerprint());
  EXPECT_EQ(status.pending[0].code, laptop.code());
  laptop.send(InputMsg::Enter{});
  laptop.send(InputMsg::Key{30, true});
  EXPECT_TRUE(laptop.ping());
  EXPECT_TRUE(rig.record->calls().empty());

  // The backend comes up; the next re-advertisement carries no needs.
  ASSERT_TRUE(eventually([&] { return advertised_needs(rig) == std::vector<std::string>{}; }, 4s));
  EXPECT_EQ(receiver.status(true).backend, std::optional<std::string>("Recording"));

  // The local user approves; the host learns it at its next message.
  ASSERT_TRUE(laptop.ping());
  ASSERT_TRUE(rig.clock->wait_reads(5));
  ASSERT_TRUE(rig.decide(request, true));
  ASSERT_TRUE(laptop.ping());
  ASSERT_EQ(laptop.next(), InputMsg(InputMsg::PairingAccepted{}));
  EXPECT_EQ(log.count("[INPUT] Paired with Laptop"), 1u);
  const auto saved = input::config::load(rig.dir.path());
  ASSERT_EQ(saved.trusted_hosts.size(), 1u);
  EXPECT_EQ(saved.trusted_hosts[0].fingerprint, laptop.fingerprint());
  EXPECT_EQ(saved.trusted_hosts[0].name, "Laptop");

  // Enter, keys and Leave reach the emulator in order; Leave releases what is held.
  laptop.send(InputMsg::Enter{});
  laptop.send(InputMsg::Key{42, true});
  laptop.send(InputMsg::Key{30, true});
  laptop.send(InputMsg::Key{30, false});
  laptop.send(InputMsg::Leave{});
  ASSERT_TRUE(laptop.ping());
  EXPECT_EQ(rig.record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::key(42, true), EmulatorCall::key(30, true),
                                       EmulatorCall::key(30, false), EmulatorCall::key(42, false),
                                       EmulatorCall::leave()}));

  // Held again, then the link drops: this device lets go of everything.
  rig.record->clear();
  laptop.send(InputMsg::Enter{});
  laptop.send(InputMsg::Button{272, true});
  laptop.send(InputMsg::Key{29, true});
  ASSERT_TRUE(laptop.ping());
  EXPECT_TRUE(receiver.status(true).hosts.at(0).controlling);
  laptop.close();
  ASSERT_TRUE(rig.record->wait_for_calls(6));
  EXPECT_EQ(rig.record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::button(272, true),
                                       EmulatorCall::key(29, true), EmulatorCall::button(272, false),
                                       EmulatorCall::key(29, false), EmulatorCall::leave()}));
  ASSERT_TRUE(eventually([&] { return receiver.status(true).hosts.empty(); }));

  receiver.stop();
  EXPECT_FALSE(rig.cell->snapshot_or_default());
}

TEST(InputReceiverPairing, PairedDeviceReturnsWithoutAsking) {
  ReceiverRig rig;
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  auto identity = make_identity();
  {
    ScriptedHost first = ScriptedHost::dial("127.0.0.1", "Laptop", identity);
    ASSERT_EQ(first.next(), InputMsg(InputMsg::PairingPending{first.code()}));
    ASSERT_TRUE(first.ping());
    ASSERT_TRUE(rig.clock->wait_reads(2));
    ASSERT_TRUE(rig.decide(receiver.status(true).pending.at(0).id, true));
    ASSERT_TRUE(first.ping());
    ASSERT_EQ(first.next(), InputMsg(InputMsg::PairingAccepted{}));
  }
  ScriptedHost again = ScriptedHost::dial("127.0.0.1", "Laptop", identity);
  EXPECT_EQ(again.next(), InputMsg(InputMsg::PairingAccepted{}));
  receiver.stop();
}

// From one address: one pairing request waits (asking again replaces it), and four
// connections may be in their handshake; a fifth is closed at once. A host that has
// finished its handshake takes none of those places.
TEST(InputReceiverPairing, OneAddressHasOneRequestAndFourHandshakePlaces) {
  ReceiverRig rig;
  CapturedLog log;
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  ScriptedHost first = ScriptedHost::dial("127.0.0.1", "First");
  ASSERT_TRUE(first.next().is<InputMsg::PairingPending>());
  ScriptedHost second = ScriptedHost::dial("127.0.0.1", "Second");
  ASSERT_TRUE(second.next().is<InputMsg::PairingPending>());
  EXPECT_EQ(first.next(), InputMsg(InputMsg::PairingDeclined{}));
  EXPECT_FALSE(first.try_next());
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 1; }));
  ASSERT_EQ(receiver.status(true).pending.size(), 1u);
  EXPECT_EQ(receiver.status(true).pending.at(0).name, "Second");

  // Four connections that opened the handshake and went quiet hold this address's places.
  const auto addr = *net::SocketAddr::parse_ip("127.0.0.1", input::INPUT_PORT);
  std::vector<net::TcpStream> quiet;
  for (std::size_t i = 0; i < input::MAX_HANDSHAKES_PER_ADDRESS; ++i) {
    auto s = net::TcpStream::connect(addr, 1000ms);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->write_all(input::PREAMBLE, 1s));
    quiet.push_back(std::move(*s));
  }
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 5; }));
  auto extra = net::TcpStream::connect(addr, 1000ms);
  ASSERT_TRUE(extra) << extra.error();
  auto local = extra->local_addr();
  ASSERT_TRUE(local);
  std::array<std::uint8_t, 1> byte{};
  const auto t0 = std::chrono::steady_clock::now();
  auto read = extra->read_exact(byte, 3s);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "connection closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "closed at once, not after a handshake wait";
  EXPECT_EQ(log.count("[INPUT] Too many connections; dropping " + local->to_string()), 1u);

  // Once one of the four ends, the next connection is served.
  quiet.pop_back();
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 4; }, 6s));
  auto id = make_identity();
  rig.trust(id.fingerprint(), "Trusted");
  ScriptedHost trusted = ScriptedHost::dial("127.0.0.1", "Trusted", id);
  EXPECT_EQ(trusted.next(), InputMsg(InputMsg::PairingAccepted{}));
  quiet.clear();
  receiver.stop();
  ASSERT_TRUE(rig.wait_idle());
}

// An address whose connections keep hanging up before their preamble is refused at once,
// with a reset, for a pause; a trusted host from another address gets in meanwhile, and
// the address is heard again once the pause is over.
TEST(InputReceiverPairing, AnAddressThatKeepsHangingUpIsRefusedForAPause) {
  ReceiverRig rig;
  CapturedLog log;
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  const auto target = *net::SocketAddr::parse_ip("127.0.0.1", input::INPUT_PORT);
  const auto from = [&](const char* ip) {
    net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto local = net::SocketAddr::parse_ip(ip, 0);
    EXPECT_EQ(::bind(fd.get(), local->raw(), local->length()), 0);
    EXPECT_EQ(::connect(fd.get(), target.raw(), target.length()), 0);
    return net::TcpStream(std::move(fd));
  };
  // It opens and hangs up before its preamble, again and again, until it is turned away:
  // at once, with a reset.
  ASSERT_TRUE(eventually(
      [&] {
        auto probe = from("127.0.0.2");
        std::array<std::uint8_t, 1> byte{};
        auto r = probe.read_some(byte, 300ms);
        return !r && r.error() == net::errno_text(ECONNRESET);
      },
      20s, 0ms));
  EXPECT_EQ(log.wait_count("[INPUT] Refusing 127.0.0.2 for ", 1), 1u);

  auto id = make_identity();
  rig.trust(id.fingerprint(), "Trusted");
  {
    ScriptedHost trusted = ScriptedHost::dial("127.0.0.1", "Trusted", id);
    EXPECT_EQ(trusted.next(), InputMsg(InputMsg::PairingAccepted{}));
  }
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 0; }));

  EXPECT_TRUE(eventually(
      [&] {
        auto again = from("127.0.0.2");
        if (!again.write_all(input::PREAMBLE, 1s)) return false;
        return eventually([&] { return rig.shared->open.load() == 1; }, 3s);
      },
      30s, 200ms))
      << "the address was not heard again";
  receiver.stop();
  ASSERT_TRUE(rig.wait_idle());
}

// The quiet connections of a crowd are closed once the handshake's deadline passes, even
// when they keep a byte coming now and then.
TEST(InputReceiverPairing, ConnectionThatNeverFinishesItsHandshakeIsClosedAtTheDeadline) {
  ReceiverRig rig;
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  const auto addr = *net::SocketAddr::parse_ip("127.0.0.1", input::INPUT_PORT);
  auto s = net::TcpStream::connect(addr, 1000ms);
  ASSERT_TRUE(s) << s.error();
  const auto t0 = std::chrono::steady_clock::now();
  // A prompt opening (message 1 is an ephemeral key; any 32 bytes do), a pause, then
  // message 3 a byte every 0.5 s: no single wait of the handshake runs out before the
  // whole handshake's deadline does.
  std::vector<std::uint8_t> opening(input::PREAMBLE.begin(), input::PREAMBLE.end());
  opening.insert(opening.end(), {0x00, 0x20});
  opening.resize(opening.size() + 32, 0x5a);
  ASSERT_TRUE(s->write_all(opening, 1s));
  std::this_thread::sleep_for(2s);
  const std::array<std::uint8_t, 2> length{0x00, 0x40};
  ASSERT_TRUE(s->write_all(length, 1s));
  bool closed = false;
  std::vector<std::uint8_t> answer(4096);
  while (!closed && std::chrono::steady_clock::now() - t0 < 10s) {
    std::array<std::uint8_t, 1> byte{0x5a};
    if (!s->write_all(byte, 1s)) closed = true;
    // Message 2 comes first; the end of the connection after it.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (!closed && std::chrono::steady_clock::now() < until) {
      auto r = s->read_some(answer, 100ms);
      if ((r && *r == 0) || (!r && r.error() != "timed out")) closed = true;
    }
  }
  const auto held = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(held, input::HANDSHAKE_DEADLINE - 100ms);
  EXPECT_LT(held, input::HANDSHAKE_DEADLINE + 1500ms);
  receiver.stop();
  ASSERT_TRUE(rig.wait_idle());
}

}  // namespace
}  // namespace quorbel::testing
