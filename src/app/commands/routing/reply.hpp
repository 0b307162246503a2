#pragma once
// How a command answers: once, with its value or its error text, from whichever thread
// finishes it. The router, the table and every handler speak these types, and nothing else
// of the router.

#include <expected>
#include <functional>
#include <string>

namespace quorbel::app {

// The answer to one command: the value as compact JSON text ("null" for none), or the
// error text (the window layer hands it to the page as a JSON string).
using CommandResult = std::expected<std::string, std::string>;
// Called exactly once per request, from any thread.
using Reply = std::function<void(CommandResult)>;

}  // namespace quorbel::app
