# The one place where external libraries are found; modules link quorbel_deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-xinput xcb-xfixes)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
# Test helpers only: another X client that types and clicks.
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
# Only the tests' fake compositor serves Wayland.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)

add_library(quorbel_deps INTERFACE)
target_link_libraries(quorbel_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json spdlog::spdlog
  PkgConfig::SODIUM PkgConfig::OPUS PkgConfig::PULSE PkgConfig::XKBCOMMON
  PkgConfig::GDK_PIXBUF PkgConfig::XCB PkgConfig::WAYLAND_CLIENT)
