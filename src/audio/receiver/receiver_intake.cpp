// Inbound sessions: admission of what the handshake listener agreed, one control thread
// per session watching its control link, and the demultiplexer that files every
// authenticated datagram into its session's jitter buffer.

#include <cerrno>
#include <thread>

#include "audio/link/control_link.hpp"
#include "audio/receiver/receiver.hpp"
#include "audio/signal/protocol.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/net/sockets.hpp"
#include "support/thread.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::receiver");
  return instance;
}

struct ControlThreadParts {
  SessionCipher cipher;
  support::net::TcpStream stream;
  std::uint32_t stream_id;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<StreamIdSet> streams_in_use;
};

void run_control_thread(ControlThreadParts parts) {
  if (auto info = read_sender_info(parts.stream, parts.cipher)) {
    logger()->info("[RECEIVER] Stream {} is \"{}\" ({})", parts.stream_id, info->label, info->id);
    if (auto sessions = parts.sessions->lock()) {
      auto it = (*sessions)->find(parts.stream_id);
      if (it != (*sessions)->end()) {
        it->second.sender = SenderIdentity{info->id, info->label};
      }
    }
  }
  const bool peer_ended = watch_control_link(std::move(parts.stream), *parts.stop, *parts.running);
  if (!peer_ended) {
    // Whoever set the flag removes the session.
    return;
  }
  bool removed = false;
  if (auto sessions = parts.sessions->lock()) {
    auto it = (*sessions)->find(parts.stream_id);
    // A newer session may have been admitted under the same id after this one was
    // stopped; it is not this thread's to remove.
    if (it != (*sessions)->end() && it->second.stop == parts.stop) {
      (*sessions)->erase(it);
      removed = true;
    }
  }
  if (!removed) return;
  if (auto streams = parts.streams_in_use->lock()) {
    (*streams)->erase(parts.stream_id);
  }
  logger()->info("[RECEIVER] Stream {} closed", parts.stream_id);
}

}  // namespace

std::string mixer_key_for(const std::optional<std::string>& output_device_id) {
  if (!output_device_id || output_device_id->empty() || *output_device_id == "default") return "default";
  return *output_device_id;
}

std::string peer_ip_of(const std::string& peer) {
  const auto colon = peer.rfind(':');
  if (colon == std::string::npos || colon + 1 >= peer.size()) return peer;
  std::string host = peer.substr(0, colon);
  const std::string port_text = peer.substr(colon + 1);
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return peer;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return peer;
  }
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  auto addr = support::net::SocketAddr::parse_ip(host, static_cast<std::uint16_t>(port));
  if (!addr) return peer;
  // An IPv6 address with a port is only an address when it is bracketed.
  if (addr->family() == AF_INET6 && !bracketed) return peer;
  if (addr->family() == AF_INET && bracketed) return peer;
  return addr->ip_text();
}

SessionCallback make_session_callback(IntakeShared shared) {
  return [shared](std::uint32_t stream_id, SessionCipher cipher, support::net::TcpStream stream, std::string peer,
                  std::string endpoint_id) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto jitter = std::make_shared<JitterCell>();
    std::string peer_ip = peer_ip_of(peer);

    bool admitted = false;
    {
      auto sessions = shared.sessions->lock();
      if (!sessions) {
        // Turned away without a word; the cipher's key is wiped when it goes.
        stream.close();
        return;
      }
      bool endpoint_running = false;
      if (shared.running->load()) {
        if (auto active = shared.active_ids->lock()) {
          endpoint_running = (*active)->contains(endpoint_id);
        }
      }
      if (!endpoint_running) {
        logger()->info("[RECEIVER] Dropping stream {}: receiver stopped", stream_id);
      } else if ((*sessions)->size() >= MAX_INBOUND_SESSIONS) {
        logger()->warn("[RECEIVER] Too many streams; dropping one from {}", peer);
      } else {
        if (auto old = (*sessions)->find(stream_id); old != (*sessions)->end()) {
          // A session replaced under its id is discarded; its control thread must end too.
          old->second.stop->store(true);
        }
        (*sessions)->insert_or_assign(stream_id, InboundSession{endpoint_id, peer_ip, std::nullopt, jitter, stop, cipher});
        if (auto streams = shared.streams_in_use->lock()) {
          (*streams)->insert(stream_id);
        }
        admitted = true;
      }
    }
    if (!admitted) {
      stream.close();
      return;
    }
    logger()->info("[RECEIVER] Inbound stream {} → {} from {}", stream_id, endpoint_id, peer);
    ControlThreadParts parts{std::move(cipher), std::move(stream), stream_id,       shared.sessions,
                             stop,              shared.running,    shared.streams_in_use};
    std::thread([parts = std::move(parts)]() mutable {
      support::run_guarded(logger(), "[RECEIVER]", [&] { run_control_thread(std::move(parts)); });
    }).detach();
  };
}

void run_demultiplexer(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<SessionTable> sessions,
                       std::shared_ptr<std::atomic<std::uint64_t>> packets, support::net::UdpSocket socket) {
  logger()->info("[RECEIVER] UDP demux started on {}", AUDIO_UDP_PORT);
  // A datagram stamped late by a busy machine reads as network jitter and deepens the
  // jitter buffer; real-time scheduling, where granted, keeps the stamp at its arrival.
  if (auto raised = support::request_real_time(support::AUDIO_REAL_TIME_PRIORITY); !raised) {
    logger()->debug("[RECEIVER] UDP demux runs at normal priority: {}", raised.error());
  }
  std::vector<std::uint8_t> buffer(RECV_BUFFER_LEN, 0);
  support::log::RepeatedLine udp_error;
  bool failing = false;
  while (running->load()) {
    auto received = socket.recv_from(buffer, DEMUX_READ_TIMEOUT);
    if (!received) {
      if (auto suffix = udp_error.occur()) logger()->error("[RECEIVER] UDP error: {}{}", received.error(), *suffix);
      // A single failure is retried at once; one that persists (the socket itself broke)
      // is retried after a pause instead of spinning a processor.
      if (failing) std::this_thread::sleep_for(DEMUX_ERROR_PAUSE);
      failing = true;
      continue;
    }
    failing = false;
    if (!*received) continue;  // timed out: look at the flag again
    const std::span<const std::uint8_t> datagram(buffer.data(), (*received)->size);

    // One rule set for every datagram: the same acceptance the table tests and the fuzz
    // target run. The table is taken only for a datagram whose header passed, and held
    // until its payload is filed.
    bool authenticated = false;
    {
      std::optional<SessionTable::Guard> table;
      std::shared_ptr<JitterCell> jitter;
      auto opened = accept_datagram(datagram, (*received)->from, [&](std::uint32_t stream_id) -> const SessionCipher* {
        auto locked = sessions->lock();
        if (!locked) return nullptr;
        table.emplace(std::move(*locked));
        auto it = (*table)->find(stream_id);
        if (it == (*table)->end()) return nullptr;
        jitter = it->second.jitter;
        return &it->second.cipher;
      });
      if (!opened) continue;
      authenticated = true;
      if (auto buffer = jitter->lock()) {
        (*buffer)->push_packet(opened->header.sequence, EncodedPacket{std::move(opened->payload), opened->header.kind});
      }
    }
    if (authenticated) {
      const auto before = packets->fetch_add(1);
      if (before % 100 == 0) {
        logger()->debug("[RECEIVER] Received packet #{}", before);
      }
    }
  }
  logger()->info("[RECEIVER] UDP demux stopped");
}

}  // namespace quorbel::audio
