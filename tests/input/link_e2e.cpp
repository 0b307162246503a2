// Two devices, each in its own network namespace on one bridge: the controlled device
// listens on the input port, the controlling one dials its LAN address.

#include <gtest/gtest.h>

#include <future>

#include "fixtures/env/netns_lab.hpp"
#include "input/link/secure.hpp"

namespace quorbel::input {
namespace {

namespace net = support::net;
using namespace std::chrono_literals;

Identity make_identity() {
  auto pair = crypto::noise::generate_keypair();
  return Identity{pair->private_key, pair->public_key};
}

TEST(InputLinkNetns, TwoDevicesPairAndExchangeMessages) {
  auto lab = testing::NetnsLab::create(2);
  if (!lab) GTEST_SKIP() << lab.error();
  Identity host = make_identity();
  Identity target = make_identity();

  std::promise<void> listening;
  std::promise<std::expected<EstablishedLink, HandshakeError>> accepted;
  std::promise<std::vector<InputMsg>> target_got;
  std::thread controlled = (*lab)->spawn_in(1, [&] {
    auto l = net::TcpListener::bind(net::SocketAddr::ipv4_any(INPUT_PORT));
    if (!l) {
      listening.set_exception(std::make_exception_ptr(std::runtime_error(l.error())));
      return;
    }
    listening.set_value();
    auto s = l->accept(5000ms);
    if (!s || !s->has_value()) {
      accepted.set_value(std::unexpected(HandshakeError("nobody connected")));
      return;
    }
    auto link = handshake(std::move(**s), target.private_key, "Target", false);
    if (!link) {
      accepted.set_value(std::unexpected(link.error()));
      return;
    }
    std::vector<InputMsg> got;
    // Answer every ping and keep the rest, until the host's Leave.
    for (;;) {
      auto m = link->receiver.recv();
      if (!m) break;
      if (m->is<InputMsg::Ping>()) {
        (void)link->sender.send(InputMsg::Pong{});
        continue;
      }
      got.push_back(*m);
      if (m->is<InputMsg::Leave>()) break;
    }
    EstablishedLink summary;
    summary.peer_fingerprint = link->peer_fingerprint;
    summary.peer_name = link->peer_name;
    summary.code = link->code;
    (void)link->sender.send(InputMsg::ControlReleased{});
    accepted.set_value(std::move(summary));
    target_got.set_value(std::move(got));
  });
  listening.get_future().get();

  std::expected<EstablishedLink, std::string> link = std::unexpected(std::string("not run"));
  std::vector<InputMsg> host_got;
  std::string timeout_error;
  std::chrono::steady_clock::duration timeout_took{};
  std::thread controlling = (*lab)->spawn_in(0, [&] {
    link = connect((*lab)->ip(1), host, "Host");
    if (!link) return;
    (void)link->sender.send(InputMsg::Enter{});
    for (int i = 0; i < 3; ++i) {
      (void)link->sender.send(InputMsg::Ping{});
      auto m = link->receiver.recv();
      if (m) host_got.push_back(*m);
    }
    (void)link->sender.send(InputMsg::Text{"héllo"});
    (void)link->sender.send(InputMsg::Leave{});
    auto m = link->receiver.recv();
    if (m) host_got.push_back(*m);

    // An address on the LAN where nobody answers: given up after 800 ms.
    std::string absent = (*lab)->ip(1);
    absent = absent.substr(0, absent.rfind('.')) + ".250";
    auto t0 = std::chrono::steady_clock::now();
    auto r = connect(absent, host, "Host");
    timeout_took = std::chrono::steady_clock::now() - t0;
    timeout_error = r ? "connected" : r.error();
  });
  controlling.join();
  controlled.join();

  ASSERT_TRUE(link) << link.error();
  auto other = accepted.get_future().get();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(link->code, other->code);
  EXPECT_EQ(link->peer_fingerprint, target.fingerprint());
  EXPECT_EQ(other->peer_fingerprint, host.fingerprint());
  EXPECT_EQ(link->peer_name, "Target");
  EXPECT_EQ(other->peer_name, "Host");
  EXPECT_EQ(target_got.get_future().get(),
            (std::vector<InputMsg>{InputMsg::Enter{}, InputMsg::Text{"héllo"}, InputMsg::Leave{}}));
  EXPECT_EQ(host_got, (std::vector<InputMsg>{InputMsg::Pong{}, InputMsg::Pong{}, InputMsg::Pong{},
                                             InputMsg::ControlReleased{}}));

  std::string absent_host = (*lab)->ip(1);
  absent_host = absent_host.substr(0, absent_host.rfind('.')) + ".250";
  EXPECT_EQ(timeout_error, absent_host + " didn't answer on port 45681. A firewall there may be blocking Quorbel.");
  EXPECT_GE(timeout_took, 750ms);
  EXPECT_LT(timeout_took, 2000ms);
}

}  // namespace
}  // namespace quorbel::input
