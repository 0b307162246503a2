#include "audio/signal/protocol.hpp"

#include <gtest/gtest.h>

using namespace quorbel::audio;

TEST(AudioPacket, PcmBytesAreLittleEndianFloats) {
  const float one[] = {1.0f};
  EXPECT_EQ(encode_pcm_samples(one), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_TRUE(encode_pcm_samples({}).empty());
  std::vector<float> stereo(960, 0.25f), mono(480, -0.5f);
  auto sealed_size = [&](std::size_t n) { return encode_packet(1, 0, 2, std::vector<std::uint8_t>(n + TAG_LEN)).size(); };
  EXPECT_EQ(sealed_size(encode_pcm_samples(stereo).size()), 3870u);
  EXPECT_EQ(sealed_size(encode_pcm_samples(mono).size()), 1950u);
}

TEST(AudioPacket, HeaderLayoutAndNonce) {
  const std::uint8_t sealed[] = {0xAA, 0xBB};
  auto p = encode_packet(0x01020304, 0xA0B0C0D0, 1, sealed);
  const std::vector<std::uint8_t> expect = {'T', 'O', 'L', 'V', 3, 1, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 0xAA, 0xBB};
  EXPECT_EQ(p, expect);
  auto n = packet_nonce(0x01020304, 0xA0B0C0D0);
  const std::array<std::uint8_t, 12> expect_nonce = {4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 0, 0, 0, 0};
  EXPECT_EQ(n, expect_nonce);
}

TEST(AudioPacket, HeaderAcceptanceTable) {
  auto valid = encode_packet(9, 5, 1, std::vector<std::uint8_t>(16));
  struct Case {
    const char* what;
    std::size_t index;  // byte to change, or SIZE_MAX for a cut
    std::uint8_t value;
    std::size_t cut;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", SIZE_MAX, 0, 0, true},
      {"13 bytes", SIZE_MAX, 0, 13, false},
      {"14 bytes", SIZE_MAX, 0, 14, true},
      {"bad magic", 0, 'X', 0, false},
      {"version 2", 4, 2, 0, false},
      {"version 4", 4, 4, 0, false},
      {"kind 2", 5, 2, 0, true},
      {"kind 3", 5, 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = valid;
    if (c.index != SIZE_MAX) d[c.index] = c.value;
    if (c.cut != 0) d.resize(c.cut);
    auto h = parse_header(d);
    ASSERT_EQ(h.has_value(), c.accepted);
    if (h) {
      EXPECT_EQ(h->stream_id, 9u);
      EXPECT_EQ(h->sequence, 5u);
    }
  }
}
