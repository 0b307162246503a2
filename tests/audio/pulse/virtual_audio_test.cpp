// The virtual microphone against a scripted `pactl` placed first on PATH: every call is
// recorded with its exact arguments, and each command's output, error text and exit
// status come from files the test writes.

#include "audio/pulse/virtual_audio.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "i18n/i18n.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;
using quorbel::audio::VirtualMicManager;
using quorbel::audio::VirtualMicStatus;

namespace {

// Each call appends its arguments, one per line, then a line "--". A command's reply
// comes from <key>.out, <key>.err and <key>.rc in the script's directory, the key being
// the first argument, or the first two joined by '_' for load-module.
constexpr const char* FAKE_PACTL = R"SH(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$dir/calls"; done
printf -- '--\n' >> "$dir/calls"
key="$1"
if [ "$1" = "load-module" ]; then key="$1_$2"; fi
[ -f "$dir/$key.out" ] && cat "$dir/$key.out"
[ -f "$dir/$key.err" ] && cat "$dir/$key.err" >&2
if [ -f "$dir/$key.rc" ]; then exit "$(cat "$dir/$key.rc")"; fi
exit 0
)SH";

class FakePactl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorbel-pactl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write("pactl", FAKE_PACTL);
    ::chmod((dir_ / "pactl").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    quorbel::support::log::add_sink(sink_);
    quorbel::support::log::set_filter("quorbel_lib::virtual_audio=info,warn");
  }
  void TearDown() override {
    quorbel::support::log::remove_sink(sink_);
    quorbel::support::log::set_filter("warn");
    ::setenv("PATH", old_path_.c_str(), 1);
    quorbel::i18n::set_language("en");
    fs::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  void reply(const std::string& key, const std::string& out, const std::string& err = "", int rc = 0) {
    write(key + ".out", out);
    write(key + ".err", err);
    write(key + ".rc", std::to_string(rc));
  }
  // The calls made so far, each as its arguments joined by single spaces.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> result;
    std::string line, current;
    bool first = true;
    while (std::getline(in, line)) {
      if (line == "--") {
        result.push_back(current);
        current.clear();
        first = true;
      } else {
        current += (first ? "" : " ") + line;
        first = false;
      }
    }
    return result;
  }
  void forget_calls() { fs::remove(dir_ / "calls"); }
  bool logged(const std::string& text) {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  std::string old_path_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

const std::string LOAD_SINK =
    "load-module module-null-sink sink_name=quorbel_virtual_mic "
    "sink_properties=device.description=\"Quorbel_Virtual_Microphone_(Output)\"";
const std::string LOAD_SOURCE =
    "load-module module-remap-source source_name=quorbel_virtual_mic_source master=quorbel_virtual_mic.monitor "
    "source_properties=device.description=\"Quorbel_Virtual_Microphone\"";

}  // namespace

TEST(VirtualMicParsing, ModuleListing) {
  auto modules = quorbel::audio::parse_module_list(
      "3\tmodule-null-sink\tsink_name=a\r\n"
      "no tabs here\n"
      "4\tonly-one-tab\n"
      "+5\tmodule-remap-source\tsource_name=b\textra\n"
      "x6\tmodule-null-sink\targs\n"
      "+\tmodule-null-sink\targs\n"
      " 7 \tm\t\n"
      "4294967296\tm\targs\n"
      "8\tlast\tno newline");
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(modules[0].index, 3u);
  EXPECT_EQ(modules[0].arguments, "sink_name=a");
  EXPECT_EQ(modules[1].index, 5u);
  EXPECT_EQ(modules[1].name, "module-remap-source");
  EXPECT_EQ(modules[1].arguments, "source_name=b\textra");
  EXPECT_EQ(modules[2].index, 7u);
  EXPECT_EQ(modules[2].arguments, "");
  EXPECT_EQ(modules[3].name, "last");
  EXPECT_EQ(modules[3].arguments, "no newline");
}

