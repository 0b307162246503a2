// quorbel_automation: the program with the window layer opened to WebDriver, for the
// end-to-end tests only. When WEBKIT_INSPECTOR_SERVER is set (WebKitWebDriver sets it
// when it launches a browser) automation is allowed, the view is made controlled by
// automation, and a new automation session is handed the main view. Everything else is
// the shipped program's code. QUORBEL_TEST_TRAY_LIBRARIES (colon-separated) replaces the
// tray library files tried, so a test can take the library away.

#include <cstdlib>
#include <string>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "shell/gtk_shell.hpp"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto colon = text.find(':', at);
    if (colon == std::string::npos) colon = text.size();
    if (colon > at) out.push_back(text.substr(at, colon - at));
    at = colon + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorbel;
  const int code = app::run(argc, argv, [](app::App& app) {
    auto options = shell::default_gtk_shell_options();
    if (const char* libs = std::getenv("QUORBEL_TEST_TRAY_LIBRARIES")) options.tray_libraries = split(libs);
    if (std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr) {
      static WebKitWebView* main_view = nullptr;
      options.controlled_by_automation = true;
      options.on_context = [](WebKitWebContext* context) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                           WebKitApplicationInfo* info = webkit_application_info_new();
                           webkit_application_info_set_name(info, "quorbel_automation");
                           webkit_automation_session_set_application_info(session, info);
                           webkit_application_info_unref(info);
                           g_signal_connect(session, "create-web-view",
                                            G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                              return main_view;
                                            }),
                                            nullptr);
                         }),
                         nullptr);
      };
      options.on_view = [](WebKitWebView* view) { main_view = view; };
    }
    return shell::make_gtk_shell_with(app.argv(), app::command_router(app), std::move(options));
  });
  app::end_process(code);
}
