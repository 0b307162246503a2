#pragma once
// The receiving device's handshake listener on TCP port 45680 (IPv4 only). One accept
// thread; each connection gets a detached thread that runs accept_handshake and hands a
// successful session to the SessionCallback. At most 16 handshakes run at once, at most 4
// from one source address, each for at most 4 s from accept; a sender whose handshake
// finished no longer counts. A connection from an address that holds its 4 is closed at
// once without a reply; when all 16 are taken, the oldest of the address that holds the
// most is closed to make room (support/net/handshake_places.hpp has the whole order), but
// never one whose confirmation has arrived. An address whose connections keep ending
// without a handshake is refused at once for a pause (support/net/source_penalties.hpp);
// since any host may stream, a completed handshake forgives its address the ends counted
// so far but not those after it. A session that completed its handshake is never closed
// by the places.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "audio/link/crypto.hpp"
#include "support/guarded.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::audio {

inline constexpr std::size_t MAX_HANDSHAKES_IN_FLIGHT = 16;
inline constexpr std::size_t MAX_HANDSHAKES_PER_ADDRESS = 4;
inline constexpr std::chrono::seconds HANDSHAKE_DEADLINE{4};

// Called on a connection thread, possibly for several handshakes at once and even after
// the accept thread stopped: it does its own locking. Arguments: stream id, cipher, the
// control link (ownership passes), peer "address:port", the receiver endpoint id named.
using SessionCallback = std::function<void(std::uint32_t stream_id, SessionCipher cipher,
                                           support::net::TcpStream stream, std::string peer,
                                           std::string receiver_id)>;

using StreamIdSet = support::Guarded<std::set<std::uint32_t>>;
using EndpointIdSet = support::Guarded<std::set<std::string>>;

// Binds 0.0.0.0:port and starts the accept thread, which runs while running is true and
// notices a change within about 50 ms. The caller joins the returned thread after
// clearing the flag.
std::expected<std::thread, std::string> spawn_handshake_listener(std::shared_ptr<std::atomic<bool>> running,
                                                                 std::shared_ptr<StreamIdSet> streams_in_use,
                                                                 std::shared_ptr<EndpointIdSet> active_ids,
                                                                 SessionCallback on_session,
                                                                 std::uint16_t port = HANDSHAKE_TCP_PORT);

}  // namespace quorbel::audio