TEST(VirtualMicParsing, StatusJsonKeysInOrder) {
  VirtualMicStatus inactive;
  EXPECT_EQ(quorbel::support::json::write(inactive).dump(),
            R"({"is_active":false,"sink_name":null,"source_name":null,"display_name":"Quorbel Virtual Microphone","is_default":false})");
}

TEST_F(FakePactl, CreateLoadsBothOnceAndDestroyUnloadsSourceFirst) {
  reply("list", "");
  reply("load-module_module-null-sink", "17\n");
  reply("load-module_module-remap-source", "18\n");
  reply("get-default-source", "quorbel_virtual_mic_source\n");
  VirtualMicManager mic;
  auto status = mic.create();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->is_active);
  EXPECT_EQ(status->sink_name, "quorbel_virtual_mic");
  EXPECT_EQ(status->source_name, "quorbel_virtual_mic_source");
  EXPECT_TRUE(status->is_default);
  EXPECT_EQ(mic.modules(), (std::vector<std::uint32_t>{17, 18}));
  // The defaults are read before anything loads and checked after, so a server that moved
  // them to the new devices can be set back.
  EXPECT_EQ(calls(), (std::vector<std::string>{"list short modules", "get-default-sink", "get-default-source",
                                               LOAD_SINK, LOAD_SOURCE, "get-default-source", "get-default-source"}));
  EXPECT_TRUE(logged("[VIRTUAL_MIC] Created virtual microphone: quorbel_virtual_mic_source"));

  forget_calls();
  ASSERT_TRUE(mic.create());
  EXPECT_EQ(calls(), (std::vector<std::string>{"get-default-source"}));

  forget_calls();
  ASSERT_TRUE(mic.destroy());
  EXPECT_FALSE(mic.is_active());
  EXPECT_TRUE(mic.modules().empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"unload-module 18", "unload-module 17"}));
  EXPECT_TRUE(logged("[VIRTUAL_MIC] Destroyed virtual microphone"));

  forget_calls();
  ASSERT_TRUE(mic.destroy());
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(mic.get_status().is_default);
  EXPECT_TRUE(calls().empty()) << "an inactive status asks nothing";
}

TEST_F(FakePactl, TakesOverModulesLeftLoaded) {
  struct Case {
    const char* name;
    std::string listing;
    std::vector<std::string> expected_calls;
    std::vector<std::uint32_t> modules;
  };
  const Case cases[] = {
      {"both listed (last match wins)",
       "1\tmodule-null-sink\tsink_name=quorbel_virtual_mic x=1\r\n"
       "2\tmodule-null-sink\tsink_name=other\n"
       "9\tmodule-null-sink\tsink_name=quorbel_virtual_mic\n"
       "12\tmodule-remap-source\tsource_name=quorbel_virtual_mic_source master=quorbel_virtual_mic.monitor\n",
       {"list short modules", "get-default-source"},
       {9, 12}},
      {"only the sink listed",
       "9\tmodule-null-sink\tsink_name=quorbel_virtual_mic\n"
       "10\tmodule-loopback\tsource_name=quorbel_virtual_mic_source\n",
       {"list short modules", "get-default-sink", "get-default-source", LOAD_SOURCE, "get-default-source"},
       {9, 30}},
  };
  reply("load-module_module-null-sink", "20\n");
  reply("load-module_module-remap-source", "30\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    reply("list", c.listing);
    VirtualMicManager mic;
    ASSERT_TRUE(mic.create());
    EXPECT_EQ(calls(), c.expected_calls);
    EXPECT_EQ(mic.modules(), c.modules);
    EXPECT_TRUE(logged("[VIRTUAL_MIC] Reusing existing virtual sink (module 9)"));
    forget_calls();
    ASSERT_TRUE(mic.destroy());
    EXPECT_EQ(calls(), (std::vector<std::string>{"unload-module " + std::to_string(c.modules[1]),
                                                 "unload-module " + std::to_string(c.modules[0])}));
  }
  EXPECT_TRUE(logged("[VIRTUAL_MIC] Reusing existing virtual source (module 12)"));
}

