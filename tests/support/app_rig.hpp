#pragma once
// An application for tests: a private configuration directory, no network announcements,
// input backends that report themselves unavailable, and a window layer that records
// every request instead of drawing anything.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/app.hpp"

namespace quorbel::testing {

// Records what the application asks of the window layer.
class RecordingShell : public app::ShellPort {
 public:
  void hide_main_window() override { note("hide"); }
  void show_main_window() override { note("show"); }
  void focus_main_window() override { note("focus"); }
  std::expected<void, std::string> make_tray(app::TraySpec spec) override;
  void set_tray_item_text(const std::string& id, const std::string& text) override { note("text " + id + "=" + text); }
  bool request_exit(int code) override {
    note("exit " + std::to_string(code));
    return exit_accepted;
  }
  std::expected<int, std::string> run(app::RunHooks hooks) override;
  bool tray_visible() const override { return tray_shown; }

  std::vector<std::string> calls() const;
  std::optional<app::TraySpec> tray() const;

  // What make_tray answers; none: it succeeds.
  std::optional<std::string> tray_error;
  bool exit_accepted = true;
  // What tray_visible answers: whether a desktop tray shows the icon.
  std::atomic<bool> tray_shown{true};

 private:
  void note(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<app::TraySpec> tray_;
};

// Environment of a test application.
struct RigEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> passwd_home;
};

// Options for an App under root: XDG_CONFIG_HOME=root/config, HOME=root/home.
app::AppOptions rig_options(const std::filesystem::path& root, std::vector<std::string> argv = {"quorbel"});
app::AppOptions rig_options(RigEnv env, std::vector<std::string> argv = {"quorbel"});

// A finished command: its outcome and the thread it answered on.
struct Answer {
  app::CommandResult result;
  std::thread::id thread;
  bool answered_before_return = false;
};

// Routes a command and waits (bounded) for its answer; none when none came in time.
std::optional<Answer> call(app::App& app, std::string_view name, const support::json::Json& args = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Routes a command without waiting; the answer arrives in the returned holder.
class PendingAnswer {
 public:
  std::optional<Answer> wait(std::chrono::milliseconds timeout);
  bool ready() const;
  void set(Answer answer);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int replies_ = 0;

 public:
  int replies() const;
};
std::shared_ptr<PendingAnswer> call_async(app::App& app, std::string_view name, const support::json::Json& args = {});

}  // namespace quorbel::testing
