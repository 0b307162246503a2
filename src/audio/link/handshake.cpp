#include "audio/link/handshake.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <cstring>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "i18n/i18n.hpp"
#include "support/bytes.hpp"
#include "support/net/handshake_places.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::audio {
namespace {

using support::net::Millis;
using support::net::SocketAddr;
using support::net::TcpStream;

constexpr Millis CONNECT_TIMEOUT{400};
constexpr Millis IO_TIMEOUT{3000};
// Answering a wrong confirmation at once would let a peer probe quickly.
constexpr Millis CONFIRM_FAILURE_PAUSE{400};
// The receiver's failures after a reply that told the sender why.
constexpr std::string_view REJECTED_TEXT = "Handshake rejected";
constexpr std::string_view UNKNOWN_RECEIVER_TEXT = "Unknown or stopped destination receiver";

void put_prefix(std::uint8_t* out, std::uint8_t format, std::uint8_t protocol) {
  std::memcpy(out, HANDSHAKE_MAGIC.data(), 4);
  out[4] = format;
  out[5] = protocol;
}

std::string version_mismatch_text() {
  return i18n::tr("Receiver protocol version mismatch. Both devices must run the same Quorbel version.",
                  "Versão de protocolo do receptor incompatível. Os dois dispositivos precisam usar a mesma versão do "
                  "Quorbel.");
}

std::unexpected<AudioHandshakeError> fail(std::string message, bool fatal) {
  return std::unexpected(AudioHandshakeError{std::move(message), fatal});
}

void pause_after_bad_confirmation() { std::this_thread::sleep_for(CONFIRM_FAILURE_PAUSE); }

}  // namespace

std::array<std::uint8_t, HELLO_LEN> encode_hello(const HelloMessage& hello) {
  std::array<std::uint8_t, HELLO_LEN> out{};
  put_prefix(out.data(), hello.format_version, hello.protocol_version);
  std::memcpy(&out[6], hello.sender_public.data(), 32);
  std::memcpy(&out[38], hello.destination.data(), DESTINATION_ID_LEN);
  return out;
}

std::array<std::uint8_t, REPLY_LEN> encode_reply(const ReplyMessage& reply) {
  std::array<std::uint8_t, REPLY_LEN> out{};
  put_prefix(out.data(), reply.format_version, reply.protocol_version);
  std::memcpy(&out[6], reply.receiver_public.data(), 32);
  out[38] = reply.status;
  support::le::put32(&out[39], reply.stream_id);
  std::memcpy(&out[43], reply.confirmation.data(), CONFIRM_LEN);
  return out;
}

std::optional<HelloMessage> parse_hello(std::span<const std::uint8_t> b) {
  if (b.size() != HELLO_LEN || std::memcmp(b.data(), HANDSHAKE_MAGIC.data(), 4) != 0) return std::nullopt;
  HelloMessage h;
  h.format_version = b[4];
  h.protocol_version = b[5];
  std::memcpy(h.sender_public.data(), &b[6], 32);
  std::memcpy(h.destination.data(), &b[38], DESTINATION_ID_LEN);
  return h;
}

std::optional<ReplyMessage> parse_reply(std::span<const std::uint8_t> b) {
  if (b.size() != REPLY_LEN || std::memcmp(b.data(), HANDSHAKE_MAGIC.data(), 4) != 0) return std::nullopt;
  ReplyMessage r;
  r.format_version = b[4];
  r.protocol_version = b[5];
  std::memcpy(r.receiver_public.data(), &b[6], 32);
  r.status = b[38];
  r.stream_id = support::le::get32(&b[39]);
  std::memcpy(r.confirmation.data(), &b[43], CONFIRM_LEN);
  return r;
}

std::string hello_destination(const HelloMessage& hello) {
  std::size_t len = 0;
  while (len < DESTINATION_ID_LEN && hello.destination[len] != 0) ++len;
  const std::string decoded = support::utf8::decode_lossy(std::span(hello.destination).first(len));
  return std::string(support::utf8::trim(decoded));
}

