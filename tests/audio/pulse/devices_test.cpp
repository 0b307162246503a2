#include "audio/pulse/devices.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "support/text/json.hpp"

namespace audio = quorbel::audio;

TEST(DeviceIds, SourceNameTable) {
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> name;  // expected source name when accepted
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"default", std::nullopt, true},
      {"pulse:alsa_input.usb", "alsa_input.usb", true},
      {"pulse:a:b", "a:b", true},
      {"pulse: ", " ", true},
      {"pulse:", std::nullopt, false},
      {"pulse", std::nullopt, false},
      {"pulse_sink:x", std::nullopt, false},
      {"xpulse:y", std::nullopt, false},
      {"Default", std::nullopt, false},
      {"PULSE:x", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<absent>"));
    auto got = audio::pulse_source_name(c.id);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.name);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "Invalid pulse device ID: " + *c.id);
    }
  }
}

TEST(DeviceIds, PrefixedIdOfSinks) {
  EXPECT_EQ(audio::parse_prefixed_id("pulse_sink:out:1", "pulse_sink").value(), "out:1");
  auto bad = audio::parse_prefixed_id("pulse:out", "pulse_sink");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid pulse_sink device ID: pulse:out");
}

TEST(DeviceIds, LoopbackRule) {
  struct Case {
    bool monitor;
    const char* name;
    const char* shown;
    bool loopback;
  };
  const Case cases[] = {
      {true, "plain", "Plain Mic", true},           // a sink's monitor whatever its names say
      {false, "out.monitor", "Speakers", true},     // by name alone
      {false, "outmonitor", "Speakers", false},     // the name rule wants ".monitor"
      {false, "mic", "Studio MONITOR mix", true},   // shown name, any case
      {false, "mic", "Microphone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio::is_loopback_source(c.monitor, c.name, c.shown), c.loopback);
  }
}

TEST(DeviceIds, DefaultEntryFollowsLanguageAndWritesCompactJson) {
  auto english = audio::default_device();
  EXPECT_EQ(quorbel::support::json::to_compact(quorbel::support::json::write(english)),
            R"({"id":"default","name":"System Default","is_loopback":false})");
  quorbel::i18n::PORTUGUESE.store(true);
  auto portuguese = audio::default_device();
  quorbel::i18n::PORTUGUESE.store(false);
  EXPECT_EQ(portuguese.name, "Padrão do sistema");
  EXPECT_EQ(portuguese.id, "default");
}
