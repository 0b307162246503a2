#include "support/hostile_crowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorbel::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DRIP_INTERVAL = std::chrono::milliseconds(2900);

struct Place {
  int fd = -1;
  bool connected = false;
  std::size_t sent = 0;
  Clock::time_point next_drip{};
};

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

const char* hostility_name(Hostility how) {
  switch (how) {
    case Hostility::Silent:
      return "silent";
    case Hostility::Drip:
      return "dripping";
    case Hostility::HalfWay:
      return "half way";
  }
  return "?";
}

HostileCrowd::HostileCrowd(std::vector<std::string> local_ips, std::string target_ip, std::uint16_t port,
                           int connections, Hostility how, std::vector<std::uint8_t> opening)
    : local_ips_(std::move(local_ips)),
      target_ip_(std::move(target_ip)),
      port_(port),
      connections_(connections),
      how_(how),
      opening_(std::move(opening)),
      thread_([this] { run(); }) {}

HostileCrowd::~HostileCrowd() {
  stop_.store(true);
  thread_.join();
}

void HostileCrowd::run() {
  std::vector<Place> places(static_cast<std::size_t>(connections_));
  const auto target = ipv4(target_ip_, port_);
  std::size_t next_local = 0;
  auto open_place = [&](Place& p) {
    p = Place{};
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return;
    const auto local = ipv4(local_ips_[next_local++ % local_ips_.size()], 0);
    ::bind(p.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    ::connect(p.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    made_.fetch_add(1);
  };
  auto close_place = [&](Place& p) {
    if (p.fd >= 0) ::close(p.fd);
    if (p.connected) open_.fetch_sub(1);
    p = Place{};
  };
  for (auto& p : places) open_place(p);
  std::vector<pollfd> fds(places.size());
  while (!stop_.load()) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < places.size(); ++i) {
      Place& p = places[i];
      if (p.fd < 0) open_place(p);
      if (p.connected && how_ == Hostility::Drip && p.sent < opening_.size() && now >= p.next_drip) {
        if (::send(p.fd, &opening_[p.sent], 1, MSG_NOSIGNAL) == 1) ++p.sent;
        p.next_drip = now + DRIP_INTERVAL;
      }
      fds[i] = pollfd{p.fd, static_cast<short>(p.connected ? POLLIN : POLLOUT), 0};
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < places.size(); ++i) {
      Place& p = places[i];
      if (fds[i].revents == 0 || p.fd < 0) continue;
      if (!p.connected) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || (fds[i].revents & (POLLERR | POLLHUP)) != 0) {
          close_place(p);
          continue;
        }
        p.connected = true;
        open_.fetch_add(1);
        if (how_ == Hostility::HalfWay) {
          p.sent = opening_.size() / 2;
          ::send(p.fd, opening_.data(), p.sent, MSG_NOSIGNAL);
        }
        p.next_drip = Clock::now();
        continue;
      }
      // Whatever the listener answers is read; its end means a new connection at once.
      char buf[512];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_place(p);
    }
  }
  for (auto& p : places) close_place(p);
}

}  // namespace quorbel::testing
