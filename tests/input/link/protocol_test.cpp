#include "input/link/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using quorbel::input::InputMsg;
using quorbel::input::take_str;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes encode_ok(const InputMsg& m) {
  auto out = m.encode();
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(Bytes{});
}

Bytes concat(Bytes head, const std::string& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

TEST(InputMsgEncoding, EveryVariantByteForByte) {
  struct Case {
    InputMsg msg;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {InputMsg::Hello{3, "desk"}, {0, 3, 4, 0, 'd', 'e', 's', 'k'}},
      {InputMsg::Enter{}, {1}},
      {InputMsg::Leave{}, {2}},
      // 1.0f = 0x3F800000, -2.5f = 0xC0200000
      {InputMsg::Motion{1.0f, -2.5f}, {3, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}},
      {InputMsg::Button{272, true}, {4, 0x10, 0x01, 1}},
      {InputMsg::Scroll{0.0f, 120.0f}, {5, 0, 0, 0, 0, 0x00, 0x00, 0xF0, 0x42}},
      {InputMsg::Key{0x1234, false}, {6, 0x34, 0x12, 0}},
      {InputMsg::Text{"h\xC3\xA9"}, {7, 3, 0, 'h', 0xC3, 0xA9}},
      {InputMsg::Ping{}, {8}},
      {InputMsg::Pong{}, {9}},
      {InputMsg::PairingPending{123456}, {10, 0x40, 0xE2, 0x01, 0x00}},
      {InputMsg::PairingAccepted{}, {11}},
      {InputMsg::PairingDeclined{}, {12}},
      {InputMsg::ControlReleased{}, {13}},
      {InputMsg::ClipboardChunk{0x01020304, 1, 0xA0B0C0D0, {0xDE, 0xAD}},
       {14, 4, 3, 2, 1, 1, 0xD0, 0xC0, 0xB0, 0xA0, 2, 0, 0xDE, 0xAD}},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<InputMsg::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.msg.name()));
    EXPECT_EQ(c.msg.tag(), i);
    EXPECT_EQ(encode_ok(c.msg), c.wire);
    auto back = InputMsg::decode(c.wire);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(InputMsgEncoding, TextsAreCutAtCharacterBoundaries) {
  // 300 ASCII bytes: the first 255 go out.
  auto hello = encode_ok(InputMsg::Hello{3, std::string(300, 'a')});
  EXPECT_EQ(hello.size(), 259u);
  EXPECT_EQ(hello[2] | (hello[3] << 8), 255);

  // 254 ASCII bytes and a two-byte character: the character would straddle the cap.
  auto straddle = encode_ok(InputMsg::Hello{3, std::string(254, 'a') + "\xC3\xA9"});
  EXPECT_EQ(straddle, concat({0, 3, 254, 0}, std::string(254, 'a')));

  // Only four-byte characters, longer than the cap: 63 whole characters (252 bytes).
  std::string emoji;
  for (int i = 0; i < 70; ++i) emoji += "\xF0\x9F\x98\x80";
  auto cut = encode_ok(InputMsg::Hello{3, emoji});
  EXPECT_EQ(cut.size(), 4u + 252u);
  auto back = InputMsg::decode(cut);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->get_if<InputMsg::Hello>()->name, emoji.substr(0, 252));

  EXPECT_EQ(encode_ok(InputMsg::Text{std::string(4096, 'x')}).size(), 4099u);
  auto text = encode_ok(InputMsg::Text{std::string(4095, 'x') + "\xC3\xA9"});  // 4097 bytes
  EXPECT_EQ(text.size(), 3u + 4095u);
  EXPECT_EQ(encode_ok(InputMsg::Text{""}), (Bytes{7, 0, 0}));
}

TEST(InputMsgEncoding, ClipboardDataIsCutToItsCapAndReadUncapped) {
  InputMsg::ClipboardChunk big{7, 0, 40000, std::vector<std::uint8_t>(40000, 0x5A)};
  auto wire = encode_ok(big);
  EXPECT_EQ(wire.size(), 32780u);
  EXPECT_EQ(wire[10] | (wire[11] << 8), 32768);

  // A peer may send more than we would; the decoder takes what its length field allows.
  Bytes uncapped = {14, 7, 0, 0, 0, 0, 0x40, 0x9C, 0, 0, 0x40, 0x9C};  // 40000 = 0x9C40
  uncapped.resize(12 + 40000, 0x11);
  auto back = InputMsg::decode(uncapped);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->get_if<InputMsg::ClipboardChunk>()->data.size(), 40000u);
}

TEST(InputMsgEncoding, NonFiniteMotionAndScrollAreNeverSent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const InputMsg refused[] = {InputMsg::Motion{nan, 0}, InputMsg::Motion{0, -inf}, InputMsg::Scroll{inf, 0},
                              InputMsg::Scroll{0, nan}};
  for (const auto& m : refused) {
    auto out = m.encode();
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().find("non-finite"), std::string::npos) << out.error();
  }
  // Extreme but finite values still go out.
  EXPECT_TRUE(InputMsg(InputMsg::Motion{std::numeric_limits<float>::max(), -1e-40f}).encode().has_value());
}

