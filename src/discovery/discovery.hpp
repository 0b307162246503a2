#pragma once
// Peer discovery: the records devices announce about themselves and the cells through
// which this device's own receivers and input capability reach the announcements.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/guarded.hpp"
#include "support/text/json.hpp"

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

// What a device that accepts keyboard and mouse from others announces about it.
struct InputCapability {
  std::string fingerprint;          // hexadecimal, upper case
  std::vector<std::string> needs;   // what still stands in the way: "consent", "input"

  bool operator==(const InputCapability&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(support::json::field("fingerprint", &InputCapability::fingerprint),
                           support::json::field("needs", &InputCapability::needs));
  }
};

// This device's input capability; the input receiver sets and clears it, discovery copies
// it for every announcement.
using AdvertisedInput = support::Guarded<std::optional<InputCapability>>;
using AdvertisedInputCell = std::shared_ptr<AdvertisedInput>;

// One device as discovery knows it; also the record of this device.
struct NetworkDevice {
  std::string ip;  // dotted decimal: the announcement's source address, or our LAN address
  std::string hostname;
  std::uint64_t last_seen = 0;  // wall clock, milliseconds since the Unix epoch
  std::vector<AdvertisedReceiver> receivers;
  std::optional<InputCapability> input;

  bool operator==(const NetworkDevice&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(support::json::field("ip", &NetworkDevice::ip),
                           support::json::field("hostname", &NetworkDevice::hostname),
                           support::json::field("last_seen", &NetworkDevice::last_seen),
                           support::json::field("receivers", &NetworkDevice::receivers),
                           support::json::field("input", &NetworkDevice::input));
  }
};

// ---- The announcement -------------------------------------------------------------------
//
// One UTF-8 datagram to 224.0.0.167:45679, fields separated by "|":
//   QUORBEL:ANNOUNCE | address | host name [| id=label;id=label [| in=FINGERPRINT [| need=a,b]]]
// The receivers field is written (possibly empty) whenever there are receivers or an input
// capability. There is no escaping: writers replace the separators inside fields by spaces,
// readers clean what they take and skip what does not fit.

inline constexpr std::string_view ANNOUNCE_MAGIC = "QUORBEL:ANNOUNCE";
inline constexpr std::array<std::uint8_t, 4> MULTICAST_GROUP = {224, 0, 0, 167};
inline constexpr std::uint16_t DISCOVERY_PORT = 45679;
inline constexpr std::size_t MAX_ANNOUNCEMENT_BYTES = 8192;
inline constexpr std::size_t MAX_RECEIVERS = 32;      // read per announcement
inline constexpr std::size_t MAX_NEEDS = 8;           // read per announcement
inline constexpr std::size_t MAX_NEED_BYTES = 32;
inline constexpr std::size_t MAX_FINGERPRINT_BYTES = 64;
inline constexpr std::size_t CLEAN_TEXT_CHARS = 64;
inline constexpr std::size_t MAX_DEVICES = 64;
inline constexpr std::uint64_t FRESH_MS = 4999;       // oldest age kept and shown

// What a reader takes from an announcement (the address comes from the datagram's source).
struct Announcement {
  std::string hostname;
  std::vector<AdvertisedReceiver> receivers;
  std::optional<InputCapability> input;
  bool operator==(const Announcement&) const = default;
};

// Every ";", "=" and "|" becomes a space, then white space is trimmed at both ends.
std::string sanitize_field(std::string_view text);

// Drops U+0000-U+001F and U+007F-U+009F, keeps the first 64 remaining characters and trims
// white space at both ends; may give an empty text. Bytes that are not UTF-8 are dropped.
std::string clean_text(std::string_view text);

// True for a need we write or read: 1 to 32 bytes of a-z and "_".
bool is_valid_need(std::string_view need);

std::string format_announcement(std::string_view ip, std::string_view hostname,
                                const std::vector<AdvertisedReceiver>& receivers,
                                const std::optional<InputCapability>& input);

// Nothing for bytes that are not UTF-8, fewer than three fields or another magic. Only the
// first 8192 bytes are looked at. A fingerprint that is not 1-64 hex digits means no input
// capability (and no needs).
std::optional<Announcement> parse_announcement(std::span<const std::uint8_t> datagram);

