#include "input/settings/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "fixtures/common/bounded_child.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "input/settings/settings_store.hpp"
#include "support/files/files.hpp"

namespace fs = std::filesystem;
using quorbel::input::InputSettings;
using quorbel::input::InputTarget;
using quorbel::input::TrustedHost;
using quorbel::testing::CapturedLog;
using quorbel::testing::TempDir;
namespace config = quorbel::input::config;
namespace support = quorbel::support;

namespace {

InputSettings sample() {
  InputSettings s;
  s.host_enabled = true;
  s.targets.push_back(InputTarget{"desk", "Desk PC", "192.168.1.20", std::nullopt, {29, 2}, false});
  s.trusted_hosts.push_back(TrustedHost{"0123456789ABCDEF", "Laptop"});
  return s;
}

constexpr const char* SAMPLE_TEXT = R"({
  "host_enabled": true,
  "receive_enabled": false,
  "targets": [
    {
      "id": "desk",
      "name": "Desk PC",
      "ip": "192.168.1.20",
      "fingerprint": null,
      "hotkey": [
        29,
        2
      ],
      "confirmed": false
    }
  ],
  "local_hotkey": [
    29,
    56,
    1
  ],
  "cycle_hotkey": [],
  "trusted_hosts": [
    {
      "fingerprint": "0123456789ABCDEF",
      "name": "Laptop"
    }
  ],
  "pointer_speed": 1.0,
  "share_clipboard": true,
  "portal_restore_token": null
})";

std::string read(const fs::path& p) { return support::read_file(p).value(); }

}  // namespace

TEST(InputConfigFile, SavedBytesAreThePrettyFormWithPrivateMode) {
  TempDir dir;
  ASSERT_TRUE(config::save(dir.path(), sample()));
  auto path = dir / "input.json";
  EXPECT_EQ(read(path), SAMPLE_TEXT);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the portal token";
  EXPECT_FALSE(fs::exists(dir / "input.json.tmp"));
  EXPECT_EQ(config::load(dir.path()), sample());
}

TEST(InputConfigFile, FloatsAndTokenAreWrittenExactly) {
  InputSettings s;
  s.pointer_speed = 0.1f;
  s.portal_restore_token = "tok-\"1\"";
  s.targets.push_back(InputTarget{"t", "", "", "AB", {}, true});
  auto text = config::to_pretty_text(s).value();
  EXPECT_NE(text.find("\"pointer_speed\": 0.1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"portal_restore_token\": \"tok-\\\"1\\\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"fingerprint\": \"AB\","), std::string::npos) << text;
  EXPECT_NE(text.find("\"hotkey\": [],"), std::string::npos) << text;
  s.pointer_speed = 2.0f;
  EXPECT_NE(config::to_pretty_text(s)->find("\"pointer_speed\": 2.0,"), std::string::npos);
}

