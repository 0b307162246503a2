// Layout sources and typed text are outside input: file contents, the output of gsettings
// and localectl, a peer's text. Any bytes must give a layout without failing, values
// found in a text must come from it, and typing must only ever press what it releases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "input/common/keymap.hpp"

namespace keymap = quorbel::input::keymap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"layout", "variant", "LayoutList"}) {
    if (auto v = keymap::quoted_value(text, key); v && text.find(*v) == std::string::npos) std::abort();
    if (auto v = keymap::ini_value(text, key); v && text.find(*v) == std::string::npos) std::abort();
  }

  // The bytes as every program's output (the files are left out: they need the disk).
  keymap::LayoutSources sources;
  sources.env = [](const char*) { return std::optional<std::string>(); };
  sources.run = [&](const std::vector<std::string>&) -> std::expected<std::string, std::string> { return text; };
  sources.keyboard_file = "/nonexistent/quorbel/keyboard";
  const keymap::Layout layout = keymap::detect_layout(sources);
  if (layout.layout.empty() && text.find("('xkb', '") == std::string::npos &&
      text.find("X11 Layout:") == std::string::npos) {
    std::abort();
  }

  static const std::optional<keymap::KeyLookup> us = keymap::KeyLookup::for_layout("us", "");
  std::map<std::uint16_t, int> down;
  auto typed = keymap::type_text(us, text, [&](std::uint16_t code, bool pressed) -> std::expected<void, std::string> {
    down[code] += pressed ? 1 : -1;
    if (down[code] < 0 || down[code] > 1) std::abort();
    return {};
  });
  if (us && !typed) std::abort();
  for (const auto& [code, count] : down) {
    if (count != 0) std::abort();
  }
  return 0;
}
