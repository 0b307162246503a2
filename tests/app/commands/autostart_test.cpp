// The start-at-login commands through the command table: their answers, the pool they run
// on, and overlapping calls taking turns in the order the page sent them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/autostart.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/rigs/app_rig.hpp"

using namespace std::chrono_literals;
using quorbel::app::App;
using namespace quorbel::testing;
namespace autostart = quorbel::app::autostart;
namespace fs = std::filesystem;

namespace {

TEST(AutostartCommands, RouteToTheEntryOnTheAsyncPool) {
  TempDir dir;
  App app(rig_options(dir.path()));
  auto answer = call(app, "plugin:autostart|is_enabled");
  ASSERT_TRUE(answer && answer->result);
  EXPECT_EQ(*answer->result, "false");
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  answer = call(app, "plugin:autostart|enable");
  ASSERT_TRUE(answer && answer->result);
  EXPECT_EQ(*answer->result, "null");
  answer = call(app, "plugin:autostart|is_enabled");
  EXPECT_EQ(answer->result.value_or(""), "true");
  answer = call(app, "plugin:autostart|disable");
  EXPECT_EQ(answer->result.value_or(""), "null");
  EXPECT_EQ(call(app, "plugin:autostart|is_enabled")->result.value_or(""), "false");
}

TEST(AutostartCommands, OverlappingCommandsTakeTurnsInTheOrderSent) {
  TempDir dir;
  App app(rig_options(dir.path()));
  const fs::path entry = dir.path() / "config" / "autostart" / "Quorbel.desktop";
  auto answers = [&](const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<PendingAnswer>> pending;
    for (const auto& name : names) pending.push_back(call_async(app, name));
    std::vector<std::string> out;
    for (auto& p : pending) {
      auto answer = p->wait(10s);
      out.push_back(!answer ? "no answer" : answer->result ? *answer->result : "error: " + answer->result.error());
    }
    return out;
  };
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(answers(std::vector<std::string>(8, "plugin:autostart|enable")), std::vector<std::string>(8, "null"));
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  }
  for (int round = 0; round < 40; ++round) {
    EXPECT_EQ(answers({"plugin:autostart|enable", "plugin:autostart|disable"}),
              (std::vector<std::string>{"null", "null"}));
    ASSERT_FALSE(fs::exists(entry)) << "an enable then a disable left the entry, round " << round;
    EXPECT_EQ(answers({"plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled"}),
              (std::vector<std::string>{"null", "null", "true"}));
    ASSERT_TRUE(fs::exists(entry)) << "a disable then an enable left no entry, round " << round;
    ASSERT_TRUE(autostart::disable(app));
  }
}

}  // namespace
