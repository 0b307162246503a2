#pragma once
// A crowd of hostile connections to one listener, as a host on the LAN that wants to lock
// others out would keep them: each stays silent, drips one byte of an opening every
// 2.9 s, or sends part of an opening and stops, and a connection that the listener
// closes is opened again at once. The connections come from the given local addresses in
// turn. All of them run on one thread, started by the constructor in the calling
// thread's network namespace.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::testing {

enum class Hostility { Silent, Drip, HalfWay };

const char* hostility_name(Hostility how);

class HostileCrowd {
 public:
  // opening: the bytes a real peer would start with (dripped, or sent up to its half).
  HostileCrowd(std::vector<std::string> local_ips, std::string target_ip, std::uint16_t port, int connections,
               Hostility how, std::vector<std::uint8_t> opening);
  ~HostileCrowd();
  HostileCrowd(const HostileCrowd&) = delete;
  HostileCrowd& operator=(const HostileCrowd&) = delete;

  // Connections made so far (the first of each place and every reconnection), and those
  // open at the moment.
  std::uint64_t made() const { return made_.load(); }
  int open() const { return open_.load(); }

 private:
  void run();

  std::vector<std::string> local_ips_;
  std::string target_ip_;
  std::uint16_t port_;
  int connections_;
  Hostility how_;
  std::vector<std::uint8_t> opening_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> made_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

}  // namespace quorbel::testing
