#include "input/controller/peer_resolver.hpp"

#include <utility>

#include "input/link/identity.hpp"

namespace quorbel::input {

std::optional<std::string> resolve_peer(const std::vector<discovery::NetworkDevice>& devices,
                                        std::string_view fingerprint) {
  for (const auto& device : devices) {
    if (device.input && same_fingerprint(device.input->fingerprint, fingerprint)) {
      return device.ip;
    }
  }
  return std::nullopt;
}

PeerResolver make_peer_resolver(DeviceListSource devices) {
  return [devices = std::move(devices)](const std::string& fingerprint) -> std::optional<std::string> {
    auto list = devices();
    if (!list) {
      return std::nullopt;
    }
    return resolve_peer(*list, fingerprint);
  };
}

PeerResolver make_peer_resolver(std::shared_ptr<support::Guarded<discovery::NetworkDiscovery>> discovery) {
  return make_peer_resolver(
      [discovery = std::move(discovery)]() -> std::optional<std::vector<discovery::NetworkDevice>> {
        auto locked = discovery->lock();
        if (!locked) {
          return std::nullopt;
        }
        return (*locked)->get_discovered_devices();
      });
}

}  // namespace quorbel::input
