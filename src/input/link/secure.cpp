#include "input/link/secure.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "crypto/noise/handshake_state.hpp"
#include "i18n/i18n.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"
#include "support/net/handshake_places.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input {

namespace net = support::net;
using std::chrono::milliseconds;

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::secure");
  return log;
}

constexpr const char* LINK_POISONED = "Link poisoned";
// The most a handshake message adds to its payload: e, an encrypted s and two tags.
constexpr std::size_t HANDSHAKE_OVERHEAD = 32 + 32 + 16 + 16;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace

// Builds the two halves around one finished handshake (friend of both).
struct LinkParts {
  static EstablishedLink make(crypto::noise::TransportState transport, net::TcpStream socket, std::string fingerprint,
                              std::string name, std::uint32_t code) {
    auto shared_transport = std::make_shared<detail::Transport>(std::move(transport));
    // One socket shared by both halves: it closes when the last of them goes, and
    // shutting it down from the sender wakes a reader blocked on it.
    auto shared_socket = std::make_shared<net::TcpStream>(std::move(socket));
    EstablishedLink link;
    link.sender = LinkSender(std::make_shared<detail::SenderInner>(shared_transport, shared_socket));
    link.receiver = LinkReceiver(shared_transport, shared_socket);
    link.peer_fingerprint = std::move(fingerprint);
    link.peer_name = std::move(name);
    link.code = code;
    return link;
  }
};

HandshakeError version_error(std::string_view peer_version) {
  return HandshakeError(
      i18n::tr(fmt::format("Peer speaks input protocol {}, this device {}; update both", peer_version, LINK_VERSION),
               fmt::format("O outro dispositivo usa o protocolo de entrada {} e este usa o {}; atualize os dois",
                           peer_version, LINK_VERSION)),
      false);
}

