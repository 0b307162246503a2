#include "app/commands.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <mutex>

#include "app/commands/common.hpp"
#include "app/desktop.hpp"
#include "support/log.hpp"

namespace quorbel::app {

namespace commands {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> entries;
    add_stream_commands(entries);
    add_input_commands(entries);
    return entries;
  }();
  return table;
}

std::string unavailable_text() {
  return i18n::tr("Keyboard/mouse sharing is unavailable on this device",
                  "O compartilhamento de teclado e mouse não está disponível neste dispositivo");
}

}  // namespace commands

namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::commands");
  return l;
}

// The start-at-login commands all write or remove one file through one temporary name:
// they run one at a time, in the order the page sent them, so a quick double click or an
// enable followed by a disable ends in the state of the last one. One queue for the
// process; each task is drained on the async pool of the application that sent it.
class AutostartQueue {
 public:
  struct Task {
    App* app;
    std::function<void()> run;
    std::function<void(std::string)> cancel;
  };

  void push(Task task) {
    App* app = task.app;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      if (draining_) return;
      draining_ = true;
    }
    app->async_pool().post([this] { drain(); }, [this](std::string text) { cancel_all(text); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> run;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) {
          draining_ = false;
          return;
        }
        run = std::move(tasks_.front().run);
        tasks_.pop_front();
      }
      run();
    }
  }

  // The pool stopped before the queue could run: every waiting command is answered.
  void cancel_all(const std::string& text) {
    std::deque<Task> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(tasks_);
      draining_ = false;
    }
    for (auto& task : dropped) task.cancel(text);
  }

  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool draining_ = false;
};

AutostartQueue& autostart_queue() {
  static AutostartQueue* queue = new AutostartQueue();  // reached by pool threads until the process ends
  return *queue;
}

// A body that throws on the UI thread would unwind into the window layer's C frames.
// The failure becomes the reply; a state it held is left poisoned by its guard.
void run_ui_command(commands::Handler handler, App& app, const support::json::Json& args, Reply& reply,
                    std::string_view name) {
  auto answered = std::make_shared<bool>(false);
  Reply once = [answered, reply](CommandResult result) {
    if (std::exchange(*answered, true)) return;
    reply(std::move(result));
  };
  std::string failure;
  try {
    handler(app, args, once);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logger()->error("[APP] Command {} failed: {}", name, failure);
  once(std::unexpected("Command " + std::string(name) + " failed: " + failure));
}

// The three start-at-login commands, on the async pool; none takes arguments.
bool route_autostart(App& app, std::string_view name, Reply& reply) {
  std::function<CommandResult()> body;
  if (name == "plugin:autostart|is_enabled") {
    body = [&app]() -> CommandResult {
      auto enabled = desktop::autostart_is_enabled(app);
      if (!enabled) return std::unexpected(enabled.error());
      return std::string(*enabled ? "true" : "false");
    };
  } else if (name == "plugin:autostart|enable") {
    body = [&app]() -> CommandResult {
      auto done = desktop::autostart_enable(app);
      if (!done) return std::unexpected(done.error());
      return std::string("null");
    };
  } else if (name == "plugin:autostart|disable") {
    body = [&app]() -> CommandResult {
      auto done = desktop::autostart_disable(app);
      if (!done) return std::unexpected(done.error());
      return std::string("null");
    };
  } else {
    return false;
  }
  autostart_queue().push({&app, [body, reply] {
                             CommandResult result = std::unexpected(std::string());
                             try {
                               result = body();
                             } catch (const std::exception& e) {
                               result = std::unexpected(std::string(e.what()));
                             }
                             reply(std::move(result));
                           },
                           [reply](std::string text) { reply(std::unexpected(std::move(text))); }});
  return true;
}

}  // namespace

bool route(App& app, std::string_view name, support::json::Json args, Reply reply) {
  if (name.starts_with(PLUGIN_PREFIX)) {
    if (route_autostart(app, name, reply)) return true;
    reply(std::unexpected("Command " + std::string(name) + " not allowed"));
    return false;
  }
  for (const auto& entry : commands::command_table()) {
    if (name != entry.name) continue;
    if (!entry.blocking) {
      run_ui_command(entry.handler, app, args, reply, name);
      return true;
    }
    auto shared_args = std::make_shared<support::json::Json>(std::move(args));
    app.async_pool().post(
        [&app, handler = entry.handler, shared_args, reply]() mutable { handler(app, *shared_args, reply); },
        [reply](std::string text) { reply(std::unexpected(std::move(text))); });
    return true;
  }
  reply(std::unexpected("Command " + std::string(name) + " not found"));
  return false;
}

bool route_text(App& app, std::string_view name, std::string_view args_json, Reply reply) {
  // As a page's bridge would: a key given twice keeps its last value.
  auto parsed = support::json::Json::parse(args_json, nullptr, false);
  if (parsed.is_discarded()) parsed = support::json::Json::object();
  return route(app, name, std::move(parsed), std::move(reply));
}

}  // namespace quorbel::app
