// The controlled side end to end on its real port: scripted controlling devices dial the
// receiver over loopback with the link's own connect(), an unknown one waits for the
// local user, is approved into input.json, controls the recording emulator and drops
// its link while holding keys; a fourth waiting host is turned away, a seventeenth open
// connection is closed at once; the advertised needs go from "consent" to none.

#include <gtest/gtest.h>

#include "input/config.hpp"
#include "input/receiver.hpp"
#include "support/captured_log.hpp"
#include "support/net.hpp"
#include "support/receiver_rig.hpp"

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

TEST(InputReceiverPairing, FourthWaitingHostIsDeclinedAndSeventeenthConnectionClosed) {
  ReceiverRig rig;
  CapturedLog log;
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  std::vector<ScriptedHost> waiting;
  for (int i = 1; i <= 3; ++i) {
    waiting.push_back(ScriptedHost::dial("127.0.0.1", fmt::format("Waiting {}", i)));
    ASSERT_TRUE(waiting.back().next().is<InputMsg::PairingPending>());
  }
  {
    ScriptedHost fourth = ScriptedHost::dial("127.0.0.1", "Fourth");
    EXPECT_EQ(fourth.next(), InputMsg(InputMsg::PairingDeclined{}));
    EXPECT_FALSE(fourth.try_next());
    EXPECT_EQ(log.count("[INPUT] Too many pairing requests; turning away Fourth"), 1u);
  }
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 3; }));

  // Thirteen more connections that opened the handshake and went quiet fill the 16.
  const auto addr = *net::SocketAddr::parse_ip("127.0.0.1", input::INPUT_PORT);
  std::vector<net::TcpStream> quiet;
  for (int i = 0; i < 13; ++i) {
    auto s = net::TcpStream::connect(addr, 1000ms);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->write_all(input::PREAMBLE, 1s));
    quiet.push_back(std::move(*s));
  }
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 16; }));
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
  EXPECT_EQ(rig.shared->open.load(), 16u);

  // Once one of the 16 ends, the next connection is served.
  quiet.pop_back();
  ASSERT_TRUE(eventually([&] { return rig.shared->open.load() == 15; }, 6s));
  auto id = make_identity();
  rig.trust(id.fingerprint(), "Trusted");
  ScriptedHost trusted = ScriptedHost::dial("127.0.0.1", "Trusted", id);
  EXPECT_EQ(trusted.next(), InputMsg(InputMsg::PairingAccepted{}));
  quiet.clear();
  receiver.stop();
  ASSERT_TRUE(rig.wait_idle());
}

}  // namespace
}  // namespace quorbel::testing
