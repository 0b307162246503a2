#pragma once
// The control link: the handshake's TCP connection, kept open for the whole session. The
// sender writes one sender-information frame on it; after that both sides only watch it,
// and its end tells each side that the other has ended the session.
//
// Sender-information frame: "TOI1", a u16 LE length n (at most 1024), then n bytes: the
// compact JSON {"id":..,"label":..} sealed under the session key with the fixed
// sender-information nonce and the four magic bytes as additional data.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/link/crypto.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::audio {

inline constexpr std::array<std::uint8_t, 4> SENDER_INFO_MAGIC = {'T', 'O', 'I', '1'};
inline constexpr std::size_t SENDER_INFO_MAX_SEALED = 1024;
inline constexpr std::size_t SENDER_LABEL_MAX_CHARS = 64;

struct SenderInfo {
  std::string id;
  std::string label;
  bool operator==(const SenderInfo&) const = default;
};

// The compact JSON form, members "id" then "label"; an error text for text that is not
// valid UTF-8.
std::expected<std::string, std::string> sender_info_json(const SenderInfo& info);
// Reads the JSON form: an object with string members "id" and "label" (others ignored,
// none twice) or an array of exactly those two strings. Nothing on any other text.
std::optional<SenderInfo> parse_sender_info_json(std::string_view text);

// The whole frame for info (label cut to 64 characters), or the error text that
// send_sender_info reports.
std::expected<std::vector<std::uint8_t>, std::string> encode_sender_info_frame(const SessionCipher& cipher,
                                                                               const SenderInfo& info);
// Opens and reads the sealed part of a frame. Control characters are dropped from the id
// and the label, which are peer text that is logged and shown.
std::optional<SenderInfo> open_sender_info(const SessionCipher& cipher, std::span<const std::uint8_t> sealed);

// Writes the frame with one write.
std::expected<void, std::string> send_sender_info(support::net::TcpStream& stream, const SessionCipher& cipher,
                                                  const SenderInfo& info);
// Waits up to 1 s for the frame; nothing when it is late, foreign, too long, does not
// authenticate or does not read. Logs nothing.
std::optional<SenderInfo> read_sender_info(support::net::TcpStream& stream, const SessionCipher& cipher);

// Watches the link until the peer closes it or it breaks (true) or until running turns
// false or stop turns true (false, seen within 200 ms). Bytes that arrive are ignored.
// Takes the stream over and closes it on return.
bool watch_control_link(support::net::TcpStream stream, const std::atomic<bool>& stop,
                        const std::atomic<bool>& running);

// The name of the category of a socket error number ("ConnectionReset", "TimedOut" ...).
std::string_view error_category_name(int err);

}  // namespace quorbel::audio
