// The input receiver on its real port (each test binary runs in a network namespace of
// its own): listen errors, the emulation start-up and the needs it advertises, the
// restore token, stopping with hosts connected, and connections that never become
// sessions.

#include "input/receiver/receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "i18n/i18n.hpp"
#include "input/settings/config.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::InputMsg;
namespace net = support::net;
constexpr auto npos = std::string::npos;

std::optional<discovery::InputCapability> advertised(ReceiverRig& rig) { return rig.cell->snapshot_or_default(); }

std::optional<std::vector<std::string>> advertised_needs(ReceiverRig& rig) {
  auto capability = advertised(rig);
  if (!capability) return std::nullopt;
  return capability->needs;
}

net::TcpStream dial() {
  auto s = net::TcpStream::connect(*net::SocketAddr::parse_ip("127.0.0.1", input::INPUT_PORT), 1000ms);
  if (!s) throw std::runtime_error("dial: " + s.error());
  return std::move(*s);
}

TEST(InputReceiver, TakenPortIsReportedInTheUsersLanguageUntilAStartSucceeds) {
  ReceiverRig rig;
  auto blocker = net::TcpListener::bind(net::SocketAddr::ipv4_any(input::INPUT_PORT));
  ASSERT_TRUE(blocker) << blocker.error();
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  auto status = receiver.status(true);
  EXPECT_FALSE(status.listening);
  ASSERT_TRUE(status.listen_error);
  EXPECT_TRUE(status.listen_error->starts_with("Can't listen on port 45681: Address already in use"))
      << *status.listen_error;
  EXPECT_FALSE(advertised(rig));
  EXPECT_EQ(rig.factory.calls(), 0);

  i18n::set_language("pt-BR");
  receiver.start();
  i18n::set_language("en");
  auto portuguese = receiver.status(true).listen_error;
  ASSERT_TRUE(portuguese);
  EXPECT_TRUE(portuguese->starts_with("Não foi possível escutar na porta 45681: Address already in use"))
      << *portuguese;

  blocker = std::unexpected(std::string("released"));
  receiver.start();
  status = receiver.status(true);
  EXPECT_TRUE(status.listening);
  EXPECT_EQ(status.listen_error, std::nullopt);
  receiver.stop();
}

// A listener that dies by an exception must not go on looking like a listener: the
// status says why, discovery no longer offers this device, and a later start works.
TEST(InputReceiver, ListenerThatDiesByAnExceptionReportsItAndWithdraws) {
  ReceiverRig rig;
  CapturedLog log;
  std::atomic<int> passes{0};
  rig.shared->on_listen_pass_for_test = [&] {
    if (passes.fetch_add(1) == 3) throw std::runtime_error("injected fault");
  };
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  ASSERT_TRUE(eventually([&] { return !receiver.status(true).listening; }, 3s)) << "still reported as listening";
  auto status = receiver.status(true);
  EXPECT_EQ(status.listen_error, std::optional<std::string>("Listener failed: injected fault"));
  EXPECT_FALSE(advertised(rig));
  EXPECT_EQ(log.wait_count("[INPUT] Thread failed: injected fault", 1), 1u);

  rig.shared->on_listen_pass_for_test = nullptr;
  receiver.start();
  status = receiver.status(true);
  EXPECT_TRUE(status.listening);
  EXPECT_EQ(status.listen_error, std::nullopt);
  EXPECT_TRUE(advertised(rig));
  receiver.stop();
}

