#include "app/commands/args.hpp"

namespace quorbel::app::commands {

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& args, std::string_view command,
                                                                     std::string_view key) {
  const Json* value = find_arg(args, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) {
    return std::unexpected(
        argument_error(command, key, "invalid type: " + support::json::describe(*value) + ", expected a string"));
  }
  return std::optional<std::string>(value->get<std::string>());
}

float to_f32(double value) {
  // Rounded to nearest: up to the largest float plus half its last step the result is the
  // largest float; from there on an infinity (a plain conversion would be undefined).
  constexpr double largest = std::numeric_limits<float>::max();
  constexpr double overflow = 0x1.ffffffp127;
  const double magnitude = std::abs(value);
  if (magnitude >= overflow) return static_cast<float>(std::copysign(std::numeric_limits<float>::infinity(), value));
  if (magnitude > largest) return static_cast<float>(std::copysign(largest, value));
  return static_cast<float>(value);
}

std::expected<float, std::string> f32(const Json& args, std::string_view command, std::string_view key) {
  const Json* value = find_arg(args, key);
  if (value == nullptr) return std::unexpected(argument_error(command, key, "missing required key " + std::string(key)));
  if (!value->is_number()) {
    return std::unexpected(
        argument_error(command, key, "invalid type: " + support::json::describe(*value) + ", expected f32"));
  }
  return to_f32(value->get<double>());
}

}  // namespace quorbel::app::commands
