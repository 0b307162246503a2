// Copied-file lists offered by other programs: every path found is absolute and holds
// no NUL byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/clipboard/system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto paths = quorbel::input::clipboard::parse_uri_list(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& path : paths) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
