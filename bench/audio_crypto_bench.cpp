// Sealing and opening of the two largest audio datagrams (an Opus block at its limit and
// a PCM stereo block), and one whole handshake over loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/link/crypto.hpp"
#include "audio/link/handshake.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;
namespace net = quorbel::support::net;

namespace {

// Payload bytes for a datagram of the given total size.
std::size_t payload_for(std::size_t datagram) { return datagram - HEADER_LEN - TAG_LEN; }

const SessionCipher& bench_cipher() {
  static const SessionCipher c(crypto::Key32{0x42, 1, 2, 3});
  return c;
}

void BM_SealDatagram(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(payload_for(static_cast<std::size_t>(state.range(0))), 0x3c);
  std::vector<std::uint8_t> out;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    bool ok = bench_cipher().seal_packet_into(out, 77, seq++, PayloadKind::PcmStereo, payload);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealDatagram)->Arg(1305)->Arg(3870);

void BM_OpenDatagram(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(payload_for(static_cast<std::size_t>(state.range(0))), 0x3c);
  auto datagram = *bench_cipher().seal_packet(77, 5, PayloadKind::PcmStereo, payload);
  for (auto _ : state) {
    auto opened = bench_cipher().open_packet(datagram);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenDatagram)->Arg(1305)->Arg(3870);

// Both sides of one handshake on loopback: connect, hello, reply, confirmation, both
// key derivations and confirmation checks.
void BM_HandshakeLoopback(benchmark::State& state) {
  auto listener = *net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  const auto port = listener.local_addr()->port();
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    const std::set<std::uint32_t> in_use;
    const std::set<std::string> ids = {"rx-bench"};
    while (!done.load()) {
      auto accepted = listener.accept(std::chrono::milliseconds(50));
      if (accepted && *accepted) (void)accept_handshake(std::move(**accepted), in_use, ids);
    }
  });
  for (auto _ : state) {
    auto session = try_handshake("127.0.0.1", "rx-bench", port);
    if (!session) {
      state.SkipWithError(session.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(session->stream_id);
  }
  done = true;
  receiver.join();
}
BENCHMARK(BM_HandshakeLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
