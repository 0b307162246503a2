#pragma once
// Who keeps wasting a listener's handshake places. An address whose connections keep
// ending without a completed handshake (closed early, silent until the deadline, refused
// for its share) is refused at accept for a pause that doubles with each such end, up to a
// cap, and is forgiven once it has had no such end for a while. A completed handshake
// forgives the ends counted so far; since anyone on the network can complete one of some
// handshakes, only a trusted peer's spares its address the ends after it, for a while.
//
// The numbers keep a real peer that retries from being locked out: a refusal during a
// pause neither lengthens it nor counts as an end, so a peer that tries again now and then
// is let in by its first try after the pause, and its completed handshake forgives it.
//
// Not thread-safe: its owner locks (HandshakePlaces holds one under its mutex).

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace quorbel::support::net {

struct PenaltyRules {
  // Ends that cost nothing (a cancelled attempt, a network hiccup, a test that probes).
  std::size_t tolerated = 3;
  // The pause after the first end beyond those; it doubles with each further end.
  Duration first = std::chrono::milliseconds(250);
  Duration longest = std::chrono::seconds(4);
  // An address without such an end for this long starts afresh.
  Duration forgive_after = std::chrono::seconds(30);
  // For this long after a trusted peer's completed handshake an address's ends do not count.
  Duration proven_for = std::chrono::seconds(30);
  // Addresses remembered at most; past that the one with the oldest news is forgotten.
  std::size_t remembered = 1024;
};

class SourcePenalties {
 public:
  explicit SourcePenalties(PenaltyRules rules = {}, std::shared_ptr<const Clock> clock = steady_clock());

  // How long ip is still refused; nothing when it may connect.
  std::optional<Duration> paused(const std::string& ip);
  // A connection of ip ended without a completed handshake. The pause ip has now (zero
  // while its ends are tolerated, or when it is proven).
  Duration ended_without_handshake(const std::string& ip);
  // A connection of ip completed its handshake: ip is forgiven the ends counted so far.
  void completed(const std::string& ip);
  // A trusted peer's connection of ip completed its handshake: ip is forgiven, and its
  // ends do not count for a while.
  void trusted(const std::string& ip);
  // The ends counted against ip at the moment (0 once forgiven or proven).
  std::size_t ends(const std::string& ip);
  std::size_t remembered() const { return addresses_.size(); }
  const PenaltyRules& rules() const { return rules_; }

 private:
  struct Record {
    std::size_t ends = 0;
    Instant last_end{};
    Instant paused_until{};
    std::optional<Instant> proven_until;
  };
  // The record of ip after forgiveness and proof have run out, or nothing.
  Record* find(const std::string& ip, Instant now);
  Record& record(const std::string& ip, Instant now);
  Duration pause_after(std::size_t ends) const;

  PenaltyRules rules_;
  std::shared_ptr<const Clock> clock_;
  std::map<std::string, Record> addresses_;
};

}  // namespace quorbel::support::net
