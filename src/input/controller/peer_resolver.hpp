#pragma once
// The lookup the controller's link workers use to find where a pinned target is now: the
// first freshly heard device whose announced input capability carries the fingerprint.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"
#include "input/controller/controller_link.hpp"
#include "support/guarded.hpp"

namespace quorbel::input {

// The ip of the first device in devices (in their order) that announces an input
// capability whose fingerprint equals the given one, ASCII case ignored; the whole text
// counts, nothing is trimmed.
std::optional<std::string> resolve_peer(const std::vector<discovery::NetworkDevice>& devices,
                                        std::string_view fingerprint);

// Gives the devices heard within the freshness window, or none when they cannot be read
// (a poisoned lock).
using DeviceListSource = std::function<std::optional<std::vector<discovery::NetworkDevice>>()>;

// A resolver over any device source; safe from any thread when the source is.
PeerResolver make_peer_resolver(DeviceListSource devices);

// A resolver over the discovery service behind the lock the shell keeps it in: the lock is
// held only while the list is copied; a poisoned lock answers none.
PeerResolver make_peer_resolver(std::shared_ptr<support::Guarded<discovery::NetworkDiscovery>> discovery);

}  // namespace quorbel::input
