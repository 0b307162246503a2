// The time a trusted device takes to get in (from its first attempt to an accepted link,
// trying again at once after each failure) against a crowd of N hostile connections from
// 1 and from 16 addresses, N = 16 and 200, that stay silent, drip one byte every 2.9 s,
// stop half way through an opening, or hang up as soon as they are connected, and that
// all reconnect at once when they are dropped; and a handshaking crowd, whose connections
// stay silent and reconnect at once but whose every address also completes a real
// handshake (as a stranger) every 20 s, the first before the trusted device tries
// (crowd_handshakes: how many it completed by the end); at the input receiver and at the audio
// handshake listener. For each crowd: every try's time in milliseconds (null for a try
// that did not get in within the limit), how many got in within 3 s, and, for the crowds
// of 200, the processor time the listening side used per second of the crowd (the whole
// process but the crowd's own thread, measured while no trusted device tries), the
// connections the crowd made per second meanwhile, and so the listening side's time per
// connection: a crowd that reconnects at once comes back as fast as it is turned away,
// so its rate, and with it the time per second, is the crowd's to choose. Also counted:
// the trusted input links that completed their handshake and were then closed instead
// of answered.
//
//   listener_lockout [--tries N] [--limit S] [--busy | --busy-nice N] [--listener input|audio]
//                    [--kind silent|dripping|half way|reconnecting|handshaking]
//
// --tries: tries per crowd (20); --limit: seconds before a try is given up (10); --busy:
// every core kept busy meanwhile by `nice -n 10 stress-ng --cpu <cores>` (--busy-nice: at
// that niceness instead; 0 competes with the listener as an equal). One JSON line per
// crowd, then one summary line; the exit code is 3 when a try missed the 3 s.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "fixtures/common/have_program.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/rigs/lockout_lab.hpp"

using namespace quorbel::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto PROMISE = 3000ms;
constexpr auto CPU_WINDOW = 3s;

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Options {
  int tries = 20;
  std::chrono::seconds limit{10};
  bool busy = false;
  int busy_nice = 10;
  std::optional<std::string> listener;
  std::optional<std::string> kind;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tries" && has_value) {
      o.tries = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--limit" && has_value) {
      o.limit = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--busy") {
      o.busy = true;
    } else if (arg == "--busy-nice" && has_value) {
      o.busy = true;
      o.busy_nice = std::atoi(argv[++i]);
    } else if (arg == "--listener" && has_value) {
      o.listener = argv[++i];
    } else if (arg == "--kind" && has_value) {
      o.kind = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: listener_lockout [--tries N] [--limit S] [--busy | --busy-nice N] [--listener input|audio] "
                 "[--kind K]\n");
    return 2;
  }
  std::optional<Subprocess> load;
  if (options->busy) {
    if (!have_program("stress-ng")) {
      std::fprintf(stderr, "listener_lockout: --busy needs stress-ng\n");
      return 1;
    }
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    auto started = Subprocess::start({"nice", "-n", std::to_string(options->busy_nice), "stress-ng", "--quiet", "--cpu", std::to_string(cores)});
    if (!started) {
      std::fprintf(stderr, "listener_lockout: %s\n", started.error().c_str());
      return 1;
    }
    load.emplace(std::move(*started));
    std::this_thread::sleep_for(1s);
  }
  auto lab = LockoutLab::create();
  if (!lab) {
    std::fprintf(stderr, "listener_lockout: %s\n", lab.error().c_str());
    return 1;
  }
  struct Crowd {
    int addresses;
    int connections;
  };
  int crowds = 0;
  int tries_in_time = 0;
  int tries_all = 0;
  long worst_ms = 0;
  int all_closed_after_handshake = 0;
  for (auto which : {LockoutLab::Listener::Input, LockoutLab::Listener::Audio}) {
    const char* listener = which == LockoutLab::Listener::Input ? "input" : "audio";
    if (options->listener && *options->listener != listener) continue;
    for (Hostility how :
         {Hostility::Silent, Hostility::Drip, Hostility::HalfWay, Hostility::Reconnect, Hostility::Handshaking}) {
      if (options->kind && *options->kind != hostility_name(how)) continue;
      for (Crowd c : {Crowd{1, 16}, Crowd{16, 16}, Crowd{1, 200}, Crowd{16, 200}}) {
        auto crowd = (*lab)->crowd(which, c.addresses, c.connections, how);
        while (crowd->made() < static_cast<std::uint64_t>(c.connections)) std::this_thread::sleep_for(10ms);
        // Every address of a handshaking crowd has finished a handshake lately (or has
        // been kept from it for a while).
        const auto proving_until = std::chrono::steady_clock::now() + 10s;
        while (how == Hostility::Handshaking && crowd->handshakes() < static_cast<std::uint64_t>(c.addresses) &&
               std::chrono::steady_clock::now() < proving_until) {
          std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(500ms);
        std::string cpu = "null";
        std::string rate = "null";
        std::string per_connection = "null";
        if (c.connections >= 200) {
          const double process0 = process_cpu_seconds();
          const double crowd0 = crowd->cpu_seconds();
          const auto made0 = crowd->made();
          const auto t0 = std::chrono::steady_clock::now();
          std::this_thread::sleep_for(CPU_WINDOW);
          const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          const double used = (process_cpu_seconds() - process0) - (crowd->cpu_seconds() - crowd0);
          const double made = static_cast<double>(crowd->made() - made0);
          cpu = fmt::format("{:.3f}", used / seconds);
          rate = fmt::format("{:.0f}", made / seconds);
          per_connection = made > 0 ? fmt::format("{:.1f}", used / made * 1e6) : "null";
        }
        std::string tries;
        int in_time = 0;
        int closed_after_handshake = 0;
        for (int i = 0; i < options->tries; ++i) {
          auto took = (*lab)->get_in(which, std::chrono::duration_cast<std::chrono::milliseconds>(options->limit),
                                     &closed_after_handshake);
          if (!tries.empty()) tries += ",";
          tries += took ? std::to_string(took->count()) : std::string("null");
          if (took && *took <= PROMISE) ++in_time;
          // A try that did not get in counts as the whole limit.
          worst_ms = std::max<long>(worst_ms, took ? took->count() : std::chrono::milliseconds(options->limit).count());
        }
        ++crowds;
        tries_in_time += in_time;
        tries_all += options->tries;
        std::printf(
            "{\"listener\":\"%s\",\"kind\":\"%s\",\"addresses\":%d,\"connections\":%d,\"get_in_ms\":[%s],"
            "\"within_3s\":%d,\"tries\":%d,\"listener_cpu_s_per_s\":%s,\"crowd_connections_per_s\":%s,"
            "\"listener_cpu_us_per_connection\":%s,\"closed_after_handshake\":%d,\"crowd_made\":%llu,"
            "\"crowd_handshakes\":%llu}\n",
            listener, hostility_name(how), c.addresses, c.connections, tries.c_str(), in_time, options->tries,
            cpu.c_str(), rate.c_str(), per_connection.c_str(), closed_after_handshake,
            static_cast<unsigned long long>(crowd->made()), static_cast<unsigned long long>(crowd->handshakes()));
        all_closed_after_handshake += closed_after_handshake;
        std::fflush(stdout);
      }
    }
  }
  std::printf("{\"crowds\":%d,\"tries\":%d,\"within_3s\":%d,\"worst_ms\":%ld,\"closed_after_handshake\":%d,\"busy\":%s}\n",
              crowds, tries_all, tries_in_time, worst_ms, all_closed_after_handshake, options->busy ? "true" : "false");
  return tries_in_time == tries_all ? 0 : 3;
}
