#include "audio/link/handshake_listener.hpp"

#include <fcntl.h>

#include <chrono>
#include <system_error>

#include "audio/link/handshake.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/net/handshake_places.hpp"
#include "support/thread.hpp"

namespace quorbel::audio {
namespace {

using support::net::Millis;
using support::net::TcpListener;
using support::net::TcpStream;

constexpr Millis ACCEPT_WAIT{50};

const support::log::Logger& logger() {
  static const auto l = support::log::get("quorbel_lib::audio::crypto");
  return l;
}

struct Shared {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<StreamIdSet> streams_in_use;
  std::shared_ptr<EndpointIdSet> active_ids;
  std::shared_ptr<const SessionCallback> on_session;
};

void run_connection(const Shared& shared, TcpStream stream, const std::string& peer,
                    support::net::HandshakePlaces::Ticket& place) {
  // Copies, one lock at a time, never held during network I/O.
  auto streams = shared.streams_in_use->snapshot_or_default();
  auto ids = shared.active_ids->snapshot_or_default();
  auto result = accept_handshake(std::move(stream), streams, ids, &place);
  if (!result) {
    // A sender that was told why (a stopped receiver it waits for) is no nuisance.
    if (answered_refusal(result.error())) {
      place.answered();
    } else {
      place.failed();
    }
    // Pushed out or out of time: the accept thread logged the drop already.
    if (!place.dropped()) logger()->warn("[HANDSHAKE] Failed from {}: {}", peer, result.error());
    return;
  }
  // A sender that finished its handshake no longer takes one of the places of those that
  // have not, and nothing of the places can end its link any more. Any host may stream
  // to a running receiver, so the handshake forgives its address but proves nothing.
  place.completed(support::net::HandshakePlaces::Peer::Stranger);
  logger()->info("[HANDSHAKE] Session {} → {} from {}", result->stream_id, result->receiver_id, peer);
  (*shared.on_session)(result->stream_id, std::move(result->cipher), std::move(result->stream), peer,
                       std::move(result->receiver_id));
}

void accept_loop(const Shared& shared, TcpListener listener, std::uint16_t port) {
  logger()->info("[HANDSHAKE] Listening on port {}", port);
  support::net::HandshakePlaces places(
      {MAX_HANDSHAKES_IN_FLIGHT, MAX_HANDSHAKES_PER_ADDRESS, HANDSHAKE_DEADLINE});
  // A crowd of connections must not turn into a crowd of log lines.
  support::log::RepeatedLine dropping;
  support::log::RepeatedLine refusing;
  const auto log_drop = [&](const std::string& peer) {
    if (auto suffix = dropping.occur()) {
      logger()->warn("[HANDSHAKE] Too many handshakes in progress; dropping {}{}", peer, *suffix);
    }
  };
  while (shared.running->load()) {
    for (const auto& peer : places.expire()) log_drop(peer);
    auto accepted = listener.accept(ACCEPT_WAIT);
    if (!accepted) {
      logger()->error("[HANDSHAKE] Accept error: {}", accepted.error());
      std::this_thread::sleep_for(ACCEPT_WAIT);
      continue;
    }
    if (!accepted->has_value()) continue;  // nothing waiting within 50 ms
    TcpStream stream = std::move(**accepted);
    auto peer_addr = stream.peer_addr();
    if (!peer_addr) continue;  // gone already; the stream closes here
    std::string peer = peer_addr->to_string();
    logger()->info("[HANDSHAKE] Connection from {}", peer);

    auto admission = places.admit(*peer_addr, stream);
    for (const auto& dropped : admission.dropped) log_drop(dropped);
    if (!admission.ticket) {
      if (admission.refused == support::net::HandshakePlaces::Refusal::Penalty) {
        if (auto line = support::net::refuse_paused(stream, *peer_addr, admission.pause, refusing)) {
          logger()->warn("[HANDSHAKE] {}", *line);
        }
      } else {
        stream.close();
        log_drop(peer);
      }
      continue;
    }
    std::shared_ptr<support::net::HandshakePlaces::Ticket> place(std::move(admission.ticket));
    try {
      std::thread([shared, stream = std::move(stream), peer, place]() mutable {
        support::run_guarded(logger(), "[HANDSHAKE]",
                             [&] { run_connection(shared, std::move(stream), peer, *place); });
      }).detach();
    } catch (const std::system_error& e) {
      // The place goes with the last copy; the sender is not to blame for it.
      place->answered();
      logger()->error("[HANDSHAKE] Could not start a handshake thread for {}: {}", peer, e.what());
    }
  }
  logger()->info("[HANDSHAKE] Listener stopped");
}

}  // namespace

std::expected<std::thread, std::string> spawn_handshake_listener(std::shared_ptr<std::atomic<bool>> running,
                                                                 std::shared_ptr<StreamIdSet> streams_in_use,
                                                                 std::shared_ptr<EndpointIdSet> active_ids,
                                                                 SessionCallback on_session, std::uint16_t port) {
  auto listener = TcpListener::bind(support::net::SocketAddr::ipv4_any(port), support::net::LISTEN_BACKLOG);
  if (!listener) return std::unexpected(fmt::format("Failed to bind handshake port {}: {}", port, listener.error()));
  int flags = ::fcntl(listener->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(
        fmt::format("Failed to set handshake listener non-blocking: {}", support::net::errno_text(errno)));
  }
  Shared shared{std::move(running), std::move(streams_in_use), std::move(active_ids),
                std::make_shared<const SessionCallback>(std::move(on_session))};
  return std::thread([shared = std::move(shared), listener = std::move(*listener), port]() mutable {
    support::run_guarded(logger(), "[HANDSHAKE]", [&] { accept_loop(shared, std::move(listener), port); });
  });
}

}  // namespace quorbel::audio
