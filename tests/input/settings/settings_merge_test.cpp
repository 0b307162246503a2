// The target merge of a settings save from the UI: what comes from the page and what the
// stored settings keep.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "input/settings/settings_merge.hpp"

namespace {

using namespace quorbel::input;

InputTarget target(std::string id, std::optional<std::string> fp, bool confirmed, std::string ip = "10.0.0.2") {
  InputTarget t;
  t.id = std::move(id);
  t.name = "Desk";
  t.ip = std::move(ip);
  t.fingerprint = std::move(fp);
  t.hotkey = {29, 2};
  t.confirmed = confirmed;
  return t;
}

TEST(MergeTarget, Cases) {
  struct Case {
    const char* what;
    InputTarget incoming;
    std::vector<InputTarget> stored;
    std::optional<std::string> fingerprint;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"unknown id, sent confirmed", target("a", "AAAA", true), {target("b", "AAAA", true)}, "AAAA", false},
      {"unknown id, empty list", target("a", std::nullopt, true), {}, std::nullopt, false},
      {"no fingerprint sent keeps the stored one and the confirmation", target("a", std::nullopt, false),
       {target("a", "AAAA", true)}, "AAAA", true},
      {"another fingerprint drops the confirmation", target("a", "BBBB", true), {target("a", "AAAA", true)}, "BBBB",
       false},
      {"same fingerprint keeps it confirmed", target("a", "AAAA", false), {target("a", "AAAA", true)}, "AAAA", true},
      {"fingerprints compare exactly, case too", target("a", "aaaa", true), {target("a", "AAAA", true)}, "aaaa",
       false},
      {"stored unconfirmed stays unconfirmed", target("a", std::nullopt, true), {target("a", "AAAA", false)}, "AAAA",
       false},
      {"both without fingerprint, confirmed", target("a", std::nullopt, false), {target("a", std::nullopt, true)},
       std::nullopt, true},
      {"a fingerprint where none was stored", target("a", "AAAA", true), {target("a", std::nullopt, true)}, "AAAA",
       false},
      {"first stored target of the id wins", target("a", std::nullopt, false),
       {target("a", "AAAA", true), target("a", "CCCC", false)}, "AAAA", true},
  };
  for (const auto& c : cases) {
    auto out = merge_target(c.incoming, c.stored);
    EXPECT_EQ(out.fingerprint, c.fingerprint) << c.what;
    EXPECT_EQ(out.confirmed, c.confirmed) << c.what;
    EXPECT_EQ(out.id, c.incoming.id) << c.what;
  }
}

TEST(MergeTarget, NameAddressAndHotkeyComeFromTheUi) {
  auto incoming = target("a", std::nullopt, false, "10.0.0.9");
  incoming.name = "Laptop";
  incoming.hotkey = {56, 3};
  auto out = merge_target(incoming, {target("a", "AAAA", true)});
  EXPECT_EQ(out.name, "Laptop");
  EXPECT_EQ(out.ip, "10.0.0.9");
  EXPECT_EQ(out.hotkey, (Hotkey{56, 3}));
}

TEST(MergeUiSettings, KeepsTrustedHostsAndTokenAndMergesEachTarget) {
  InputSettings stored;
  stored.targets = {target("a", "AAAA", true)};
  stored.trusted_hosts = {{"ABCDEF0123456789", "Office"}};
  stored.portal_restore_token = "token-1";

  InputSettings ui;
  ui.host_enabled = true;
  ui.receive_enabled = true;
  ui.pointer_speed = 9.0F;
  ui.local_hotkey = {};
  ui.cycle_hotkey = {29, 15};
  ui.share_clipboard = false;
  ui.trusted_hosts = {};
  ui.portal_restore_token = std::nullopt;
  ui.targets = {target("a", std::nullopt, false), target("a", "BBBB", true), target("n", std::nullopt, true)};

  merge_ui_settings(stored, ui);
  ASSERT_EQ(stored.targets.size(), 3U);
  EXPECT_TRUE(stored.targets[0].confirmed);
  EXPECT_EQ(stored.targets[0].fingerprint, "AAAA");
  EXPECT_FALSE(stored.targets[1].confirmed);
  EXPECT_EQ(stored.targets[1].fingerprint, "BBBB");
  EXPECT_FALSE(stored.targets[2].confirmed);
  EXPECT_EQ(stored.trusted_hosts, (std::vector<TrustedHost>{{"ABCDEF0123456789", "Office"}}));
  EXPECT_EQ(stored.portal_restore_token, "token-1");
  EXPECT_TRUE(stored.host_enabled);
  EXPECT_TRUE(stored.receive_enabled);
  EXPECT_FLOAT_EQ(stored.pointer_speed, MAX_POINTER_SPEED);
  EXPECT_EQ(stored.local_hotkey, DEFAULT_LOCAL_HOTKEY);
  EXPECT_EQ(stored.cycle_hotkey, (Hotkey{29, 15}));
  EXPECT_FALSE(stored.share_clipboard);
}

}  // namespace