std::expected<void, std::string> set_keepalive(TcpStream& stream, const KeepAlive& keepalive) {
  if (auto r = stream.set_keepalive(keepalive.idle, keepalive.interval, keepalive.count); !r) return r;
  return stream.set_user_timeout(keepalive.user_timeout);
}

void prepare_control_stream(TcpStream& stream) {
  (void)stream.set_nodelay(true);
  timeval none{};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  (void)set_keepalive(stream, CONTROL_LINK_KEEPALIVE);
}

namespace {

std::optional<std::unexpected<AudioHandshakeError>> check_destination(std::string_view destination_id) {
  if (destination_id.empty()) {
    return fail(i18n::tr("A destination receiver must be selected", "Selecione um receptor de destino"), true);
  }
  if (destination_id.size() > DESTINATION_ID_LEN) return fail("Destination receiver id is too long", true);
  return std::nullopt;
}

}  // namespace

std::expected<SenderSession, AudioHandshakeError> try_handshake(std::string_view host, std::string_view destination_id,
                                                                std::uint16_t port) {
  if (auto bad = check_destination(destination_id)) return *bad;

  auto addr = support::net::parse_socket_addr(support::net::host_port_text(host, port));
  if (!addr) return fail(fmt::format("Invalid handshake address: {}", addr.error()), true);

  auto connected = TcpStream::connect(*addr, CONNECT_TIMEOUT);
  if (!connected) return fail(fmt::format("Handshake connect failed: {}", connected.error()), false);
  return sender_handshake(std::move(*connected), destination_id);
}

std::expected<SenderSession, AudioHandshakeError> sender_handshake(TcpStream stream, std::string_view destination_id) {
  if (auto bad = check_destination(destination_id)) return *bad;
  crypto::EphemeralKey own;
  HelloMessage hello;
  hello.sender_public = own.public_key;
  std::memcpy(hello.destination.data(), destination_id.data(), destination_id.size());
  if (auto w = stream.write_all(encode_hello(hello), IO_TIMEOUT); !w) {
    return fail(fmt::format("Handshake write failed: {}", w.error()), false);
  }

  std::array<std::uint8_t, REPLY_LEN> reply_bytes{};
  if (auto r = stream.read_exact(reply_bytes, IO_TIMEOUT); !r) {
    return fail(fmt::format("Handshake read failed: {}", r.error()), false);
  }
  auto reply = parse_reply(reply_bytes);
  if (!reply) return fail("Invalid handshake reply", true);
  if (reply->format_version != HANDSHAKE_FORMAT_VERSION || reply->protocol_version != PROTOCOL_VERSION) {
    return fail(version_mismatch_text(), true);
  }
  switch (reply->status) {
    case static_cast<std::uint8_t>(HandshakeStatus::Accepted):
      break;
    case static_cast<std::uint8_t>(HandshakeStatus::VersionMismatch):
      return fail(version_mismatch_text(), true);
    case static_cast<std::uint8_t>(HandshakeStatus::UnknownReceiver):
      return fail(i18n::tr("That receiver is not available on the remote device (is it started?).",
                           "Esse receptor não está disponível no outro dispositivo (ele foi iniciado?)."),
                  false);
    default:
      return fail(fmt::format("Handshake rejected ({})", reply->status), true);
  }
  if (reply->stream_id == 0) return fail("Receiver assigned invalid stream id", true);

  auto shared = crypto::x25519(own.secret, reply->receiver_public);
  if (!shared) return fail("Handshake key exchange failed", true);
  auto cipher = SessionCipher::from_shared(*shared, own.public_key, reply->receiver_public);
  crypto::wipe(*shared);
  const auto ad = confirm_ad(own.public_key, reply->receiver_public);
  if (!cipher.check_confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad, reply->confirmation)) {
    pause_after_bad_confirmation();
    return fail("Handshake confirmation failed", true);
  }

  auto mine = cipher.confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, ad);
  if (!mine) return fail(mine.error(), true);
  if (auto w = stream.write_all(*mine, IO_TIMEOUT); !w) {
    return fail(fmt::format("Handshake confirm failed: {}", w.error()), false);
  }

  prepare_control_stream(stream);
  return SenderSession{std::move(cipher), reply->stream_id, std::move(stream)};
}

