#pragma once
// Typing text in the user's keyboard layout: which layout the desktop uses, which physical
// key (and which shift keys) make each character in it, and typing a string through any
// injection path's key operation. Key codes are Linux input event codes (XKB keycode - 8).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/common/setup_status.hpp"

namespace quorbel::input::keymap {

// Right alt and left shift: the keys held for level 3 and for Shift wherever the layout
// makes them so. A layout whose right alt is no level-3 shift (us, jp, ru ...) uses the
// key that really is one in that keymap (the lowest code), and none when no key is.
inline constexpr std::uint16_t LEVEL3_KEY = 100;
inline constexpr std::uint16_t SHIFT_KEY = 42;

// How to type one character: hold mods (none, the level-3 key, the shift key, or the
// level-3 key then the shift key), press key.
struct Chord {
  std::vector<std::uint16_t> mods;
  std::uint16_t key = 0;
  bool operator==(const Chord&) const = default;
};

// A layout name and its variant (possibly empty), as XKB names them.
struct Layout {
  std::string layout;
  std::string variant;
  bool operator==(const Layout&) const = default;
};

// Runs a program with arguments (no shell) and gives its standard output, or why it could
// not be started.
using ProgramRunner = std::function<std::expected<std::string, std::string>(const std::vector<std::string>& argv)>;

// Where the layout is looked for, so detection can be pointed at test files.
struct LayoutSources {
  EnvLookup env;
  ProgramRunner run;
  std::filesystem::path keyboard_file = "/etc/default/keyboard";

  // The process environment, programs found on PATH (each bounded at 5 s) and the
  // system's keyboard file.
  static LayoutSources system();
};

// The first layout one of the sources names: XKB_DEFAULT_LAYOUT, the COSMIC keyboard
// file, kxkbrc, gsettings, localectl, the keyboard file; else "us". Never fails: a source
// that cannot be read is passed over.
Layout detect_layout(const LayoutSources& sources = LayoutSources::system());

// The double-quoted value after the first "key:" in text (white space allowed before
// the quote); nothing without both quotes.
std::optional<std::string> quoted_value(std::string_view text, std::string_view key);
// The trimmed value of the first line "key = value" whose trimmed name is key; section
// headers are not looked at.
std::optional<std::string> ini_value(std::string_view text, std::string_view key);

// One compiled layout: its keymap text and the chord of every character it can type.
// Immutable once built; copies are independent.
class KeyLookup {
 public:
  // The detected layout compiled; "us" (after a warning) when that does not compile;
  // nothing when even "us" does not.
  static std::optional<KeyLookup> create(const LayoutSources& sources = LayoutSources::system());
  // A layout compiled with the library's default rules and model; nothing when it does not
  // compile. Every chord is checked on a state of that keymap: held as given, its key
  // reaches the level of the character, else the next cheapest chord is taken.
  static std::optional<KeyLookup> for_layout(std::string_view layout, std::string_view variant);

  // Tab and enter (for "\n" and "\r") first, then the layout's table.
  std::optional<Chord> chord(char32_t character) const;
  // The keymap in XKB text format v1, for a compositor's virtual keyboard.
  const std::string& keymap_text() const { return keymap_text_; }
  std::size_t size() const { return chords_.size(); }
  // Every character's chord, for checking them against the keymap text.
  const std::unordered_map<char32_t, Chord>& chords() const { return chords_; }

 private:
  std::string keymap_text_;
  std::unordered_map<char32_t, Chord> chords_;
};

// One key going down or up on an injection path.
using KeyOperation = std::function<std::expected<void, std::string>(std::uint16_t code, bool pressed)>;

// Types text chord by chord (mods down in order, key down, key up, mods up in reverse),
// one key operation per step, no delay. Characters without a chord are skipped (debug
// log); the first failing step ends typing with its error. Without a lookup:
// "No keyboard layout available to type text".
std::expected<void, std::string> type_text(const std::optional<KeyLookup>& lookup, std::string_view text,
                                           const KeyOperation& key);

}  // namespace quorbel::input::keymap
