// The virtual-microphone and device-list commands against a private sound server.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/common/temp_dir.hpp"
#include "fixtures/env/pulse_server.hpp"
#include "fixtures/rigs/app_rig.hpp"
#include "i18n/i18n.hpp"

using namespace quorbel::testing;
using quorbel::support::json::Json;

namespace {

class VirtualMicCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto missing = PulseServer::missing()) return;
    auto started = PulseServer::start();
    if (started) pulse_ = std::move(*started);
  }
  static void TearDownTestSuite() { pulse_.reset(); }
  void SetUp() override {
    if (auto missing = PulseServer::missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(pulse_) << "the private sound server did not start";
    app_ = std::make_unique<quorbel::app::App>(rig_options(dir_.path()));
  }
  void TearDown() override {
    quorbel::i18n::set_language("en");
    if (app_) call(*app_, "destroy_virtual_mic");
  }

  Json ok(const char* name) {
    auto answer = call(*app_, name);
    EXPECT_TRUE(answer && answer->result) << name << ": " << (answer && !answer->result ? answer->result.error() : "");
    return answer && answer->result ? Json::parse(*answer->result) : Json();
  }
  std::string fails(const char* name) {
    auto answer = call(*app_, name);
    EXPECT_TRUE(answer && !answer->result) << name;
    return answer && !answer->result ? answer->result.error() : "";
  }
  std::size_t mic_modules() {
    auto listing = pulse_->pactl({"list", "short", "modules"});
    if (!listing) return 0;
    std::size_t count = 0;
    std::size_t at = 0;
    while ((at = listing->find("quorbel_virtual_mic", at)) != std::string::npos) {
      at = listing->find('\n', at);
      ++count;
      if (at == std::string::npos) break;
    }
    return count;
  }

  static inline std::unique_ptr<PulseServer> pulse_;
  TempDir dir_;
  std::unique_ptr<quorbel::app::App> app_;
};

TEST_F(VirtualMicCommands, CreateOnceUseAsDefaultAndDestroy) {
  EXPECT_TRUE(ok("get_virtual_mic_device_id").is_null());
  EXPECT_EQ(fails("set_virtual_mic_as_default"), "Virtual microphone is not active");
  quorbel::i18n::set_language("pt-BR");
  EXPECT_EQ(fails("set_virtual_mic_as_default"), "O microfone virtual não está ativo");
  quorbel::i18n::set_language("en");

  Json created = ok("create_virtual_mic");
  EXPECT_TRUE(created["is_active"].get<bool>());
  EXPECT_EQ(created["sink_name"], "quorbel_virtual_mic");
  EXPECT_EQ(created["source_name"], "quorbel_virtual_mic_source");
  EXPECT_EQ(created["display_name"], "Quorbel Virtual Microphone");
  const std::size_t loaded = mic_modules();
  EXPECT_EQ(loaded, 2u);
  // A second create loads nothing more and answers the current status.
  Json again = ok("create_virtual_mic");
  EXPECT_EQ(again["is_active"], true);
  EXPECT_EQ(mic_modules(), loaded);
  EXPECT_EQ(ok("get_virtual_mic_device_id"), "pulse_sink:quorbel_virtual_mic");

  Json made_default = ok("set_virtual_mic_as_default");
  EXPECT_TRUE(made_default["is_default"].get<bool>()) << made_default.dump();
  EXPECT_TRUE(ok("get_virtual_mic_status")["is_default"].get<bool>());

  EXPECT_TRUE(ok("destroy_virtual_mic").is_null());
  EXPECT_EQ(mic_modules(), 0u);
  EXPECT_TRUE(ok("get_virtual_mic_device_id").is_null());
  Json status = ok("get_virtual_mic_status");
  EXPECT_FALSE(status["is_active"].get<bool>());
  EXPECT_TRUE(status["sink_name"].is_null());
  EXPECT_TRUE(ok("destroy_virtual_mic").is_null());
}

