// The time a trusted device takes to get in (from its first attempt to an accepted link,
// trying again at once after each failure) against N connections that drip one byte every
// 2.9 s and reconnect at once when dropped, from 1 and from 16 addresses, N = 16 and 200,
// at the input receiver and at the audio handshake listener. Three tries per crowd, each
// given up after the limit; the figures are the tries' times in milliseconds, null for a
// try that did not get in.
//
//   listener_lockout [limit seconds]   (10 by default); one JSON line per crowd
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fixtures/rigs/lockout_lab.hpp"

using namespace quorbel::testing;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const auto limit = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
  auto lab = LockoutLab::create();
  if (!lab) {
    std::fprintf(stderr, "listener_lockout: %s\n", lab.error().c_str());
    return 1;
  }
  struct Crowd {
    int addresses;
    int connections;
  };
  for (auto which : {LockoutLab::Listener::Input, LockoutLab::Listener::Audio}) {
    for (Crowd c : {Crowd{1, 16}, Crowd{16, 16}, Crowd{1, 200}, Crowd{16, 200}}) {
      auto crowd = (*lab)->crowd(which, c.addresses, c.connections, Hostility::Drip);
      while (crowd->made() < static_cast<std::uint64_t>(c.connections)) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(500ms);
      std::string tries;
      for (int i = 0; i < 3; ++i) {
        auto took = (*lab)->get_in(which, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        if (!tries.empty()) tries += ",";
        tries += took ? std::to_string(took->count()) : std::string("null");
      }
      std::printf("{\"listener\":\"%s\",\"addresses\":%d,\"connections\":%d,\"get_in_ms\":[%s],\"crowd_made\":%llu}\n",
                  which == LockoutLab::Listener::Input ? "input" : "audio", c.addresses, c.connections, tries.c_str(),
                  static_cast<unsigned long long>(crowd->made()));
      std::fflush(stdout);
    }
  }
  return 0;
}
