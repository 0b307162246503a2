// What the sound-server tool prints, as the virtual microphone reads it: module listings
// and module indices. Any bytes must parse without failing, and every module read back
// must come from one line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <span>
#include <string_view>

#include "support/text/utf8.hpp"
#include "audio/pulse/virtual_audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = quorbel::support::utf8::decode_lossy(std::span<const std::uint8_t>(data, size));
  for (const auto& module : quorbel::audio::parse_module_list(text)) {
    if (module.name.find('\t') != std::string::npos || module.name.find('\n') != std::string::npos) std::abort();
    if (module.arguments.find('\n') != std::string::npos) std::abort();
  }
  if (auto index = quorbel::audio::parse_module_index(raw)) {
    if (raw.find_first_of("0123456789") == std::string::npos) std::abort();
  }
  return 0;
}
