// Sender records and the sender manager. Senders started here aim at a port where nothing
// listens (each test program runs in a network namespace of its own), so they stay
// connecting, which is all the manager's rules need.
#include "audio/sender/sender_manager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "fixtures/fakes/fake_capture_server.hpp"
#include "i18n/i18n.hpp"

namespace audio = quorbel::audio;
using audio::ChannelMode;
using audio::SenderStatus;

namespace {

// Senders here never get as far as recording.
audio::CaptureDevices capture_devices() { return std::make_shared<quorbel::testing::FakeCaptureServer>()->devices(); }

std::vector<std::string> labels(const audio::SenderManager& manager) {
  std::vector<std::string> out;
  for (const auto& slot : manager.slots()) out.push_back(slot.config.label);
  return out;
}

audio::SenderEndpointConfig config_with(std::string id, std::string label) {
  audio::SenderEndpointConfig c;
  c.id = std::move(id);
  c.label = std::move(label);
  return c;
}

}  // namespace

TEST(SenderConfigJson, DefaultsOfAnEmptyObject) {
  auto a = audio::read_sender_config_text("{}");
  auto b = audio::read_sender_config_text("{}");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(std::regex_match(a->id, std::regex("tx-[0-9a-f]{8}")));
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->label, "Sender");
  EXPECT_EQ(a->target_ip, std::nullopt);
  EXPECT_EQ(a->target_hostname, std::nullopt);
  EXPECT_EQ(a->target_endpoint_id, std::nullopt);
  EXPECT_EQ(a->target_endpoint_label, std::nullopt);
  EXPECT_EQ(a->input_device_id, std::nullopt);
  EXPECT_EQ(a->channels, ChannelMode::Auto);
  EXPECT_FALSE(a->use_manual_ip);
  EXPECT_FALSE(a->auto_start);
  EXPECT_EQ(a->volume, 1.0f);
}

TEST(SenderConfigJson, ReadTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"tx-00000001","label":"Mic","target_ip":"10.0.0.2","target_hostname":"desk",)"
       R"("target_endpoint_id":"rx-00000002","target_endpoint_label":"Desk","input_device_id":"pulse:mic",)"
       R"("channels":"stereo","use_manual_ip":true,"auto_start":true,"volume":0.5})",
       true},
      {R"({"target_ip":null,"extra":[1,{"x":2}]})", true},
      {R"({"label":null})", false},
      {R"({"id":null})", false},
      {R"({"label":"a","label":"b"})", false},
      {R"({"channels":"Stereo"})", false},
      {R"({"channels":{"mono":null}})", true},
      {R"({"use_manual_ip":"yes"})", false},
      {R"({"volume":3.0})", true},
      {R"(["tx-00000001","Mic","10.0.0.2"])", true},
      {R"(["tx-00000001","Mic",null,null,null,null,null,"auto",false,false,1.0,"extra"])", false},
      {R"(42)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = audio::read_sender_config_text(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!got) {
      EXPECT_NE(got.error().find("struct SenderEndpointConfig"), std::string::npos) << got.error();
    }
  }
  auto volume = audio::read_sender_config_text(R"({"volume":3.0})");
  EXPECT_EQ(volume->volume, 3.0f);  // kept as read; the manager applies the rule
  auto array = audio::read_sender_config_text(R"(["tx-00000001","Mic","10.0.0.2"])");
  EXPECT_EQ(array->target_ip, "10.0.0.2");
  EXPECT_EQ(array->channels, ChannelMode::Auto);
  auto mono = audio::read_sender_config_text(R"({"channels":{"mono":null}})");
  EXPECT_EQ(mono->channels, ChannelMode::Mono);
}

