// settings.json: the reader's forms, the file's layout, what load does with files it
// cannot use, and the move of an older installation's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "file_text.hpp"
#include "fixtures/common/bounded_child.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/rigs/app_rig.hpp"

namespace settings = quorbel::app::settings;
using namespace quorbel::testing;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SettingsFile, ReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // null: reads; else a part of the reader's message
    std::size_t senders = 0;
    std::size_t nodes = 0;
  };
  const Case cases[] = {
      {"{}", nullptr},
      {"[]", nullptr},
      {R"({"canvas_layout":{"n1":{"x":1,"y":2}}})", nullptr, 0, 1},
      {R"({"canvas_layout":{"n1":[1.5,2]}})", nullptr, 0, 1},
      {R"({"canvas_layout":{"n1":{"x":1,"y":2,"z":3}}})", nullptr, 0, 1},
      {R"({"canvas_layout":{"n1":{"x":1,"y":2},"n1":{"x":5,"y":6}}})", nullptr, 0, 1},
      {R"([[],[],{"n1":{"x":1,"y":2},"n1":{"x":5,"y":6}}])", nullptr, 0, 1},
      {R"({"other":1,"senders":[{"id":"tx-00000001"}]})", nullptr, 1, 0},
      {R"([[{"id":"tx-00000001"}]])", nullptr, 1, 0},
      {R"({"canvas_layout":{"n1":{"x":1}}})", "missing field `y`"},
      {R"({"canvas_layout":{"n1":{"y":1}}})", "missing field `x`"},
      {R"({"canvas_layout":{"n1":[1]}})", "invalid length 1"},
      {R"({"canvas_layout":{"n1":[1,2,3]}})", "invalid length 3"},
      {R"({"canvas_layout":{"n1":{"x":"1","y":2}}})", "invalid type"},
      {R"({"canvas_layout":[]})", "expected a map"},
      {R"({"senders":null})", "senders"},
      {R"({"senders":[],"senders":[]})", "duplicate field `senders`"},
      {R"({"senders":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"canvas_layout":{"n1":{"x":1,"x":2,"y":3}}})", "duplicate field `x`"},
      {R"([[],[],{},[]])", "invalid length 4"},
      {R"("text")", "expected struct AppSettings"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto read = settings::read_settings_text(c.text);
    SCOPED_TRACE(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->senders.size(), c.senders);
      EXPECT_EQ(read->canvas_layout.size(), c.nodes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  auto last = settings::read_settings_text(R"({"canvas_layout":{"n1":{"x":1,"y":2},"n1":{"x":5,"y":6}}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->canvas_layout.at("n1"), (settings::CanvasPosition{5, 6}));
}

TEST(SettingsFile, GoldenLayout) {
  EXPECT_EQ(settings::to_pretty_text({}), "{\n  \"senders\": [],\n  \"receivers\": [],\n  \"canvas_layout\": {}\n}");
  auto parsed = settings::read_settings_text(
      R"({"canvas_layout":{"zeta":{"x":120,"y":-0.5},"alpha":[0.1,1e300]},
          "receivers":[{"id":"rx-0000000a","label":"Desk","output_device_id":null,"auto_start":true,"volume":0.75}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  const std::string expected =
      "{\n"
      "  \"senders\": [],\n"
      "  \"receivers\": [\n"
      "    {\n"
      "      \"id\": \"rx-0000000a\",\n"
      "      \"label\": \"Desk\",\n"
      "      \"output_device_id\": null,\n"
      "      \"auto_start\": true,\n"
      "      \"volume\": 0.75\n"
      "    }\n"
      "  ],\n"
      "  \"canvas_layout\": {\n"
      "    \"alpha\": {\n"
      "      \"x\": 0.1,\n"
      "      \"y\": 1e+300\n"
      "    },\n"
      "    \"zeta\": {\n"
      "      \"x\": 120.0,\n"
      "      \"y\": -0.5\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(settings::to_pretty_text(*parsed), expected);
  // What is written reads back to the same record.
  auto again = settings::read_settings_text(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

class SettingsOnDisk : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "config" / "app.quorbel" / "settings.json"; }
  TempDir dir_;
  quorbel::app::App app_{rig_options(dir_.path())};
};

TEST_F(SettingsOnDisk, MissingFileGivesDefaultsAndCreatesNothing) {
  auto loaded = settings::load(app_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, settings::AppSettings{});
  EXPECT_FALSE(fs::exists(file().parent_path()));
  // A file where a parent directory belongs also means "nothing saved yet".
  put(dir_.path() / "config" / "app.quorbel", "not a directory");
  EXPECT_TRUE(settings::load(app_));
}

TEST_F(SettingsOnDisk, SaveWritesTheLayoutWithoutFinalNewlineAndLoadReadsIt) {
  settings::AppSettings value;
  value.canvas_layout["n"] = {120, 3.25};
  ASSERT_TRUE(settings::save(app_, value));
  const std::string text = slurp(file());
  EXPECT_NE(text.find("\"x\": 120.0"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  auto loaded = settings::load(app_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, value);
}

TEST_F(SettingsOnDisk, UnparsableFileIsSetAsideAndGivesDefaults) {
  CapturedLog log("quorbel_lib::settings=warn");
  // Empty, a position without y, and bytes that are not UTF-8 (inside a text and outside).
  for (const std::string& bytes : {std::string(), std::string(R"({"canvas_layout":{"n":{"x":1}}})"),
                                   std::string("{\"senders\":[{\"label\":\"\xff\"}]}"),
                                   std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}) {
    put(file(), bytes);
    auto loaded = settings::load(app_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, settings::AppSettings{});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(slurp(file().string() + ".corrupt"), bytes);
  }
  EXPECT_TRUE(log.has("[SETTINGS] Unreadable "));
  EXPECT_TRUE(log.has("[SETTINGS] Kept a copy at "));
}

// A coordinate edited by hand to a number past a double's range costs nothing else: the
// streams stay, the position is an infinity, and what a save writes for it reads back.
TEST_F(SettingsOnDisk, CoordinatePastTheDoubleRangeKeepsTheRestOfTheFile) {
  CapturedLog log("quorbel_lib::settings=warn");
  put(file(), R"({"receivers":[{"id":"rx-0000000a","label":"Desk"}],
                  "canvas_layout":{"rx-0000000a":{"x":1e999,"y":-1e999},"self":[2,3]}})");
  auto loaded = settings::load(app_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->receivers.size(), 1u);
  EXPECT_EQ(loaded->receivers[0].label, "Desk");
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(loaded->canvas_layout.at("rx-0000000a"), (settings::CanvasPosition{inf, -inf}));
  EXPECT_EQ(loaded->canvas_layout.at("self"), (settings::CanvasPosition{2, 3}));
  EXPECT_FALSE(log.has("[SETTINGS] Unreadable "));
  ASSERT_TRUE(settings::save(app_, *loaded));
  EXPECT_NE(slurp(file()).find("\"x\": 1e+309,\n      \"y\": -1e+309\n"), std::string::npos) << slurp(file());
  auto again = settings::load(app_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *loaded);
  EXPECT_FALSE(fs::exists(file().string() + ".corrupt"));
}

TEST_F(SettingsOnDisk, FilesThatCannotBeReadFailAndAreLeftAlone) {
  // A directory of that name.
  fs::create_directories(file());
  auto loaded = settings::load(app_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to read settings: ")) << loaded.error();
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(file().string() + ".corrupt"));
}

// A FIFO under the file's name would hold the UI thread in its open for good, a link to
// /dev/zero would be read until the memory runs out: both fail at once and stay as they
// are. The load runs in a child, so a reader that waits or reads on fails the test.
TEST_F(SettingsOnDisk, WhatIsNotARegularFileFailsAtOnceAndIsLeftAlone) {
  fs::create_directories(file().parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    if (fifo) {
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file());
    }
    auto exit_code = run_bounded([&] {
      auto loaded = settings::load(app_);
      if (loaded) return 1;
      return loaded.error() == "Failed to read settings: not a regular file" ? 0 : 2;
    });
    // Nothing: the load had not returned at the time limit.
    EXPECT_EQ(exit_code, std::optional<int>(0));
    EXPECT_EQ(fs::is_fifo(file()), fifo);
    EXPECT_EQ(fs::is_symlink(file()), !fifo);
    EXPECT_FALSE(fs::exists(file().string() + ".corrupt"));
    fs::remove(file());
  }
}

TEST_F(SettingsOnDisk, MetadataFailureOtherThanMissingFails) {
  // A path component that loops: the file's metadata cannot be had, yet it is not missing.
  fs::create_directories(dir_.path() / "config");
  fs::create_directory_symlink("app.quorbel", dir_.path() / "config" / "app.quorbel");
  auto loaded = settings::load(app_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to read settings: ")) << loaded.error();
}

TEST(SettingsPath, UnresolvableConfigDirFailsBothWays) {
  quorbel::app::App app(rig_options(RigEnv{}));
  auto loaded = settings::load(app);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to resolve app config dir: ")) << loaded.error();
  auto saved = settings::save(app, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to resolve app config dir: "));
}

TEST(ConfigDir, ResolutionTable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> passwd;
    const char* expect;  // null: an error
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/p", "/x/app.quorbel"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/p", "/h/.config/app.quorbel"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, std::nullopt, "/h/.config/app.quorbel"},
      {{{"HOME", ""}}, "/p", "/p/.config/app.quorbel"},
      {{}, "/p", "/p/.config/app.quorbel"},
      {{}, std::nullopt, nullptr},
      {{{"XDG_CONFIG_HOME", "rel"}}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    quorbel::app::App app(rig_options(RigEnv{c.vars, c.passwd}));
    if (c.expect) {
      ASSERT_TRUE(app.config_dir()) << app.config_dir().error();
      EXPECT_EQ(app.config_dir()->string(), c.expect);
    } else {
      EXPECT_FALSE(app.config_dir());
    }
  }
}

TEST(MigrateConfigDir, MovesOnlyTheFirstLegacyDirectoryThatIsADirectory) {
  struct Case {
    bool current;
    const char* first;   // "dir", "file", "link" or none
    const char* second;  // "dir" or none
    const char* moved;   // which one ends up as the current directory, null: none
  };
  const Case cases[] = {
      {false, "dir", "dir", "dev.kovadel.quorbel"},
      {false, nullptr, "dir", "com.app.tolvek"},
      {false, "file", "dir", "com.app.tolvek"},
      {false, "link", "dir", "dev.kovadel.quorbel"},
      {true, "dir", "dir", nullptr},
      {false, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path base = root.path();
    const fs::path current = base / "app.quorbel";
    auto make = [&](const char* kind, const std::string& name) {
      if (kind == nullptr) return;
      const std::string k = kind;
      if (k == "dir") put(base / name / "settings.json", name);
      if (k == "file") put(base / name, "file");
      if (k == "link") {
        put(base / "elsewhere" / "settings.json", name);
        fs::create_directory_symlink(base / "elsewhere", base / name);
      }
    };
    if (c.current) put(current / "settings.json", "current");
    make(c.first, "dev.kovadel.quorbel");
    make(c.second, "com.app.tolvek");
    settings::migrate_config_dir_at(current);
    SCOPED_TRACE(std::string(c.first ? c.first : "-") + "/" + (c.second ? c.second : "-"));
    if (c.moved) {
      EXPECT_EQ(slurp(current / "settings.json"), c.moved);
      EXPECT_FALSE(fs::exists(fs::symlink_status(base / c.moved)));
    } else if (c.current) {
      EXPECT_EQ(slurp(current / "settings.json"), "current");
      EXPECT_TRUE(fs::exists(base / "dev.kovadel.quorbel"));
    } else {
      EXPECT_FALSE(fs::exists(current));
    }
    if (c.moved && std::string(c.moved) == "dev.kovadel.quorbel" && c.second) {
      EXPECT_TRUE(fs::exists(base / "com.app.tolvek")) << "the second candidate must stay";
    }
  }
}

}  // namespace
