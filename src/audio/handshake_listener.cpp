#include "audio/handshake_listener.hpp"

#include <fcntl.h>

#include <chrono>
#include <system_error>

#include "audio/handshake.hpp"
#include "support/log.hpp"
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
  std::shared_ptr<std::atomic<int>> in_flight;
};

// Gives a handshake place back however the connection thread ends.
struct InFlightRelease {
  std::shared_ptr<std::atomic<int>> counter;
  explicit InFlightRelease(std::shared_ptr<std::atomic<int>> c) : counter(std::move(c)) {}
  InFlightRelease(InFlightRelease&&) noexcept = default;
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  InFlightRelease& operator=(InFlightRelease&&) = delete;
  ~InFlightRelease() {
    if (counter) counter->fetch_sub(1);
  }
};

void run_connection(const Shared& shared, TcpStream stream, const std::string& peer) {
  // Copies, one lock at a time, never held during network I/O.
  auto streams = shared.streams_in_use->snapshot_or_default();
  auto ids = shared.active_ids->snapshot_or_default();
  auto result = accept_handshake(std::move(stream), streams, ids);
  if (!result) {
    logger()->warn("[HANDSHAKE] Failed from {}: {}", peer, result.error());
    return;
  }
  logger()->info("[HANDSHAKE] Session {} → {} from {}", result->stream_id, result->receiver_id, peer);
  (*shared.on_session)(result->stream_id, std::move(result->cipher), std::move(result->stream), peer,
                       std::move(result->receiver_id));
}

void accept_loop(const Shared& shared, TcpListener listener, std::uint16_t port) {
  logger()->info("[HANDSHAKE] Listening on port {}", port);
  while (shared.running->load()) {
    auto accepted = listener.accept(ACCEPT_WAIT);
    if (!accepted) {
      logger()->error("[HANDSHAKE] Accept error: {}", accepted.error());
      std::this_thread::sleep_for(ACCEPT_WAIT);
      continue;
    }
    if (!accepted->has_value()) continue;  // nothing waiting within 50 ms
    TcpStream stream = std::move(**accepted);
    auto peer_addr = stream.peer_addr();
    std::string peer = peer_addr ? peer_addr->to_string() : std::string("unknown peer");
    logger()->info("[HANDSHAKE] Connection from {}", peer);

    if (shared.in_flight->fetch_add(1) >= MAX_HANDSHAKES_IN_FLIGHT) {
      shared.in_flight->fetch_sub(1);
      stream.close();
      logger()->warn("[HANDSHAKE] Too many handshakes in progress; dropping {}", peer);
      continue;
    }
    InFlightRelease release(shared.in_flight);
    try {
      std::thread([shared, stream = std::move(stream), peer, release = std::move(release)]() mutable {
        support::run_guarded(logger(), "[HANDSHAKE]", [&] { run_connection(shared, std::move(stream), peer); });
      }).detach();
    } catch (const std::system_error& e) {
      // The lambda (and with it the place) is already released when construction fails.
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
  auto listener = TcpListener::bind(support::net::SocketAddr::ipv4_any(port));
  if (!listener) return std::unexpected(fmt::format("Failed to bind handshake port {}: {}", port, listener.error()));
  int flags = ::fcntl(listener->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(
        fmt::format("Failed to set handshake listener non-blocking: {}", support::net::errno_text(errno)));
  }
  Shared shared{std::move(running), std::move(streams_in_use), std::move(active_ids),
                std::make_shared<const SessionCallback>(std::move(on_session)), std::make_shared<std::atomic<int>>(0)};
  return std::thread([shared = std::move(shared), listener = std::move(*listener), port]() mutable {
    support::run_guarded(logger(), "[HANDSHAKE]", [&] { accept_loop(shared, std::move(listener), port); });
  });
}

}  // namespace quorbel::audio