std::expected<void, HandshakeError> read_preamble(net::TcpStream& socket, milliseconds timeout) {
  std::array<std::uint8_t, PREAMBLE.size()> got{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A peer that hangs up before its first byte refused this connection (a busy listener
  // does that); one that stops half way or says something else does not speak this
  // protocol.
  auto first = socket.read_some(std::span(got).first(1), timeout);
  if (!first || *first == 0) {
    const std::string why = first ? std::string("connection closed") : first.error();
    HandshakeError error("No preamble: " + why, true);
    error.closed_before_preamble = !first ? why == net::errno_text(ECONNRESET) : true;
    return std::unexpected(std::move(error));
  }
  if (auto r = socket.read_exact_until(std::span(got).subspan(1), deadline); !r) {
    return std::unexpected(HandshakeError("No preamble: " + r.error(), true));
  }
  if (std::memcmp(got.data(), PREAMBLE.data(), 4) == 0) {
    if (got[4] == LINK_VERSION) return {};
    return std::unexpected(version_error(std::to_string(got[4])));
  }
  // Versions 1 and 2 opened with a frame length of 32 (a bare Noise message 1).
  if (got[0] == 0x00 && got[1] == 0x20) return std::unexpected(version_error(i18n::tr("1 or 2", "1 ou 2")));
  return std::unexpected(HandshakeError(fmt::format("Not Quorbel (starts with {})", hex_bytes(got)), true));
}

std::expected<void, std::string> write_opening(net::TcpStream& socket, std::span<const std::uint8_t> message,
                                               milliseconds timeout) {
  if (message.size() > 0xFFFF) return std::unexpected(std::string("frame too long"));
  std::vector<std::uint8_t> out;
  out.reserve(PREAMBLE.size() + 2 + message.size());
  out.insert(out.end(), PREAMBLE.begin(), PREAMBLE.end());
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return socket.write_all(out, timeout);
}

std::expected<void, std::string> write_frame(net::TcpStream& socket, std::span<const std::uint8_t> message,
                                             milliseconds timeout) {
  if (message.size() > 0xFFFF) return std::unexpected(std::string("frame too long"));
  std::vector<std::uint8_t> out;
  out.reserve(2 + message.size());
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return socket.write_all(out, timeout);
}

std::expected<void, std::string> read_frame(net::TcpStream& socket, std::vector<std::uint8_t>& out,
                                            milliseconds timeout) {
  // An idle link may wait the whole limit for a frame to begin; once it has begun, the
  // whole frame must be in within the limit, so a peer that trickles bytes cannot hold
  // the connection (and its place among the open ones) for longer than that.
  auto started = socket.wait_readable(timeout);
  if (!started) return std::unexpected(started.error());
  if (*started == net::Wait::Timeout) return std::unexpected(std::string("timed out"));
  const std::optional<net::Deadline> deadline =
      timeout.count() > 0 ? std::optional(std::chrono::steady_clock::now() + timeout) : std::nullopt;
  std::array<std::uint8_t, 2> len{};
  if (auto r = socket.read_exact_until(len, deadline); !r) return r;
  out.resize(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  if (out.empty()) return {};
  return socket.read_exact_until(out, deadline);
}

void limit_send_queue(net::TcpStream& socket) {
  if (auto r = net::set_int_option(socket.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, SEND_QUEUE_LIMIT, "TCP_NOTSENT_LOWAT");
      !r) {
    logger()->debug("[INPUT] Can't limit the send queue: {}", r.error());
  }
}

std::uint32_t confirm_code(const crypto::noise::Hash& handshake_hash) {
  return support::le::get32(handshake_hash.data()) % 1000000;
}

std::string sanitize_name(std::string_view name) {
  constexpr std::size_t MAX_CHARS = 64;
  std::string out(support::utf8::trim(support::utf8::drop_controls(name, MAX_CHARS)));
  if (out.empty()) return "Unknown device";
  return out;
}

namespace {

std::expected<EstablishedLink, HandshakeError> run_handshake(net::TcpStream socket,
                                                             const crypto::noise::SecretKey& private_key,
                                                             std::string_view own_name, bool initiator,
                                                             const crypto::noise::SecretKey* ephemeral,
                                                             net::LastMessageWatch* watch) {
  (void)socket.set_nodelay(true);
  const milliseconds write_timeout = HANDSHAKE_TIMEOUT;
  if (!initiator) {
    if (auto r = read_preamble(socket, PREAMBLE_TIMEOUT); !r) return std::unexpected(r.error());
  }
  const milliseconds read_timeout = HANDSHAKE_TIMEOUT;

  if (auto ok = crypto::noise::init(); !ok) return std::unexpected(HandshakeError("Bad Noise params: " + ok.error()));
  using crypto::noise::HandshakeState;
  HandshakeState state(initiator ? HandshakeState::Role::Initiator : HandshakeState::Role::Responder, PREAMBLE,
                       private_key);
  if (ephemeral != nullptr) state.set_ephemeral_for_test(*ephemeral);

  auto hello = InputMsg(InputMsg::Hello{LINK_VERSION, std::string(own_name)}).encode();
  if (!hello) return std::unexpected(HandshakeError("Handshake failed: " + hello.error()));
  // Handshake messages may be up to 65535 bytes, but ours carry one Hello: the buffers
  // take what this message needs (the Noise layer refuses anything over the limit).
  std::vector<std::uint8_t> out(std::min(LINK_BUFFER_LEN, hello->size() + HANDSHAKE_OVERHEAD));
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> frame;
  std::size_t peer_payload_len = 0;

  auto io = [](const std::string& e) { return std::unexpected(HandshakeError("Handshake I/O: " + e)); };
  auto noise_fail = [](const std::string& e) { return std::unexpected(HandshakeError("Handshake failed: " + e)); };

  if (initiator) {
    auto n1 = state.write_message({}, out);
    if (!n1) return noise_fail(n1.error());
    if (auto r = write_opening(socket, std::span(out).first(*n1), write_timeout); !r) {
      // Turned away at once: the peer hung up before our opening could go out.
      if (r.error() == net::errno_text(ECONNRESET) || r.error() == net::errno_text(EPIPE)) {
        HandshakeError error("No preamble: " + r.error(), true);
        error.closed_before_preamble = true;
        return std::unexpected(std::move(error));
      }
      return io(r.error());
    }
    if (auto r = read_preamble(socket, read_timeout); !r) return std::unexpected(r.error());
    if (auto r = read_frame(socket, frame, read_timeout); !r) return io(r.error());
    in.resize(frame.size());
    auto p2 = state.read_message(frame, in);
    if (!p2) return noise_fail(p2.error());
    peer_payload_len = *p2;
    auto n3 = state.write_message(*hello, out);
    if (!n3) return noise_fail(n3.error());
    if (auto r = write_frame(socket, std::span(out).first(*n3), write_timeout); !r) return io(r.error());
  } else {
    if (auto r = read_frame(socket, frame, read_timeout); !r) return io(r.error());
    // Whatever the initiator put in message 1 is not looked at.
    in.resize(frame.size());
    auto p1 = state.read_message(frame, in);
    if (!p1) return noise_fail(p1.error());
    auto n2 = state.write_message(*hello, out);
    if (!n2) return noise_fail(n2.error());
    // Message 3, the initiator's last, may come as soon as message 2 is out: the watch
    // knows of it before. It is a frame, and its length is told before any of it is read.
    net::LastMessageRead done_with_message_3(watch);
    const std::size_t before = PREAMBLE.size() + 2 + frame.size();
    if (watch != nullptr) watch->expecting(socket, before, std::nullopt);
    if (auto r = write_opening(socket, std::span(out).first(*n2), write_timeout); !r) return io(r.error());
    if (watch != nullptr) {
      auto ready = socket.wait_readable(read_timeout);
      if (!ready) return io(ready.error());
      if (*ready == net::Wait::Timeout) return io("timed out");
      std::array<std::uint8_t, 2> len{};
      if (socket.peek(len) == len.size()) {
        watch->expecting(socket, before, 2 + (static_cast<std::size_t>(len[0]) << 8 | len[1]));
      } else {
        watch->read();  // a length that arrives split: not watched any further
      }
    }
    auto last = read_frame(socket, frame, read_timeout);
    done_with_message_3.done();
    if (!last) return io(last.error());
    in.resize(frame.size());
    auto p3 = state.read_message(frame, in);
    if (!p3) return noise_fail(p3.error());
    peer_payload_len = *p3;
  }

  auto peer = InputMsg::decode(std::span(in).first(peer_payload_len));
  const InputMsg::Hello* peer_hello = peer ? peer->get_if<InputMsg::Hello>() : nullptr;
  if (peer_hello == nullptr) return std::unexpected(HandshakeError("Peer sent an invalid hello"));
  if (peer_hello->version != LINK_VERSION) return std::unexpected(version_error(std::to_string(peer_hello->version)));

  auto remote = state.remote_static();
  if (!remote) return std::unexpected(HandshakeError("Peer sent no identity key"));
  std::uint32_t code = confirm_code(state.handshake_hash());
  auto transport = state.into_transport();
  if (!transport) return noise_fail(transport.error());

  limit_send_queue(socket);
  return LinkParts::make(std::move(*transport), std::move(socket), fingerprint(*remote),
                         sanitize_name(peer_hello->name), code);
}

}  // namespace

std::expected<EstablishedLink, HandshakeError> handshake(net::TcpStream socket,
                                                         const crypto::noise::SecretKey& private_key,
                                                         std::string_view own_name, bool initiator,
                                                         net::LastMessageWatch* watch) {
  return run_handshake(std::move(socket), private_key, own_name, initiator, nullptr, watch);
}

std::expected<EstablishedLink, HandshakeError> handshake_with_ephemeral_for_test(
    net::TcpStream socket, const crypto::noise::SecretKey& private_key, std::string_view own_name, bool initiator,
    const crypto::noise::SecretKey& ephemeral) {
  return run_handshake(std::move(socket), private_key, own_name, initiator, &ephemeral, nullptr);
}

std::expected<EstablishedLink, std::string> connect(std::string_view host, const Identity& identity,
                                                    std::string_view own_name) {
  auto addr = net::parse_socket_addr(net::host_port_text(host, INPUT_PORT));
  if (!addr) return std::unexpected(fmt::format("Invalid address {}: {}", host, addr.error()));

  auto stream = net::TcpStream::connect(*addr, CONNECT_TIMEOUT);
  if (!stream) {
    const std::string& why = stream.error();
    // The socket layer reports a connect that ran out of time with this text and any
    // other failure with the system's text for its errno.
    if (why == net::errno_text(ECONNREFUSED)) {
      return std::unexpected(i18n::tr(
          fmt::format("{} isn't accepting keyboard and mouse. Check that Quorbel is open there with \"Let other "
                      "devices control this one\" turned on.",
                      host),
          fmt::format("{} não está aceitando teclado e mouse. Verifique se o Quorbel está aberto lá com \"Permitir "
                      "que outros dispositivos controlem este\" ativado.",
                      host)));
    }
    if (why == "connection timed out" || why == net::errno_text(ETIMEDOUT)) {
      return std::unexpected(
          i18n::tr(fmt::format("{} didn't answer on port {}. A firewall there may be blocking Quorbel.", host,
                               INPUT_PORT),
                   fmt::format("{} não respondeu na porta {}. Um firewall lá pode estar bloqueando o Quorbel.", host,
                               INPUT_PORT)));
    }
    return std::unexpected(i18n::tr(fmt::format("Connect to {} failed: {}", host, why),
                                    fmt::format("Falha ao conectar a {}: {}", host, why)));
  }

  auto link = handshake(std::move(*stream), identity.private_key, own_name, true);
  if (!link) {
    if (link.error().closed_before_preamble) {
      return std::unexpected(i18n::tr(
          fmt::format("{} closed the connection before the Quorbel handshake. It may be busy with other "
                      "connections: try again in a moment.",
                      host),
          fmt::format("{} fechou a conexão antes do handshake do Quorbel. Ele pode estar ocupado com outras "
                      "conexões: tente de novo em instantes.",
                      host)));
    }
    if (link.error().not_quorbel) {
      return std::unexpected(i18n::tr(
          fmt::format("{} didn't start the Quorbel handshake. If Quorbel is open there, it's an older version: "
                      "update both.",
                      host),
          fmt::format("{} não iniciou o handshake do Quorbel. Se o Quorbel está aberto lá, é uma versão mais "
                      "antiga: atualize os dois.",
                      host)));
    }
    return std::unexpected(link.error().message);
  }
  return std::move(*link);
}

std::expected<void, std::string> LinkSender::send(const InputMsg& message) const {
  auto plain = message.encode();
  if (!plain) return std::unexpected(plain.error());
  if (!inner_) return std::unexpected(std::string("Send: not connected"));
  auto socket = inner_->socket.lock();
  if (!socket) return std::unexpected(std::string(LINK_POISONED));
  // One buffer holds the whole frame: the length, then the ciphertext and its tag.
  std::vector<std::uint8_t> frame(2 + plain->size() + crypto::noise::TAG_LEN);
  {
    auto transport = inner_->transport->lock();
    if (!transport) return std::unexpected(std::string(LINK_POISONED));
    auto n = (*transport)->write_message(*plain, std::span(frame).subspan(2));
    if (!n) return std::unexpected("Encrypt: " + n.error());
  }
  const std::size_t sealed = frame.size() - 2;
  frame[0] = static_cast<std::uint8_t>(sealed >> 8);
  frame[1] = static_cast<std::uint8_t>(sealed);
  // Still under the socket mutex, so no later nonce can overtake this frame.
  if (auto r = (**socket)->write_all(frame, LINK_TIMEOUT); !r) return std::unexpected("Send: " + r.error());
  return {};
}

void LinkSender::close() const {
  if (!inner_) return;
  inner_->closer->shutdown_both();
}

void LinkSender::poison_for_test(Lock which) const {
  if (!inner_) return;
  if (which == Lock::Socket) {
    inner_->socket.poison_for_test();
  } else {
    inner_->transport->poison_for_test();
  }
}

bool LinkReceiver::quiet_for(milliseconds span) const {
  if (!socket_) return true;
  pollfd p{socket_->fd(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(span.count()));
  } while (ready < 0 && errno == EINTR);
  return ready <= 0;
}

std::expected<InputMsg, std::string> LinkReceiver::recv() {
  if (!socket_) return std::unexpected(std::string("Receive: not connected"));
  if (auto r = read_frame(*socket_, frame_, LINK_TIMEOUT); !r) return std::unexpected("Receive: " + r.error());
  std::size_t n = 0;
  {
    auto transport = transport_->lock();
    if (!transport) return std::unexpected(std::string(LINK_POISONED));
    auto got = (*transport)->read_message(frame_, plain_);
    if (!got) return std::unexpected("Decrypt: " + got.error());
    n = *got;
  }
  auto message = InputMsg::decode(std::span(plain_).first(n));
  if (!message) return std::unexpected(std::string("Malformed message"));
  return std::move(*message);
}

}  // namespace quorbel::input