TEST(InputConfigFile, ReadingTable) {
  struct Case {
    const char* name;
    const char* text;
    InputSettings expected;
  };
  InputSettings defaults;
  InputSettings partial_target;
  partial_target.targets.push_back(InputTarget{"a", "A", "10.0.0.2", std::nullopt, {}, true});
  InputSettings from_array;
  from_array.host_enabled = true;
  from_array.receive_enabled = true;
  InputSettings slow;
  slow.pointer_speed = 0.1f;
  InputSettings fast;
  fast.pointer_speed = 5.0f;
  InputSettings dedup;
  dedup.targets.push_back(InputTarget{"", "", "", std::nullopt, {56, 29, 2}, true});
  InputSettings token;
  token.portal_restore_token = "abc";
  const Case cases[] = {
      {"empty object is the defaults", "{}", defaults},
      {"white space around the value", " \n {}\n\t", defaults},
      {"empty local hotkey comes out as the default", R"({"local_hotkey": []})", defaults},
      {"target with id, name and ip only", R"({"targets":[{"id":"a","name":"A","ip":"10.0.0.2"}]})", partial_target},
      {"array of values in field order", "[true, true]", from_array},
      {"unknown keys are skipped with their values", R"({"extra":{"x":[1,2]},"theme":"dark"})", defaults},
      {"speed 0 is clamped up", R"({"pointer_speed": 0})", slow},
      {"speed 12 is clamped down", R"({"pointer_speed": 12})", fast},
      {"repeated target hotkey codes collapse", R"({"targets":[{"hotkey":[56,56,29,29,2]}]})", dedup},
      {"token may be a string", R"({"portal_restore_token":"abc"})", token},
      {"optionals accept null", R"({"portal_restore_token":null,"targets":[{"fingerprint":null}]})",
       [] {
         InputSettings s;
         s.targets.push_back(InputTarget{});
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(support::write_atomic(dir / "input.json", c.text));
    CapturedLog log;
    EXPECT_EQ(config::load(dir.path()), c.expected);
    EXPECT_EQ(log.count("Ignoring unreadable"), 0u);
    EXPECT_TRUE(fs::exists(dir / "input.json"));
  }
}

TEST(InputConfigFile, UnreadableSettingsAreSetAsideWithAWarning) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"{", ""},
      {"not json", ""},
      {R"({"host_enabled": true} trailing)", ""},
      {R"({} {})", ""},
      {R"({"host_enabled": true, "host_enabled": false})", "duplicate field `host_enabled`"},
      {R"({"host_enabled": 1})", "host_enabled"},
      {R"({"targets": [{"id": null}]})", "id"},
      {R"({"targets": [5]})", "struct InputTarget"},
      {R"({"trusted_hosts": ["x"]})", "struct TrustedHost"},
      {R"("settings")", "struct InputSettings"},
      {R"({"local_hotkey": [65536]})", "u16"},
      {R"({"local_hotkey": [-1]})", "u16"},
      {R"({"local_hotkey": [1.5]})", "u16"},
      {R"({"pointer_speed": "fast"})", "pointer_speed"},
      {R"({"share_clipboard": null})", "share_clipboard"},
      {"[false,false,[],[],[],[],1.0,true,null,0]", "invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    auto path = dir / "input.json";
    ASSERT_TRUE(support::write_atomic(path, c.text));
    CapturedLog log;
    EXPECT_EQ(config::load(dir.path()), InputSettings{});
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(fs::exists(dir / "input.json.corrupt"));
    EXPECT_EQ(read(dir / "input.json.corrupt"), c.text);
    auto warnings = log.matching("[INPUT] Ignoring unreadable " + path.string() + ": ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.error_part), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("quorbel_lib::input::config"), std::string::npos);
    EXPECT_EQ(log.count("[SETTINGS] Kept a copy at " + path.string() + ".corrupt"), 1u);
  }
}

TEST(InputConfigFile, NewerCorruptFileReplacesTheOlderCopy) {
  TempDir dir;
  ASSERT_TRUE(support::write_atomic(dir / "input.json", "first {"));
  config::load(dir.path());
  ASSERT_TRUE(support::write_atomic(dir / "input.json", "second {"));
  config::load(dir.path());
  EXPECT_EQ(read(dir / "input.json.corrupt"), "second {");
}

TEST(InputConfigFile, MissingFileGivesDefaultsSilently) {
  TempDir dir;
  CapturedLog log;
  EXPECT_EQ(config::load(dir.path()), InputSettings{});
  EXPECT_EQ(config::load(dir / "no-such-dir"), InputSettings{});
  EXPECT_FALSE(config::load_keeping(dir.path()).keep_file);
  EXPECT_TRUE(log.lines().empty());
}

// Content that is not text does not parse: it is set aside, so the next save cannot
// write defaults over it.
TEST(InputConfigFile, ContentThatIsNotTextIsSetAside) {
  const std::string not_utf8 = "{\"targets\":[{\"name\":\"\xff\xfe\"}]}";
  TempDir dir;
  ASSERT_TRUE(support::write_atomic(dir / "input.json", not_utf8));
  CapturedLog log;
  auto loaded = config::load_keeping(dir.path());
  EXPECT_EQ(loaded.settings, InputSettings{});
  EXPECT_FALSE(loaded.keep_file);
  auto warnings = log.matching("[INPUT] Ignoring unreadable " + (dir / "input.json").string() + ": ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("not UTF-8 text"), std::string::npos) << warnings[0];
  EXPECT_EQ(read(dir / "input.json.corrupt"), not_utf8);
  EXPECT_FALSE(fs::exists(dir / "input.json"));
}

// A file that is there but cannot be read may hold the user's only copy of their
// pairings: it stays where it is, the status says why, and no save goes over it until it
// can be read; then its settings are the ones a change applies to.
TEST(InputConfigFile, FileThatCannotBeReadIsLeftInPlaceAndNotSavedOver) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> mend;
    const char* why;
  };
  const std::string saved = R"({"trusted_hosts":[{"fingerprint":"0123456789ABCDEF","name":"Laptop"}]})";
  const Case cases[] = {
      {"a directory in its place", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       [&](const fs::path& p) {
         fs::remove_all(p);
         ASSERT_TRUE(support::write_atomic(p, saved));
       },
       "os error 21"},
      {"mode 000", [&](const fs::path& p) {
         ASSERT_TRUE(support::write_atomic(p, saved));
         fs::permissions(p, fs::perms::none);
       },
       [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
       "os error 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "input.json";
    c.make(path);
    // Root reads any file: the permission case runs as an ordinary user.
    const bool as_user = std::string(c.why) == "os error 13" && ::geteuid() == 0;
    if (as_user) {
      ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    const auto check = [&] {
      CapturedLog log;
      auto store = quorbel::input::SettingsStore::open(dir.path());
      auto kept = store->keep_file();
      EXPECT_TRUE(kept.has_value());
      if (kept) {
        EXPECT_NE(kept->find(path.string() + " can't be read ("), std::string::npos) << *kept;
        EXPECT_NE(kept->find(c.why), std::string::npos) << *kept;
      }
      EXPECT_EQ(log.count("[INPUT] Can't read " + path.string() + ": "), 1u);
      auto after = store->update([](InputSettings& s) { s.host_enabled = true; });
      EXPECT_TRUE(after.host_enabled);
      EXPECT_EQ(log.matching("[INPUT] Failed to write input settings: " + path.string() + " can't be read (").size(),
                1u);
      EXPECT_FALSE(fs::exists(dir / "input.json.corrupt"));
      EXPECT_TRUE(fs::exists(path));
      EXPECT_FALSE(fs::exists(dir / "input.json.tmp"));
      return store;
    };
    std::shared_ptr<quorbel::input::SettingsStore> store;
    if (as_user) {
      pid_t child = ::fork();
      if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        check();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks as an ordinary user failed";
      // Root reads the file anyway: the user's store, as it stands after those checks.
      InputSettings in_memory;
      in_memory.host_enabled = true;
      store = std::make_shared<quorbel::input::SettingsStore>(dir.path(), in_memory, "kept");
    } else {
      store = check();
    }
    if (!fs::is_directory(path)) {
      EXPECT_EQ(read(path), saved) << "the file was written over";
    }
    c.mend(path);
    auto after = store->update([](InputSettings& s) { s.share_clipboard = false; });
    EXPECT_FALSE(store->keep_file());
    ASSERT_EQ(after.trusted_hosts.size(), 1u);
    EXPECT_EQ(after.trusted_hosts[0].name, "Laptop");
    EXPECT_FALSE(after.share_clipboard);
    EXPECT_EQ(config::load(dir.path()), after);
  }
}

// A FIFO or a link to /dev/zero named input.json is not read (its open would wait for a
// writer for good, the device would be read until the memory runs out): the load comes
// back at once with the defaults. It runs in a child, so one that waits or reads on fails.
TEST(InputConfigFile, WhatIsNotARegularFileIsNotReadAndGivesDefaults) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    TempDir dir;
    const fs::path path = dir / "input.json";
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    CapturedLog log;
    auto exit_code = quorbel::testing::run_bounded([&] {
      auto loaded = config::load_keeping(dir.path());
      return loaded.settings == InputSettings{} ? 0 : 1;
    });
    // Nothing: the load had not returned at the time limit.
    EXPECT_EQ(exit_code, std::optional<int>(0));
  }
}

// Where the file cannot be set aside either (here an older copy that is a non-empty
// directory blocks the rename, even for root), it stays and no save may replace it.
TEST(InputConfigFile, FileThatCannotBeSetAsideIsNeverWrittenOver) {
  TempDir dir;
  const std::string bytes = "{\"trusted_hosts\":[{\"name\":\"\xff\"}]}";
  ASSERT_TRUE(support::write_atomic(dir / "input.json", bytes));
  fs::create_directories(dir / "input.json.corrupt" / "blocker");
  CapturedLog log;
  auto store = quorbel::input::SettingsStore::open(dir.path());
  auto after = store->update([](InputSettings& s) { s.portal_restore_token = "token"; });
  EXPECT_EQ(after.portal_restore_token, "token");  // memory keeps the change
  EXPECT_EQ(read(dir / "input.json"), bytes);
  auto refused = log.matching("[INPUT] Failed to write input settings: " + (dir / "input.json").string() +
                              " could not be read (not UTF-8 text) nor set aside; it is kept as it is and not "
                              "written over");
  EXPECT_EQ(refused.size(), 1u);
}

TEST(InputConfigFile, UnknownKeyIsGoneAfterTheNextSave) {
  TempDir dir;
  ASSERT_TRUE(support::write_atomic(dir / "input.json", R"({"legacy": 1, "host_enabled": true})"));
  auto s = config::load(dir.path());
  EXPECT_TRUE(s.host_enabled);
  ASSERT_TRUE(config::save(dir.path(), s));
  EXPECT_EQ(read(dir / "input.json").find("legacy"), std::string::npos);
}

TEST(InputConfigFile, SaveCreatesTheDirectoryAndReportsFailures) {
  TempDir dir;
  auto nested = dir / "a" / "b";
  ASSERT_TRUE(config::save(nested, InputSettings{}));
  EXPECT_TRUE(fs::exists(nested / "input.json"));

  // A file where the directory should be: the write fails, and says so.
  ASSERT_TRUE(support::write_atomic(dir / "plain", "x"));
  auto failed = config::save(dir / "plain", InputSettings{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to write input settings: ")) << failed.error();

  // A text that is not UTF-8 cannot be written as JSON: the old file stays.
  auto before = read(nested / "input.json");
  InputSettings bad;
  bad.trusted_hosts.push_back(TrustedHost{"AB", "\xc3"});
  auto refused = config::save(nested, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to serialize input settings: ")) << refused.error();
  EXPECT_EQ(read(nested / "input.json"), before);
}

TEST(InputSettingsRules, SanitisingTable) {
  struct Case {
    const char* name;
    InputSettings in;
    InputSettings out;
  };
  auto with = [](auto edit) {
    InputSettings s;
    edit(s);
    return s;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto target = [](std::vector<std::uint16_t> keys) { return InputTarget{"t", "n", "ip", "FP", keys, false}; };
  const Case cases[] = {
      {"defaults stay", {}, {}},
      {"NaN speed becomes 1.0", with([&](auto& s) { s.pointer_speed = nan; }), {}},
      {"infinite speed becomes 1.0", with([&](auto& s) { s.pointer_speed = inf; }), {}},
      {"negative infinite speed becomes 1.0", with([&](auto& s) { s.pointer_speed = -inf; }), {}},
      {"speed below range", with([](auto& s) { s.pointer_speed = 0.05f; }),
       with([](auto& s) { s.pointer_speed = 0.1f; })},
      {"negative speed", with([](auto& s) { s.pointer_speed = -3.0f; }), with([](auto& s) { s.pointer_speed = 0.1f; })},
      {"speed above range", with([](auto& s) { s.pointer_speed = 5.5f; }),
       with([](auto& s) { s.pointer_speed = 5.0f; })},
      {"speed at the bounds stays", with([](auto& s) { s.pointer_speed = 5.0f; }),
       with([](auto& s) { s.pointer_speed = 5.0f; })},
      {"speed inside stays", with([](auto& s) { s.pointer_speed = 2.5f; }),
       with([](auto& s) { s.pointer_speed = 2.5f; })},
      {"empty local hotkey", with([](auto& s) { s.local_hotkey.clear(); }), {}},
      {"own local hotkey stays, repeats and all", with([](auto& s) { s.local_hotkey = {42, 42}; }),
       with([](auto& s) { s.local_hotkey = {42, 42}; })},
      {"adjacent repeats in a target hotkey", with([&](auto& s) { s.targets = {target({56, 56, 29, 29, 2})}; }),
       with([&](auto& s) { s.targets = {target({56, 29, 2})}; })},
      {"non-adjacent repeats stay", with([&](auto& s) { s.targets = {target({29, 56, 29})}; }),
       with([&](auto& s) { s.targets = {target({29, 56, 29})}; })},
      {"equal hotkeys of two targets stay", with([&](auto& s) { s.targets = {target({30}), target({30, 30})}; }),
       with([&](auto& s) { s.targets = {target({30}), target({30})}; })},
      {"cycle hotkey, hosts, flags and token untouched", with([](auto& s) {
         s.cycle_hotkey = {15, 15};
         s.trusted_hosts = {TrustedHost{"a", "b"}, TrustedHost{"a", "b"}};
         s.share_clipboard = false;
         s.receive_enabled = true;
         s.portal_restore_token = "";
       }),
       with([](auto& s) {
         s.cycle_hotkey = {15, 15};
         s.trusted_hosts = {TrustedHost{"a", "b"}, TrustedHost{"a", "b"}};
         s.share_clipboard = false;
         s.receive_enabled = true;
         s.portal_restore_token = "";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.sanitized(), c.out);
  }
}

TEST(InputSettingsRules, TrustTable) {
  InputSettings s;
  EXPECT_FALSE(s.is_trusted("0123456789ABCDEF")) << "no hosts";
  s.trusted_hosts = {TrustedHost{"0123456789abcdef", "Laptop"}, TrustedHost{"FFEE", "Old"}};
  struct Case {
    const char* fingerprint;
    bool trusted;
  };
  const Case cases[] = {
      {"0123456789ABCDEF", true}, {"0123456789abcdef", true}, {"0123456789AbCdEf", true}, {"ffee", true},
      {"0123456789ABCDE", false}, {"0123456789ABCDEF0", false}, {"", false},         {"FFEF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.is_trusted(c.fingerprint), c.trusted) << c.fingerprint;
  }
}
