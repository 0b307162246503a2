#pragma once
// Whether this user can reach the input devices: read the event devices (capture on
// Wayland and text consoles), write the uinput device (injection without a portal), and
// whether the administrator prompt exists to set the access up.
//
// The probes take the device directory as a parameter so they can be pointed at a
// prepared tree; the program always uses "/dev". They never fail and touch no state.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::input::linux_setup {

inline const std::filesystem::path DEV_ROOT = "/dev";

// True when dev/input can be listed and one of its entries whose name begins with
// "event" opens for reading (the first that opens ends the search; it is closed at once).
bool can_read_input_devices(const std::filesystem::path& dev = DEV_ROOT);

// True when dev/uinput opens for writing only; never creates it; closed at once.
bool can_open_uinput(const std::filesystem::path& dev = DEV_ROOT);

// True when a regular file (links followed) named "pkexec" is in a directory of PATH.
// Worked out at the first call; later calls give the same answer.
bool has_pkexec();

// The search behind has_pkexec, uncached: the directories of a PATH value (':'
// separated, an empty entry naming the current directory) in order; none when PATH is
// unset.
bool find_in_path(std::optional<std::string_view> path_value, std::string_view program);

// Where the set-up writes, as root.
inline constexpr std::string_view RULES_PATH = "/etc/udev/rules.d/60-quorbel-input.rules";
inline constexpr std::string_view MODULES_LOAD_PATH = "/etc/modules-load.d/quorbel-uinput.conf";

// The udev rules that give the logged-in user the keyboards, mice, touchpads and uinput.
extern const std::string_view RULES_TEXT;

// The one-line root script: writes its standard input over the rules file in one step,
// writes the modules-load file, loads uinput and has udev re-apply its rules.
std::string setup_script();

// "Couldn't run pkexec: {}" with the system's error text, in the language of the moment.
std::string pkexec_error(std::string_view system_error);

// Installs the rules and the modules-load file through the administrator prompt, then
// waits up to about 2 s for the access to appear under dev. Blocks while the prompt is
// open (minutes, maybe): run it on a blocking worker, never on the UI thread. The error
// texts are for the user.
std::expected<void, std::string> install(const std::filesystem::path& dev = DEV_ROOT);

}  // namespace quorbel::input::linux_setup
