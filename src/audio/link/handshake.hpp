#pragma once
// The three-message session handshake on TCP port 45680: the sender's hello (its ephemeral
// X25519 key and the destination receiver endpoint), the receiver's reply (its ephemeral
// key, a status, the stream id and its key confirmation) and the sender's confirmation.
// The connection then stays open as the session's control link.
//
// Every message starts with "TOH1", the handshake format version 1 and the protocol
// version 3. Integers are little-endian.
//
//   hello  (102): magic, 1, 3, sender public key (32), destination id (64, zero-padded)
//   reply   (68): magic, 1, 3, receiver public key (32), status (1), stream id (4),
//                 receiver confirmation (25; zeros unless accepted)
//   confirm (25): sender confirmation

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "audio/link/crypto.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::support::net {
class LastMessageWatch;
}

namespace quorbel::audio {

inline constexpr std::array<std::uint8_t, 4> HANDSHAKE_MAGIC = {'T', 'O', 'H', '1'};
inline constexpr std::uint8_t HANDSHAKE_FORMAT_VERSION = 1;
inline constexpr std::size_t HELLO_LEN = 102;
inline constexpr std::size_t REPLY_LEN = 68;
inline constexpr std::size_t DESTINATION_ID_LEN = 64;

enum class HandshakeStatus : std::uint8_t {
  Accepted = 0,
  VersionMismatch = 2,
  UnknownReceiver = 3,
};

struct HelloMessage {
  std::uint8_t format_version = HANDSHAKE_FORMAT_VERSION;
  std::uint8_t protocol_version = PROTOCOL_VERSION;
  PublicKey sender_public{};
  std::array<std::uint8_t, DESTINATION_ID_LEN> destination{};
};

struct ReplyMessage {
  std::uint8_t format_version = HANDSHAKE_FORMAT_VERSION;
  std::uint8_t protocol_version = PROTOCOL_VERSION;
  PublicKey receiver_public{};
  std::uint8_t status = 0;
  std::uint32_t stream_id = 0;
  Confirmation confirmation{};
};

std::array<std::uint8_t, HELLO_LEN> encode_hello(const HelloMessage& hello);
std::array<std::uint8_t, REPLY_LEN> encode_reply(const ReplyMessage& reply);
// Nothing unless the bytes are exactly one message long and start with the magic; the
// versions are left for the caller to judge.
std::optional<HelloMessage> parse_hello(std::span<const std::uint8_t> bytes);
std::optional<ReplyMessage> parse_reply(std::span<const std::uint8_t> bytes);

// The destination id a hello names: the field up to its first zero byte, decoded with
// invalid UTF-8 replaced, trimmed of white space.
std::string hello_destination(const HelloMessage& hello);

// The failure of the sender's side. A fatal one will not go away by retrying.
struct AudioHandshakeError {
  std::string message;
  bool fatal = false;
};

struct SenderSession {
  SessionCipher cipher;
  std::uint32_t stream_id = 0;
  support::net::TcpStream stream;  // prepared as control link
};

struct ReceiverSession {
  support::net::TcpStream stream;  // prepared as control link
  SessionCipher cipher;
  std::uint32_t stream_id = 0;
  std::string receiver_id;
};

// The sender's side: connects to host (an IP literal; a bare IPv6 address is bracketed)
// on the handshake port and runs the exchange. Logs nothing; the caller does.
std::expected<SenderSession, AudioHandshakeError> try_handshake(std::string_view host, std::string_view destination_id,
                                                                std::uint16_t port = HANDSHAKE_TCP_PORT);

// The same exchange on a stream already connected to a receiver's handshake port (one
// whose source address the caller chose).
std::expected<SenderSession, AudioHandshakeError> sender_handshake(support::net::TcpStream stream,
                                                                   std::string_view destination_id);
// The receiver's side on an accepted connection. The two sets are the caller's copies,
// taken when the connection arrived; the stream is closed on every failure. watch, when
// given, is told before and after the read of the sender's confirmation.
std::expected<ReceiverSession, std::string> accept_handshake(support::net::TcpStream stream,
                                                             const std::set<std::uint32_t>& streams_in_use,
                                                             const std::set<std::string>& active_ids,
                                                             support::net::LastMessageWatch* watch = nullptr);

// True for a failure of accept_handshake whose reply already told the sender why (a
// version mismatch, an unknown or stopped receiver): the sender spoke the protocol to its
// end.
bool answered_refusal(std::string_view accept_error);

// How a control link notices a peer that vanished without closing it (power lost, cable
// pulled): keep-alive probes once the link has been quiet for `idle`, then every
// `interval` while they go unanswered; the link is given up after `count` unanswered
// probes, or once nothing has been acknowledged for `user_timeout` (unanswered probes and
// sent data alike; 0 leaves the system's rule for data, about 15 minutes of retries).
struct KeepAlive {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int count;
  support::net::Millis user_timeout;
};

// After the sender-information frame a control link carries nothing, so both ends probe
// for the whole session, one round about every 5 s each. A round is lost when the probe
// or its answer is, 1 - (1 - p)^2 at a loss of p each way, and the kernel sends no
// retransmission of a probe, only the next probe. Giving up after 3 lost rounds (2 s
// apart) thus ended a session every few minutes on a link losing 10 %; 25 rounds 1 s
// apart all lost is under 1e-11 per round even at 20 %, while a peer that vanished is
// still given up 30 s after its last answer.
inline constexpr KeepAlive CONTROL_LINK_KEEPALIVE{std::chrono::seconds(5), std::chrono::seconds(1), 25,
                                                  support::net::Millis(30000)};

// Turns keep-alive on with these settings; the first setting that fails is reported.
std::expected<void, std::string> set_keepalive(support::net::TcpStream& stream, const KeepAlive& keepalive);

// Switches TCP_NODELAY on, removes socket timeouts and turns on the control link's
// keep-alive (CONTROL_LINK_KEEPALIVE). Failures are ignored.
void prepare_control_stream(support::net::TcpStream& stream);

}  // namespace quorbel::audio
