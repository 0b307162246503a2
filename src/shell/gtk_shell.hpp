#pragma once
// The window layer of the program on GTK and WebKit: window "main" with the embedded web
// UI, the command bridge, the tray icon, the single-instance guard, signals and exit.

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port/window_port.hpp"

namespace quorbel::shell {

struct GtkShellOptions {
  // The tray library files tried in order.
  std::vector<std::string> tray_libraries;
  // Test builds only: called with the web context before the view is made, and with the
  // view once it exists. The shipped program sets neither.
  std::function<void(WebKitWebContext*)> on_context;
  std::function<void(WebKitWebView*)> on_view;
  // Test builds only: the view is made as controlled by automation.
  bool controlled_by_automation = false;
};

GtkShellOptions default_gtk_shell_options();

// Step 7 of start-up: the single-instance guard (a later launch is handed to the running
// instance: null shell), then GTK (no display: an error text). The window is made when
// the shell runs, and its page's commands go to `router`. `argv` is this launch's (the
// program name included), handed to the running instance when there is one.
std::expected<std::unique_ptr<port::ShellPort>, std::string> make_gtk_shell(const std::vector<std::string>& argv,
                                                                            port::CommandRouter router);
std::expected<std::unique_ptr<port::ShellPort>, std::string> make_gtk_shell_with(const std::vector<std::string>& argv,
                                                                                 port::CommandRouter router,
                                                                                 GtkShellOptions options);

}  // namespace quorbel::shell
