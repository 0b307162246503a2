#include "app/app.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  using namespace quorbel;
  return app::run(argc, argv, [](app::App& app) {
    return shell::make_gtk_shell(app.argv(), app::command_router(app));
  });
}
