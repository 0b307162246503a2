// The virtual microphone against a private sound server: what is played into its sink can
// be recorded from its source, and destroy takes both modules away again.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "audio/pulse/virtual_audio.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/pulse_server.hpp"

using quorbel::audio::VirtualMicManager;
using quorbel::testing::PulseServer;

namespace {

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(VirtualMicServer, PlaysThroughAndUnloads) {
  if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
  auto server = PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  quorbel::testing::CapturedLog log("quorbel_lib::virtual_audio=info,warn");

  {
    VirtualMicManager mic;
    auto status = mic.create();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->is_active);
    ASSERT_EQ(mic.modules().size(), 2u);

    auto sources = (*server)->pactl({"list", "short", "sources"});
    ASSERT_TRUE(sources);
    EXPECT_NE(sources->find("quorbel_virtual_mic_source"), std::string::npos);
    auto descriptions = (*server)->pactl({"list", "sinks"});
    ASSERT_TRUE(descriptions);
    EXPECT_NE(descriptions->find("Quorbel_Virtual_Microphone_(Output)"), std::string::npos);

    quorbel::testing::SignalPlayer player("quorbel_virtual_mic", 2, quorbel::testing::sine(440.0f, 0.5f, 2));
    ASSERT_FALSE(player.failure()) << *player.failure();
    // Another program records the virtual source like any microphone, and hears the tone
    // at its level with nothing else in it for half a second on end. The recording waits
    // for that stretch: the start is the streams filling, and on a busy machine the test's
    // own player can fall behind now and then, which the sink plays as a gap.
    std::vector<std::string> heard;
    int steady = 0;
    auto recorded = quorbel::testing::record_until(
        "quorbel_virtual_mic_source", 2, 4800,
        [&](std::span<const float> piece) {
          // 100 ms hold whole periods of both frequencies.
          auto left = quorbel::testing::channel_of(piece, 2, 0);
          const double tone = quorbel::testing::tone_amplitude(left, 440.0);
          const double other = quorbel::testing::tone_amplitude(left, 1000.0);
          heard.push_back(std::to_string(tone) + "/" + std::to_string(other));
          steady = std::abs(tone - 0.5) < 0.1 && other < 0.05 ? steady + 1 : 0;
          return steady >= 5;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_TRUE(*recorded) << "440 Hz / 1000 Hz per 100 ms: " << testing::PrintToString(heard);
    player.stop();

    ASSERT_TRUE(mic.set_as_default());
    EXPECT_TRUE(mic.get_status().is_default);

    // A second run finds the modules this one left and takes them over.
    VirtualMicManager second;
    auto again = second.create();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(second.modules(), mic.modules());
    EXPECT_TRUE(log.has("[VIRTUAL_MIC] Reusing existing virtual sink"));
    EXPECT_TRUE(log.has("[VIRTUAL_MIC] Reusing existing virtual source"));
    ASSERT_TRUE(second.destroy());

    auto modules = (*server)->pactl({"list", "short", "modules"});
    ASSERT_TRUE(modules);
    EXPECT_EQ(count_lines_with(*modules, "quorbel_virtual_mic"), 0u) << *modules;
    EXPECT_FALSE(log.has("Failed to unload"));
    // mic still thinks it is active; its destroy at the end of the scope finds the
    // modules gone, logs that, and still succeeds.
  }
  EXPECT_TRUE(log.has("[VIRTUAL_MIC] Warning: Failed to unload module"));
}

namespace {

struct Defaults {
  std::string sink;
  std::string source;
  bool operator==(const Defaults&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Defaults& d) { return out << d.sink << " / " << d.source; }

Defaults defaults_of(const PulseServer& server) {
  auto trimmed = [](std::expected<std::string, std::string> text) {
    std::string s = text.value_or("?");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  return {trimmed(server.pactl({"get-default-sink"})), trimmed(server.pactl({"get-default-source"}))};
}

}  // namespace

// Making the microphone must not move the server's defaults: a new null sink takes them
// where the server picks its defaults itself, where it switches to every new device, and
// where its only sink was the fallback output. Only set_as_default changes the default
// source, and never the sink. Each case runs on a fresh server.
TEST(VirtualMicServer, CreatingLeavesTheServersDefaultsAsTheyWere) {
  if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
  const std::string speakers = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  const std::string mic = "alsa_input.pci-0000_00_1f.3.analog-stereo";
  struct Case {
    const char* what;
    bool real_sink;      // a sink and a microphone that look like a sound card's
    bool configured;     // the user chose them as the defaults
    const char* extra;   // a module that changes how the server picks its defaults
    bool kept;           // whether the defaults can stay what they were
  };
  const Case cases[] = {
      {"real-looking devices the server chose", true, false, nullptr, true},
      {"real-looking devices the user chose, switching to new ones", true, true, "module-switch-on-connect", true},
      {"only the fallback output", false, false, "module-always-sink", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = PulseServer::start();
    ASSERT_TRUE(server) << server.error();
    if (c.real_sink) {
      ASSERT_TRUE((*server)->load_null_sink(speakers, 2, "Built-in Audio Analog Stereo"));
      ASSERT_TRUE((*server)->load_module("module-remap-source",
                                         {"master=" + speakers + ".monitor", "source_name=" + mic,
                                          PulseServer::description_arg("source_properties", "Built-in Microphone")}));
    }
    if (c.configured) {
      ASSERT_TRUE((*server)->pactl({"set-default-sink", speakers}));
      ASSERT_TRUE((*server)->pactl({"set-default-source", mic}));
    }
    if (c.extra != nullptr) {
      std::vector<std::string> args;
      // Virtual devices count as new ones too, as on a desktop set up to follow them.
      if (std::string(c.extra) == "module-switch-on-connect") args.push_back("ignore_virtual=no");
      ASSERT_TRUE((*server)->load_module(c.extra, args));
    }
    const Defaults before = defaults_of(**server);
    if (c.real_sink) {
      ASSERT_EQ(before, (Defaults{speakers, mic}));
    }
    quorbel::testing::CapturedLog log("quorbel_lib::virtual_audio=info,warn");

    VirtualMicManager manager;
    auto status = manager.create();
    ASSERT_TRUE(status) << status.error();
    if (c.kept) {
      EXPECT_EQ(defaults_of(**server), before);
      EXPECT_FALSE(status->is_default);
    } else {
      // The server drops its fallback output once another sink exists: the defaults can
      // only be the microphone's own devices, and the log says why they were not restored.
      EXPECT_TRUE(log.has("[VIRTUAL_MIC] Could not restore the default sink " + before.sink)) << before;
    }
    ASSERT_TRUE(manager.set_as_default());
    EXPECT_EQ(defaults_of(**server).source, "quorbel_virtual_mic_source");
    if (c.kept) {
      EXPECT_EQ(defaults_of(**server).sink, before.sink);
    }
    ASSERT_TRUE(manager.destroy());
    EXPECT_EQ(defaults_of(**server), before);
  }
}
