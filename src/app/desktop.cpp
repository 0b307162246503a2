#include "app/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "i18n/i18n.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/net.hpp"

namespace quorbel::app::desktop {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::desktop");
  return l;
}

#include "tray_icon_data.inc"

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

// Characters the desktop-entry format reserves on an Exec line: an argument holding one
// must be quoted.
bool needs_quoting(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
    case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

std::expected<std::filesystem::path, std::string> entry_path(const App& app) {
  auto dir = app.autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(AUTOSTART_FILE);
}

}  // namespace

std::span<const std::uint8_t> tray_icon_png() { return {TRAY_ICON_PNG, sizeof TRAY_ICON_PNG}; }

std::expected<PngSize, std::string> read_rgba_png_header(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, IHDR length and type, width, height, bit depth, colour type.
  if (png.size() < 8 + 8 + 13) return std::unexpected(std::string("too short for a PNG"));
  if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), png.begin())) {
    return std::unexpected(std::string("not a PNG"));
  }
  if (be32(png, 8) != 13 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') {
    return std::unexpected(std::string("no image header"));
  }
  const std::uint8_t depth = png[24];
  const std::uint8_t colour = png[25];
  if (depth != 8 || colour != 6) return std::unexpected(std::string("not 8-bit RGBA"));
  return PngSize{be32(png, 16), be32(png, 20)};
}

bool wants_minimized(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (arg == MINIMIZED_ARG) return true;
  }
  return false;
}

std::string show_text() { return i18n::tr("Show Quorbel", "Mostrar Quorbel"); }
std::string quit_text() { return i18n::tr("Quit", "Sair"); }

std::expected<void, std::string> setup(App& app) {
  ShellPort* shell = app.shell();
  if (wants_minimized(app.argv()) && shell != nullptr) shell->hide_main_window();
  if (shell == nullptr) return std::unexpected(std::string("no window layer to build the tray with"));

  TraySpec spec;
  spec.items = {{std::string(TRAY_SHOW), show_text()}, {std::string(TRAY_QUIT), quit_text()}};
  auto icon = tray_icon_png();
  auto size = read_rgba_png_header(icon);
  if (!size || size->width != 32 || size->height != 32) {
    std::fputs("Failed to load tray icon\n", stderr);
    std::abort();
  }
  spec.icon_png = icon;
  spec.tooltip = std::string(TRAY_TOOLTIP);
  spec.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  spec.on_left_click = [&app] { on_tray_left_click(app); };
  auto made = shell->make_tray(std::move(spec));
  if (!made) return std::unexpected(made.error());
  app.register_tray_items();
  return {};
}

void on_tray_menu(App& app, std::string_view item_id) {
  if (item_id == TRAY_SHOW) {
    show_main_window(app);
  } else if (item_id == TRAY_QUIT) {
    shutdown_services(app);
    ShellPort* shell = app.shell();
    if (shell == nullptr || !shell->request_exit(0)) {
      logger()->error("[APP] Could not ask the event loop to end; ending now");
      end_process(0);
    }
  }
}

void on_tray_left_click(App& app) { show_main_window(app); }

void show_main_window(App& app) {
  ShellPort* shell = app.shell();
  if (shell == nullptr) return;
  shell->show_main_window();
  shell->focus_main_window();
}

void update_tray_language(App& app) {
  if (!app.tray_items_registered()) return;
  ShellPort* shell = app.shell();
  if (shell == nullptr) return;
  shell->set_tray_item_text(std::string(TRAY_SHOW), show_text());
  shell->set_tray_item_text(std::string(TRAY_QUIT), quit_text());
}

// ---- Start at login ---------------------------------------------------------------------

std::string exec_line(const std::filesystem::path& program) {
  const std::string text = program.string();
  bool quote = false;
  for (char c : text) quote = quote || needs_quoting(c);
  // Two layers: inside double quotes ", `, $ and \ take a backslash, and the value's own
  // escapes then double every backslash; a percent sign is doubled everywhere (field
  // codes begin with it).
  std::string out;
  if (quote) out += '"';
  for (char c : text) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '"': case '`': case '$': out += "\\\\"; out += c; break;
      case '\\': out += "\\\\\\\\"; break;
      default: out += c;
    }
  }
  if (quote) out += '"';
  return out + " " + std::string(MINIMIZED_ARG);
}

std::string autostart_entry(const std::filesystem::path& program) {
  const std::string name(PRODUCT_NAME);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
         "startup script\nExec=" + exec_line(program) + "\nStartupNotify=false\nTerminal=false\n";
}

std::expected<std::filesystem::path, std::string> program_path(const std::string& exe_link,
                                                               const std::vector<std::string>& argv) {
  namespace fs = std::filesystem;
  std::error_code error;
  auto is_program = [&error](const fs::path& path) { return !path.empty() && fs::is_regular_file(path, error); };
  const fs::path link(exe_link);
  if (is_program(link)) return link;
  // A package upgrade replaces the file while the program runs: the kernel then names
  // the old one "<path> (deleted)", and the path itself holds the new program.
  constexpr std::string_view DELETED = " (deleted)";
  if (exe_link.ends_with(DELETED)) {
    fs::path replaced(exe_link.substr(0, exe_link.size() - DELETED.size()));
    if (is_program(replaced)) return replaced;
  }
  // The name the program was started by: a path, or a name found on PATH.
  if (!argv.empty() && !argv.front().empty()) {
    const std::string& name = argv.front();
    if (name.find('/') != std::string::npos) {
      fs::path resolved = fs::weakly_canonical(fs::absolute(name, error), error);
      if (!error && is_program(resolved)) return resolved;
    } else if (const char* search = std::getenv("PATH")) {
      std::string dirs(search);
      for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        fs::path candidate = fs::path(dirs.substr(at, colon - at)) / name;
        if (candidate.is_absolute() && is_program(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
          return fs::weakly_canonical(candidate, error);
        }
        at = colon + 1;
      }
    }
  }
  return std::unexpected("Failed to find the program's path: " + exe_link + " no longer exists");
}

std::expected<std::filesystem::path, std::string> current_executable(const std::vector<std::string>& argv) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Failed to find the program's path: " + error.message());
  return program_path(path.string(), argv);
}

std::expected<void, std::string> autostart_enable(const App& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  auto program = current_executable(app.argv());
  if (!program) return std::unexpected(program.error());
  auto written = support::write_atomic(*path, autostart_entry(*program));
  if (!written) return std::unexpected("Failed to write " + path->string() + ": " + written.error());
  return {};
}

std::expected<void, std::string> autostart_disable(const App& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("Failed to remove " + path->string() + ": " + support::net::errno_text(errno));
  }
  return {};
}

std::expected<bool, std::string> autostart_is_enabled(const App& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  return ::stat(path->c_str(), &info) == 0;
}

}  // namespace quorbel::app::desktop
