#pragma once
// The command table: every command the page may call, once, with the thread its handler
// runs on. Dispatch reads it to route a request; tests read it to hold the page's own lists
// to it.

#include <span>
#include <string_view>

#include "app/app.hpp"
#include "app/commands/routing/reply.hpp"
#include "support/text/json.hpp"

namespace quorbel::app::commands {

enum class RunsOn {
  // Answers before dispatch returns, on the thread that routed the request.
  ui_thread,
  // Called on an async-pool thread; a body that blocks hands itself to the blocking pool
  // and answers when it is done.
  pool,
  // On the async pool, one at a time, in the order the page sent them: the start-at-login
  // commands all write or remove one file.
  pool_in_turn,
};

using Handler = void (*)(App& app, const support::json::Json& args, Reply& reply);

struct CommandEntry {
  std::string_view name;
  RunsOn runs_on;
  Handler handler;
};

// Every command, in the order the UI's reference lists them, the start-at-login ones last.
std::span<const CommandEntry> command_table();

// The entry named exactly name (byte for byte), or none.
const CommandEntry* find_command(std::string_view name);

}  // namespace quorbel::app::commands
