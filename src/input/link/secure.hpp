#pragma once
// The secure input link: one TCP connection to port 45681 between the controlling device
// (the Noise initiator, which dials) and the controlled device (the responder).
//
//   I -> R   "QBIN" 3, then a frame with Noise message 1 (e), one write
//   R -> I   "QBIN" 3, then a frame with message 2 (e, ee, s, es) carrying R's Hello
//   I -> R   a frame with message 3 (s, se) carrying I's Hello
//   then     one frame per encrypted InputMsg, both ways
//
// A frame is a 2-byte big-endian length and that many bytes. The five preamble bytes are
// the Noise prologue, so a peer that saw other bytes cannot complete the handshake. Both
// sides draw the same six-digit confirm code from the final handshake hash for the users
// to compare.
//
// Lock order on one link: the socket mutex, then the transport mutex. A send holds the
// socket mutex from encryption to the end of its write, so frames reach the wire in the
// order of their nonces however many threads send; a receive takes only the transport
// mutex and only while it decrypts; a close takes neither, so it returns at once even
// while a send waits for room on a full socket (which the close then wakes).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/link/identity.hpp"
#include "crypto/noise/transport_state.hpp"
#include "input/link/protocol.hpp"
#include "support/guarded.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::support::net {
class LastMessageWatch;
}

namespace quorbel::input {

inline constexpr std::uint16_t INPUT_PORT = 45681;
inline constexpr std::uint8_t LINK_VERSION = 3;
inline constexpr std::array<std::uint8_t, 5> PREAMBLE = {'Q', 'B', 'I', 'N', LINK_VERSION};
// Room for any handshake message and for the plaintext of any frame.
inline constexpr std::size_t LINK_BUFFER_LEN = 65535;

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{800};
inline constexpr std::chrono::milliseconds PREAMBLE_TIMEOUT{1000};   // responder's wait for the opening
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{4000};  // every other handshake read and write
inline constexpr std::chrono::milliseconds LINK_TIMEOUT{3000};       // reads and writes of an open link
inline constexpr int SEND_QUEUE_LIMIT = 65536;                       // TCP_NOTSENT_LOWAT

// Why a handshake failed. not_quorbel is set only when the peer sent no preamble or one
// of another protocol: the peer does not speak this protocol at all.
struct HandshakeError {
  std::string message;
  bool not_quorbel = false;
  // The peer hung up before the first byte of its preamble (not_quorbel is set too).
  bool closed_before_preamble = false;

  HandshakeError() = default;
  // From a plain text: the flag is clear.
  HandshakeError(std::string text) : message(std::move(text)) {}  // NOLINT: implicit on purpose
  HandshakeError(std::string text, bool foreign) : message(std::move(text)), not_quorbel(foreign) {}
  const std::string& to_string() const { return message; }
};

namespace detail {
using Transport = support::Guarded<crypto::noise::TransportState>;
using SharedSocket = std::shared_ptr<support::net::TcpStream>;
struct SenderInner {
  SenderInner(std::shared_ptr<Transport> t, SharedSocket s)
      : transport(std::move(t)), closer(s), socket(std::move(s)) {}
  std::shared_ptr<Transport> transport;
  // The same socket outside the mutex, for close: a shutdown must reach a writer that is
  // blocked while holding the mutex.
  const SharedSocket closer;
  support::Guarded<SharedSocket> socket;  // the socket mutex
};
}  // namespace detail

// The sending half. Copies share one link; any thread may send or close.
class LinkSender {
 public:
  LinkSender() = default;
  // Encrypts and writes one message as the next frame. Errors: "Link poisoned",
  // "Encrypt: {}", "Send: {}" (a write that cannot finish within 3 s among them), or the
  // encoder's refusal of a message that cannot be sent.
  std::expected<void, std::string> send(const InputMsg& message) const;
  // Shuts the connection down both ways: a blocked recv or send on this link fails and
  // the peer sees the end. Takes no lock and never waits. Never fails; harmless when
  // repeated.
  void close() const;

  // Tests only: marks one of the link's two locks as a failed holder would.
  enum class Lock { Socket, Transport };
  void poison_for_test(Lock which) const;

