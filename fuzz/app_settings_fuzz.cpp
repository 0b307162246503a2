// settings.json as read from disk: any bytes. What reads must write and read back to the
// same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = quorbel::app::settings::read_settings_text(text);
  if (!read) return 0;
  const std::string written = quorbel::app::settings::to_pretty_text(*read);
  auto again = quorbel::app::settings::read_settings_text(written);
  if (!again || *again != *read) __builtin_trap();
  return 0;
}
