// The resolver from a fingerprint to an address over the table of devices heard.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/controller/peer_resolver.hpp"

namespace {

using namespace quorbel::input;
using quorbel::discovery::InputCapability;
using quorbel::discovery::NetworkDevice;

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
