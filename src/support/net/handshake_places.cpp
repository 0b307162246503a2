#include "support/net/handshake_places.hpp"

#include <fmt/format.h>
#include <linux/tcp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <tuple>

namespace quorbel::support::net {

namespace {

// How long a connection attempt keeps weighing on its address: its weight halves in this.
constexpr double ATTEMPT_HALF_LIFE_SECONDS = 2.0;
// Addresses remembered without a place before the quietest are forgotten.
constexpr std::size_t REMEMBERED_ADDRESSES = 256;

// The bytes the peer has sent on fd so far (in order, read or not); nothing when the
// system does not say (not TCP).
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

}  // namespace

struct HandshakePlaces::State {
  struct Entry {
    std::string ip;
    std::string peer;
    Instant accepted;
    std::shared_ptr<Interrupt> interrupt;
    std::shared_ptr<std::atomic<bool>> dropped;
    // While the handshake waits for the peer's last message: its socket (open until the
    // handshake is done with it), the bytes before it, and its length when known (else it
    // is a frame whose length leads it, unread).
    int last_fd = -1;
    std::size_t last_before = 0;
    std::optional<std::size_t> last_length = std::nullopt;
  };
  struct Address {
    std::size_t held = 0;
    double attempts = 0;  // decayed count of recent connections
    Instant seen;
  };

  State(PenaltyRules rules, std::shared_ptr<const Clock> c) : clock(std::move(c)), penalties(rules, clock) {}

  std::shared_ptr<const Clock> clock;
  mutable std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;  // by admission order: the first is the oldest
  std::map<std::string, Address> addresses;
  SourcePenalties penalties;
  std::uint64_t next_id = 1;

  static double decayed(const Address& a, Instant now) {
    const double age = std::chrono::duration<double>(now - a.seen).count();
    return a.attempts * std::exp2(-age / ATTEMPT_HALF_LIFE_SECONDS);
  }

  void give_back(const std::string& ip) {
    if (auto a = addresses.find(ip); a != addresses.end() && a->second.held > 0) --a->second.held;
  }

  // Whether the peer's last handshake message is in: the handshake is over on the wire.
  static bool last_message_in(const Entry& e) {
    if (e.last_fd < 0) return false;
    auto got = bytes_received(e.last_fd);
    if (!got || *got <= e.last_before) return false;
    std::size_t length = e.last_length.value_or(0);
    if (!e.last_length) {
      // Nothing of the frame is read yet, so it leads what is waiting on the socket.
      std::array<std::uint8_t, 2> header{};
      if (::recv(e.last_fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT) != 2) return false;
      length = 2 + (static_cast<std::size_t>(header[0]) << 8 | header[1]);
    }
    return *got >= e.last_before + length;
  }

  // Under the mutex: interrupts the connection's handshake and frees its place. Running
  // out of time counts as an end against its address; being pushed out does not: others
  // did that.
  std::string drop(std::map<std::uint64_t, Entry>::iterator it, bool counts) {
    Entry& entry = it->second;
    entry.dropped->store(true);
    entry.interrupt->raise();
    std::string peer = std::move(entry.peer);
    give_back(entry.ip);
    if (counts) penalties.ended_without_handshake(entry.ip);
    entries.erase(it);
    return peer;
  }

  using Weight = std::tuple<std::size_t, std::size_t, double>;
  Weight weight(const std::string& ip, Instant now, std::size_t extra) {
    auto a = addresses.find(ip);
    const std::size_t held = (a == addresses.end() ? 0 : a->second.held) + extra;
    return {held, penalties.ends(ip), a == addresses.end() ? 0.0 : decayed(a->second, now)};
  }

  // What gives way when the places are full and a connection from newcomer_ip arrives.
  struct Choice {
    std::map<std::uint64_t, Entry>::iterator victim;  // pushed out, unless end()
    bool counts = false;  // the newcomer is turned away for its own address's haste
  };