TEST(SenderConfigJson, WrittenFormsKeepFieldOrder) {
  auto c = config_with("tx-0000beef", "Mic");
  c.target_ip = "10.0.0.2";
  c.channels = ChannelMode::Mono;
  c.volume = 0.7f;
  const char* compact =
      R"({"id":"tx-0000beef","label":"Mic","target_ip":"10.0.0.2","target_hostname":null,"target_endpoint_id":null,)"
      R"("target_endpoint_label":null,"input_device_id":null,"channels":"mono","use_manual_ip":false,)"
      R"("auto_start":false,"volume":0.7})";
  EXPECT_EQ(audio::to_compact_json(c), compact);
  auto pretty = audio::to_pretty_json(c);
  EXPECT_EQ(pretty.substr(0, 43), "{\n  \"id\": \"tx-0000beef\",\n  \"label\": \"Mic\",\n");
  auto back = audio::read_sender_config_text(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto list = audio::read_sender_configs_text(std::string("[") + compact + "," + compact + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  auto info = audio::SenderEndpointInfo::from_config(c, SenderStatus::Idle, std::string("Lost"));
  std::string info_json = audio::to_compact_json(info);
  EXPECT_TRUE(info_json.ends_with(R"("volume":0.7,"running":false,"status":"idle","last_error":"Lost"})")) << info_json;
}

TEST(SenderManager, AddNumbersLabelsAndFillsDefaults) {
  audio::SenderManager manager{capture_devices()};
  for (int i = 0; i < 3; ++i) manager.add();
  EXPECT_EQ(labels(manager), (std::vector<std::string>{"Sender 1", "Sender 2", "Sender 3"}));
  manager.remove(manager.slots()[1].config.id);
  auto info = manager.add();
  EXPECT_EQ(info.label, "Sender 2");
  EXPECT_EQ(labels(manager), (std::vector<std::string>{"Sender 1", "Sender 3", "Sender 2"}));
  EXPECT_TRUE(std::regex_match(info.id, std::regex("tx-[0-9a-f]{8}")));
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.status, SenderStatus::Idle);
  EXPECT_EQ(info.last_error, std::nullopt);
  EXPECT_EQ(info.target_ip, std::nullopt);
  EXPECT_EQ(info.channels, ChannelMode::Auto);
  EXPECT_EQ(info.volume, 1.0f);

  audio::SenderManager gaps{capture_devices()};
  gaps.replace_configs({config_with("tx-1", "Sender 1"), config_with("tx-2", "Sender 2"),
                        config_with("tx-4", "Sender 4"), config_with("tx-5", "sender 3")});
  EXPECT_EQ(gaps.add().label, "Sender 3");

  quorbel::i18n::PORTUGUESE.store(true);
  audio::SenderManager pt{capture_devices()};
  pt.add();
  auto second = pt.add();
  quorbel::i18n::PORTUGUESE.store(false);
  EXPECT_EQ(second.label, "Transmissor 2");
}

TEST(SenderManager, ReplaceConfigsAppliesVolumeRuleAndStopsRunningSenders) {
  audio::SenderManager manager{capture_devices()};
  auto running = manager.add();
  ASSERT_TRUE(manager.start(running.id, "127.0.0.1", "rx-00000001", std::nullopt));
  ASSERT_EQ(manager.slots()[0].sender.status(), SenderStatus::Connecting);

  auto loud = config_with("tx-a", "A");
  loud.volume = 7.0f;
  loud.auto_start = true;
  auto broken = config_with("tx-a", "B");  // duplicate ids are kept as they are
  broken.volume = std::numeric_limits<float>::quiet_NaN();
  auto quiet = config_with("tx-c", "C");
  quiet.volume = -1.0f;
  manager.replace_configs({loud, broken, quiet});
  ASSERT_EQ(manager.slots().size(), 3u);
  EXPECT_EQ(manager.slots()[0].config.volume, 1.5f);
  EXPECT_EQ(manager.slots()[0].sender.volume(), 1.5f);
  EXPECT_EQ(manager.slots()[1].config.volume, 1.0f);
  EXPECT_EQ(manager.slots()[2].config.volume, 0.0f);
  EXPECT_EQ(manager.slots()[1].config.id, "tx-a");
  for (const auto& slot : manager.slots()) EXPECT_EQ(slot.sender.status(), SenderStatus::Idle);  // auto_start ignored
}

TEST(SenderManager, StartStoresTargetAndKeepsAnActiveSenderAsItIs) {
  audio::SenderManager manager{capture_devices()};
  auto info = manager.add();
  EXPECT_EQ(manager.start("tx-nope", "127.0.0.1", "rx-1", std::nullopt).error(), "Unknown sender: tx-nope");

  auto kept = manager.slots()[0].config;
  kept.input_device_id = "pulse:kept";
  ASSERT_TRUE(manager.update(kept));
  ASSERT_TRUE(manager.start(info.id, "127.0.0.1", "rx-00000001", std::nullopt));
  auto& slot = manager.slots()[0];
  EXPECT_EQ(slot.config.target_ip, "127.0.0.1");
  EXPECT_EQ(slot.config.target_endpoint_id, "rx-00000001");
  EXPECT_EQ(slot.config.input_device_id, "pulse:kept");  // none given: stored value stays

  // Already active: success, nothing stored, and the polled info names the real target.
  ASSERT_TRUE(manager.start(info.id, "127.0.0.2", "rx-00000002", "pulse:other"));
  EXPECT_EQ(slot.config.target_ip, "127.0.0.1");
  EXPECT_EQ(slot.config.target_endpoint_id, "rx-00000001");
  EXPECT_EQ(slot.config.input_device_id, "pulse:kept");
  auto listed = manager.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].running);
  EXPECT_EQ(listed[0].status, SenderStatus::Connecting);
  EXPECT_EQ(listed[0].target_ip, "127.0.0.1");
  EXPECT_EQ(listed[0].target_endpoint_id, "rx-00000001");
  manager.remove(info.id);
  EXPECT_TRUE(manager.slots().empty());
}

