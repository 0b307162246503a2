#include "app/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/files/files.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::app::autostart {

namespace {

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
  return *dir / std::string(ENTRY_FILE);
}

}  // namespace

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

std::string entry_text(const std::filesystem::path& program) {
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

std::expected<void, std::string> enable(const App& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  auto program = current_executable(app.argv());
  if (!program) return std::unexpected(program.error());
  auto written = support::write_atomic(*path, entry_text(*program));
  if (!written) return std::unexpected("Failed to write " + path->string() + ": " + written.error());
  return {};
}

std::expected<void, std::string> disable(const App& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("Failed to remove " + path->string() + ": " + support::net::errno_text(errno));
  }
  return {};
}

std::expected<bool, std::string> is_enabled(const App& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  return ::stat(path->c_str(), &info) == 0;
}

}  // namespace quorbel::app::autostart