TEST(InputMsgDecoding, RejectionTable) {
  auto with_f32 = [](std::uint8_t tag, std::uint32_t dx_bits) {
    return Bytes{tag,
                 static_cast<std::uint8_t>(dx_bits),
                 static_cast<std::uint8_t>(dx_bits >> 8),
                 static_cast<std::uint8_t>(dx_bits >> 16),
                 static_cast<std::uint8_t>(dx_bits >> 24),
                 0,
                 0,
                 0,
                 0};
  };
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Empty"},
      {"tag 15", {15}, "Unknown input message tag 15"},
      {"tag 255", {255, 0, 0}, "tag 255"},
      {"Enter with a trailing byte", {1, 0}, "Enter message has 1 trailing byte"},
      {"Ping with two trailing bytes", {8, 1, 2}, "2 trailing"},
      {"Key with a trailing byte", {6, 1, 0, 1, 9}, "trailing"},
      {"Motion short by a byte", {3, 0, 0, 0, 0, 0, 0, 0}, "Truncated Motion"},
      {"Motion dx NaN", with_f32(3, 0x7FC00000), "non-finite"},
      {"Motion dx +inf", with_f32(3, 0x7F800000), "non-finite"},
      {"Scroll dy -inf", {5, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0xFF}, "non-finite"},
      {"Scroll dx signalling NaN", with_f32(5, 0x7F800001), "non-finite"},
      {"Button without pressed", {4, 0x10, 0x01}, "Truncated Button"},
      {"PairingPending short", {10, 1, 2, 3}, "Truncated"},
      {"Hello tag alone", {0}, "Truncated Hello"},
      {"Hello without name length", {0, 3}, "Truncated Hello"},
      {"Hello name longer than bytes", {0, 3, 5, 0, 'a', 'b'}, "announces 5"},
      {"Hello trailing byte", {0, 3, 1, 0, 'a', 'b'}, "trailing"},
      {"Text length cut", {7, 1}, "Truncated Text"},
      {"Text lone continuation byte", {7, 1, 0, 0x80}, "UTF-8"},
      {"Text overlong slash", {7, 2, 0, 0xC0, 0xAF}, "UTF-8"},
      {"Text surrogate", {7, 3, 0, 0xED, 0xA0, 0x80}, "UTF-8"},
      {"Text cut character", {7, 2, 0, 0xE2, 0x82}, "UTF-8"},
      {"Text above U+10FFFF", {7, 4, 0, 0xF4, 0x90, 0x80, 0x80}, "UTF-8"},
      {"ClipboardChunk header short", {14, 1, 0, 0, 0, 0, 5, 0, 0, 0, 0}, "Truncated ClipboardChunk"},
      {"ClipboardChunk data short", {14, 1, 0, 0, 0, 0, 5, 0, 0, 0, 3, 0, 'a', 'b'}, "Truncated ClipboardChunk"},
      {"ClipboardChunk data long", {14, 1, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 'a', 'b'}, "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = InputMsg::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << "decoded as " << r->name();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(InputMsgDecoding, LenientWhereThePeerDecides) {
  // A pressed byte of 2 is pressed; a finite negative motion is fine; the Hello version is
  // judged by the handshake, not here.
  auto key = InputMsg::decode(Bytes{6, 30, 0, 2});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, InputMsg(InputMsg::Key{30, true}));
  auto motion = InputMsg::decode(Bytes{3, 0x00, 0x00, 0x20, 0xC0, 0, 0, 0, 0x80});
  ASSERT_TRUE(motion.has_value());
  EXPECT_EQ(*motion, InputMsg(InputMsg::Motion{-2.5f, -0.0f}));
  auto hello = InputMsg::decode(Bytes{0, 7, 0, 0});
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->get_if<InputMsg::Hello>()->version, 7);
  // A 600-byte name is more than we send but within what the length field allows.
  auto long_name = InputMsg::decode(concat({0, 3, 0x58, 0x02}, std::string(600, 'n')));
  ASSERT_TRUE(long_name.has_value());
  EXPECT_EQ(long_name->get_if<InputMsg::Hello>()->name.size(), 600u);
}

TEST(InputMsgDecoding, TakeStrMovesOnlyOnSuccess) {
  const Bytes buf = {2, 0, 'o', 'k', 1, 0, 0xFF, 9};
  std::span<const std::uint8_t> cursor(buf);
  EXPECT_EQ(take_str(cursor), "ok");
  EXPECT_EQ(cursor.size(), 4u);
  EXPECT_EQ(take_str(cursor), std::nullopt);  // 0xFF is not UTF-8
  EXPECT_EQ(cursor.size(), 4u);
  std::span<const std::uint8_t> one(buf.data(), 1);
  EXPECT_EQ(take_str(one), std::nullopt);
  EXPECT_EQ(one.size(), 1u);
}
