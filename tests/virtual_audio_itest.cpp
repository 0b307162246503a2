// The virtual microphone against a private sound server: what is played into its sink can
// be recorded from its source, and destroy takes both modules away again.

#include <gtest/gtest.h>

#include "support/captured_log.hpp"
#include "support/pulse.hpp"
#include "virtual_audio.hpp"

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
    // Another program records the virtual source like any microphone.
    auto recorded = quorbel::testing::record_frames("quorbel_virtual_mic_source", 2, 48000);
    ASSERT_TRUE(recorded) << recorded.error();
    auto left = quorbel::testing::channel_of(*recorded, 2, 0);
    // Skip the start, where the stream is still filling.
    std::span<const float> tail(left.data() + left.size() / 2, left.size() / 2);
    EXPECT_NEAR(quorbel::testing::tone_amplitude(tail, 440.0), 0.5, 0.1);
    EXPECT_LT(quorbel::testing::tone_amplitude(tail, 1000.0), 0.05);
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
