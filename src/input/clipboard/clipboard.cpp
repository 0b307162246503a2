#include "input/clipboard/clipboard.hpp"

#include <sodium.h>

#include <algorithm>

#include "support/log.hpp"

namespace quorbel::input::clipboard {

std::optional<std::uint64_t> Content::hash() const {
  if (kind == Kind::Empty || bytes.empty()) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof(std::uint64_t));
  unsigned char prefix[9];
  prefix[0] = kind == Kind::Image ? 1 : 0;
  std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<unsigned char>(length >> (8 * i));
  crypto_generichash_update(&state, prefix, sizeof prefix);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  unsigned char out[sizeof(std::uint64_t)];
  crypto_generichash_final(&state, out, sizeof out);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return h;
}

std::string Content::describe() const {
  switch (kind) {
    case Kind::Text: return fmt::format("{} bytes of text", bytes.size());
    case Kind::Image: return fmt::format("a {} KiB image", bytes.size() / 1024);
    case Kind::Empty: break;
  }
  return "an empty clipboard";
}

std::vector<ClipboardChunk> chunks(const Content& content, std::uint32_t transfer_id) {
  std::vector<ClipboardChunk> out;
  const auto total = static_cast<std::uint32_t>(content.size());
  if (content.size() == 0) {
    out.push_back(ClipboardChunk{transfer_id, content.wire_kind(), 0, {}});
    return out;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.bytes.data());
  for (std::size_t offset = 0; offset < content.size(); offset += CHUNK_DATA) {
    std::size_t n = std::min(CHUNK_DATA, content.size() - offset);
    out.push_back(ClipboardChunk{transfer_id, content.wire_kind(), total, {data + offset, data + offset + n}});
  }
  return out;
}

}  // namespace quorbel::input::clipboard