 private:
  friend struct LinkParts;
  explicit LinkSender(std::shared_ptr<detail::SenderInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::SenderInner> inner_;
};

// The receiving half. One thread at a time receives.
class LinkReceiver {
 public:
  LinkReceiver() = default;
  // The next message; blocks until a whole frame arrived or 3 s passed without data.
  // Errors: "Receive: {}", "Link poisoned", "Decrypt: {}", "Malformed message".
  std::expected<InputMsg, std::string> recv();
  // True when nothing of a next frame arrived within span (0: is there now); also when
  // the link broke, which recv then reports.
  bool quiet_for(std::chrono::milliseconds span) const;

 private:
  friend struct LinkParts;
  LinkReceiver(std::shared_ptr<detail::Transport> transport, detail::SharedSocket socket)
      : transport_(std::move(transport)), socket_(std::move(socket)), plain_(LINK_BUFFER_LEN, 0) {}
  std::shared_ptr<detail::Transport> transport_;
  detail::SharedSocket socket_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> plain_;
};

struct EstablishedLink {
  LinkSender sender;
  LinkReceiver receiver;
  std::string peer_fingerprint;  // of the peer's static key
  std::string peer_name;         // cleaned with sanitize_name
  std::uint32_t code = 0;        // the confirm code, 0 to 999999
};

// Dials host (an IP literal; IPv6 with or without brackets) on port 45681 within 800 ms
// and runs the handshake as initiator. Error texts are for the user, in the language of
// the moment.
std::expected<EstablishedLink, std::string> connect(std::string_view host, const Identity& identity,
                                                    std::string_view own_name);

// Runs the handshake on a connected socket, which it takes: closed on failure, owned by
// the two halves on success. A responder's watch, when given, is told before and after
// the read of the initiator's last message.
std::expected<EstablishedLink, HandshakeError> handshake(support::net::TcpStream socket,
                                                         const crypto::noise::SecretKey& private_key,
                                                         std::string_view own_name, bool initiator,
                                                         support::net::LastMessageWatch* watch = nullptr);

// Tests only: the same handshake with a fixed ephemeral key, so its bytes are fixed.
std::expected<EstablishedLink, HandshakeError> handshake_with_ephemeral_for_test(
    support::net::TcpStream socket, const crypto::noise::SecretKey& private_key, std::string_view own_name,
    bool initiator, const crypto::noise::SecretKey& ephemeral);

// The pieces the handshake is made of.

// Five bytes within timeout: success for "QBIN" 3, else the diagnosis of what came.
std::expected<void, HandshakeError> read_preamble(support::net::TcpStream& socket, std::chrono::milliseconds timeout);
// "Peer speaks input protocol {}, this device 3; update both", flag clear.
HandshakeError version_error(std::string_view peer_version);
// The preamble, the 2-byte length and the message in one write.
std::expected<void, std::string> write_opening(support::net::TcpStream& socket, std::span<const std::uint8_t> message,
                                               std::chrono::milliseconds timeout);
// The 2-byte length and the message in one write; message must be at most 65535 bytes.
std::expected<void, std::string> write_frame(support::net::TcpStream& socket, std::span<const std::uint8_t> message,
                                             std::chrono::milliseconds timeout);
// One frame into out (resized to its length; a zero length gives an empty frame).
std::expected<void, std::string> read_frame(support::net::TcpStream& socket, std::vector<std::uint8_t>& out,
                                            std::chrono::milliseconds timeout);
// Caps unsent data in the kernel at 64 KiB so that input never queues behind a backlog;
// a refusal is logged at debug level only.
void limit_send_queue(support::net::TcpStream& socket);
// The first four bytes of the handshake hash, little-endian, modulo 1000000.
std::uint32_t confirm_code(const crypto::noise::Hash& handshake_hash);

// A peer's device name fit to show: no C0 or C1 control characters, at most 64
// characters, no white space at either end; "Unknown device" when nothing is left.
std::string sanitize_name(std::string_view name);

}  // namespace quorbel::input
