#include "support/text/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = quorbel::support::utf8;

TEST(Utf8, LossyDecodeReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                            // cut sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
  };
  for (const auto& c : cases) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(utf8::decode_lossy(bytes), c.out);
  }
}

TEST(Utf8, TrimControlsAndCuts) {
  EXPECT_EQ(utf8::trim(" \t rx-1 \xc2\xa0\xe3\x80\x80"), "rx-1");
  EXPECT_EQ(utf8::trim("   "), "");
  EXPECT_EQ(utf8::drop_controls("a\nb\x1b[31mc\xc2\x85" "d\x7f"), "ab[31mcd");
  // Bytes that are not UTF-8 go too; the cut counts the characters that stay.
  EXPECT_EQ(utf8::drop_controls("\xff" "a\x01\xc3\xa9\xc3" "bc", 3), "a\xc3\xa9" "b");
  const std::string seventy(70, 'x');
  EXPECT_EQ(utf8::take_chars(seventy, 64), std::string(64, 'x'));
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(utf8::take_chars(accents, 64), accents);
  EXPECT_EQ(utf8::take_chars(accents + "\xc3\xa9", 64), accents);
}
