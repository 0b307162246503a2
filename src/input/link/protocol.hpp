#pragma once
// The messages of the input link. Every frame after the handshake carries exactly one
// encoded InputMsg, and each handshake direction carries a Hello. Byte 0 is the tag (the
// variant's index below), the fields follow with no padding: integers and f32 little-endian,
// bool as one byte (written 0/1, read as non-zero), text as a u16 byte count and that many
// bytes of UTF-8.
//
//   tag  variant          fields                                   size
//    0   Hello            version u8, name text (<= 255 bytes)     4 + n
//    1   Enter            -                                        1
//    2   Leave            -                                        1
//    3   Motion           dx f32, dy f32                           9
//    4   Button           code u16, pressed bool                   4
//    5   Scroll           dx f32, dy f32                           9
//    6   Key              code u16, pressed bool                   4
//    7   Text             text (<= 4096 bytes)                     3 + n
//    8   Ping             -                                        1
//    9   Pong             -                                        1
//   10   PairingPending   code u32                                 5
//   11   PairingAccepted  -                                        1
//   12   PairingDeclined  -                                        1
//   13   ControlReleased  -                                        1
//   14   ClipboardChunk   transfer id u32, kind u8, total u32,     12 + n
//                         data (u16 count, <= 32768 bytes)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorbel::input {

inline constexpr std::size_t HELLO_NAME_CAP = 255;
inline constexpr std::size_t TEXT_CAP = 4096;
inline constexpr std::size_t CLIPBOARD_DATA_CAP = 32768;

// The variants, one struct each; InputMsg names them as InputMsg::Hello and so on.
namespace msg {

struct Hello {
  std::uint8_t version = 0;
  std::string name;
  bool operator==(const Hello&) const = default;
};
struct Enter {
  bool operator==(const Enter&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};
struct Motion {
  float dx = 0;
  float dy = 0;
  bool operator==(const Motion&) const = default;
};
struct Button {
  std::uint16_t code = 0;
  bool pressed = false;
  bool operator==(const Button&) const = default;
};
struct Scroll {
  float dx = 0;
  float dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::uint16_t code = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct PairingPending {
  std::uint32_t code = 0;
  bool operator==(const PairingPending&) const = default;
};
struct PairingAccepted {
  bool operator==(const PairingAccepted&) const = default;
};
struct PairingDeclined {
  bool operator==(const PairingDeclined&) const = default;
};
struct ControlReleased {
  bool operator==(const ControlReleased&) const = default;
};
struct ClipboardChunk {
  std::uint32_t transfer_id = 0;
  std::uint8_t kind = 0;  // 0 text, 1 PNG image
  std::uint32_t total = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const ClipboardChunk&) const = default;
};

}  // namespace msg

struct InputMsg {
  using Hello = msg::Hello;
  using Enter = msg::Enter;
  using Leave = msg::Leave;
  using Motion = msg::Motion;
  using Button = msg::Button;
  using Scroll = msg::Scroll;
  using Key = msg::Key;
  using Text = msg::Text;
  using Ping = msg::Ping;
  using Pong = msg::Pong;
  using PairingPending = msg::PairingPending;
  using PairingAccepted = msg::PairingAccepted;
  using PairingDeclined = msg::PairingDeclined;
  using ControlReleased = msg::ControlReleased;
  using ClipboardChunk = msg::ClipboardChunk;

  // The alternative's index is its wire tag.
  using Variant = std::variant<Hello, Enter, Leave, Motion, Button, Scroll, Key, Text, Ping, Pong, PairingPending,
                               PairingAccepted, PairingDeclined, ControlReleased, ClipboardChunk>;

  Variant value;

  InputMsg() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, InputMsg>)
  InputMsg(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose, InputMsg{InputMsg::Ping{}}

  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  // The variant's name ("Hello", "ClipboardChunk" ...), for logs and error texts.
  std::string_view name() const;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // The complete message, ready to be sealed into one frame. Texts are cut to their caps at
  // a character boundary and clipboard data to its first 32768 bytes; numbers are written
  // unchanged.
  //
  // The one refusal: a Motion or Scroll holding a NaN or an infinity. The peer's decoder
  // rejects such a message and ends the link on it, so the event is dropped here instead;
  // callers skip the message (it is not an error of the link). Every other message encodes.
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;

  // Exactly the bytes of one message (a frame's plaintext or a handshake payload). Fails,
  // keeping nothing, on: empty input, a tag above 14, missing bytes, a text that is not
  // UTF-8, a non-finite motion or scroll value, or any byte after the last field. No cap
  // is applied when reading; the Hello version is not judged here.
  static std::expected<InputMsg, std::string> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const InputMsg&) const = default;
};

// Reads a u16 LE length and that many bytes of UTF-8 from the front of cursor and moves the
// cursor past them. Nothing (cursor unchanged) when fewer than 2 bytes remain, fewer than
// the length remain, or the bytes are not valid UTF-8.
std::optional<std::string> take_str(std::span<const std::uint8_t>& cursor);

}  // namespace quorbel::input