TEST_F(FakePactl, FailuresLeaveTheManagerInactive) {
  reply("list", "4\tmodule-null-sink\tsink_name=quorbel_virtual_mic\n");
  reply("load-module_module-remap-source", "", "Failure: Module initialization failed\n", 1);
  {
    VirtualMicManager mic;
    auto result = mic.create();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to create virtual source: Failure: Module initialization failed\n");
    EXPECT_FALSE(mic.is_active());
    EXPECT_EQ(calls().back(), "unload-module 4") << "the reused sink is taken away with the failed source";
  }

  forget_calls();
  reply("list", "", "", 1);
  reply("load-module_module-null-sink", "", "Connection refused\n", 1);
  {
    VirtualMicManager mic;
    auto result = mic.create();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to create virtual sink: Connection refused\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{"list short modules", "get-default-sink", "get-default-source",
                                                 LOAD_SINK}));
  }
}

TEST_F(FakePactl, UnparsableModuleIndexIsNotRecorded) {
  reply("list", "");
  reply("load-module_module-null-sink", "Module loaded\n");
  reply("load-module_module-remap-source", " +31 \n");
  reply("unload-module", "", "Failure: No such entity\n", 1);
  VirtualMicManager mic;
  ASSERT_TRUE(mic.create());
  EXPECT_EQ(mic.modules(), (std::vector<std::uint32_t>{31}));
  forget_calls();
  ASSERT_TRUE(mic.destroy()) << "unload failures never fail destroy";
  EXPECT_EQ(calls(), (std::vector<std::string>{"unload-module 31"}));
  EXPECT_TRUE(logged("[VIRTUAL_MIC] Warning: Failed to unload module 31: Failure: No such entity"));
}

TEST_F(FakePactl, SetAsDefault) {
  VirtualMicManager mic;
  EXPECT_EQ(mic.set_as_default().error(), "Virtual microphone is not active");
  quorbel::i18n::set_language("pt-BR");
  EXPECT_EQ(mic.set_as_default().error(), "O microfone virtual não está ativo");
  quorbel::i18n::set_language("en");
  EXPECT_TRUE(calls().empty());

  reply("list", "");
  reply("load-module_module-null-sink", "1\n");
  reply("load-module_module-remap-source", "2\n");
  reply("get-default-source", "alsa_input.other\n");
  auto status = mic.create();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->is_default);

  forget_calls();
  ASSERT_TRUE(mic.set_as_default());
  EXPECT_EQ(calls(), (std::vector<std::string>{"set-default-source quorbel_virtual_mic_source"}));
  EXPECT_TRUE(logged("[VIRTUAL_MIC] Set quorbel_virtual_mic_source as default input device"));

  reply("set-default-source", "", "Failure: No such entity\n", 1);
  EXPECT_EQ(mic.set_as_default().error(), "Failed to set default source: Failure: No such entity\n");
}

TEST_F(FakePactl, MissingPactl) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  VirtualMicManager mic;
  auto result = mic.create();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to execute pactl: No such file or directory");
}

TEST_F(FakePactl, StatusOfActiveMicWhenPactlDisappears) {
  reply("list", "");
  reply("load-module_module-null-sink", "1\n");
  reply("load-module_module-remap-source", "2\n");
  reply("get-default-source", "quorbel_virtual_mic_source\n");
  VirtualMicManager mic;
  ASSERT_TRUE(mic.create());
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto status = mic.get_status();
  EXPECT_TRUE(status.is_active);
  EXPECT_FALSE(status.is_default);
  EXPECT_EQ(mic.set_as_default().error(), "Failed to execute pactl: No such file or directory");
  ASSERT_TRUE(mic.destroy());
  EXPECT_FALSE(mic.is_active());
}
