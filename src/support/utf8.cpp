#include "support/utf8.hpp"

#include <vector>

namespace quorbel::support::utf8 {
namespace {

// Length of the valid sequence at the start of s, or 0 with invalid_len set to the
// length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::span<const std::uint8_t> s, std::size_t& invalid_len, char32_t& cp) {
  const std::uint8_t b0 = s[0];
  invalid_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const std::uint8_t b = s[i];
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    invalid_len = i + 1;
  }
  return need + 1;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Char {
  char32_t cp;
  std::size_t begin;
  std::size_t len;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    char32_t cp = 0;
    std::size_t n = valid_sequence(bytes.subspan(i), bad, cp);
    if (n == 0) {
      out.push_back({0xFFFD, i, bad});
      i += bad;
    } else {
      out.push_back({cp, i, n});
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    char32_t cp = 0;
    std::size_t n = valid_sequence(bytes.subspan(i), bad, cp);
    if (n == 0) {
      append(out, 0xFFFD);
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  auto chars = chars_of(text);
  std::size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first].cp)) ++first;
  while (last > first && is_white_space(chars[last - 1].cp)) --last;
  if (first == last) return {};
  std::size_t begin = chars[first].begin;
  std::size_t end = chars[last - 1].begin + chars[last - 1].len;
  return std::string(text.substr(begin, end - begin));
}

std::string drop_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& c : chars_of(text)) {
    if (c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) continue;
    out.append(text.substr(c.begin, c.len));
  }
  return out;
}

std::string take_chars(std::string_view text, std::size_t max_chars) {
  auto chars = chars_of(text);
  if (chars.size() <= max_chars) return std::string(text);
  return std::string(text.substr(0, chars[max_chars].begin));
}

}  // namespace quorbel::support::utf8
