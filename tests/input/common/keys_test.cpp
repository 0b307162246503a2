#include "input/common/keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace quorbel::input {
namespace {

TEST(NormalizeModifier, RightHandModifiersMapToLeft) {
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> cases = {
      {97, 29}, {54, 42}, {100, 56}, {126, 125}, {29, 29}, {42, 42}, {1, 1}, {30, 30}, {0, 0}, {65535, 65535}};
  for (auto [raw, normalized] : cases) {
    EXPECT_EQ(keys::normalize_modifier(raw), normalized) << raw;
  }
}

}  // namespace
}  // namespace quorbel::input
