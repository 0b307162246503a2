// The input link's hot paths: sealing and opening one frame, one frame each way over a
// loopback link, and a whole link set-up (TCP connect and the three-message handshake).
#include <benchmark/benchmark.h>

#include <future>

#include "crypto/noise/handshake_state.hpp"
#include "input/link/secure.hpp"

namespace {

using namespace quorbel::input;
namespace noise = quorbel::crypto::noise;
namespace net = quorbel::support::net;
using namespace std::chrono_literals;

Identity make_identity() {
  auto pair = noise::generate_keypair();
  return Identity{pair->private_key, pair->public_key};
}

struct LinkPair {
  EstablishedLink host;
  EstablishedLink target;
};

LinkPair open_pair(net::TcpListener& listener, const Identity& a, const Identity& b) {
  auto addr = *listener.local_addr();
  auto accepted = std::async(std::launch::async, [&] {
    auto s = listener.accept(2000ms);
    return handshake(std::move(**s), b.private_key, "Target", false);
  });
  auto stream = net::TcpStream::connect(addr, 1000ms);
  auto host = handshake(std::move(*stream), a.private_key, "Host", true);
  auto target = accepted.get();
  if (!host || !target) std::abort();
  return LinkPair{std::move(*host), std::move(*target)};
}

void BM_TransportSealOpen(benchmark::State& state) {
  noise::HandshakeState i(noise::HandshakeState::Role::Initiator, PREAMBLE, make_identity().private_key);
  noise::HandshakeState r(noise::HandshakeState::Role::Responder, PREAMBLE, make_identity().private_key);
  std::vector<std::uint8_t> buf(LINK_BUFFER_LEN), out(LINK_BUFFER_LEN);
  for (int step = 0; step < 3; ++step) {
    auto& w = step % 2 == 0 ? i : r;
    auto& rd = step % 2 == 0 ? r : i;
    auto n = w.write_message({}, buf);
    (void)rd.read_message(std::span(buf).first(*n), out);
  }
  auto a = i.into_transport();
  auto b = r.into_transport();
  auto plain = *InputMsg(InputMsg::Motion{3.0f, -1.0f}).encode();
  std::vector<std::uint8_t> sealed(plain.size() + noise::TAG_LEN);
  for (auto _ : state) {
    (void)a->write_message(plain, sealed);
    auto n = b->read_message(sealed, out);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TransportSealOpen);

void BM_LinkFrameEachWay(benchmark::State& state) {
  auto listener = net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  Identity a = make_identity();
  Identity b = make_identity();
  LinkPair p = open_pair(*listener, a, b);
  const InputMsg motion = InputMsg::Motion{3.0f, -1.0f};
  for (auto _ : state) {
    if (!p.host.sender.send(motion)) std::abort();
    if (!p.target.receiver.recv()) std::abort();
    if (!p.target.sender.send(InputMsg::Pong{})) std::abort();
    if (!p.host.receiver.recv()) std::abort();
  }
}
BENCHMARK(BM_LinkFrameEachWay)->UseRealTime();

void BM_LinkHandshake(benchmark::State& state) {
  auto listener = net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  Identity a = make_identity();
  Identity b = make_identity();
  for (auto _ : state) {
    LinkPair p = open_pair(*listener, a, b);
    benchmark::DoNotOptimize(p.host.code);
  }
}
BENCHMARK(BM_LinkHandshake)->UseRealTime();

}  // namespace
