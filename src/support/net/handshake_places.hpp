#pragma once
// The places of a listener for connections that have not proved themselves yet (accepted,
// handshake still running). Shared by everyone on the network, so no one source may keep
// them: each connection has a deadline from accept for its whole handshake, one address
// holds only its share of the places, and when they are full a newcomer gets in by
// pushing out the oldest connection of the address that holds the most (among equals,
// the one with the most ends without a handshake counted against it, then the one that
// has connected most often lately: a host that keeps reconnecting, not one that tries
// now and then). Connections younger than a grace are spared while older ones are there.
// When every place holds such a young one (a burst), the same order picks the address
// that gives way, the newcomer's own counted with the newcomer: a newcomer of the address
// that arrives fastest is turned away, any other pushes out that address's oldest, never
// the single connection of a host that tries now and then. A connection whose peer's last
// handshake message is in (its handshake told the places what to wait for) is neither
// pushed out nor timed out: on the wire its handshake is over.
//
// A connection that finishes its handshake gives its place back and is no longer counted.
// An address whose connections keep ending without a handshake is refused at once for a
// while (SourcePenalties). Being pushed out is not such an end: others did it. Any
// completed handshake forgives an address the ends counted so far; only one that a
// stranger cannot complete (the caller says so) spares it from the ends after it too.
//
// A connection is pushed out or timed out by raising the interrupt its stream watches,
// which wakes the handshake waiting on it and fails it; the place is free at once. The
// socket itself is left alone, so a handshake that completed before it noticed is never
// closed by the places. The listener thread calls admit and expire; a connection's thread
// holds its Ticket. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/log_limit.hpp"
#include "support/net/sockets.hpp"
#include "support/net/source_penalties.hpp"

namespace quorbel::support::net {

struct PlaceLimits {
  std::size_t total = 16;       // connections in their handshake, at most
  std::size_t per_address = 4;  // of which from one source address
  Duration deadline = std::chrono::seconds(4);  // from accept to the end of the handshake
  // A connection this young is not pushed out while older ones hold places: a real peer
  // finishes its handshake well within it, one that holds a place does not.
  Duration grace = std::chrono::seconds(1);
};

// What a handshake tells about the peer's last message, so that a connection whose
// handshake is over on the wire is not ended for want of a few microseconds of its thread.
class LastMessageWatch {
 public:
  // From now until read(), the peer's next message is its last: it comes after the
  // `before` bytes the peer sent first (counted from the connection's first byte) and is
  // `length` bytes long, or, without a length, is a frame that begins with its length in
  // two big-endian bytes; then nothing of it may be read before the length is told. Tell
  // it before the message can arrive, so that no moment is missed.
  virtual void expecting(const TcpStream& stream, std::size_t before, std::optional<std::size_t> length) = 0;
  // The handshake is done with that message (read, or given up); call it before the
  // stream closes.
  virtual void read() = 0;

 protected:
  ~LastMessageWatch() = default;
};

// Tells a watch read() when it goes, however the handshake ends.
class LastMessageRead {
 public:
  explicit LastMessageRead(LastMessageWatch* watch) : watch_(watch) {}
  ~LastMessageRead() { done(); }
  // Now: the message is read.
  void done() {
    if (watch_ != nullptr) watch_->read();
    watch_ = nullptr;
  }
  LastMessageRead(const LastMessageRead&) = delete;
  LastMessageRead& operator=(const LastMessageRead&) = delete;

 private:
  LastMessageWatch* watch_;
};

class HandshakePlaces {
  struct State;

 public:
  // Who completed a handshake: anyone on the network could have (Stranger), or only a
  // peer that holds something a stranger cannot (Trusted: a key this device trusts).
  enum class Peer { Stranger, Trusted };

  // The place of one connection. Its handshake thread tells how the handshake ended; a
  // ticket that goes without being told counts as a handshake that did not complete.
  class Ticket final : public LastMessageWatch {
   public:
    Ticket(std::shared_ptr<State> state, std::uint64_t id, std::string ip, std::shared_ptr<Interrupt> interrupt,
           std::shared_ptr<std::atomic<bool>> dropped)
        : state_(std::move(state)),
          id_(id),
          ip_(std::move(ip)),
          interrupt_(std::move(interrupt)),
          dropped_(std::move(dropped)) {}
    ~Ticket() { failed(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The handshake completed: the place is free, the stream no longer watches the
    // interrupt (an interrupt raised just before is forgotten), and the address is
    // forgiven its ends; a trusted peer's address is spared the ends after it for a while
    // too. Call it on the thread that ran the handshake, before anyone else uses the
    // stream.
    void completed(Peer who = Peer::Stranger);
    // The handshake ended with an answer the peer can act on (a refusal of the protocol's
    // own): the place is free; the address is neither forgiven nor penalised.
    void answered();
    // The handshake ended without completing: the place is free, and the end counts
    // against the address unless the places dropped it (then a deadline counted already,
    // a push-out does not).
    void failed();
    void expecting(const TcpStream& stream, std::size_t before, std::optional<std::size_t> length) override;
    void read() override;
    // True when the connection was pushed out or ran out of time (its interrupt raised
    // for that, and the drop already logged by the listener).
    bool dropped() const { return dropped_->load(); }

   private:
    enum class End { Completed, Answered, Failed };
    void end(End how, Peer who = Peer::Stranger);

    std::shared_ptr<State> state_;
    std::uint64_t id_;
    std::string ip_;
    std::shared_ptr<Interrupt> interrupt_;
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool ended_ = false;
  };

  enum class Refusal {
    None,
    Share,      // the address already holds its share of the places
    Full,       // a burst fills the places and the address arrives fastest (or none may go)
    Penalty,    // the address is in a pause for its connections' ends
    Resources,  // the system gave no interrupt for the connection
  };

  struct Admission {
    // Absent: refused (why in refused); the caller closes the socket.
    std::unique_ptr<Ticket> ticket;
    Refusal refused = Refusal::None;
    // For a penalty: how long the address is still refused.
    Duration pause{};
    // The peers ("address:port") pushed out to make room.
    std::vector<std::string> dropped;
  };

  explicit HandshakePlaces(PlaceLimits limits, PenaltyRules penalties = {},
                           std::shared_ptr<const Clock> clock = steady_clock());

  // A connection just accepted from peer on stream, which from now on watches the
  // ticket's interrupt. Refused ones are never watched.
  Admission admit(const SocketAddr& peer, TcpStream& stream);
  // Interrupts every connection whose deadline passed; their peers.
  std::vector<std::string> expire();
  // The connections holding a place, in all and from one address ("10.0.0.4").
  std::size_t held() const;
  std::size_t held_by(const std::string& ip) const;
  // How long ip is still refused at accept; nothing when it is not.
  std::optional<Duration> paused(const std::string& ip) const;

  const PlaceLimits& limits() const { return limits_; }

 private:
  PlaceLimits limits_;
  std::shared_ptr<State> state_;
};

// The listen backlog of a listener with places: connections the system completes while the
// accept thread is busy, room for a crowd that reconnects as fast as it is turned away, so
// that a real peer's connection is not dropped (and left to its connect timeout) for want of it.
inline constexpr int LISTEN_BACKLOG = 1024;

// Closes a connection refused for its address's pause: at once and with a reset, for it
// comes back at once and nothing of it may linger here. The log line's text (without the
// listener's tag), unless the limiter holds it back.
std::optional<std::string> refuse_paused(TcpStream& stream, const SocketAddr& peer, Duration pause,
                                         log::RepeatedLine& limiter);

}  // namespace quorbel::support::net
