#pragma once
// Peer discovery: the records devices announce about themselves and the cells through
// which this device's own receivers and input capability reach the announcements.

#include <memory>
#include <string>
#include <vector>

#include "support/guarded.hpp"
#include "support/json.hpp"

namespace quorbel::discovery {

// One audio receiver endpoint that a device offers as a destination.
struct AdvertisedReceiver {
  std::string id;
  std::string label;  // the id when the endpoint's label is blank

  bool operator==(const AdvertisedReceiver&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(support::json::field("id", &AdvertisedReceiver::id),
                           support::json::field("label", &AdvertisedReceiver::label));
  }
};

// The receivers this device advertises; the receiver hub replaces the list whole,
// discovery copies it for every announcement.
using AdvertisedReceivers = support::Guarded<std::vector<AdvertisedReceiver>>;
using AdvertisedReceiversCell = std::shared_ptr<AdvertisedReceivers>;

}  // namespace quorbel::discovery
