#pragma once
// Start-up: the whole program from its arguments to the exit code. It makes the App,
// builds the window layer from a factory, hands it the command router and the hooks of
// its event loop, and on the UI thread runs the set-up: the configuration directory's
// move, the input service, discovery, the virtual microphone and the tray. The shut-down
// and ending the process are the App's (app/app.hpp); nothing there calls back here.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "port/window_port.hpp"

namespace quorbel::app {

// Builds the shell with the application (step 7 of start-up). A null shell means the
// launch was handed to an instance already running: the program ends with code 0. An
// error text means the shell could not be built.
using ShellFactory = std::function<std::expected<std::unique_ptr<ShellPort>, std::string>(App& app)>;

// The whole program: logging, cells, states, the shell from the factory, the event loop
// and the shut-down sequence (through the loop's exit hooks, or here after a start-up
// that failed): the services are stopped by that sequence, not by destruction. Returns
// the process's exit code once the loop has ended; the caller ends the process with it
// by end_process.
int run(int argc, char** argv, ShellFactory factory);
// The same with given options (test programs give their own platform factories); argv is taken from
// argc and argv, and an empty passwd_home is the current user's.
int run(int argc, char** argv, ShellFactory factory, AppOptions options);

// The page's commands for the window layer: each goes to the command table with this App.
port::CommandRouter command_router(App& app);

// The setup step on the UI thread: migrate, start input, start discovery, the virtual
// microphone thread, tray_menu::setup. The steps before the thread only log what failed;
// a thread that cannot be made and the tray's error are returned, and end start-up.
std::expected<void, std::string> setup(App& app);

// Makes and applies the input service with no state lock held, then stores it. Logs and
// leaves the input state empty on failure.
void start_input(App& app);

// Starts the detached thread that creates the virtual microphone; false when the thread
// could not be made.
bool start_virtual_mic_thread(const std::shared_ptr<VirtualMicState>& state);

// The hooks app::run gives the shell's event loop: setup, close request (hide "main" and
// prevent the close), exit requested and exit (each runs shutdown_services).
RunHooks make_run_hooks(App& app);

}  // namespace quorbel::app
