#include "support/controlled_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "input/link/identity.hpp"
#include "support/receiver_rig.hpp"

namespace quorbel::testing {

using namespace std::chrono_literals;

ControlledDevice::ControlledDevice(std::vector<input::TrustedHost> trusted) {
  input::InputSettings initial;
  initial.receive_enabled = true;
  initial.trusted_hosts = std::move(trusted);
  store = std::make_shared<input::SettingsStore>(dir.path(), initial);
}

ControlledDevice::~ControlledDevice() {
  try {
    stop();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

void ControlledDevice::start() {
  auto identity = input::Identity::load_or_create(dir / input::IDENTITY_FILE_NAME);
  if (!identity) throw std::runtime_error(identity.error());
  shared = std::make_shared<input::RxShared>(*identity, "Receiving desk", store, clipboard, cell, factory.factory());
  receiver = std::make_unique<input::InputReceiver>(shared);
  receiver->start();
  if (receiver->listen_error()) throw std::runtime_error(*receiver->listen_error());
}

void ControlledDevice::stop() {
  if (!receiver) return;
  receiver.reset();
  if (!eventually([&] { return shared->open.load() == 0 && !shared->backend_starting.load(); }, 10s)) {
    throw std::runtime_error("the receiver's threads did not end");
  }
}

std::optional<input::PairingRequest> ControlledDevice::wait_request() {
  std::optional<input::PairingRequest> found;
  eventually(
      [&] {
        auto requests = shared->requests();
        if (requests.size() == 1) found = requests.front();
        return found.has_value();
      },
      10s);
  return found;
}

bool ControlledDevice::decide(std::uint64_t request, bool approve) { return record_decision(*shared, request, approve); }

bool ControlledDevice::host_controls() {
  for (const auto& host : shared->hosts()) {
    if (host.controlling) return true;
  }
  return false;
}

}  // namespace quorbel::testing