bool answered_refusal(std::string_view accept_error) {
  return accept_error == REJECTED_TEXT || accept_error == UNKNOWN_RECEIVER_TEXT;
}

std::expected<ReceiverSession, std::string> accept_handshake(TcpStream stream,
                                                             const std::set<std::uint32_t>& streams_in_use,
                                                             const std::set<std::string>& active_ids,
                                                             support::net::LastMessageWatch* watch) {
  int flags = ::fcntl(stream.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(stream.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("Handshake stream blocking mode: {}", support::net::errno_text(errno)));
  }

  std::array<std::uint8_t, HELLO_LEN> hello_bytes{};
  if (auto r = stream.read_exact(hello_bytes, IO_TIMEOUT); !r) {
    return std::unexpected(fmt::format("Handshake read failed: {}", r.error()));
  }
  auto hello = parse_hello(hello_bytes);
  if (!hello) return std::unexpected(std::string("Invalid handshake hello"));

  crypto::EphemeralKey own;
  const std::string receiver_id = hello_destination(*hello);

  ReplyMessage reply;
  reply.receiver_public = own.public_key;
  if (hello->format_version != HANDSHAKE_FORMAT_VERSION || hello->protocol_version != PROTOCOL_VERSION) {
    reply.status = static_cast<std::uint8_t>(HandshakeStatus::VersionMismatch);
  } else if (!receiver_id.empty() && active_ids.contains(receiver_id)) {
    reply.status = static_cast<std::uint8_t>(HandshakeStatus::Accepted);
    do {
      reply.stream_id = crypto::random_u32();
    } while (reply.stream_id == 0 || streams_in_use.contains(reply.stream_id));
  } else {
    reply.status = static_cast<std::uint8_t>(HandshakeStatus::UnknownReceiver);
  }

  std::optional<SessionCipher> cipher;
  const bool accepted = reply.status == static_cast<std::uint8_t>(HandshakeStatus::Accepted);
  const auto ad = confirm_ad(hello->sender_public, own.public_key);
  if (accepted) {
    auto shared = crypto::x25519(own.secret, hello->sender_public);
    // A low-order sender key would give a secret anyone can compute: no session.
    if (!shared) return std::unexpected(std::string("Handshake key exchange failed"));
    cipher.emplace(SessionCipher::from_shared(*shared, hello->sender_public, own.public_key));
    crypto::wipe(*shared);
    auto mine = cipher->confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad);
    if (!mine) return std::unexpected(mine.error());
    reply.confirmation = *mine;
  }

  // Once the reply is out, the sender's confirmation may come at any moment: the watch
  // knows of it before.
  support::net::LastMessageRead done_with_confirmation(accepted ? watch : nullptr);
  if (accepted && watch != nullptr) watch->expecting(stream, HELLO_LEN, sizeof(Confirmation));
  if (auto w = stream.write_all(encode_reply(reply), IO_TIMEOUT); !w) {
    return std::unexpected(fmt::format("Handshake write failed: {}", w.error()));
  }
  if (reply.status == static_cast<std::uint8_t>(HandshakeStatus::VersionMismatch)) {
    return std::unexpected(std::string(REJECTED_TEXT));
  }
  if (reply.status == static_cast<std::uint8_t>(HandshakeStatus::UnknownReceiver)) {
    return std::unexpected(std::string(UNKNOWN_RECEIVER_TEXT));
  }

  Confirmation theirs{};
  auto confirm_read = stream.read_exact(theirs, IO_TIMEOUT);
  // Whatever it holds, it is read: a wrong one is not spared its pause's length.
  done_with_confirmation.done();
  if (!confirm_read) return std::unexpected(fmt::format("Handshake confirm read failed: {}", confirm_read.error()));
  if (!cipher->check_confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, ad, theirs)) {
    pause_after_bad_confirmation();
    return std::unexpected(std::string("Handshake confirmation failed"));
  }

  prepare_control_stream(stream);
  return ReceiverSession{std::move(stream), std::move(*cipher), reply.stream_id, receiver_id};
}

}  // namespace quorbel::audio
