#include <cstdio>

#include "support/log.hpp"

int main(int, char**) {
  quorbel::support::log::init_from_env();
  std::puts(
      "Quorbel: the audio, discovery and input services are built as libraries; the desktop "
      "program (window, tray and web UI) comes with the application shell.");
  return 0;
}
