// EI injection: what a key costs the caller (queueing only), and how long a motion takes
// from the emulator's call to the request read at the server's end of the socket.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "input/emulation/ei_wire.hpp"
#include "input/emulation/libei.hpp"

namespace {

using namespace quorbel::input::emulation;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CONN = 0xff00000000000001ull, SEAT = 0xff00000000000002ull;
constexpr std::uint64_t DEV = 0xff00000000000010ull, PTR = 0xff00000000000011ull, KBD = 0xff00000000000012ull;

void put(int fd, ei::MessageWriter w) {
  auto m = w.finish();
  if (::write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) std::abort();
}

// A server that completes the handshake and offers one resumed pointer+keyboard device.
void serve(int fd) {
  put(fd, ei::MessageWriter(0, 0).u32(1));
  for (const char* name : {"ei_connection", "ei_seat", "ei_device", "ei_pointer", "ei_keyboard"}) {
    put(fd, ei::MessageWriter(0, 1).str(name).u32(1));
  }
  put(fd, ei::MessageWriter(0, 2).u32(1).u64(CONN).u32(1));
  put(fd, ei::MessageWriter(CONN, 1).u64(SEAT).u32(1));
  put(fd, ei::MessageWriter(SEAT, 2).u64(1).str("ei_pointer"));
  put(fd, ei::MessageWriter(SEAT, 2).u64(2).str("ei_keyboard"));
  put(fd, ei::MessageWriter(SEAT, 3));
  put(fd, ei::MessageWriter(SEAT, 4).u64(DEV).u32(1));
  put(fd, ei::MessageWriter(DEV, 5).u64(PTR).str("ei_pointer").u32(1));
  put(fd, ei::MessageWriter(DEV, 5).u64(KBD).str("ei_keyboard").u32(1));
  put(fd, ei::MessageWriter(DEV, 6));
  put(fd, ei::MessageWriter(DEV, 7).u32(2));
}

struct Rig {
  int server = -1;
  std::unique_ptr<libei::LibeiEmulator> emulator;
  ei::Framer framer;
  Rig() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    server = fds[1];
    serve(server);
    int client = fds[0];
    auto e = libei::LibeiEmulator::connect([client] { return libei::handshake(quorbel::support::net::Fd(client)); });
    if (!e) std::abort();
    emulator = std::move(*e);
    // Handshake, bind and start_emulating: read until the start request.
    while (auto m = next()) {
      if (m->object == DEV && m->opcode == 1) break;
    }
  }
  ~Rig() { ::close(server); }
  std::optional<ei::Message> next() {
    for (;;) {
      auto m = framer.next();
      if (m && *m) return std::move(**m);
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return std::nullopt;
      std::uint8_t buf[65536];
      ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      framer.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    }
  }
  // Reads requests until n frames went by.
  void drain_frames(int n) {
    while (n > 0) {
      auto m = next();
      if (!m) std::abort();
      if (m->object == DEV && m->opcode == 3) --n;
    }
  }
};

// The caller's cost of one key: the command is queued and the session thread woken.
void BM_LibeiKeyQueueing(benchmark::State& state) {
  Rig rig;
  int sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.emulator->key(30, (sent & 1) == 0));
    if (++sent == 1000) {
      state.PauseTiming();
      rig.drain_frames(sent);
      sent = 0;
      state.ResumeTiming();
    }
  }
  rig.drain_frames(sent);
}
BENCHMARK(BM_LibeiKeyQueueing);

// Motion to the request read at the far end, p50 and p99 over 10,000 round trips.
void BM_LibeiMotionToServer(benchmark::State& state) {
  Rig rig;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(rig.emulator->motion(1, 1));
    auto m = rig.next();  // the motion itself
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    rig.next();  // its frame
    if (!m) std::abort();
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_LibeiMotionToServer)->Iterations(10000)->UseRealTime();

}  // namespace
