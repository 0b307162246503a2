#include "support/text/utf8.hpp"

#include <algorithm>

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

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    auto c = decode_first(text);
    if (!c || !is_space(c->code)) break;
    text.remove_prefix(c->length);
  }
  // Trailing: step back to the start of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto c = decode_first(text.substr(start));
    if (!c || c->length != text.size() - start || !is_space(c->code)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    char32_t code;
    std::size_t len = sequence_length(p, n, &code);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), len);
    } else {
      // The maximal subpart: the lead byte and every continuation byte that was still
      // allowed where it stood.
      len = 1;
      std::uint8_t lo = 0x80, hi = 0xBF;
      std::size_t expect = 0;
      if (p[0] >= 0xC2 && p[0] <= 0xDF) expect = 2;
      if (p[0] >= 0xE0 && p[0] <= 0xEF) expect = 3;
      if (p[0] >= 0xF0 && p[0] <= 0xF4) expect = 4;
      if (p[0] == 0xE0) lo = 0xA0;
      if (p[0] == 0xED) hi = 0x9F;
      if (p[0] == 0xF0) lo = 0x90;
      if (p[0] == 0xF4) hi = 0x8F;
      while (len < expect && len < n && p[len] >= lo && p[len] <= hi) {
        ++len;
        lo = 0x80;
        hi = 0xBF;
      }
      out += "\xEF\xBF\xBD";
    }
    p += len;
    n -= len;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string drop_controls(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars < SIZE_MAX / 4 ? max_chars * 4 : text.size()));
  std::size_t chars = 0;
  while (!text.empty() && chars < max_chars) {
    auto c = decode_first(text);
    if (!c) {  // not UTF-8 here: the byte is not a character of the text
      text.remove_prefix(1);
      continue;
    }
    if (!is_control(c->code)) {
      out.append(text.substr(0, c->length));
      ++chars;
    }
    text.remove_prefix(c->length);
  }
  return out;
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < max_chars && at < text.size(); ++count) {
    auto c = decode_first(text.substr(at));
    at += c ? c->length : 1;
  }
  return text.substr(0, at);
}

}  // namespace quorbel::support::utf8
