#include "audio/signal/channels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace quorbel::audio;
namespace json = quorbel::support::json;

TEST(Remix, CasesTable) {
  struct Case {
    const char* what;
    std::vector<float> in;
    unsigned in_ch, out_ch;
    std::vector<float> expect;
  };
  const float k = FOLD_WEIGHT;
  const Case cases[] = {
      {"equal counts copy", {0.1f, 0.2f, 0.3f}, 2, 2, {0.1f, 0.2f, 0.3f}},
      {"0 channels counts as mono", {0.1f, 0.2f}, 0, 1, {0.1f, 0.2f}},
      {"5.1 to stereo is limited", {0.5f, 0.5f, 1.0f, 1.0f, 0.5f, 0.5f}, 6, 2, {1.0f, 1.0f}},
      {"5.1 to mono", {0.5f, 0.5f, 1.0f, 1.0f, 0.5f, 0.5f}, 6, 1, {1.0f}},
      {"5.1 fold weights, LFE dropped",
       {0.1f, -0.2f, 0.2f, 0.9f, 0.1f, -0.1f},
       6,
       2,
       {0.1f + k * 0.2f + k * 0.1f, -0.2f + k * 0.2f + k * -0.1f}},
      {"7.1 fold adds the side pair",
       {0.1f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f, 0.2f, -0.3f},
       8,
       2,
       {0.1f + k * 0.2f, k * -0.3f}},
      {"7.1 fold limits below -1", {-1.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 8, 2, {-1.0f, -k}},
      {"4 channels to stereo keeps the first two", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 4, 2,
       {0.1f, 0.2f, 0.5f, 0.6f}},
      {"4 channels to mono is their mean", {0.1f, 0.3f, 0.9f, 0.9f}, 4, 1, {(0.1f + 0.3f) * 0.5f}},
      {"stereo to mono ignores a trailing half frame", {1, 0, 0, 1, 1, 1, 0.5f}, 2, 1, {0.5f, 0.5f, 1.0f}},
      {"3 channels to 4 gives stereo", {0.1f, 0.2f, 0.3f, 0.4f}, 3, 4, {0.1f, 0.2f}},
      {"mono to stereo doubles", {0.1f, 0.2f}, 1, 2, {0.1f, 0.1f, 0.2f, 0.2f}},
      {"mono to 6 still doubles", {0.3f}, 1, 6, {0.3f, 0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> dst = {9.0f};  // appended to, never cleared
    remix(c.in, c.in_ch, c.out_ch, dst);
    std::vector<float> expect = {9.0f};
    expect.insert(expect.end(), c.expect.begin(), c.expect.end());
    ASSERT_EQ(dst.size(), expect.size());
    for (std::size_t i = 0; i < dst.size(); ++i) EXPECT_FLOAT_EQ(dst[i], expect[i]) << i;
  }
}

TEST(ChannelMode, ChannelCountTable) {
  struct Case {
    ChannelMode mode;
    std::optional<unsigned> source;
    unsigned expect;
  };
  const Case cases[] = {
      {ChannelMode::Auto, 0, 1},       {ChannelMode::Auto, 1, 1},  {ChannelMode::Auto, 2, 2},
      {ChannelMode::Auto, 6, 2},       {ChannelMode::Auto, {}, 1}, {ChannelMode::Mono, 6, 1},
      {ChannelMode::Stereo, 1, 2},     {ChannelMode::Stereo, {}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_count(c.mode, c.source), c.expect);
}

TEST(ChannelMode, JsonForms) {
  for (auto [mode, text] : {std::pair{ChannelMode::Auto, "\"auto\""}, std::pair{ChannelMode::Mono, "\"mono\""},
                            std::pair{ChannelMode::Stereo, "\"stereo\""}}) {
    EXPECT_EQ(json::to_compact(json::write(mode)), text);
    EXPECT_EQ(json::read_text<ChannelMode>(text), mode);
  }
  EXPECT_EQ(json::read_text<ChannelMode>(R"({"stereo":null})"), ChannelMode::Stereo);
  EXPECT_EQ(json::read_text<ChannelMode>(R"({"mono":null})"), ChannelMode::Mono);
  for (const char* bad : {"\"Stereo\"", "\"\"", "2", "null", "{}", R"({"mono":1})", R"({"mono":null,"auto":null})",
                          R"({"surround":null})", "[\"mono\"]"}) {
    SCOPED_TRACE(bad);
    auto r = json::read_text<ChannelMode>(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("`auto`, `mono`, `stereo`"), std::string::npos) << r.error();
  }
}
