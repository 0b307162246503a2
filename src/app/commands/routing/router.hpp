#pragma once
// The command surface of the web UI: one entry that takes a command's name and its JSON
// arguments and answers exactly once, from whichever thread finishes the command.

#include <string_view>

#include "app/app.hpp"
#include "app/commands/routing/reply.hpp"
#include "support/text/json.hpp"

namespace quorbel::app {

// Routes one request by the command table (app/commands/table.hpp). Commands that run on
// the UI thread have answered when this returns; the others answer later from a pool
// thread. Unknown names are answered with a not-found text, `plugin:` names other than the
// start-at-login ones with a not-allowed text. True when the name was one of ours.
// Call it on the UI thread.
bool route(App& app, std::string_view name, support::json::Json args, Reply reply);

// The same with the arguments as JSON text; text that does not parse counts as no keys.
bool route_text(App& app, std::string_view name, std::string_view args_json, Reply reply);

}  // namespace quorbel::app
