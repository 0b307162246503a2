#include "input/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "support/files/files.hpp"

namespace fs = std::filesystem;
using quorbel::input::InputSettings;
using quorbel::input::InputTarget;
using quorbel::input::SettingsStore;
using quorbel::input::TrustedHost;
using quorbel::testing::CapturedLog;
using quorbel::testing::TempDir;
namespace config = quorbel::input::config;

TEST(SettingsStore, OpenLoadsAndUpdatesFollowToTheFile) {
  TempDir dir;
  InputSettings initial;
  initial.receive_enabled = true;
  ASSERT_TRUE(config::save(dir.path(), initial));

  auto store = SettingsStore::open(dir.path());
  EXPECT_EQ(store->get(), initial);
  auto after = store->update([](InputSettings& s) { s.portal_restore_token = "token-1"; });
  EXPECT_EQ(after.portal_restore_token, "token-1");
  EXPECT_TRUE(after.receive_enabled);
  EXPECT_EQ(store->get(), after);
  EXPECT_EQ(config::load(dir.path()), after);
}

TEST(SettingsStore, ChangeThatAltersNothingStillRewrites) {
  TempDir dir;
  SettingsStore store(dir.path(), InputSettings{});
  EXPECT_FALSE(fs::exists(dir / "input.json"));
  store.update([](InputSettings&) {});
  EXPECT_TRUE(fs::exists(dir / "input.json"));
}

TEST(SettingsStore, FailedSaveKeepsTheChangeInMemoryAndWarnsOnce) {
  TempDir dir;
  // A plain file where the configuration directory should be.
  ASSERT_TRUE(quorbel::support::write_atomic(dir / "config", "x"));
  SettingsStore store(dir / "config", InputSettings{});
  CapturedLog log;
  auto after = store.update([](InputSettings& s) { s.host_enabled = true; });
  EXPECT_TRUE(after.host_enabled);
  EXPECT_TRUE(store.get().host_enabled);
  auto warnings = log.matching("[INPUT] Failed to write input settings: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("quorbel_lib::input"), std::string::npos);
}

TEST(SettingsStore, PoisonedStoreGivesDefaultsAndRefusesChanges) {
  TempDir dir;
  InputSettings initial;
  initial.host_enabled = true;
  SettingsStore store(dir.path(), initial);
  store.update([](InputSettings& s) { s.pointer_speed = 2.0f; });
  auto before = quorbel::support::read_file(dir / "input.json").value();

  EXPECT_THROW(store.update([](InputSettings& s) {
    s.pointer_speed = 3.0f;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);

  EXPECT_EQ(store.get(), InputSettings{});
  bool ran = false;
  EXPECT_EQ(store.update([&](InputSettings& s) {
    ran = true;
    s.receive_enabled = true;
  }),
            InputSettings{});
  EXPECT_FALSE(ran);
  EXPECT_EQ(quorbel::support::read_file(dir / "input.json").value(), before);
}

// Many threads change the settings at once; every change lands in memory and, once they
// are done, the file holds exactly what memory holds. An older copy written after a
// newer one shows up within a few rounds.
TEST(SettingsStore, ConcurrentUpdatesLeaveTheFileEqualToMemory) {
  constexpr int ROUNDS = 4;
  constexpr int THREADS = 12;
  constexpr int UPDATES = 40;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto store = std::make_shared<SettingsStore>(dir.path(), InputSettings{});
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([store, t] {
        for (int i = 0; i < UPDATES; ++i) {
          store->update([&](InputSettings& s) {
            s.trusted_hosts.push_back(TrustedHost{std::to_string(t) + ":" + std::to_string(i), "h"});
            if (i % 3 == 0) s.targets.push_back(InputTarget{std::to_string(t), "", "", std::nullopt, {}, true});
          });
          if (i % 5 == 0) (void)store->get();
        }
      });
    }
    for (auto& th : threads) th.join();
    auto memory = store->get();
    ASSERT_EQ(memory.trusted_hosts.size(), static_cast<std::size_t>(THREADS * UPDATES));
    ASSERT_EQ(config::load(dir.path()), memory);
    EXPECT_FALSE(fs::exists(dir / "input.json.tmp"));
  }
}
