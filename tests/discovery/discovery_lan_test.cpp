#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"

using namespace quorbel::discovery;

namespace {

InterfaceAddress v4(const char* name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {name, Ipv4Addr{{a, b, c, d}}};
}
InterfaceAddress not_v4(const char* name) { return {name, std::nullopt}; }

}  // namespace

TEST(LanInterface, RankingTable) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> entries;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"192.168 beats 10", {v4("eth0", 10, 0, 0, 5), v4("wlan0", 192, 168, 1, 20)}, "192.168.1.20"},
      {"docker skipped by name", {v4("docker0", 172, 17, 0, 1), v4("enp3s0", 172, 20, 5, 9)}, "172.20.5.9"},
      {"loopback and link-local only", {v4("lo", 127, 0, 0, 1), v4("eth0", 169, 254, 3, 4)}, std::nullopt},
      {"127.x on any interface", {v4("eth0", 127, 1, 2, 3)}, std::nullopt},
      {"equal rank keeps system order",
       {v4("eth1", 192, 168, 9, 9), v4("eth0", 192, 168, 1, 1)},
       "192.168.9.9"},
      {"172.32 ranks below 10", {v4("eth0", 172, 32, 0, 1), v4("eth1", 10, 1, 1, 1)}, "10.1.1.1"},
      {"172.16/12 beats other", {v4("eth0", 8, 8, 8, 8), v4("eth1", 172, 31, 0, 1)}, "172.31.0.1"},
      {"192.x outside 192.168 is other", {v4("eth0", 192, 169, 0, 1), v4("eth1", 172, 16, 0, 1)}, "172.16.0.1"},
      {"upper-case WG skipped", {v4("WG-home", 192, 168, 5, 5), v4("eth0", 10, 0, 0, 2)}, "10.0.0.2"},
      {"entries without IPv4 ignored", {not_v4("eth0"), v4("eth0", 10, 0, 0, 3)}, "10.0.0.3"},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = choose_lan_address(c.entries);
    if (c.chosen) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->to_string(), *c.chosen);
    } else {
      EXPECT_FALSE(got.has_value()) << got->to_string();
    }
  }
}

TEST(LanInterface, EveryVirtualPrefixIsSkipped) {
  for (const char* name : {"docker0", "br-3f2a", "veth12", "virbr0", "vmnet8", "vboxnet0", "tun0", "tap1", "wg0",
                           "zt7", "tailscale0", "utun3", "ppp0", "vEthernet (WSL)", "openvpn1", "wireguard",
                           "Hyper-V", "wsl0", "rmnet_data0", "ccmni1", "dummy0", "tunnel-anything"}) {
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  }
  for (const char* name : {"eth0", "wlan0", "enp3s0", "wlp2s0", "br0", "bond0", "lo"}) {
    EXPECT_FALSE(is_virtual_interface(name)) << name;
  }
}

TEST(LanInterface, SystemListIsReadable) {
  // Tests run in a private network namespace with only loopback up.
  auto entries = list_interface_addresses();
  ASSERT_TRUE(entries.has_value()) << entries.error();
  bool saw_loopback = false;
  for (const auto& e : *entries) saw_loopback |= e.ipv4 && e.ipv4->to_string() == "127.0.0.1";
  EXPECT_TRUE(saw_loopback);
}

class HostnameProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qb-hostname-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(HostnameProgram, OutputIsTrimmedAndFailuresGiveUnknown) {
  EXPECT_EQ(hostname_from_program(script("plain", "printf 'studio\\n'")), "studio");
  EXPECT_EQ(hostname_from_program(script("spaces", "printf '  two words \\t\\n'; exit 3")), "two words");
  EXPECT_EQ(hostname_from_program(script("empty", "exit 0")), "");
  EXPECT_EQ(hostname_from_program(script("latin1", "printf 'caf\\351\\n'")), "Unknown");
  EXPECT_EQ(hostname_from_program((dir_ / "missing").string()), "Unknown");
  EXPECT_EQ(hostname_from_program("quorbel-no-such-program-anywhere"), "Unknown");
  // Arguments never reach a shell: a name with shell syntax is just a missing program.
  EXPECT_EQ(hostname_from_program("hostname; echo injected"), "Unknown");
}

// The program runs while the shell waits: one that hangs is cut off at the limit.
TEST_F(HostnameProgram, ProgramThatHangsIsCutOffAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hostname_from_program(script("hangs", "printf 'half'; exec sleep 30"), std::chrono::milliseconds(300)),
            "Unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Hostname, RealProgram) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  if (hostname_from_program("hostname") == "Unknown") GTEST_SKIP() << "no hostname program on PATH";
  EXPECT_EQ(get_hostname(), std::string(buf));
}
