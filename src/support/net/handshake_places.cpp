#include "support/net/handshake_places.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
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
    std::shared_ptr<Interrupt> interrupt;
    std::shared_ptr<std::atomic<bool>> dropped;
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

  // Under the mutex: interrupts the connection's handshake, frees its place and counts
  // the end against its address.
  std::string drop(std::map<std::uint64_t, Entry>::iterator it) {
    Entry& entry = it->second;
    entry.dropped->store(true);
    entry.interrupt->raise();
    std::string peer = std::move(entry.peer);
    give_back(entry.ip);
    penalties.ended_without_handshake(entry.ip);
    entries.erase(it);
    return peer;
  }

  // Under the mutex: the connection to push out. A connection younger than the grace has
  // had no time to finish, so while older ones hold places only those are taken: the
  // oldest of the address that holds the most, then has the most ends counted against
  // it, then has connected most often lately. When all are that young (a burst), how
  // often an address connected says nothing yet: the longest there goes.
  std::map<std::uint64_t, Entry>::iterator victim(Instant now, Duration grace) {
    bool any_old = false;
    for (const auto& [id, e] : entries) any_old = any_old || now - e.accepted >= grace;
    std::map<std::uint64_t, Entry>::iterator chosen = entries.end();
    std::tuple<std::size_t, std::size_t, double> worst{};
    // By admission order: the first eligible entry of an address is its oldest.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (any_old && now - it->second.accepted < grace) continue;
      const std::string& ip = it->second.ip;
      auto a = addresses.find(ip);
      const std::size_t held = a == addresses.end() ? 0 : a->second.held;
      const double attempts = any_old && a != addresses.end() ? decayed(a->second, now) : 0.0;
      const auto weight = std::tuple(held, penalties.ends(ip), attempts);
      if (chosen == entries.end() || weight > worst) {
        worst = weight;
        chosen = it;
      }
    }
    return chosen;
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
    out.dropped.push_back(state_->drop(state_->victim(now, limits_.grace)));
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

std::optional<Duration> HandshakePlaces::paused(const std::string& ip) const {
  std::lock_guard lock(state_->mutex);
  return state_->penalties.paused(ip);
}

void HandshakePlaces::Ticket::completed() { end(End::Completed); }
void HandshakePlaces::Ticket::answered() { end(End::Answered); }
void HandshakePlaces::Ticket::failed() { end(End::Failed); }

void HandshakePlaces::Ticket::end(End how) {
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
      state_->penalties.completed(ip_);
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
