// Discovery between real devices: each device is a network namespace on one bridge, and
// each NetworkDiscovery runs its worker inside its own namespace (the worker thread
// inherits the namespace of the thread that starts it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "support/net/sockets.hpp"

using namespace quorbel::discovery;
using namespace std::chrono_literals;
using quorbel::testing::CapturedLog;
using quorbel::testing::eventually;
using quorbel::testing::NetnsLab;
using Clock = std::chrono::steady_clock;

namespace {

// Polls pred until it holds; the time it took, or nothing after timeout.
std::optional<std::chrono::milliseconds> wait_until(const std::function<bool()>& pred,
                                                    std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  if (!eventually(pred, timeout, 20ms)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

struct Device {
  AdvertisedReceiversCell receivers = std::make_shared<AdvertisedReceivers>();
  AdvertisedInputCell input = std::make_shared<AdvertisedInput>();
  std::unique_ptr<NetworkDiscovery> discovery;

  std::optional<NetworkDevice> find(const std::string& ip) const {
    for (auto& d : discovery->get_discovered_devices()) {
      if (d.ip == ip) return d;
    }
    return std::nullopt;
  }
};

class DiscoveryLab : public ::testing::Test {
 protected:
  static constexpr int DEVICES = 3;
  static constexpr int SPOOFER = 3;  // a fourth namespace that sends hand-made datagrams

  void SetUp() override {
    auto lab = NetnsLab::create(DEVICES + 1);
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
    log_.emplace("quorbel_lib::discovery=debug,warn");
    for (int i = 0; i < DEVICES; ++i) {
      auto& d = devices_[i];
      DiscoveryHooks hooks;
      hooks.hostname = [i] { return "device-" + std::to_string(i); };
      d.discovery = std::make_unique<NetworkDiscovery>(d.receivers, d.input, hooks);
    }
  }

  void TearDown() override {
    for (auto& d : devices_) d.discovery.reset();
    log_.reset();
  }

  // Starts the device's worker from a thread inside its namespace.
  void start(int i) {
    lab_->spawn_in(i, [&, i] { devices_[i].discovery->start(); }).join();
  }

  // Fails the test when a device lists its own address.
  void expect_never_self() const {
    for (int i = 0; i < DEVICES; ++i) {
      EXPECT_FALSE(devices_[i].find(lab_->ip(i)).has_value()) << "device " << i << " lists itself";
    }
  }

  void send_from_spoofer(const std::string& text) {
    lab_->spawn_in(SPOOFER, [&] {
      auto sock = quorbel::support::net::UdpSocket::bind(
          *quorbel::support::net::SocketAddr::parse_ip(lab_->ip(SPOOFER), 0));
      ASSERT_TRUE(sock.has_value()) << sock.error();
      auto group = quorbel::support::net::SocketAddr::parse_ip("224.0.0.167", DISCOVERY_PORT);
      auto sent = sock->send_to(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), *group);
      ASSERT_TRUE(sent.has_value()) << sent.error();
    }).join();
  }

  std::unique_ptr<NetnsLab> lab_;
  std::optional<CapturedLog> log_;
  Device devices_[DEVICES];
};

}  // namespace

TEST_F(DiscoveryLab, DevicesFindEachOtherAndCarryTheirCells) {
  **devices_[0].receivers->lock() = {{"rx-1a2b3c4d", "Kitchen"}};
  **devices_[0].input->lock() = InputCapability{"0123456789ABCDEF", {"consent"}};
  **devices_[2].receivers->lock() = {{"rx-9", "rx-9"}, {"rx-8", "Desk"}};
  const auto started = Clock::now();
  for (int i = 0; i < DEVICES; ++i) start(i);

  auto all_found = [&] {
    for (int i = 0; i < DEVICES; ++i) {
      if (devices_[i].discovery->get_discovered_devices().size() != DEVICES - 1) return false;
    }
    return true;
  };
  auto took = wait_until(all_found, 1500ms);
  ASSERT_TRUE(took.has_value()) << "devices did not list each other within 1.5 s";
  std::printf("all three devices listed each other after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  expect_never_self();

  for (int i = 0; i < DEVICES; ++i) {
    auto me = devices_[i].discovery->get_this_device();
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->ip, lab_->ip(i));
    EXPECT_EQ(me->hostname, "device-" + std::to_string(i));
  }
  auto zero_seen_by_one = devices_[1].find(lab_->ip(0));
  ASSERT_TRUE(zero_seen_by_one.has_value());
  EXPECT_EQ(zero_seen_by_one->hostname, "device-0");
  EXPECT_EQ(zero_seen_by_one->receivers, (std::vector<AdvertisedReceiver>{{"rx-1a2b3c4d", "Kitchen"}}));
  EXPECT_EQ(zero_seen_by_one->input, (InputCapability{"0123456789ABCDEF", {"consent"}}));
  auto two_seen_by_zero = devices_[0].find(lab_->ip(2));
  ASSERT_TRUE(two_seen_by_zero.has_value());
  EXPECT_EQ(two_seen_by_zero->receivers.size(), 2u);
  EXPECT_FALSE(two_seen_by_zero->input.has_value());
  EXPECT_TRUE(devices_[0].discovery->get_this_device()->input.has_value());
  EXPECT_TRUE(log_->has("[DISCOVERY] Found device: device-0 (" + lab_->ip(0) + ") with 1 receiver(s)"));

  // A change of a cell shows up in the next announcement and in this device's own record.
  **devices_[1].receivers->lock() = {{"rx-new", "Studio"}};
  **devices_[0].input->lock() = std::nullopt;
  auto updated = wait_until(
      [&] {
        auto one = devices_[2].find(lab_->ip(1));
        auto zero = devices_[2].find(lab_->ip(0));
        return one && one->receivers.size() == 1 && zero && !zero->input;
      },
      1500ms);
  EXPECT_TRUE(updated.has_value()) << "cell changes were not announced";
  EXPECT_EQ(devices_[1].discovery->get_this_device()->receivers,
            (std::vector<AdvertisedReceiver>{{"rx-new", "Studio"}}));

  // A poisoned cell reads as empty: the device keeps announcing, without receivers.
  devices_[2].receivers->poison_for_test();
  EXPECT_TRUE(wait_until([&] { auto two = devices_[0].find(lab_->ip(2)); return two && two->receivers.empty(); },
                         1500ms)
                  .has_value());
  expect_never_self();
}

TEST_F(DiscoveryLab, SourceAddressCountsAndSilentDevicesExpire) {
  start(0);
  start(1);
  ASSERT_TRUE(wait_until([&] { return devices_[0].find(lab_->ip(1)).has_value(); }, 1500ms).has_value());

  // Field 1 is not believed: the entry is filed under the datagram's source.
  send_from_spoofer("QUORBEL:ANNOUNCE|" + lab_->ip(1) + "|spoofer|rx-s=Spoof");
  const auto sent_at = Clock::now();
  auto spoofed = [&] { return devices_[0].find(lab_->ip(SPOOFER)); };
  ASSERT_TRUE(wait_until([&] { return spoofed().has_value(); }, 500ms).has_value());
  EXPECT_EQ(spoofed()->hostname, "spoofer");
  EXPECT_EQ(devices_[0].find(lab_->ip(1))->hostname, "device-1");
  // Foreign and malformed datagrams change nothing.
  send_from_spoofer("QUORBEL:ANNOUNCE|x");
  send_from_spoofer("quorbel:announce|x|y");

  // Silent since sent_at: still listed at 4.5 s, gone by 5 s (plus polling slack).
  std::this_thread::sleep_until(sent_at + 4500ms);
  EXPECT_TRUE(spoofed().has_value()) << "expired too early";
  EXPECT_TRUE(wait_until([&] { return !spoofed().has_value(); }, 700ms).has_value()) << "not expired after 5 s";
  EXPECT_GE(Clock::now() - sent_at, 4900ms);
  EXPECT_TRUE(devices_[0].find(lab_->ip(1)).has_value()) << "a live device expired";

  // A stopped service empties its table, and its peer lets it age out.
  devices_[1].discovery->stop();
  EXPECT_TRUE(devices_[1].discovery->get_discovered_devices().empty());
  EXPECT_FALSE(devices_[1].discovery->is_running());
  EXPECT_TRUE(wait_until([&] { return !devices_[0].find(lab_->ip(1)).has_value(); }, 6000ms).has_value());
  expect_never_self();
}

TEST_F(DiscoveryLab, NoticesAnAddressThatWentAwayAndComesBack) {
  start(0);
  start(1);
  ASSERT_TRUE(wait_until([&] { return devices_[0].find(lab_->ip(1)).has_value(); }, 1500ms).has_value());

  lab_->set_address(1, false);
  // The address is checked every 3 s; the rest is slack for a loaded machine.
  auto gone = wait_until([&] { return !devices_[1].discovery->get_this_device().has_value(); }, 4500ms);
  ASSERT_TRUE(gone.has_value()) << "the lost address was not noticed within 3 s";
  EXPECT_TRUE(log_->has("[DISCOVERY] LAN address " + lab_->ip(1) + " went away"));
  EXPECT_TRUE(log_->has("[DISCOVERY] No LAN interface yet; waiting for one"));

  lab_->set_address(1, true);
  // Back after at most one 3 s wait, then announcing again.
  auto back = wait_until(
      [&] {
        auto me = devices_[1].discovery->get_this_device();
        return me && me->ip == lab_->ip(1);
      },
      5000ms);
  ASSERT_TRUE(back.has_value()) << "the address did not come back";
  EXPECT_TRUE(wait_until([&] { auto one = devices_[0].find(lab_->ip(1)); return one.has_value(); }, 1500ms).has_value());
  EXPECT_TRUE(wait_until([&] { return devices_[1].find(lab_->ip(0)).has_value(); }, 1500ms).has_value());
}

TEST(DiscoveryService, WithoutLanAddressAndStopBounds) {
  CapturedLog log("quorbel_lib::discovery=debug,warn");
  DiscoveryHooks hooks;
  hooks.lan_address = [] { return std::optional<Ipv4Addr>{}; };
  hooks.hostname = [] { return std::string("nowhere"); };
  NetworkDiscovery discovery(std::make_shared<AdvertisedReceivers>(), std::make_shared<AdvertisedInput>(), hooks);
  discovery.stop();  // never started: nothing
  EXPECT_FALSE(discovery.is_running());
  discovery.start();
  discovery.start();  // already running: nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(discovery.get_this_device().has_value());
  EXPECT_TRUE(discovery.get_discovered_devices().empty());
  const auto t0 = Clock::now();
  discovery.stop();
  EXPECT_LT(Clock::now() - t0, 400ms) << "stop must be noticed within a wait step";
  EXPECT_EQ(log.count("No LAN interface yet"), 1u);
  // A restart works and takes the host name anew.
  discovery.start();
  EXPECT_TRUE(discovery.is_running());
  discovery.stop();
}

// A worker that dies of an exception (here the LAN address look-up throws on its second
// call, the first recheck) leaves the service saying it is not running, and no longer
// offers this device's record; the service starts again afterwards.
TEST(DiscoveryService, AWorkerThatDiesClearsRunningAndWithdrawsItsRecord) {
  CapturedLog log("quorbel_lib::discovery=info,warn");
  auto calls = std::make_shared<std::atomic<int>>(0);
  DiscoveryHooks hooks;
  hooks.lan_address = [calls]() -> std::optional<Ipv4Addr> {
    if (calls->fetch_add(1) == 1) throw std::runtime_error("injected discovery fault");
    return Ipv4Addr{{127, 0, 0, 1}};
  };
  hooks.hostname = [] { return std::string("loop"); };
  NetworkDiscovery discovery(std::make_shared<AdvertisedReceivers>(), std::make_shared<AdvertisedInput>(), hooks);
  discovery.start();
  ASSERT_TRUE(wait_until([&] { return discovery.get_this_device().has_value(); }, 2000ms))
      << "the worker did not come up on the loopback address";
  ASSERT_TRUE(wait_until([&] { return !discovery.is_running(); }, 6000ms)) << "the dead worker still says it runs";
  EXPECT_FALSE(discovery.get_this_device().has_value());
  EXPECT_TRUE(discovery.get_discovered_devices().empty());
  EXPECT_TRUE(log.has("[DISCOVERY] Thread failed: injected discovery fault"));
  discovery.start();
  EXPECT_TRUE(discovery.is_running());
  EXPECT_TRUE(wait_until([&] { return discovery.get_this_device().has_value(); }, 2000ms).has_value());
  discovery.stop();
  EXPECT_FALSE(discovery.is_running());
}