TEST(SenderManager, UpdateRulesWhileActive) {
  audio::SenderManager manager{capture_devices()};
  auto info = manager.add();
  ASSERT_TRUE(manager.start(info.id, "127.0.0.1", "rx-00000001", "pulse:mic"));
  const auto stored = manager.slots()[0].config;

  using Change = void (*)(audio::SenderEndpointConfig&);
  const std::pair<const char*, Change> refused[] = {
      {"target_ip", [](audio::SenderEndpointConfig& c) { c.target_ip = "127.0.0.9"; }},
      {"target_ip absent", [](audio::SenderEndpointConfig& c) { c.target_ip.reset(); }},
      {"target_endpoint_id", [](audio::SenderEndpointConfig& c) { c.target_endpoint_id = "rx-9"; }},
      {"input_device_id", [](audio::SenderEndpointConfig& c) { c.input_device_id = "default"; }},
      {"channels", [](audio::SenderEndpointConfig& c) { c.channels = ChannelMode::Stereo; }},
      {"use_manual_ip", [](audio::SenderEndpointConfig& c) { c.use_manual_ip = true; }},
  };
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    auto c = stored;
    change(c);
    auto got = manager.update(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Stop the sender before changing its target, input device or channels");
    EXPECT_EQ(manager.slots()[0].config, stored);
  }
  quorbel::i18n::PORTUGUESE.store(true);
  auto c = stored;
  c.channels = ChannelMode::Mono;
  auto pt = manager.update(c);
  quorbel::i18n::PORTUGUESE.store(false);
  EXPECT_EQ(pt.error(), "Pare o transmissor antes de alterar o destino, o dispositivo de entrada ou os canais");

  auto allowed = stored;
  allowed.label = "Kitchen";
  allowed.target_hostname = "desk";
  allowed.target_endpoint_label = "Desk";
  allowed.auto_start = true;
  allowed.volume = 2.0f;
  auto updated = manager.update(allowed);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->label, "Kitchen");
  EXPECT_EQ(updated->volume, 1.5f);
  EXPECT_EQ(manager.slots()[0].sender.volume(), 1.5f);
  EXPECT_TRUE(updated->running);

  auto unknown = stored;
  unknown.id = "tx-ffffffff";
  EXPECT_EQ(manager.update(unknown).error(), "Unknown sender: tx-ffffffff");

  // Once stopped, everything may change.
  ASSERT_TRUE(manager.stop(info.id));
  auto retarget = *manager.update(allowed);
  auto moved = manager.slots()[0].config;
  moved.target_ip = "127.0.0.9";
  moved.volume = 0.0f;
  auto done = manager.update(moved);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->target_ip, "127.0.0.9");
  EXPECT_EQ(done->volume, 0.0f);
  EXPECT_FALSE(done->running);
  (void)retarget;
}

TEST(SenderManager, RemoveIsIdempotentAndStopsFirst) {
  audio::SenderManager manager{capture_devices()};
  auto a = manager.add();
  auto b = manager.add();
  ASSERT_TRUE(manager.start(a.id, "127.0.0.1", "rx-00000001", std::nullopt));
  auto before = manager.list();
  manager.remove("tx-absent");
  EXPECT_EQ(manager.list(), before);
  auto started = std::chrono::steady_clock::now();
  manager.remove(a.id);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_EQ(manager.slots().size(), 1u);
  EXPECT_EQ(manager.slots()[0].config.id, b.id);
}

TEST(SenderManager, StopAndStopAllStopEverySenderAndKeepTheSlots) {
  audio::SenderManager manager{capture_devices()};
  auto a = manager.add();
  auto idle = manager.add();
  auto b = manager.add();
  EXPECT_EQ(manager.stop("tx-absent").error(), "Unknown sender: tx-absent");
  EXPECT_EQ(manager.stop(idle.id).error(), "Sender is not running");
  EXPECT_FALSE(manager.any_active());
  manager.stop_all();  // nothing running: nothing to do

  ASSERT_TRUE(manager.start(a.id, "127.0.0.1", "rx-00000001", std::nullopt));
  ASSERT_TRUE(manager.start(b.id, "127.0.0.1", "rx-00000002", std::nullopt));
  EXPECT_TRUE(manager.any_active());
  ASSERT_TRUE(manager.stop(a.id));
  EXPECT_EQ(manager.slots()[0].sender.status(), SenderStatus::Idle);
  EXPECT_EQ(manager.slots()[2].sender.status(), SenderStatus::Connecting);
  EXPECT_TRUE(manager.any_active());

  ASSERT_TRUE(manager.start(a.id, "127.0.0.1", "rx-00000001", std::nullopt));
  const auto before = labels(manager);
  for (int round = 0; round < 2; ++round) {  // the second finds nothing left to stop
    SCOPED_TRACE(round);
    manager.stop_all();
    EXPECT_FALSE(manager.any_active());
    for (const auto& info : manager.list()) {
      EXPECT_EQ(info.status, SenderStatus::Idle);
      EXPECT_FALSE(info.running);
    }
    EXPECT_EQ(labels(manager), before);
  }
  // Stopped, not removed: each may start again.
  ASSERT_TRUE(manager.start(b.id, "127.0.0.1", "rx-00000002", std::nullopt));
  EXPECT_EQ(manager.slots()[2].sender.status(), SenderStatus::Connecting);
  manager.stop_all();
}

