#pragma once
// Whether this machine is set up for capture and injection, and which desktop session it
// runs, as the input status reports it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "input/common/linux_setup.hpp"

namespace quorbel::input {

struct SetupStatus {
  bool can_capture = false;
  bool can_uinput = false;
  bool can_install = false;
  std::string session;
  // Constant false on Linux; kept so the UI reads one record shape on every platform.
  bool accessibility_enabled = false;
  bool keyboard_ready = false;
  bool accessibility_consent = false;

  bool operator==(const SetupStatus&) const = default;
};

// Reads one environment variable: its raw bytes, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_env();

// The session text: XDG_SESSION_TYPE ("unknown" when unset or not UTF-8), followed by
// " (desktop)" when XDG_CURRENT_DESKTOP is set, UTF-8 and not empty.
std::string session_text(const EnvLookup& env);

// Runs the probes afresh (only the search for the administrator prompt is remembered for
// the life of the process).
SetupStatus probe_setup(const EnvLookup& env, const std::filesystem::path& dev = linux_setup::DEV_ROOT);

// The compact JSON form, keys in field order.
std::string to_json(const SetupStatus& status);

}  // namespace quorbel::input
