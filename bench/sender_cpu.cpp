// CPU cost of one streaming sender: a tone played into a null sink of a private sound
// server is captured, Opus-encoded, sealed and sent to the Python peer (a separate
// process, so its cost is not counted) for a fixed time; prints user+system CPU time of
// this process per second of streaming, for a mono and a stereo sender.
//   sender_cpu [seconds] [pcm]   (30 s by default; "pcm" runs without the Opus encoder)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>

#include "audio/pulse/capture.hpp"
#include "audio/sender/sender.hpp"
#include "audio/signal/codec.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/env/pulse_server.hpp"

namespace audio = quorbel::audio;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// A raw float32 tone file long enough for the whole run.
std::string tone_file(int channels, int seconds) {
  std::string path = "/tmp/quorbel-bench-tone-" + std::to_string(::getpid()) + "-" + std::to_string(channels) + ".raw";
  std::ofstream out(path, std::ios::binary);
  const long frames = 48000L * seconds;
  for (long i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      auto v = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * (440.0 + 220.0 * c) * static_cast<double>(i) / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), sizeof(v));
    }
  }
  return path;
}

int run(quorbel::testing::PulseServer& server, bool pcm, int channels, int seconds, std::uint16_t tcp_port,
        std::uint16_t udp_port) {
  std::string sink = "bench" + std::to_string(channels);
  if (auto loaded = server.load_null_sink(sink, channels); !loaded) {
    std::fprintf(stderr, "null sink: %s\n", loaded.error().c_str());
    return 1;
  }
  std::string file = tone_file(channels, seconds + 8);
  auto player = quorbel::testing::Subprocess::start({"pacat", "--playback", "-d", sink, "--format=float32le",
                                                  "--rate=48000", "--channels=" + std::to_string(channels),
                                                  "--latency-msec=20", file});
  std::string peer = std::string(QUORBEL_SOURCE_DIR) + "/tests/audio/peer/sender_peer.py";
  auto receiver = quorbel::testing::Subprocess::start(
      {quorbel::testing::system_python(), peer, "stream", "--receiver-id", "rx-0000beef", "--count",
       std::to_string(100 * (seconds + 6)), "--tcp-port", std::to_string(tcp_port), "--udp-port",
       std::to_string(udp_port), "--timeout", "5"});
  if (!player || !receiver) {
    std::fprintf(stderr, "cannot start pacat or the peer\n");
    return 1;
  }
  if (!receiver->read_line(10s)) {
    std::fprintf(stderr, "peer did not start\n");
    return 1;
  }
  audio::AudioSender sender(audio::pulse_capture_devices(), 1.0f);
  sender.set_ports_for_test(tcp_port, udp_port);
  auto mode = channels == 1 ? audio::ChannelMode::Mono : audio::ChannelMode::Stereo;
  if (auto started = sender.start("127.0.0.1", "rx-0000beef", "pulse:" + sink + ".monitor", mode, {"tx-1", "bench"});
      !started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sender.status() != audio::SenderStatus::Streaming && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(2s);  // past start-up
  double cpu0 = cpu_seconds();
  auto packets0 = sender.packets();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu1 = cpu_seconds();
  auto packets1 = sender.packets();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)sender.stop();
  player->kill();
  receiver->kill();
  std::remove(file.c_str());
  std::printf("%s sender (%s): %.2f ms CPU per second of streaming (%.3f%% of one core), %llu packets in %.1f s\n",
              channels == 1 ? "mono" : "stereo", pcm ? "PCM" : "Opus", 1000.0 * (cpu1 - cpu0) / wall, 100.0 * (cpu1 - cpu0) / wall,
              static_cast<unsigned long long>(packets1 - packets0), wall);
  return sender.last_error() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  bool pcm = argc > 2 && std::string(argv[2]) == "pcm";
  audio::set_opus_encoder_blocked(pcm);
  if (auto why = quorbel::testing::PulseServer::missing()) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  auto server = quorbel::testing::PulseServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  // Ports of their own, so the run does not need the standard ones free.
  auto base = static_cast<std::uint16_t>(40000 + ::getpid() % 5000 * 2);
  int rc = run(**server, pcm, 1, seconds, base, static_cast<std::uint16_t>(base + 1));
  rc |= run(**server, pcm, 2, seconds, static_cast<std::uint16_t>(base + 2), static_cast<std::uint16_t>(base + 3));
  return rc;
}
