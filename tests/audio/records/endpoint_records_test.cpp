#include "audio/records/endpoint_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>

namespace audio = quorbel::audio;

TEST(EndpointIds, FormAndFreshness) {
  EXPECT_EQ(audio::endpoint_id("tx", 0x1a), "tx-0000001a");
  EXPECT_EQ(audio::endpoint_id("rx", 0xffffffffu), "rx-ffffffff");
  const std::regex tx("tx-[0-9a-f]{8}");
  const std::regex rx("rx-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(audio::new_sender_id(), tx));
  EXPECT_TRUE(std::regex_match(audio::new_receiver_id(), rx));
  // Eight draws of 32 bits colliding would mean the source is not random.
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.insert(audio::new_sender_id());
  EXPECT_EQ(ids.size(), 8u);
}

TEST(EndpointLabels, FirstFreeNumber) {
  struct Case {
    std::vector<std::string> existing;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "Sender 1"},
      {{"Sender 1", "Sender 3"}, "Sender 2"},
      {{"Sender 1", "Sender 2", "Sender 4"}, "Sender 3"},
      {{"Sender"}, "Sender 1"},
      {{"sender 1"}, "Sender 1"},
      {{"Sender 1 "}, "Sender 1"},
      {{"Sender 2", "Sender 1"}, "Sender 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(audio::default_label("Sender", c.existing), c.expected);
  }
  EXPECT_EQ(audio::default_label("Receptor", {"Receptor 1"}), "Receptor 2");
}

TEST(EndpointVolume, Rule) {
  const std::pair<float, float> cases[] = {
      {1.0f, 1.0f},
      {0.25f, 0.25f},
      {3.0f, 1.5f},
      {1.5f, 1.5f},
      {-0.5f, 0.0f},
      {-0.0f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
      {-std::numeric_limits<float>::infinity(), 1.0f},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    float got = audio::sanitize_volume(in);
    EXPECT_EQ(got, out);
    EXPECT_FALSE(std::signbit(got));
  }
}

