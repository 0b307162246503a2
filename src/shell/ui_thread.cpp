#include "shell/ui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quorbel::shell {
namespace {

std::atomic<std::thread::id> ui_thread_id{};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

void run_on_ui(std::function<void()> task) {
  if (on_ui_thread()) {
    task();
    return;
  }
  // Not g_main_context_invoke from here: while the UI thread is between loop runs another
  // thread could acquire the context and run the task itself.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), free_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace quorbel::shell
