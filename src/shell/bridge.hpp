#pragma once
// The command bridge between the page and the program: a user script, injected at
// document start into the top frame of our own origin only, defines
//   window.quorbel.call(command, args = {})
// which returns a Promise that resolves with the command's reply value or rejects with
// its error text (a string). It posts {command, args} to a script message handler with
// reply; the handler reads the message, routes it, and completes the reply on the UI
// thread exactly once, whichever thread answers.

#include <webkit2/webkit2.h>

#include "port/window_port.hpp"

namespace quorbel::shell {

// A command's answer: its value as compact JSON text, or its error text.
using BridgeResult = port::CommandResult;
// Routes one command; `reply` may be called from any thread, once.
using BridgeRouter = port::CommandRouter;

// The user script's source.
const char* bridge_script();

// Installs the script and the handler on the view's content manager. The handler answers
// only while the view shows our own origin.
void install_bridge(WebKitUserContentManager* content, WebKitWebView* view, BridgeRouter router);

}  // namespace quorbel::shell
