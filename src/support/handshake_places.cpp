#include "support/handshake_places.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cmath>
#include <optional>
#include <tuple>

namespace quorbel::support::net {

namespace {

// How long a connection attempt keeps weighing on its address: its weight halves in this.
constexpr double ATTEMPT_HALF_LIFE_SECONDS = 2.0;
// Addresses remembered without a place before the quietest are forgotten.
constexpr std::size_t REMEMBERED_ADDRESSES = 256;

}  // namespace

struct HandshakePlaces::State {
  struct Entry {
    std::string ip;
    std::string peer;
    Instant accepted;
    Fd watch;  // a duplicate of the connection's socket
    std::shared_ptr<std::atomic<bool>> dropped;
  };
  struct Address {
    std::size_t held = 0;
    double attempts = 0;  // decayed count of recent connections
    Instant seen;
  };

  std::shared_ptr<const Clock> clock;
  mutable std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;  // by admission order: the first is the oldest
  std::map<std::string, Address> addresses;
  std::uint64_t next_id = 1;

  static double decayed(const Address& a, Instant now) {
    const double age = std::chrono::duration<double>(now - a.seen).count();
    return a.attempts * std::exp2(-age / ATTEMPT_HALF_LIFE_SECONDS);
  }

  // Under the mutex: shuts the connection down and frees its place.
  std::string drop(std::map<std::uint64_t, Entry>::iterator it) {
    Entry& entry = it->second;
    entry.dropped->store(true);
    ::shutdown(entry.watch.get(), SHUT_RDWR);
    std::string peer = std::move(entry.peer);
    if (auto a = addresses.find(entry.ip); a != addresses.end() && a->second.held > 0) --a->second.held;
    entries.erase(it);
    return peer;
  }

  // Under the mutex: the oldest connection of the address that holds the most.
  std::map<std::uint64_t, Entry>::iterator victim(Instant now) {
    const Address* worst = nullptr;
    const std::string* worst_ip = nullptr;
    for (const auto& [ip, a] : addresses) {
      if (a.held == 0) continue;
      if (worst == nullptr ||
          std::tuple(a.held, decayed(a, now)) > std::tuple(worst->held, decayed(*worst, now))) {
        worst = &a;
        worst_ip = &ip;
      }
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (worst_ip != nullptr && it->second.ip == *worst_ip) return it;
    }
    return entries.begin();
  }

  void forget_quiet_addresses(Instant now) {
    if (addresses.size() <= REMEMBERED_ADDRESSES) return;
    std::optional<std::map<std::string, Address>::iterator> quietest;
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
      if (it->second.held > 0) continue;
      if (!quietest || decayed(it->second, now) < decayed((*quietest)->second, now)) quietest = it;
    }
    if (quietest) addresses.erase(*quietest);
  }
};

HandshakePlaces::HandshakePlaces(PlaceLimits limits, std::shared_ptr<const Clock> clock)
    : limits_(limits), state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : steady_clock();
}

HandshakePlaces::Admission HandshakePlaces::admit(const SocketAddr& peer, int fd) {
  Admission out;
  const std::string ip = peer.ip_text();
  std::lock_guard lock(state_->mutex);
  const Instant now = state_->clock->now();
  auto& address = state_->addresses[ip];
  address.attempts = State::decayed(address, now) + 1;
  address.seen = now;
  if (address.held >= limits_.per_address) return out;
  while (!state_->entries.empty() && state_->entries.size() >= limits_.total) {
    out.dropped.push_back(state_->drop(state_->victim(now)));
  }
  const std::uint64_t id = state_->next_id++;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state_->entries.emplace(id, State::Entry{ip, peer.to_string(), now, Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), flag});
  ++state_->addresses[ip].held;
  state_->forget_quiet_addresses(now);
  out.ticket = std::make_unique<Ticket>(state_, id, std::move(flag));
  return out;
}

std::vector<std::string> HandshakePlaces::expire() {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  const Instant now = state_->clock->now();
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    auto next = std::next(it);
    if (now - it->second.accepted >= limits_.deadline) out.push_back(state_->drop(it));
    it = next;
  }
  return out;
}

std::size_t HandshakePlaces::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::size_t HandshakePlaces::held_by(const std::string& ip) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->addresses.find(ip);
  return it == state_->addresses.end() ? 0 : it->second.held;
}

void HandshakePlaces::Ticket::release() {
  if (released_) return;
  released_ = true;
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->entries.find(id_); it != state_->entries.end()) {
    if (auto a = state_->addresses.find(it->second.ip); a != state_->addresses.end() && a->second.held > 0) {
      --a->second.held;
    }
    state_->entries.erase(it);
  }
}

}  // namespace quorbel::support::net