// The device-list commands answer what the server has at the moment of the call, each
// list headed by the default entry in the language of that moment.
TEST_F(VirtualMicCommands, DeviceListsNameTheServersDevices) {
  auto desk = pulse_->load_null_sink("desk", 2, "Desk Speakers");
  ASSERT_TRUE(desk) << desk.error();
  auto voice = pulse_->load_module("module-remap-source", {"master=desk.monitor", "source_name=voice",
                                                           PulseServer::description_arg("source_properties", "Voice Mic")});
  ASSERT_TRUE(voice) << voice.error();
  const Json outputs = ok("get_output_devices");
  const Json inputs = ok("get_input_devices");
  const Json system_default = {{"id", "default"}, {"name", "System Default"}, {"is_loopback", false}};
  ASSERT_TRUE(outputs.is_array() && !outputs.empty()) << outputs.dump();
  EXPECT_EQ(outputs.front(), system_default);
  EXPECT_EQ(outputs, Json::array({system_default,
                                  {{"id", "pulse_sink:desk"}, {"name", "Desk Speakers"}, {"is_loopback", false}}}));
  ASSERT_TRUE(inputs.is_array() && !inputs.empty()) << inputs.dump();
  EXPECT_EQ(inputs.front(), system_default);
  auto has = [&](const Json& entry) {
    return std::find(inputs.begin(), inputs.end(), entry) != inputs.end();
  };
  EXPECT_TRUE(has({{"id", "pulse:desk.monitor"}, {"name", "Monitor of Desk Speakers"}, {"is_loopback", true}}))
      << inputs.dump();
  EXPECT_TRUE(has({{"id", "pulse:voice"}, {"name", "Voice Mic"}, {"is_loopback", false}})) << inputs.dump();
  EXPECT_EQ(inputs.size(), 3u) << inputs.dump();

  quorbel::i18n::set_language("pt-BR");
  EXPECT_EQ(ok("get_output_devices").front()["name"], "Padrão do sistema");
  quorbel::i18n::set_language("en");
  ASSERT_TRUE(pulse_->unload_module(*voice));
  ASSERT_TRUE(pulse_->unload_module(*desk));
  EXPECT_EQ(ok("get_output_devices"), Json::array({system_default}));
}

// Creating the microphone through its command leaves the defaults; only the command that
// asks for it makes the microphone the default source.
TEST_F(VirtualMicCommands, OnlySetAsDefaultMovesTheDefaultSource) {
  auto desk = pulse_->load_null_sink("desk", 2, "Desk Speakers");
  ASSERT_TRUE(desk) << desk.error();
  auto defaults = [&] {
    auto sink = pulse_->pactl({"get-default-sink"});
    auto source = pulse_->pactl({"get-default-source"});
    return sink.value_or("?") + "/" + source.value_or("?");
  };
  const std::string before = defaults();
  EXPECT_EQ(before, "desk\n/desk.monitor\n");
  EXPECT_FALSE(ok("create_virtual_mic")["is_default"].get<bool>());
  EXPECT_EQ(defaults(), before);
  EXPECT_FALSE(ok("get_virtual_mic_status")["is_default"].get<bool>());
  EXPECT_TRUE(ok("set_virtual_mic_as_default")["is_default"].get<bool>());
  EXPECT_EQ(defaults(), "desk\n/quorbel_virtual_mic_source\n");
  EXPECT_TRUE(ok("destroy_virtual_mic").is_null());
  ASSERT_TRUE(pulse_->unload_module(*desk));
}

TEST_F(VirtualMicCommands, ShutdownRemovesTheMicrophone) {
  ok("create_virtual_mic");
  ASSERT_EQ(mic_modules(), 2u);
  quorbel::app::shutdown_services(*app_);
  EXPECT_EQ(mic_modules(), 0u);
  quorbel::app::shutdown_services(*app_);
}

}  // namespace
