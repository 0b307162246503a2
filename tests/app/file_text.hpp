// The whole of a file as bytes, for the app's tests that compare what was written:
// settings files, identity keys and start-at-login entries.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorbel::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quorbel::testing
