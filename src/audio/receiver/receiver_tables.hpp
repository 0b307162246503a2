#pragma once
// The tables the receiver hub shares with its threads: the admitted inbound sessions and
// the routes of the running endpoints. Each is reference-counted and behind a mutex of its
// own; the lock order is written in receiver.hpp.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/link/crypto.hpp"
#include "audio/signal/jitter.hpp"
#include "support/guarded.hpp"

namespace quorbel::audio {

inline constexpr std::size_t MAX_INBOUND_SESSIONS = 16;

using JitterCell = support::Guarded<JitterBuffer>;

// What a sender said about itself on its control link.
struct SenderIdentity {
  std::string id;
  std::string label;
};

// One admitted session, kept under its stream id.
struct InboundSession {
  std::string endpoint_id;
  std::string peer_ip;
  std::optional<SenderIdentity> sender;
  // Filled by the demultiplexer, drained by the mixer; the mixer may hold it a moment
  // after the session is gone.
  std::shared_ptr<JitterCell> jitter;
  // Set when the session's endpoint or the whole hub stops; ends its control thread.
  std::shared_ptr<std::atomic<bool>> stop;
  SessionCipher cipher;
};

using SessionTable = support::Guarded<std::map<std::uint32_t, InboundSession>>;

// Where a running endpoint plays (its mixer key) and how loud (0 to 1.5).
struct Route {
  std::string mixer;
  float gain = 1.0f;
};

using RouteTable = support::Guarded<std::map<std::string, Route>>;

}  // namespace quorbel::audio
