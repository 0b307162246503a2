// The input service's pure pieces: the session text, the set-up record's JSON, the target
// merge of a settings save from the UI, and the resolver from a fingerprint to an address.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/controller/peer_resolver.hpp"
#include "input/settings/settings_merge.hpp"
#include "input/common/setup_status.hpp"

namespace {

using namespace quorbel::input;
using quorbel::discovery::InputCapability;
using quorbel::discovery::NetworkDevice;

EnvLookup table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SessionText, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> desktop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "unknown"},
      {"x11", std::nullopt, "x11"},
      {"x11", "GNOME", "x11 (GNOME)"},
      {std::nullopt, "KDE", "unknown (KDE)"},
      {"wayland", "", "wayland"},
      {"", "GNOME", " (GNOME)"},
      {"", std::nullopt, ""},
      {std::string("\xff\xfe"), std::nullopt, "unknown"},
      {"wayland", std::string("sway\xc3"), "wayland"},
      {std::string("\xc0\xaf"), "ubuntu:GNOME", "unknown (ubuntu:GNOME)"},
      {"tty", "Hyprland", "tty (Hyprland)"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.type) vars["XDG_SESSION_TYPE"] = *c.type;
    if (c.desktop) vars["XDG_CURRENT_DESKTOP"] = *c.desktop;
    EXPECT_EQ(session_text(table_env(vars)), c.expected)
        << "type=" << c.type.value_or("<unset>") << " desktop=" << c.desktop.value_or("<unset>");
  }
}

TEST(SetupStatusJson, CompactInFieldOrderWithTheConstantFalseKeys) {
  SetupStatus s;
  s.can_capture = true;
  s.can_install = true;
  s.session = "wayland (sway)";
  EXPECT_EQ(to_json(s),
            R"j({"can_capture":true,"can_uinput":false,"can_install":true,"session":"wayland (sway)",)j"
            R"j("accessibility_enabled":false,"keyboard_ready":false,"accessibility_consent":false})j");
  // A session text is data: quotes and backslashes are escaped, not passed through.
  s.session = "x\"1\\";
  EXPECT_NE(to_json(s).find(R"("session":"x\"1\\")"), std::string::npos);
}

TEST(SetupStatusJson, ProbesOfAnEmptyDeviceTree) {
  auto status = probe_setup(table_env({{"XDG_SESSION_TYPE", "x11"}}), "/nonexistent-quorbel-dev");
  EXPECT_FALSE(status.can_capture);
  EXPECT_FALSE(status.can_uinput);
  EXPECT_EQ(status.session, "x11");
  EXPECT_FALSE(status.accessibility_enabled);
}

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

NetworkDevice device(std::string ip, std::optional<std::string> fp) {
  NetworkDevice d;
  d.ip = std::move(ip);
  d.hostname = "h-" + d.ip;
  if (fp) d.input = InputCapability{*fp, {}};
  return d;
}

TEST(PeerResolver, FirstMatchingDeviceIgnoringAsciiCase) {
  const std::vector<NetworkDevice> devices = {
      device("10.0.0.1", std::nullopt),
      device("10.0.0.2", "0123456789ABCDEF"),
      device("10.0.0.3", "FEDCBA9876543210"),
      device("10.0.0.4", "fedcba9876543210"),
  };
  struct Case {
    std::string fingerprint;
    std::optional<std::string> ip;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef", "10.0.0.2"},
      {"0123456789ABCDEF", "10.0.0.2"},
      {"fedcba9876543210", "10.0.0.3"},
      {"0123", std::nullopt},
      {" 0123456789ABCDEF", std::nullopt},
      {"", std::nullopt},
      {"1111111111111111", std::nullopt},
  };
  auto resolver = make_peer_resolver([&]() -> std::optional<std::vector<NetworkDevice>> { return devices; });
  for (const auto& c : cases) {
    EXPECT_EQ(resolver(c.fingerprint), c.ip) << c.fingerprint;
  }
}

TEST(PeerResolver, NothingWhenTheTableCannotBeRead) {
  auto resolver = make_peer_resolver([]() -> std::optional<std::vector<NetworkDevice>> { return std::nullopt; });
  EXPECT_EQ(resolver("0123456789ABCDEF"), std::nullopt);
}

TEST(PeerResolver, OverADiscoveryServiceBehindAPoisonedLock) {
  auto service = std::make_shared<quorbel::support::Guarded<quorbel::discovery::NetworkDiscovery>>(
      std::in_place, std::make_shared<quorbel::discovery::AdvertisedReceivers>(),
      std::make_shared<quorbel::discovery::AdvertisedInput>());
  auto resolver = make_peer_resolver(service);
  // Never started: nothing heard.
  EXPECT_EQ(resolver("0123456789ABCDEF"), std::nullopt);
  service->poison_for_test();
  EXPECT_EQ(resolver("0123456789ABCDEF"), std::nullopt);
}

}  // namespace
