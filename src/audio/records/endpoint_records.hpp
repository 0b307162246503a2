#pragma once
// What sender and receiver endpoint records share: their ids, the numbered default
// labels of new endpoints, the volume rule, and the two JSON forms every record is
// written in (compact for replies to the UI, pretty inside the settings file).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "support/text/json.hpp"

namespace quorbel::audio {

// "tx-" or "rx-" and eight lower-case hexadecimal digits of a random 32-bit number. Ids are
// not compared with existing ones: with 2^32 values a clash is not a practical concern.
std::string new_sender_id();
std::string new_receiver_id();
// prefix, a hyphen and number as exactly eight lower-case hexadecimal digits.
std::string endpoint_id(std::string_view prefix, std::uint32_t number);

// "base n" for the smallest n >= 1 that equals none of the existing labels exactly.
std::string default_label(std::string_view base, const std::vector<std::string>& existing);

// Not finite -> 1.0, else clamped to 0.0..1.5.
float sanitize_volume(float volume);

inline constexpr float MAX_VOLUME = 1.5f;

// One JSON object, keys in field order, no white space.
template <support::json::Record R>
std::string to_compact_json(const R& record) {
  return support::json::to_compact(support::json::write(record));
}

// The same keys and values, one key per line, two-space indent.
template <support::json::Record R>
std::string to_pretty_json(const R& record) {
  return support::json::to_pretty(support::json::write(record));
}

namespace detail {
// Reads a record and names the record type in the error text ("struct {name}").
template <support::json::Record R>
std::expected<R, std::string> read_named(const support::json::Json& value, std::string_view name) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", support::json::describe(value), name));
  }
  auto read = support::json::read<R>(value);
  if (!read) return std::unexpected(fmt::format("struct {}: {}", name, read.error()));
  return read;
}

template <support::json::Record R>
std::expected<std::vector<R>, std::string> read_named_list(const support::json::Json& value, std::string_view name) {
  if (!value.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence of struct {}", support::json::describe(value), name));
  }
  std::vector<R> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read_named<R>(value[i], name);
    if (!item) return std::unexpected(fmt::format("[{}]: {}", i, item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}
}  // namespace detail

}  // namespace quorbel::audio
