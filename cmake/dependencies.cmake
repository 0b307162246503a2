# The one place where external libraries are found; modules link quorbel_deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# The sound server's client library: linked by the module that talks to the server
# (audio_pulse) and by the test fixtures that start one, never through quorbel_deps.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-xinput xcb-xfixes)
# Test helpers only: another X client that types and clicks.
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
# Only the tests' fake compositor serves Wayland.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
# The session bus (desktop portal) through GDBus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

add_library(quorbel_deps INTERFACE)
target_link_libraries(quorbel_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json spdlog::spdlog
  PkgConfig::SODIUM PkgConfig::OPUS PkgConfig::XKBCOMMON
  PkgConfig::GDK_PIXBUF PkgConfig::XCB PkgConfig::WAYLAND_CLIENT PkgConfig::GIO)

# The window layer only: nothing in quorbel_core links these.
if(NOT QUORBEL_FUZZ)
  pkg_check_modules(SHELL_GUI REQUIRED IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 gdk-pixbuf-2.0 gio-2.0 gio-unix-2.0)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  pkg_check_modules(SHELL_XCB REQUIRED IMPORTED_TARGET xcb)
  add_library(quorbel_shell_deps INTERFACE)
  target_link_libraries(quorbel_shell_deps INTERFACE PkgConfig::SHELL_GUI PkgConfig::BROTLI ${CMAKE_DL_LIBS})
endif()