TEST(InputReceiver, NeedsFollowTheEmulationStartUp) {
  ReceiverRig rig;
  CapturedLog log;
  EXPECT_EQ(rig.shared->needs(), std::vector<std::string>{}) << "never started, no error";
  rig.factory.fail_with("No way to inject input on this desktop (uinput: gone)");
  rig.factory.set_delay(300ms);
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  EXPECT_EQ(advertised(rig)->fingerprint, rig.identity.fingerprint());
  EXPECT_EQ(advertised_needs(rig), std::vector<std::string>{"consent"});
  EXPECT_TRUE(receiver.status(true).backend_starting);
  ASSERT_TRUE(eventually([&] { return advertised_needs(rig) == std::vector<std::string>{"input"}; }, 3s));
  auto status = receiver.status(true);
  EXPECT_FALSE(status.backend_starting);
  EXPECT_EQ(status.backend, std::nullopt);
  EXPECT_EQ(status.backend_error, std::optional<std::string>("No way to inject input on this desktop (uinput: gone)"));
  EXPECT_EQ(log.count("[INPUT] No way to inject input on this desktop (uinput: gone)"), 1u);

  // A retry that succeeds clears the error.
  rig.factory.fail_with(std::nullopt);
  input::InputReceiver::ensure_backend(rig.shared);
  ASSERT_TRUE(eventually([&] { return advertised_needs(rig) == std::vector<std::string>{}; }, 3s));
  status = receiver.status(true);
  EXPECT_EQ(status.backend, std::optional<std::string>("Recording"));
  EXPECT_EQ(status.backend_error, std::nullopt);
  EXPECT_EQ(log.count("[INPUT] Injecting input with Recording"), 1u);

  receiver.stop();
  EXPECT_FALSE(advertised(rig));
  EXPECT_FALSE(receiver.status(true).listening);
  // The emulator outlives a stop: the next start publishes [] and starts nothing new.
  receiver.start();
  EXPECT_EQ(advertised_needs(rig), std::vector<std::string>{});
  EXPECT_EQ(receiver.status(true).backend, std::optional<std::string>("Recording"));
  EXPECT_EQ(rig.factory.calls(), 2);
  // Only one start-up at a time.
  rig.shared->drop_emulator();
  rig.factory.set_delay(200ms);
  input::InputReceiver::ensure_backend(rig.shared);
  input::InputReceiver::ensure_backend(rig.shared);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.factory.calls(), 3);
}

TEST(InputReceiver, RestoreTokenGoesToTheBackendAndNewOnesAreSaved) {
  ReceiverRig rig;
  rig.store->update([](input::InputSettings& s) { s.portal_restore_token = "old-token"; });
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.factory.last_restore_token(), std::optional<std::string>("old-token"));
  auto callback = rig.factory.last_token_callback();
  ASSERT_TRUE(callback);
  std::thread portal([&] { callback("new-token"); });  // the portal's own thread
  portal.join();
  EXPECT_EQ(rig.store->get().portal_restore_token, std::optional<std::string>("new-token"));
  EXPECT_EQ(input::config::load(rig.dir.path()).portal_restore_token, std::optional<std::string>("new-token"));
  receiver.stop();
}

TEST(InputReceiver, StopClosesEveryHostLinkAndDropsTheRequests) {
  ReceiverRig rig;
  rig.factory.set_delay(0ms);
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  auto trusted_id = make_identity();
  rig.trust(trusted_id.fingerprint(), "Trusted");
  ScriptedHost trusted = ScriptedHost::dial("127.0.0.1", "Trusted", trusted_id);
  ScriptedHost unknown = ScriptedHost::dial("127.0.0.1", "Unknown");
  EXPECT_EQ(trusted.next(), InputMsg(InputMsg::PairingAccepted{}));
  EXPECT_EQ(unknown.next(), InputMsg(InputMsg::PairingPending{unknown.code()}));
  ASSERT_EQ(receiver.status(true).hosts.size(), 2u);
  ASSERT_EQ(receiver.status(true).pending.size(), 1u);

  receiver.stop();
  auto status = receiver.status(true);
  EXPECT_TRUE(status.pending.empty());
  EXPECT_FALSE(status.listening);
  EXPECT_FALSE(advertised(rig));
  EXPECT_FALSE(trusted.try_next());
  EXPECT_FALSE(unknown.try_next());
  ASSERT_TRUE(eventually([&] { return receiver.status(true).hosts.empty(); }));
  ASSERT_TRUE(rig.wait_idle());
}

TEST(InputReceiver, ConnectionsThatFailTheHandshakeTakeNoId) {
  ReceiverRig rig;
  CapturedLog log;
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> opening;
    std::string log_line;  // without the peer address
  };
  const std::vector<Case> cases = {
      {"silent port scanner", {}, "[INPUT] Dropped "},
      {"a web request", {'G', 'E', 'T', ' ', '/'}, "[INPUT] Dropped "},
      {"an older version", {'Q', 'B', 'I', 'N', 2}, "[INPUT] Handshake from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::TcpStream s = dial();
    auto local = s.local_addr();
    ASSERT_TRUE(local);
    if (!c.opening.empty()) {
      ASSERT_TRUE(s.write_all(c.opening, 1s));
    }
    std::array<std::uint8_t, 1> byte{};
    auto read = s.read_exact(byte, 3s);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "connection closed");
    ASSERT_TRUE(eventually([&] { return log.count(c.log_line + local->to_string()) == 1; }));
  }
  EXPECT_EQ(log.count(fmt::format("[INPUT] Dropped 127.0.0.1:")), 2u);
  EXPECT_EQ(log.matching("[INPUT] Dropped ")[0].find("No preamble: ") != std::string::npos, true);
  EXPECT_EQ(log.count("(starts with 47 45 54 20 2f)"), 1u);
  EXPECT_EQ(log.count("Peer speaks input protocol 2, this device 3; update both"), 1u);
  // A peer that does not speak the protocol at all is not worth a warning.
  for (const auto& line : log.matching("[INPUT] Handshake from 127.0.0.1:")) EXPECT_NE(line.find("warn"), npos) << line;
  for (const auto& line : log.matching("[INPUT] Dropped 127.0.0.1:")) EXPECT_NE(line.find("debug"), npos) << line;

  ScriptedHost host = ScriptedHost::dial("127.0.0.1", "Laptop");
  EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
  auto pending = receiver.status(true).pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 1u);
  host.close();
  receiver.stop();
  ASSERT_TRUE(rig.wait_idle());
  // Ids are never reused across stops and starts.
  receiver.start();
  ScriptedHost again = ScriptedHost::dial("127.0.0.1", "Laptop");
  EXPECT_EQ(again.next(), InputMsg(InputMsg::PairingPending{again.code()}));
  pending = receiver.status(true).pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 2u);
  receiver.stop();
}

