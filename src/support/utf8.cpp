#include "support/utf8.hpp"

namespace quorbel::support::utf8 {

namespace {

// Length of the well-formed sequence at p (at most n bytes available), 0 when malformed.
std::size_t sequence_length(const std::uint8_t* p, std::size_t n, char32_t* out) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t code;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  code = (code << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  *out = code;
  return len;
}

}  // namespace

bool is_valid(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // Runs of ASCII are the common case in every caller.
    if (p[0] < 0x80) {
      ++p;
      --n;
      continue;
    }
    char32_t code;
    const std::size_t len = sequence_length(p, n, &code);
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

bool is_valid(std::string_view text) {
  return is_valid(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<Char> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char32_t code;
  const std::size_t len = sequence_length(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &code);
  if (len == 0) return std::nullopt;
  return Char{code, len};
}

std::size_t floor_boundary(std::string_view text, std::size_t limit) {
  std::size_t cut = limit < text.size() ? limit : text.size();
  while (cut > 0 && cut < text.size() && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return cut;
}

}  // namespace quorbel::support::utf8
