#include "commands.hpp"

namespace quorbel::app {

bool route(App&, std::string_view name, support::json::Json, Reply reply) {
  reply(std::unexpected("Command " + std::string(name) + " not found"));
  return false;
}

bool route_text(App& app, std::string_view name, std::string_view args_json, Reply reply) {
  auto parsed = support::json::parse_strict(args_json);
  return route(app, name, parsed ? std::move(*parsed) : support::json::Json::object(), std::move(reply));
}

}  // namespace quorbel::app