// Any host on the network can finish the handshake, which comes before trust: only a
// trusted key spares its address the ends of later connections (for a while). A
// stranger's completed handshake forgives the ends counted so far, and its address, if it
// then keeps hanging up, is refused for a pause as any other.
TEST(InputReceiver, OnlyATrustedHostsHandshakeSparesItsAddressItsLaterEnds) {
  ReceiverRig rig;
  CapturedLog log;
  const input::Identity trusted = make_identity();
  rig.trust(trusted.fingerprint(), "Desk");
  input::InputReceiver receiver(rig.shared);
  receiver.start();
  const auto reset_at_once = [] {
    net::TcpStream probe = dial();
    std::array<std::uint8_t, 1> byte{};
    auto r = probe.read_some(byte, 300ms);
    return !r && r.error() == net::errno_text(ECONNRESET);
  };
  // Connections that hang up before their preamble, each counted before the next.
  const auto hang_up = [&](int times) {
    for (int i = 0; i < times; ++i) {
      const auto before = log.count("[INPUT] Dropped 127.0.0.1:");
      dial().close();
      if (!eventually([&] { return log.count("[INPUT] Dropped 127.0.0.1:") > before; })) return false;
    }
    return true;
  };

  ScriptedHost stranger = ScriptedHost::dial("127.0.0.1", "Stranger");
  EXPECT_EQ(stranger.next(), InputMsg(InputMsg::PairingPending{stranger.code()}));
  stranger.close();
  ASSERT_TRUE(hang_up(3));
  // Each probe that is not turned away is one more end, so a slow probe only lengthens
  // the pause it then meets.
  EXPECT_TRUE(eventually(reset_at_once, 5s, 0ms)) << "a stranger's handshake spared its address nothing";

  // Once the pause is over, the trusted host gets in (its tries during the pause are
  // refused and cost nothing).
  std::optional<ScriptedHost> desk;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          desk.emplace(ScriptedHost::dial("127.0.0.1", "Desk", trusted));
        } catch (const std::runtime_error&) {
          return false;
        }
        return true;
      },
      10s, 100ms));
  EXPECT_EQ(desk->next(), InputMsg(InputMsg::PairingAccepted{}));
  desk->close();
  ASSERT_TRUE(hang_up(12));
  ScriptedHost again = ScriptedHost::dial("127.0.0.1", "Desk", trusted);
  EXPECT_EQ(again.next(), InputMsg(InputMsg::PairingAccepted{})) << "the trusted host's address was not paused";
  EXPECT_EQ(log.count("[INPUT] Refusing 127.0.0.1 for "), 1u);
  again.close();
  receiver.stop();
}

TEST(InputReceiver, StatusJsonHasItsKeysInOrder) {
  input::ReceiverStatus status;
  status.enabled = true;
  status.listening = true;
  status.backend = "uinput";
  status.hosts.push_back({"Laptop", "0123456789ABCDEF", true, 42});
  status.pending.push_back({7, "Desk", "FEDCBA9876543210", 999999});
  EXPECT_EQ(support::json::to_compact(support::json::write(status)),
            R"({"enabled":true,"listening":true,"listen_error":null,"backend":"uinput","backend_error":null,)"
            R"("backend_starting":false,"hosts":[{"name":"Laptop","fingerprint":"0123456789ABCDEF",)"
            R"("controlling":true,"code":42}],"pending":[{"id":7,"name":"Desk","fingerprint":"FEDCBA9876543210",)"
            R"("code":999999}]})");
}

}  // namespace
}  // namespace quorbel::testing
