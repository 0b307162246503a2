// Device lists against a private sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "audio/pulse/devices.hpp"
#include "audio/pulse/session.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "i18n/i18n.hpp"

namespace audio = quorbel::audio;
using quorbel::testing::CapturedLog;
using quorbel::testing::PulseServer;

namespace {

const audio::AudioDevice* find(const std::vector<audio::AudioDevice>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  return it == list.end() ? nullptr : &*it;
}

class DeviceLists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
    auto started = PulseServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  std::unique_ptr<PulseServer> server;
};

}  // namespace

TEST_F(DeviceLists, MonitorsAreLoopbackAndRemapSourcesAreNot) {
  ASSERT_TRUE(server->load_null_sink("desk", 2, "Desk Speakers"));
  ASSERT_TRUE(server->load_null_sink("surround", 6));
  // Sources that record from a monitor but are not monitors themselves.
  ASSERT_TRUE(server->load_module("module-remap-source", {"master=desk.monitor", "source_name=voice", "channels=1",
                                                          "source_properties=device.description=Voice"}));
  ASSERT_TRUE(server->load_module("module-remap-source", {"master=desk.monitor", "source_name=room.monitorfeed",
                                                          "source_properties=device.description=Room"}));
  ASSERT_TRUE(server->load_module("module-remap-source", {"master=desk.monitor", "source_name=studio",
                                                          PulseServer::description_arg("source_properties", "Studio Monitor Mix")}));

  auto inputs = audio::list_input_devices();
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.front(), audio::default_device());
  struct Want {
    const char* id;
    bool loopback;
  };
  const Want wants[] = {
      {"pulse:desk.monitor", true},
      {"pulse:surround.monitor", true},
      {"pulse:voice", false},
      {"pulse:room.monitorfeed", true},
      {"pulse:studio", true},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const auto* dev = find(inputs, w.id);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->is_loopback, w.loopback);
  }
  EXPECT_EQ(find(inputs, "pulse:voice")->name, "Voice");
  EXPECT_EQ(find(inputs, "pulse:desk.monitor")->name, "Monitor of Desk Speakers");
  EXPECT_EQ(inputs.size(), 6u);

  auto outputs = audio::list_output_devices();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs.front(), audio::default_device());
  const auto* desk = find(outputs, "pulse_sink:desk");
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ(desk->name, "Desk Speakers");
  EXPECT_FALSE(desk->is_loopback);
  EXPECT_NE(find(outputs, "pulse_sink:surround"), nullptr);
}

TEST_F(DeviceLists, SourceChannelCounts) {
  ASSERT_TRUE(server->load_null_sink("surround", 6));
  ASSERT_TRUE(server->load_module("module-remap-source",
                                  {"master=surround.monitor", "source_name=mono_mic", "channels=1"}));
  EXPECT_EQ(audio::pulse_source_channels("surround.monitor"), std::optional<std::uint8_t>(6));
  EXPECT_EQ(audio::pulse_source_channels("mono_mic"), std::optional<std::uint8_t>(1));
  EXPECT_EQ(audio::pulse_source_channels("no_such_source"), std::nullopt);
  ASSERT_TRUE(server->pactl({"set-default-source", "mono_mic"}));
  EXPECT_EQ(audio::pulse_source_channels(std::nullopt), std::optional<std::uint8_t>(1));
}

TEST_F(DeviceLists, PortugueseDefaultEntryHeadsBothLists) {
  ASSERT_TRUE(server->load_null_sink("desk", 2));
  quorbel::i18n::PORTUGUESE.store(true);
  auto inputs = audio::list_input_devices();
  auto outputs = audio::list_output_devices();
  quorbel::i18n::PORTUGUESE.store(false);
  EXPECT_EQ(inputs.front().name, "Padrão do sistema");
  EXPECT_EQ(outputs.front().name, "Padrão do sistema");
}

TEST_F(DeviceLists, WithoutServerOnlyTheDefaultEntryAfterAnErrorLine) {
  server->kill();
  CapturedLog log("warn");
  auto inputs = audio::list_input_devices();
  auto outputs = audio::list_output_devices();
  EXPECT_EQ(inputs, std::vector<audio::AudioDevice>{audio::default_device()});
  EXPECT_EQ(outputs, std::vector<audio::AudioDevice>{audio::default_device()});
  EXPECT_EQ(log.matching("Failed to list PulseAudio sources: ").size(), 1u);
  EXPECT_EQ(log.matching("Failed to list PulseAudio sinks: ").size(), 1u);
  EXPECT_EQ(audio::pulse_source_channels(std::nullopt), std::nullopt);
  EXPECT_FALSE(audio::PulseSession::connect("quorbel-test"));

  // After the server comes back, queries work again.
  ASSERT_TRUE(server->restart());
  ASSERT_TRUE(server->load_null_sink("back", 2));
  EXPECT_NE(find(audio::list_output_devices(), "pulse_sink:back"), nullptr);
}

TEST_F(DeviceLists, ServerThatNeverAnswersDoesNotHangTheCaller) {
  ASSERT_TRUE(server->load_null_sink("desk", 2));
  server->freeze();
  auto started = std::chrono::steady_clock::now();
  auto inputs = audio::list_input_devices();
  auto channels = audio::pulse_source_channels("desk.monitor");
  auto took = std::chrono::steady_clock::now() - started;
  server->thaw();
  EXPECT_EQ(inputs, std::vector<audio::AudioDevice>{audio::default_device()});
  EXPECT_EQ(channels, std::nullopt);
  // Each query gives up after its own time-out; the room above them is for a busy
  // machine, while a query that waited on the server would never return here.
  EXPECT_LT(took, 2 * audio::PULSE_QUERY_TIMEOUT + std::chrono::seconds(5));
  // The thawed server still answers new queries.
  EXPECT_EQ(audio::pulse_source_channels("desk.monitor"), std::optional<std::uint8_t>(2));
}
