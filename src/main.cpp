#include "app/app.hpp"
#include "app/startup.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  using namespace quorbel;
  const int code = app::run(argc, argv, [](app::App& app) {
    return shell::make_gtk_shell(app.argv(), app::command_router(app));
  });
  // The shut-down has run; the states stay, as worker threads may still reach them.
  app::end_process(code);
}
