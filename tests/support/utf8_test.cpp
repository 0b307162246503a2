#include "support/utf8.hpp"

#include <gtest/gtest.h>

using quorbel::support::is_valid_utf8;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"ação", true},
      {"\xe2\x82\xac", true},                      // U+20AC
      {"\xf0\x9f\x98\x80", true},                  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
      {std::string("nul\0inside", 10), true},
      {"\xff", false},
      {"\x80", false},                             // lone continuation
      {"\xc3", false},                             // truncated
      {"\xe2\x82", false},                         // truncated
      {"\xc0\xaf", false},                         // overlong '/'
      {"\xe0\x80\xaf", false},                     // overlong
      {"\xf0\x80\x80\xaf", false},                 // overlong
      {"\xed\xa0\x80", false},                     // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                 // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3\x28", false},                         // bad continuation
      {"ok\xe2\x82\xac" "ok\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}
