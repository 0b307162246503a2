// The reader of input.json (also the shape of the UI's input settings): any text either
// fails with an error or gives settings whose sanitised form survives a write and a
// read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/settings/config.hpp"
#include "support/text/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbel::input::InputSettings;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorbel::support::json::read_text<InputSettings>(text);
  if (!parsed) return 0;
  auto clean = parsed->sanitized();
  auto written = quorbel::input::config::to_pretty_text(clean);
  if (!written) std::abort();
  auto again = quorbel::support::json::read_text<InputSettings>(*written);
  if (!again || again->sanitized() != clean) std::abort();
  return 0;
}
