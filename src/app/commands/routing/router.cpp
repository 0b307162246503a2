#include "app/commands/routing/router.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <mutex>

#include "app/commands/routing/table.hpp"
#include "support/log.hpp"

namespace quorbel::app {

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

// The start-at-login commands: queued behind one another, each answering from the pool.
// A handler of theirs answers before it returns; a failure it throws becomes the reply.
void run_in_turn(commands::Handler handler, App& app, support::json::Json args, Reply& reply) {
  auto shared_args = std::make_shared<support::json::Json>(std::move(args));
  autostart_queue().push({&app, [handler, &app, shared_args, reply] {
                             CommandResult result = std::unexpected(std::string());
                             Reply keep = [&result](CommandResult answer) { result = std::move(answer); };
                             try {
                               handler(app, *shared_args, keep);
                             } catch (const std::exception& e) {
                               result = std::unexpected(std::string(e.what()));
                             }
                             reply(std::move(result));
                           },
                           [reply](std::string text) { reply(std::unexpected(std::move(text))); }});
}

}  // namespace

bool route(App& app, std::string_view name, support::json::Json args, Reply reply) {
  const commands::CommandEntry* entry = commands::find_command(name);
  if (entry == nullptr) {
    // The shell's own facilities are reached through `plugin:` names; of those, only the
    // start-at-login ones are the page's to call.
    const char* refusal = name.starts_with(PLUGIN_PREFIX) ? " not allowed" : " not found";
    reply(std::unexpected("Command " + std::string(name) + refusal));
    return false;
  }
  switch (entry->runs_on) {
    case commands::RunsOn::ui_thread:
      run_ui_command(entry->handler, app, args, reply, name);
      break;
    case commands::RunsOn::pool: {
      auto shared_args = std::make_shared<support::json::Json>(std::move(args));
      app.async_pool().post(
          [&app, handler = entry->handler, shared_args, reply]() mutable { handler(app, *shared_args, reply); },
          [reply](std::string text) { reply(std::unexpected(std::move(text))); });
      break;
    }
    case commands::RunsOn::pool_in_turn:
      run_in_turn(entry->handler, app, std::move(args), reply);
      break;
  }
  return true;
}

bool route_text(App& app, std::string_view name, std::string_view args_json, Reply reply) {
  // As a page's bridge would: a key given twice keeps its last value.
  auto parsed = support::json::Json::parse(args_json, nullptr, false);
  if (parsed.is_discarded()) parsed = support::json::Json::object();
  return route(app, name, std::move(parsed), std::move(reply));
}

}  // namespace quorbel::app