  // Under the mutex. A connection younger than the grace has had no time to finish, so
  // while older ones hold places only those are taken: the oldest of the address that
  // holds the most, then has the most ends counted against it, then has connected most
  // often lately. When all are that young (a burst), the newcomer is weighed with them,
  // counted with its address: that order picks the address that gives way; the
  // newcomer's own (ties included) gives up the newcomer, any other its oldest. A
  // connection whose last message is in is never taken; when none may be, the newcomer
  // waits outside.
  Choice choose(Instant now, Duration grace, const std::string& newcomer_ip) {
    std::vector<std::map<std::uint64_t, Entry>::iterator> candidates;
    bool any_old = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (last_message_in(it->second)) continue;
      candidates.push_back(it);
      any_old = any_old || now - it->second.accepted >= grace;
    }
    Choice out{entries.end(), false};
    if (candidates.empty()) return out;
    Weight worst{};
    // By admission order: the first eligible entry of an address is its oldest.
    for (auto it : candidates) {
      if (any_old && now - it->second.accepted < grace) continue;
      const std::string& ip = it->second.ip;
      const auto w = weight(ip, now, !any_old && ip == newcomer_ip ? 1 : 0);
      if (out.victim == entries.end() || w > worst) {
        worst = w;
        out.victim = it;
      }
    }
    if (!any_old && (out.victim->second.ip == newcomer_ip || weight(newcomer_ip, now, 1) >= worst)) {
      return Choice{entries.end(), true};
    }
    return out;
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

HandshakePlaces::HandshakePlaces(PlaceLimits limits, PenaltyRules penalties, std::shared_ptr<const Clock> clock)
    : limits_(limits), state_(std::make_shared<State>(penalties, clock ? std::move(clock) : steady_clock())) {}

HandshakePlaces::Admission HandshakePlaces::admit(const SocketAddr& peer, TcpStream& stream) {
  Admission out;
  const std::string ip = peer.ip_text();
  std::lock_guard lock(state_->mutex);
  const Instant now = state_->clock->now();
  // Refused before anything else is spent on it, and without counting: a pause that
  // every refused try lengthened would lock out a peer that keeps trying.
  if (auto pause = state_->penalties.paused(ip)) {
    out.refused = Refusal::Penalty;
    out.pause = *pause;
    return out;
  }
  auto& address = state_->addresses[ip];
  address.attempts = State::decayed(address, now) + 1;
  address.seen = now;
  if (address.held >= limits_.per_address) {
    out.refused = Refusal::Share;
    state_->penalties.ended_without_handshake(ip);
    return out;
  }
  auto interrupt = Interrupt::create();
  if (!interrupt) {
    out.refused = Refusal::Resources;
    return out;
  }
  while (!state_->entries.empty() && state_->entries.size() >= limits_.total) {
    auto choice = state_->choose(now, limits_.grace, ip);
    if (choice.victim == state_->entries.end()) {
      out.refused = Refusal::Full;
      if (choice.counts) state_->penalties.ended_without_handshake(ip);
      return out;
    }
    out.dropped.push_back(state_->drop(choice.victim, false));
  }
  const std::uint64_t id = state_->next_id++;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state_->entries.emplace(id, State::Entry{ip, peer.to_string(), now, *interrupt, flag});
  ++state_->addresses[ip].held;
  state_->forget_quiet_addresses(now);
  stream.watch(*interrupt);
  out.ticket = std::make_unique<Ticket>(state_, id, ip, std::move(*interrupt), std::move(flag));
  return out;
}

std::vector<std::string> HandshakePlaces::expire() {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  const Instant now = state_->clock->now();
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    auto next = std::next(it);
    if (now - it->second.accepted >= limits_.deadline && !State::last_message_in(it->second)) {
      out.push_back(state_->drop(it, true));
    }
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

std::optional<Duration> HandshakePlaces::paused(const std::string& ip) const {
  std::lock_guard lock(state_->mutex);
  return state_->penalties.paused(ip);
}

void HandshakePlaces::Ticket::completed(Peer who) { end(End::Completed, who); }
void HandshakePlaces::Ticket::answered() { end(End::Answered); }
void HandshakePlaces::Ticket::failed() { end(End::Failed); }

void HandshakePlaces::Ticket::expecting(const TcpStream& stream, std::size_t before,
                                        std::optional<std::size_t> length) {
  std::lock_guard lock(state_->mutex);
  if (auto entry = state_->entries.find(id_); entry != state_->entries.end()) {
    entry->second.last_fd = stream.fd();
    entry->second.last_before = before;
    entry->second.last_length = length;
  }
}

void HandshakePlaces::Ticket::read() {
  std::lock_guard lock(state_->mutex);
  if (auto entry = state_->entries.find(id_); entry != state_->entries.end()) entry->second.last_fd = -1;
}

void HandshakePlaces::Ticket::end(End how, Peer who) {
  if (ended_) return;
  ended_ = true;
  std::lock_guard lock(state_->mutex);
  auto entry = state_->entries.find(id_);
  const bool dropped = entry == state_->entries.end();
  if (!dropped) {
    state_->give_back(entry->second.ip);
    state_->entries.erase(entry);
  }
  switch (how) {
    case End::Completed:
      // Under the mutex, so no drop can raise it after this: the stream is the session's.
      interrupt_->retire();
      if (who == Peer::Trusted) {
        state_->penalties.trusted(ip_);
      } else {
        state_->penalties.completed(ip_);
      }
      break;
    case End::Answered:
      break;
    case End::Failed:
      if (!dropped) state_->penalties.ended_without_handshake(ip_);
      break;
  }
}

std::optional<std::string> refuse_paused(TcpStream& stream, const SocketAddr& peer, Duration pause,
                                         log::RepeatedLine& limiter) {
  stream.close_with_reset();
  auto suffix = limiter.occur();
  if (!suffix) return std::nullopt;
  return fmt::format("Refusing {} for {} ms: its connections keep ending without a handshake{}", peer.ip_text(),
                     std::chrono::ceil<std::chrono::milliseconds>(pause).count(), *suffix);
}

}  // namespace quorbel::support::net
