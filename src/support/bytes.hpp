#pragma once
// Little-endian integers in byte buffers: every wire format here is little-endian
// whatever the host is, and these are the one place that says how.

#include <cstdint>

namespace quorbel::support::le {

inline void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | static_cast<unsigned>(in[1]) << 8);
}

inline std::uint32_t get32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace quorbel::support::le
