// A test-only program: the whole application with a window layer that has no window.
// Its UI thread reads one JSON request per line on standard input and writes one JSON
// line per answer or event on standard output:
//   {"id":1,"cmd":"get_stream_info","args":{}}  ->  {"id":1,"ok":true,"value":...}
//   {"tray":"quit"}   a tray menu item     {"click":true}   a left click on the icon
//   {"close":"main"}  the window's close button
// Events: {"event":"ready"}, {"event":"hide"|"show"|"focus"}, {"event":"exit","code":N}.
// End of input asks the loop to end with code 0.
// With --record-input, injection goes to no desktop: each call is written as an event,
//   {"event":"emulator","call":"motion","dx":1.5,"dy":0} (button/key: code, pressed;
//   scroll: dx, dy; text: text; enter, leave).

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "input/emulation/emulation.hpp"
#include "support/text/json.hpp"

namespace {

using quorbel::support::json::Json;

std::mutex out_mutex;

void emit(const Json& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

namespace emulation = quorbel::input::emulation;

class PrintingEmulator : public emulation::Emulator {
 public:
  std::string_view name() const override { return "recording"; }
  emulation::Status motion(float dx, float dy) override { return call({{"call", "motion"}, {"dx", dx}, {"dy", dy}}); }
  emulation::Status button(std::uint16_t code, bool pressed) override {
    return call({{"call", "button"}, {"code", code}, {"pressed", pressed}});
  }
  emulation::Status scroll(float dx, float dy) override { return call({{"call", "scroll"}, {"dx", dx}, {"dy", dy}}); }
  emulation::Status key(std::uint16_t code, bool pressed) override {
    return call({{"call", "key"}, {"code", code}, {"pressed", pressed}});
  }
  emulation::Status text(std::string_view text) override { return call({{"call", "text"}, {"text", std::string(text)}}); }
  void enter() override { (void)call({{"call", "enter"}}); }
  void leave() override { (void)call({{"call", "leave"}}); }

 private:
  static emulation::Status call(Json fields) {
    fields["event"] = "emulator";
    emit(fields);
    return {};
  }
};

class HeadlessShell : public quorbel::app::ShellPort {
 public:
  // The page's commands arrive through the same router the window layer is handed.
  explicit HeadlessShell(quorbel::port::CommandRouter router) : router_(std::move(router)) {}

  void hide_main_window() override { emit({{"event", "hide"}}); }
  void show_main_window() override { emit({{"event", "show"}}); }
  void focus_main_window() override { emit({{"event", "focus"}}); }
  std::expected<void, std::string> make_tray(quorbel::app::TraySpec spec) override {
    tray_ = std::move(spec);
    return {};
  }
  void set_tray_item_text(const std::string& id, const std::string& text) override {
    emit({{"event", "tray_text"}, {"item", id}, {"text", text}});
  }
  bool request_exit(int code) override {
    exit_code_.store(code);
    exit_.store(true);
    return true;
  }

  std::expected<int, std::string> run(quorbel::app::RunHooks hooks) override {
    if (auto done = hooks.setup(); !done) return std::unexpected(done.error());
    emit({{"event", "ready"}});
    std::string buffer;
    while (!exit_.load()) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        request_exit(0);
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty()) handle(line, hooks);
        if (exit_.load()) break;
      }
    }
    hooks.on_exit_requested();
    hooks.on_exit();
    emit({{"event", "exit"}, {"code", exit_code_.load()}});
    return exit_code_.load();
  }

 private:
  void handle(const std::string& line, quorbel::app::RunHooks& hooks) {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return;
    if (request.contains("cmd")) {
      const Json id = request.value("id", Json());
      const std::string name = request["cmd"].get<std::string>();
      Json args = request.value("args", Json::object());
      router_(name, std::move(args), [id](quorbel::port::CommandResult result) {
        if (result) {
          emit({{"id", id}, {"ok", true}, {"value", Json::parse(*result)}});
        } else {
          emit({{"id", id}, {"ok", false}, {"error", result.error()}});
        }
      });
    } else if (request.contains("tray")) {
      if (tray_) tray_->on_menu(request["tray"].get<std::string>());
    } else if (request.contains("click")) {
      if (tray_) tray_->on_left_click();
    } else if (request.contains("close")) {
      if (hooks.on_close_request(request["close"].get<std::string>())) emit({{"event", "close_prevented"}});
    }
  }

  quorbel::port::CommandRouter router_;
  std::optional<quorbel::app::TraySpec> tray_;
  std::atomic<bool> exit_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace

int main(int argc, char** argv) {
  quorbel::app::AppOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--record-input") {
      options.input_platform.emulator = [](emulation::EmulationContext) -> emulation::Opened {
        return std::make_unique<PrintingEmulator>();
      };
    }
  }
  int code = quorbel::app::run(
      argc, argv,
      [](quorbel::app::App& app) -> std::expected<std::unique_ptr<quorbel::app::ShellPort>, std::string> {
        return std::make_unique<HeadlessShell>(quorbel::app::command_router(app));
      },
      std::move(options));
  std::cout.flush();
  quorbel::app::end_process(code);
}
