#include "app/app.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) { return quorbel::app::run(argc, argv, quorbel::shell::make_gtk_shell); }
