#pragma once
// The places of a listener for connections that have not proved themselves yet (accepted,
// handshake still running). Shared by everyone on the network, so no one source may keep
// them: each connection has a deadline from accept for its whole handshake, one address
// holds only its share of the places, and when they are full a newcomer gets in by
// pushing out the oldest connection of the address that holds the most (among equals,
// the one that has connected most often lately: a host that keeps reconnecting, not one
// that tries now and then). A connection that finishes its handshake gives its place back
// and is no longer counted.
//
// Connections are pushed out by shutting their socket down, which wakes the handshake
// blocked on it; the place is free at once. The listener thread calls admit and expire;
// a connection's thread holds its Ticket. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/net.hpp"

namespace quorbel::support::net {

struct PlaceLimits {
  std::size_t total = 16;       // connections in their handshake, at most
  std::size_t per_address = 4;  // of which from one source address
  Duration deadline = std::chrono::seconds(4);  // from accept to the end of the handshake
};

class HandshakePlaces {
  struct State;

 public:
  // The place of one connection, given back when the ticket goes (or by release).
  class Ticket {
   public:
    Ticket(std::shared_ptr<State> state, std::uint64_t id, std::shared_ptr<std::atomic<bool>> dropped)
        : state_(std::move(state)), id_(id), dropped_(std::move(dropped)) {}
    ~Ticket() { release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The handshake is over (either way): the place is free and no longer watched.
    void release();
    // True when the connection was pushed out or ran out of time (its socket was shut
    // down for that, and the drop already logged by the listener).
    bool dropped() const { return dropped_->load(); }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool released_ = false;
  };

  struct Admission {
    // Absent: refused, the address already holds its share; the caller closes the socket.
    std::unique_ptr<Ticket> ticket;
    // The peers ("address:port") pushed out to make room.
    std::vector<std::string> dropped;
  };

  explicit HandshakePlaces(PlaceLimits limits, std::shared_ptr<const Clock> clock = steady_clock());

  // A connection just accepted from peer on socket fd (watched through a duplicate of
  // it, so the caller keeps and closes its own).
  Admission admit(const SocketAddr& peer, int fd);
  // Shuts down every connection whose deadline passed; their peers.
  std::vector<std::string> expire();
  // The connections holding a place, in all and from one address ("10.0.0.4").
  std::size_t held() const;
  std::size_t held_by(const std::string& ip) const;

  const PlaceLimits& limits() const { return limits_; }

 private:
  PlaceLimits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::support::net
