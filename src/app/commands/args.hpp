#pragma once
// Reading a command's arguments from its JSON object. Each kind accepts exactly what the
// command table allows; the first argument that is absent or of the wrong form stops the
// command with a text naming the key, the command and what was found.

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/text/json.hpp"

namespace quorbel::app::commands {

using support::json::Json;

// "invalid args `{key}` for command `{command}`: {detail}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

// The value under key, none when args is not an object or has no such key.
const Json* find_arg(const Json& args, std::string_view key);

// Kinds whose reader is the shared codec: text, booleans, unsigned integers.
template <typename T>
std::expected<T, std::string> arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* value = find_arg(args, key);
  if (value == nullptr) return std::unexpected(argument_error(command, key, "missing required key " + std::string(key)));
  auto read = support::json::read<T>(*value);
  if (!read) return std::unexpected(argument_error(command, key, read.error()));
  return read;
}

// Text or null: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& args, std::string_view command,
                                                                     std::string_view key);

// Any JSON number, rounded to the nearest 32-bit float; beyond its range an infinity.
std::expected<float, std::string> f32(const Json& args, std::string_view command, std::string_view key);

// Records and lists, read by the record's own reader.
template <typename Reader>
auto record(const Json& args, std::string_view command, std::string_view key, Reader reader)
    -> decltype(reader(std::declval<const Json&>())) {
  const Json* value = find_arg(args, key);
  if (value == nullptr) return std::unexpected(argument_error(command, key, "missing required key " + std::string(key)));
  auto read = reader(*value);
  if (!read) return std::unexpected(argument_error(command, key, read.error()));
  return read;
}

// The 32-bit float nearest to a double; an infinity beyond the float's range (where a
// plain conversion is undefined).
float to_f32(double value);

}  // namespace quorbel::app::commands
