#include "audio/link/control_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "support/bytes.hpp"
#include "support/log.hpp"
#include "support/text/json.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::audio {
namespace {

using support::net::Millis;
using support::net::TcpStream;

constexpr Millis SENDER_INFO_WAIT{1000};
constexpr int WATCH_POLL_MS = 200;

const support::log::Logger& logger() {
  static const auto l = support::log::get("quorbel_lib::audio::crypto");
  return l;
}

}  // namespace

std::expected<std::string, std::string> sender_info_json(const SenderInfo& info) {
  support::json::Json object = support::json::Json::object();
  object["id"] = info.id;
  object["label"] = info.label;
  try {
    return object.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<SenderInfo> parse_sender_info_json(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const auto& v = *parsed;
  if (v.is_object()) {
    auto id = v.find("id");
    auto label = v.find("label");
    if (id == v.end() || label == v.end() || !id->is_string() || !label->is_string()) return std::nullopt;
    return SenderInfo{id->get<std::string>(), label->get<std::string>()};
  }
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
    return SenderInfo{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_sender_info_frame(const SessionCipher& cipher,
                                                                               const SenderInfo& info) {
  SenderInfo cut{info.id, std::string(support::utf8::take_chars(info.label, SENDER_LABEL_MAX_CHARS))};
  auto json = sender_info_json(cut);
  if (!json) return std::unexpected("Sender info encode failed: " + json.error());
  auto sealed = cipher.seal(SENDER_INFO_NONCE,
                            std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()),
                            SENDER_INFO_MAGIC);
  if (!sealed) return std::unexpected(std::string("Confirm encrypt failed"));
  if (sealed->size() > SENDER_INFO_MAX_SEALED) return std::unexpected(std::string("Sender info is too long"));
  std::vector<std::uint8_t> frame(6 + sealed->size());
  std::memcpy(frame.data(), SENDER_INFO_MAGIC.data(), 4);
  support::le::put16(&frame[4], static_cast<std::uint16_t>(sealed->size()));
  std::memcpy(frame.data() + 6, sealed->data(), sealed->size());
  return frame;
}

std::optional<SenderInfo> open_sender_info(const SessionCipher& cipher, std::span<const std::uint8_t> sealed) {
  auto plain = cipher.open(SENDER_INFO_NONCE, sealed, SENDER_INFO_MAGIC);
  if (!plain) return std::nullopt;
  auto info = parse_sender_info_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!info) return std::nullopt;
  info->id = support::utf8::drop_controls(info->id);
  info->label = support::utf8::drop_controls(info->label);
  return info;
}

std::expected<void, std::string> send_sender_info(TcpStream& stream, const SessionCipher& cipher,
                                                  const SenderInfo& info) {
  auto frame = encode_sender_info_frame(cipher, info);
  if (!frame) return std::unexpected(frame.error());
  // The link has no limit of its own; a full send buffer on a fresh connection would
  // mean the peer is gone, which the watch then notices.
  if (auto w = stream.write_all(*frame, Millis(3000)); !w) {
    return std::unexpected("Sender info write failed: " + w.error());
  }
  return {};
}

std::optional<SenderInfo> read_sender_info(TcpStream& stream, const SessionCipher& cipher) {
  // One limit for the whole frame: a trickling peer cannot stretch it part by part.
  const auto deadline = std::chrono::steady_clock::now() + SENDER_INFO_WAIT;
  std::array<std::uint8_t, 6> head{};
  if (!stream.read_exact_until(head, deadline)) return std::nullopt;
  if (std::memcmp(head.data(), SENDER_INFO_MAGIC.data(), 4) != 0) return std::nullopt;
  const std::size_t n = support::le::get16(&head[4]);
  if (n > SENDER_INFO_MAX_SEALED) return std::nullopt;
  std::vector<std::uint8_t> sealed(n);
  if (!stream.read_exact_until(sealed, deadline)) return std::nullopt;
  return open_sender_info(cipher, sealed);
}

std::string_view error_category_name(int err) {
  switch (err) {
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ENOTCONN: return "NotConnected";
    case EPIPE: return "BrokenPipe";
    case ETIMEDOUT: return "TimedOut";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EBADF: case EINVAL: return "InvalidInput";
    case ENOMEM: case ENOBUFS: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

bool watch_control_link(TcpStream stream, const std::atomic<bool>& stop, const std::atomic<bool>& running) {
  for (;;) {
    if (!running.load() || stop.load()) return false;
    pollfd p{stream.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, WATCH_POLL_MS);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
    } else {
      std::uint8_t byte = 0;
      ssize_t n = ::recv(stream.fd(), &byte, 1, MSG_DONTWAIT);
      if (n == 1) continue;
      if (n == 0) {
        logger()->info("[HANDSHAKE] Control link closed by peer");
        return true;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    }
    const int err = errno;
    logger()->info("[HANDSHAKE] Control link error: {} ({})", support::net::errno_text(err), error_category_name(err));
    return true;
  }
}

}  // namespace quorbel::audio
