# The one place where external libraries are found. Every module links quorbel_deps (what
# all of them use); the other libraries go by name to the modules that include them (the
# `links` lines of src/modules.txt), through QUORBEL_LIBRARY_<name> below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)

add_library(quorbel_deps INTERFACE)
target_link_libraries(quorbel_deps INTERFACE Threads::Threads nlohmann_json::nlohmann_json spdlog::spdlog)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# The sound server's client library: the module that talks to the server (audio_pulse) and
# the test fixtures that start one.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(XCB_XINPUT REQUIRED IMPORTED_TARGET xcb-xinput)
pkg_check_modules(XCB_XFIXES REQUIRED IMPORTED_TARGET xcb-xfixes)
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
# Only the tests' fake compositor serves Wayland.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
# The session bus (desktop portal) through GDBus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# The names a `links` line of src/modules.txt may use.
set(QUORBEL_LIBRARY_sodium PkgConfig::SODIUM)
set(QUORBEL_LIBRARY_opus PkgConfig::OPUS)
set(QUORBEL_LIBRARY_pulse PkgConfig::PULSE)
set(QUORBEL_LIBRARY_xkbcommon PkgConfig::XKBCOMMON)
set(QUORBEL_LIBRARY_xcb PkgConfig::XCB)
set(QUORBEL_LIBRARY_xcb-xinput PkgConfig::XCB_XINPUT)
set(QUORBEL_LIBRARY_xcb-xfixes PkgConfig::XCB_XFIXES)
set(QUORBEL_LIBRARY_xcb-xtest PkgConfig::XCB_XTEST)
set(QUORBEL_LIBRARY_gdk-pixbuf PkgConfig::GDK_PIXBUF)
set(QUORBEL_LIBRARY_wayland-client PkgConfig::WAYLAND_CLIENT)
set(QUORBEL_LIBRARY_gio PkgConfig::GIO)

# The window layer's toolkit: only quorbel_shell links these, publicly, since its headers
# hand GTK and WebKit types to the program's entry point. The fuzz build has none.
if(NOT QUORBEL_FUZZ)
  pkg_check_modules(SHELL_GUI REQUIRED IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 gdk-pixbuf-2.0 gio-2.0 gio-unix-2.0)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  add_library(quorbel_shell_deps INTERFACE)
  target_link_libraries(quorbel_shell_deps INTERFACE PkgConfig::SHELL_GUI PkgConfig::BROTLI ${CMAKE_DL_LIBS})
endif()
