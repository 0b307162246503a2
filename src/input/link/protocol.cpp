#include "input/link/protocol.hpp"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "support/bytes.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<InputMsg::Variant>> NAMES = {
    "Hello", "Enter", "Leave",           "Motion",          "Button",          "Scroll",
    "Key",   "Text",  "Ping",            "Pong",            "PairingPending",  "PairingAccepted",
    "PairingDeclined", "ControlReleased", "ClipboardChunk"};

class Writer {
 public:
  explicit Writer(std::uint8_t tag) {
    // Every fixed-size message fits without a second allocation.
    out_.reserve(16);
    out_.push_back(tag);
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    std::uint8_t b[2];
    support::le::put16(b, v);
    out_.insert(out_.end(), b, b + 2);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    support::le::put32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // Cut to cap at a character boundary; the count written is the count kept.
  void text(std::string_view s, std::size_t cap) {
    const std::size_t n = support::utf8::floor_boundary(s, cap);
    if (out_.capacity() < out_.size() + 2 + n) out_.reserve(out_.size() + 2 + n);
    u16(static_cast<std::uint16_t>(n));
    bytes(s.data(), n);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  Reader(std::span<const std::uint8_t> rest, std::string_view what) : rest_(rest), what_(what) {}

  std::expected<void, std::string> need(std::size_t n) const {
    if (rest_.size() < n) {
      return std::unexpected(fmt::format("Truncated {} message: needs {} more byte(s), has {}", what_, n, rest_.size()));
    }
    return {};
  }
  std::uint8_t u8() {
    const std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  std::uint16_t u16() {
    const std::uint16_t v = support::le::get16(rest_.data());
    rest_ = rest_.subspan(2);
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = support::le::get32(rest_.data());
    rest_ = rest_.subspan(4);
    return v;
  }
  float f32() { return std::bit_cast<float>(u32()); }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::expected<std::string, std::string> text() {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    const std::size_t n = support::le::get16(rest_.data());
    if (rest_.size() - 2 < n) {
      return std::unexpected(
          fmt::format("Truncated {} message: its text announces {} byte(s), {} remain", what_, n, rest_.size() - 2));
    }
    auto body = rest_.subspan(2, n);
    if (!support::utf8::is_valid(body)) {
      return std::unexpected(fmt::format("{} message text is not valid UTF-8", what_));
    }
    rest_ = rest_.subspan(2 + n);
    return std::string(reinterpret_cast<const char*>(body.data()), body.size());
  }
  std::expected<void, std::string> finish() const {
    if (!rest_.empty()) {
      return std::unexpected(fmt::format("{} message has {} trailing byte(s)", what_, rest_.size()));
    }
    return {};
  }

 private:
  std::span<const std::uint8_t> rest_;
  std::string_view what_;
};

bool finite_pair(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

std::string_view InputMsg::name() const { return NAMES[value.index()]; }

std::expected<std::vector<std::uint8_t>, std::string> InputMsg::encode() const {
  Writer w(tag());
  bool refused = false;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          w.u8(m.version);
          w.text(m.name, HELLO_NAME_CAP);
        } else if constexpr (std::is_same_v<T, Motion> || std::is_same_v<T, Scroll>) {
          refused = !finite_pair(m.dx, m.dy);
          w.f32(m.dx);
          w.f32(m.dy);
        } else if constexpr (std::is_same_v<T, Button> || std::is_same_v<T, Key>) {
          w.u16(m.code);
          w.u8(m.pressed ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Text>) {
          w.text(m.text, TEXT_CAP);
        } else if constexpr (std::is_same_v<T, PairingPending>) {
          w.u32(m.code);
        } else if constexpr (std::is_same_v<T, ClipboardChunk>) {
          const std::size_t n = m.data.size() < CLIPBOARD_DATA_CAP ? m.data.size() : CLIPBOARD_DATA_CAP;
          w.u32(m.transfer_id);
          w.u8(m.kind);
          w.u32(m.total);
          w.u16(static_cast<std::uint16_t>(n));
          w.bytes(m.data.data(), n);
        }
      },
      value);
  if (refused) {
    return std::unexpected(fmt::format("{} with a non-finite value is not sent", name()));
  }
  return w.take();
}

std::expected<InputMsg, std::string> InputMsg::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::unexpected(std::string("Empty input message"));
  }
  const std::uint8_t tag = bytes[0];
  if (tag >= NAMES.size()) {
    return std::unexpected(fmt::format("Unknown input message tag {}", tag));
  }
  Reader r(bytes.subspan(1), NAMES[tag]);
  InputMsg msg;
  auto fail = [](std::string e) { return std::unexpected(std::move(e)); };
  switch (tag) {
    case 0: {
      if (auto ok = r.need(3); !ok) return fail(ok.error());
      Hello h;
      h.version = r.u8();
      auto name = r.text();
      if (!name) return fail(name.error());
      h.name = std::move(*name);
      msg.value = std::move(h);
      break;
    }
    case 1: msg.value = Enter{}; break;
    case 2: msg.value = Leave{}; break;
    case 3:
    case 5: {
      if (auto ok = r.need(8); !ok) return fail(ok.error());
      const float dx = r.f32();
      const float dy = r.f32();
      if (!finite_pair(dx, dy)) {
        return fail(fmt::format("{} message holds a non-finite value", NAMES[tag]));
      }
      if (tag == 3) {
        msg.value = Motion{dx, dy};
      } else {
        msg.value = Scroll{dx, dy};
      }
      break;
    }
    case 4:
    case 6: {
      if (auto ok = r.need(3); !ok) return fail(ok.error());
      const std::uint16_t code = r.u16();
      const bool pressed = r.u8() != 0;
      if (tag == 4) {
        msg.value = Button{code, pressed};
      } else {
        msg.value = Key{code, pressed};
      }
      break;
    }
    case 7: {
      auto text = r.text();
      if (!text) return fail(text.error());
      msg.value = Text{std::move(*text)};
      break;
    }
    case 8: msg.value = Ping{}; break;
    case 9: msg.value = Pong{}; break;
    case 10: {
      if (auto ok = r.need(4); !ok) return fail(ok.error());
      msg.value = PairingPending{r.u32()};
      break;
    }
    case 11: msg.value = PairingAccepted{}; break;
    case 12: msg.value = PairingDeclined{}; break;
    case 13: msg.value = ControlReleased{}; break;
    case 14: {
      if (auto ok = r.need(11); !ok) return fail(ok.error());
      ClipboardChunk c;
      c.transfer_id = r.u32();
      c.kind = r.u8();
      c.total = r.u32();
      const std::size_t n = r.u16();
      if (auto ok = r.need(n); !ok) return fail(ok.error());
      auto data = r.take(n);
      c.data.assign(data.begin(), data.end());
      msg.value = std::move(c);
      break;
    }
    default: break;  // unreachable: the tag was checked against the table
  }
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return msg;
}

std::optional<std::string> take_str(std::span<const std::uint8_t>& cursor) {
  Reader r(cursor, "text");
  auto text = r.text();
  if (!text) return std::nullopt;
  cursor = cursor.subspan(2 + text->size());
  return std::move(*text);
}

}  // namespace quorbel::input