// "id=label" entries joined by ";": entries without "=" or with an empty id are skipped, an
// empty label becomes the id, at most 32 are taken.
std::vector<AdvertisedReceiver> parse_receivers(std::string_view field);

// Needs joined by ",": the valid ones (untrimmed), at most 8.
std::vector<std::string> parse_needs(std::string_view field);

// ---- The LAN address --------------------------------------------------------------------

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};
  std::string to_string() const;
  bool operator==(const Ipv4Addr&) const = default;
};

// One entry of the system's interface list: an interface and one of its addresses (none
// for an entry that is not IPv4).
struct InterfaceAddress {
  std::string name;
  std::optional<Ipv4Addr> ipv4;
};

// The system's list, in its order; an error when it cannot be read.
std::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses();

// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12, 3 for everything else.
int address_rank(const Ipv4Addr& addr);

// True for names of container, VM, tunnel and VPN interfaces (by prefix, ignoring case).
bool is_virtual_interface(std::string_view name);

// The best LAN address of a list: IPv4, not loopback, not link-local, not on a virtual
// interface; lowest rank first, the system's order among equals.
std::optional<Ipv4Addr> choose_lan_address(std::span<const InterfaceAddress> entries);

// choose_lan_address of the system's list; none when the list cannot be read.
std::optional<Ipv4Addr> get_lan_interface();

// ---- The host name ----------------------------------------------------------------------

// A host-name program that has not ended by then is killed: it runs while the shell waits.
inline constexpr std::chrono::milliseconds HOSTNAME_LIMIT{2000};

// What the program prints, trimmed; "Unknown" when it cannot be run, prints something
// that is not UTF-8, or is still running at the limit (then killed). The program is found
// through PATH and run without a shell or arguments; its exit status is not looked at.
std::string hostname_from_program(const std::string& program, std::chrono::milliseconds limit = HOSTNAME_LIMIT);

// hostname_from_program("hostname").
std::string get_hostname();

// ---- The device table -------------------------------------------------------------------

enum class Recorded { Updated, Added, Full };

// Files one announcement heard from ip at now_ms: an entry with that ip is updated in place,
// a new one is appended while fewer than 64 are known; then entries older than 4999 ms are
// removed, keeping the order of the rest.
Recorded record_announcement(std::vector<NetworkDevice>& table, const std::string& ip, Announcement announcement,
                             std::uint64_t now_ms);

// Copies of the entries at most 4999 ms old at now_ms (a last_seen in the future is age 0).
std::vector<NetworkDevice> fresh_devices(const std::vector<NetworkDevice>& table, std::uint64_t now_ms);

// ---- The service ------------------------------------------------------------------------

// Where the worker takes the LAN address and the host name; tests replace them.
struct DiscoveryHooks {
  std::function<std::optional<Ipv4Addr>()> lan_address = get_lan_interface;
  std::function<std::string()> hostname = get_hostname;
};

// Announces this device once a second on the LAN and keeps the devices heard within the
// last 5 s. One worker thread while running; the caller serialises start and stop (the
// shell holds the service behind one lock); the queries may be called from any thread.
class NetworkDiscovery {
 public:
  NetworkDiscovery(AdvertisedReceiversCell receivers, AdvertisedInputCell input, DiscoveryHooks hooks = {});
  ~NetworkDiscovery();
  NetworkDiscovery(const NetworkDiscovery&) = delete;
  NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;

  // Starts the worker (taking the host name anew); nothing when it already runs.
  void start();
  // Ends the worker, waits for it and empties the table; nothing when not running. The
  // this-device record stays as it was.
  void stop();
  bool is_running() const;

  // The fresh entries of the table in the order first heard; empty when its lock is poisoned.
  std::vector<NetworkDevice> get_discovered_devices() const;
  // The record this device announces; none without a LAN address, before the first start,
  // or when its lock is poisoned.
  std::optional<NetworkDevice> get_this_device() const;

  // What the worker shares with the service.
  struct Shared {
    std::atomic<bool> running{false};
    support::Guarded<std::vector<NetworkDevice>> devices;
    support::Guarded<std::optional<NetworkDevice>> this_device;
    AdvertisedReceiversCell receivers;
    AdvertisedInputCell input;
  };

 private:
  std::shared_ptr<Shared> shared_;
  DiscoveryHooks hooks_;
  std::thread worker_;
};

}  // namespace quorbel::discovery
