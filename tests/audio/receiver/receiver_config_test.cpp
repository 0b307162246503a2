// The receiver's configuration and info records as JSON: defaults, the read table, the
// written order, lists that fail whole and the compact info form.
#include "audio/receiver/receiver_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace audio = quorbel::audio;

TEST(ReceiverConfigJson, DefaultsOfAnEmptyObject) {
  auto a = audio::read_receiver_config_text("{}");
  auto b = audio::read_receiver_config_text("{}");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(std::regex_match(a->id, std::regex("rx-[0-9a-f]{8}")));
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->label, "Receiver");
  EXPECT_EQ(a->output_device_id, std::nullopt);
  EXPECT_FALSE(a->auto_start);
  EXPECT_EQ(a->volume, 1.0f);
}

TEST(ReceiverConfigJson, ReadTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"rx-00000001","label":"Desk","output_device_id":"pulse_sink:x","auto_start":true,"volume":0.5})", true},
      {R"({"id":"rx-00000001","extra":{"a":[1,2]},"volume":3})", true},
      {R"({"id":"rx-00000001","output_device_id":null})", true},
      {R"({"id":"rx-00000001","label":null})", false},
      {R"({"id":"rx-00000001","id":"rx-00000002"})", false},
      {R"({"id":"rx-00000001","auto_start":1})", false},
      {R"({"id":"rx-00000001","volume":"1"})", false},
      {R"(["rx-00000001","Desk"])", true},
      {R"(["rx-00000001","Desk",null,false,1.0,"surplus"])", false},
      {R"("rx-00000001")", false},
      {R"({"ID":"rx-00000001"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = audio::read_receiver_config_text(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!got) {
      EXPECT_NE(got.error().find("ReceiverEndpointConfig"), std::string::npos) << got.error();
    }
  }
  auto kept = audio::read_receiver_config_text(R"({"id":"rx-00000001","extra":true,"volume":3})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->volume, 3.0f);  // reading never clamps
  auto short_array = audio::read_receiver_config_text(R"(["rx-00000001","Desk"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->label, "Desk");
  EXPECT_EQ(short_array->volume, 1.0f);
  auto other_case = audio::read_receiver_config_text(R"({"ID":"rx-00000001"})");
  ASSERT_TRUE(other_case);
  EXPECT_NE(other_case->id, "rx-00000001");
}

TEST(ReceiverConfigJson, WritesEveryKeyInOrderAndDropsUnknownKeys) {
  auto read = audio::read_receiver_config_text(R"({"volume":0.1,"id":"rx-0000abcd","unknown":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(audio::to_compact_json(*read),
            R"({"id":"rx-0000abcd","label":"Receiver","output_device_id":null,"auto_start":false,"volume":0.1})");
  EXPECT_EQ(audio::to_pretty_json(*read),
            "{\n  \"id\": \"rx-0000abcd\",\n  \"label\": \"Receiver\",\n  \"output_device_id\": null,\n"
            "  \"auto_start\": false,\n  \"volume\": 0.1\n}");
  auto back = audio::read_receiver_config_text(audio::to_pretty_json(*read));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *read);
}

TEST(ReceiverConfigJson, ListsFailWhole) {
  auto ok = audio::read_receiver_configs_text(R"([{"id":"rx-00000001"},{"id":"rx-00000002","label":"B"}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].label, "B");
  auto bad = audio::read_receiver_configs_text(R"([{"id":"rx-00000001"},{"label":null}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("[1]"), std::string::npos);
  EXPECT_FALSE(audio::read_receiver_configs_text(R"({"id":"rx-00000001"})"));
}

TEST(ReceiverInfoJson, CompactFormWithStreams) {
  audio::ReceiverEndpointInfo info;
  info.id = "rx-00000001";
  info.label = "Desk \"1\"";
  info.running = true;
  info.inbound_sessions = 2;
  info.inbound_streams = {{"10.0.0.2", "tx-00000009", "Laptop"}, {"fe80::1", std::nullopt, std::nullopt}};
  info.latency_ms = 45;
  EXPECT_EQ(audio::to_compact_json(info),
            R"({"id":"rx-00000001","label":"Desk \"1\"","output_device_id":null,"auto_start":false,"volume":1.0,)"
            R"("running":true,"inbound_sessions":2,"inbound_streams":[{"peer_ip":"10.0.0.2","sender_id":"tx-00000009",)"
            R"("sender_label":"Laptop"},{"peer_ip":"fe80::1","sender_id":null,"sender_label":null}],"latency_ms":45})");
}
