#pragma once
// Start at login: the desktop entry in the user's autostart directory that launches the
// program minimised, its text, the program path it names, and writing or removing it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace quorbel::app::autostart {

inline constexpr std::string_view ENTRY_FILE = "Quorbel.desktop";

// The Exec value: the program's path, quoted when it holds a space or a character the
// desktop-entry format reserves, then " --minimized".
std::string exec_line(const std::filesystem::path& program);
// The whole entry, line by line.
std::string entry_text(const std::filesystem::path& program);
// The program the start-at-login entry runs, from the text of /proc/self/exe: that path
// while it names a file; once the file was replaced under the running program (the link
// then ends in " (deleted)"), the path without that suffix; else argv[0] resolved (a path
// against the working directory, a bare name on PATH). The error text when none exists.
std::expected<std::filesystem::path, std::string> program_path(const std::string& exe_link,
                                                               const std::vector<std::string>& argv);
// The running program's path by program_path, or an error text.
std::expected<std::filesystem::path, std::string> current_executable(const std::vector<std::string>& argv);

// The entry in App::autostart_dir: written for the running program, removed (no entry is
// no error), or whether it is there.
std::expected<void, std::string> enable(const App& app);
std::expected<void, std::string> disable(const App& app);
std::expected<bool, std::string> is_enabled(const App& app);

}  // namespace quorbel::app::autostart
