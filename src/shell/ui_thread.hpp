#pragma once
// Work for the UI thread, posted from any thread. GTK and WebKit are only touched there.

#include <functional>

namespace quorbel::shell {

// Marks the calling thread as the UI thread (the one that runs the GTK loop).
void set_ui_thread();
bool on_ui_thread();

// Runs the task on the UI thread: at once when called there, else queued on the default
// main context (g_main_context_invoke's queue), which wakes the loop.
void run_on_ui(std::function<void()> task);

}  // namespace quorbel::shell
