#pragma once
// Whether this user can reach the input devices: read the event devices (capture on
// Wayland and text consoles), write the uinput device (injection without a portal), and
// whether the administrator prompt exists to set the access up.
//
// The probes take the device directory as a parameter so they can be pointed at a
// prepared tree; the program always uses "/dev". They never fail and touch no state.

#include <filesystem>
#include <optional>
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

}  // namespace quorbel::input::linux_setup
