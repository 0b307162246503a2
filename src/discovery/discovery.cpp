#include "discovery/discovery.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/net/sockets.hpp"
#include "support/process.hpp"
#include "support/text/utf8.hpp"
#include "support/thread.hpp"

namespace quorbel::discovery {

namespace {

using namespace std::chrono_literals;
namespace net = support::net;
namespace utf8 = support::utf8;

constexpr auto ANNOUNCE_INTERVAL = 1s;
constexpr auto STEP = 100ms;  // receive timeout and the step of every wait
constexpr auto RECHECK_INTERVAL = 3s;
constexpr auto RETRY_WAIT = 3s;
constexpr auto RECV_ERROR_WAIT = 1s;

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::discovery");
  return l;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<InputCapability> parse_capability(std::string_view field) {
  if (field.size() < 3 || !field.starts_with("in=")) return std::nullopt;
  const std::string_view fp = utf8::trim(field.substr(3));
  if (fp.empty() || fp.size() > MAX_FINGERPRINT_BYTES || !std::all_of(fp.begin(), fp.end(), is_hex)) {
    return std::nullopt;
  }
  InputCapability cap;
  cap.fingerprint.reserve(fp.size());
  for (char c : fp) cap.fingerprint.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  return cap;
}

}  // namespace

// ---- The announcement -------------------------------------------------------------------

std::string sanitize_field(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == ';' || c == '=' || c == '|'; }, ' ');
  return std::string(utf8::trim(out));
}

std::string clean_text(std::string_view text) {
  return std::string(utf8::trim(utf8::drop_controls(text, CLEAN_TEXT_CHARS)));
}

bool is_valid_need(std::string_view need) {
  return !need.empty() && need.size() <= MAX_NEED_BYTES &&
         std::all_of(need.begin(), need.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::string format_announcement(std::string_view ip, std::string_view hostname,
                                const std::vector<AdvertisedReceiver>& receivers,
                                const std::optional<InputCapability>& input) {
  std::string out;
  out.reserve(64 + receivers.size() * 32);
  out.append(ANNOUNCE_MAGIC).append("|").append(sanitize_field(ip)).append("|").append(sanitize_field(hostname));
  if (!receivers.empty() || input) {
    out.push_back('|');
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (i > 0) out.push_back(';');
      out.append(sanitize_field(receivers[i].id)).append("=").append(sanitize_field(receivers[i].label));
    }
  }
  if (input) {
    out.append("|in=").append(sanitize_field(input->fingerprint));
    bool first = true;
    for (const auto& need : input->needs) {
      if (!is_valid_need(need)) continue;
      out.append(first ? "|need=" : ",").append(need);
      first = false;
    }
  }
  return out;
}

std::vector<AdvertisedReceiver> parse_receivers(std::string_view field) {
  std::vector<AdvertisedReceiver> out;
  for (std::string_view entry : split(field, ';')) {
    if (out.size() >= MAX_RECEIVERS) break;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    AdvertisedReceiver r{clean_text(entry.substr(0, eq)), clean_text(entry.substr(eq + 1))};
    if (r.id.empty()) continue;
    if (r.label.empty()) r.label = r.id;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> parse_needs(std::string_view field) {
  std::vector<std::string> out;
  for (std::string_view piece : split(field, ',')) {
    if (out.size() >= MAX_NEEDS) break;
    if (is_valid_need(piece)) out.emplace_back(piece);
  }
  return out;
}

std::optional<Announcement> parse_announcement(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > MAX_ANNOUNCEMENT_BYTES) datagram = datagram.first(MAX_ANNOUNCEMENT_BYTES);
  if (!utf8::is_valid(datagram)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  const auto fields = split(text, '|');
  if (fields.size() < 3 || fields[0] != ANNOUNCE_MAGIC) return std::nullopt;
  Announcement a;
  a.hostname = clean_text(fields[2]);
  if (fields.size() >= 4 && !fields[3].empty()) a.receivers = parse_receivers(fields[3]);
  if (fields.size() >= 5) a.input = parse_capability(fields[4]);
  if (a.input && fields.size() >= 6 && fields[5].size() >= 5 && fields[5].starts_with("need=")) {
    a.input->needs = parse_needs(fields[5].substr(5));
  }
  return a;
}

// ---- The LAN address --------------------------------------------------------------------

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(net::errno_text(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry{it->ifa_name != nullptr ? it->ifa_name : "", std::nullopt};
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      Ipv4Addr a;
      std::memcpy(a.octets.data(), &sin.sin_addr.s_addr, 4);
      entry.ipv4 = a;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

int address_rank(const Ipv4Addr& addr) {
  const auto& o = addr.octets;
  if (o[0] == 192 && o[1] == 168) return 0;
  if (o[0] == 10) return 1;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return 2;
  return 3;
}

bool is_virtual_interface(std::string_view name) {
  static constexpr std::string_view PREFIXES[] = {
      "docker", "br-",     "veth",     "virbr",     "vmnet",   "vboxnet",   "tun",
      "tap",    "wg",      "zt",       "tailscale", "utun",    "ppp",       "vethernet",
      "openvpn", "wireguard", "hyper-v", "wsl",     "rmnet",   "ccmni",     "dummy"};
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::any_of(std::begin(PREFIXES), std::end(PREFIXES), [&](std::string_view p) { return lower.starts_with(p); });
}

std::optional<Ipv4Addr> choose_lan_address(std::span<const InterfaceAddress> entries) {
  std::vector<Ipv4Addr> kept;
  for (const auto& e : entries) {
    if (!e.ipv4) continue;
    const auto& o = e.ipv4->octets;
    if (o[0] == 127 || (o[0] == 169 && o[1] == 254)) continue;
    if (is_virtual_interface(e.name)) continue;
    kept.push_back(*e.ipv4);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Ipv4Addr& a, const Ipv4Addr& b) { return address_rank(a) < address_rank(b); });
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

std::optional<Ipv4Addr> get_lan_interface() {
  auto entries = list_interface_addresses();
  if (!entries) return std::nullopt;
  return choose_lan_address(*entries);
}

// ---- The host name ----------------------------------------------------------------------

std::string hostname_from_program(const std::string& program, std::chrono::milliseconds limit) {
  const std::string unknown = "Unknown";
  auto ran = support::run_process({program}, limit);
  // Not started, or ended by a signal (a program still running at the limit is killed).
  if (!ran || ran->exit_status < 0) return unknown;
  if (!utf8::is_valid(ran->out)) return unknown;
  return std::string(utf8::trim(ran->out));
}

std::string get_hostname() { return hostname_from_program("hostname"); }

// ---- The device table -------------------------------------------------------------------

namespace {

std::uint64_t age_ms(const NetworkDevice& d, std::uint64_t now_ms) {
  return d.last_seen > now_ms ? 0 : now_ms - d.last_seen;
}

}  // namespace

Recorded record_announcement(std::vector<NetworkDevice>& table, const std::string& ip, Announcement announcement,
                             std::uint64_t now_ms) {
  Recorded outcome;
  auto it = std::find_if(table.begin(), table.end(), [&](const NetworkDevice& d) { return d.ip == ip; });
  if (it != table.end()) {
    it->hostname = std::move(announcement.hostname);
    it->receivers = std::move(announcement.receivers);
    it->input = std::move(announcement.input);
    it->last_seen = now_ms;
    outcome = Recorded::Updated;
  } else if (table.size() < MAX_DEVICES) {
    table.push_back(NetworkDevice{ip, std::move(announcement.hostname), now_ms, std::move(announcement.receivers),
                                  std::move(announcement.input)});
    outcome = Recorded::Added;
  } else {
    outcome = Recorded::Full;
  }
  std::erase_if(table, [&](const NetworkDevice& d) { return age_ms(d, now_ms) > FRESH_MS; });
  return outcome;
}

std::vector<NetworkDevice> fresh_devices(const std::vector<NetworkDevice>& table, std::uint64_t now_ms) {
  std::vector<NetworkDevice> out;
  for (const auto& d : table) {
    if (age_ms(d, now_ms) <= FRESH_MS) out.push_back(d);
  }
  return out;
}

// ---- The worker -------------------------------------------------------------------------

namespace {

in_addr to_in_addr(const Ipv4Addr& a) {
  in_addr out;
  std::memcpy(&out.s_addr, a.octets.data(), 4);
  return out;
}

net::SocketAddr socket_addr(const Ipv4Addr& a, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr = to_in_addr(a);
  return *net::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

std::expected<void, std::string> set_option(int fd, int level, int name, const void* value, socklen_t len,
                                            const char* what) {
  if (::setsockopt(fd, level, name, value, len) != 0) {
    return std::unexpected(fmt::format("{}: {}", what, net::errno_text(errno)));
  }
  return {};
}

std::expected<void, std::string> join_group(int fd, const Ipv4Addr& on) {
  ip_mreq mreq{};
  mreq.imr_multiaddr = to_in_addr(Ipv4Addr{MULTICAST_GROUP});
  mreq.imr_interface = to_in_addr(on);
  return set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq, "IP_ADD_MEMBERSHIP");
}

struct Sockets {
  net::UdpSocket listen;
  net::UdpSocket send;
};

std::expected<Sockets, std::string> open_sockets(const Ipv4Addr& lan) {
  const std::string lan_text = lan.to_string();
  auto listen = net::UdpSocket::open(AF_INET);
  if (!listen) return std::unexpected(listen.error());
  // Several programs on one machine may listen for announcements.
  if (auto r = net::set_int_option(listen->fd(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = listen->bind_to(net::SocketAddr::ipv4_any(DISCOVERY_PORT)); !r) return std::unexpected(r.error());
  if (auto joined = join_group(listen->fd(), lan); !joined) {
    logger()->warn("[DISCOVERY] Failed to join multicast on {}: {}, falling back to default interface", lan_text,
                   joined.error());
    if (auto any = join_group(listen->fd(), Ipv4Addr{}); !any) return std::unexpected(any.error());
  }

  auto send = net::UdpSocket::bind(socket_addr(lan, 0));
  if (!send) return std::unexpected(send.error());
  if (auto r = net::set_int_option(send->fd(), IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP"); !r) {
    return std::unexpected(r.error());
  }
  const in_addr iface = to_in_addr(lan);
  if (auto r = set_option(send->fd(), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface, "IP_MULTICAST_IF"); !r) {
    return std::unexpected(r.error());
  }
  return Sockets{std::move(*listen), std::move(*send)};
}

class DiscoveryWorker {
 public:
  DiscoveryWorker(std::shared_ptr<NetworkDiscovery::Shared> shared, DiscoveryHooks hooks, std::string hostname)
      : shared_(std::move(shared)), hooks_(std::move(hooks)), hostname_(std::move(hostname)) {}

  void run() {
    bool missing = false;  // inside a run of misses, which is logged once
    while (running()) {
      auto lan = hooks_.lan_address();
      if (!lan) {
        if (!missing) logger()->info("[DISCOVERY] No LAN interface yet; waiting for one");
        missing = true;
        set_this_device(std::nullopt);
        if (!wait(RETRY_WAIT)) return;
        continue;
      }
      missing = false;
      auto sockets = open_sockets(*lan);
      if (!sockets) {
        logger()->warn("[DISCOVERY] Can't use {}: {}; retrying", lan->to_string(), sockets.error());
        if (!wait(RETRY_WAIT)) return;
        continue;
      }
      serve(*lan, *sockets);
    }
  }

 private:
  bool running() const { return shared_->running.load(std::memory_order_acquire); }

  // Waits in steps so that a stop is noticed; false when the flag was cleared.
  bool wait(support::Duration total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (running()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<support::Duration>(STEP, until - now));
    }
    return false;
  }

  void set_this_device(std::optional<NetworkDevice> record) {
    if (auto guard = shared_->this_device.lock()) **guard = std::move(record);
  }

  // Announces and listens on one address until it goes away, a receive fails or the
  // service stops; the sockets close on return.
  void serve(const Ipv4Addr& lan, Sockets& sockets) {
    const std::string lan_text = lan.to_string();
    logger()->info("[DISCOVERY] Using LAN interface {}", lan_text);
    set_this_device(NetworkDevice{lan_text, hostname_, support::unix_millis(), {}, std::nullopt});
    const auto group = socket_addr(Ipv4Addr{MULTICAST_GROUP}, DISCOVERY_PORT);
    auto recheck_from = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_announce;
    std::vector<std::uint8_t> buf(MAX_ANNOUNCEMENT_BYTES);

    while (running()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - recheck_from >= RECHECK_INTERVAL) {
        recheck_from = now;
        auto current = hooks_.lan_address();
        if (!current || *current != lan) {
          logger()->info("[DISCOVERY] LAN address {} went away", lan_text);
          return;
        }
      }
      if (!last_announce || now - *last_announce >= ANNOUNCE_INTERVAL) {
        announce(lan_text, sockets.send, group);
        last_announce = now;
      }
      auto got = sockets.listen.recv_from(buf, STEP);
      if (!got) {
        logger()->warn("[DISCOVERY] Recv error: {}", got.error());
        wait(RECV_ERROR_WAIT);
        return;
      }
      if (*got) handle(lan, (*got)->from, std::span<const std::uint8_t>(buf.data(), (*got)->size));
    }
  }

  void announce(const std::string& lan_text, net::UdpSocket& send, const net::SocketAddr& group) {
    auto receivers = shared_->receivers ? shared_->receivers->snapshot_or_default() : std::vector<AdvertisedReceiver>{};
    auto input = shared_->input ? shared_->input->snapshot_or_default() : std::optional<InputCapability>{};
    if (auto guard = shared_->this_device.lock(); guard && guard->get()) {
      auto& record = *guard->get();
      record.receivers = receivers;
      record.input = input;
      record.last_seen = support::unix_millis();
    }
    const std::string text = format_announcement(lan_text, hostname_, receivers, input);
    auto sent = send.send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size()),
                             group);
    if (!sent) logger()->debug("[DISCOVERY] Announce failed: {}", sent.error());
  }

  void handle(const Ipv4Addr& lan, const net::SocketAddr& from, std::span<const std::uint8_t> datagram) {
    auto announcement = parse_announcement(datagram);
    if (!announcement) return;
    if (from.family() != AF_INET) return;
    const std::string ip = from.ip_text();
    // Our own announcement, back through multicast loopback.
    if (ip == lan.to_string()) return;
    const std::string hostname = announcement->hostname;
    const std::size_t receiver_count = announcement->receivers.size();
    auto guard = shared_->devices.lock();
    if (!guard) return;
    switch (record_announcement(**guard, ip, std::move(*announcement), support::unix_millis())) {
      case Recorded::Added:
        logger()->info("[DISCOVERY] Found device: {} ({}) with {} receiver(s)", hostname, ip, receiver_count);
        break;
      case Recorded::Full:
        logger()->debug("[DISCOVERY] Ignoring {}: too many devices", ip);
        break;
      case Recorded::Updated:
        break;
    }
  }

  std::shared_ptr<NetworkDiscovery::Shared> shared_;
  DiscoveryHooks hooks_;
  std::string hostname_;
};

}  // namespace

// ---- The service ------------------------------------------------------------------------

NetworkDiscovery::NetworkDiscovery(AdvertisedReceiversCell receivers, AdvertisedInputCell input, DiscoveryHooks hooks)
    : shared_(std::make_shared<Shared>()), hooks_(std::move(hooks)) {
  shared_->receivers = std::move(receivers);
  shared_->input = std::move(input);
}

NetworkDiscovery::~NetworkDiscovery() { stop(); }

void NetworkDiscovery::start() {
  if (shared_->running.exchange(true)) return;
  if (worker_.joinable()) worker_.join();  // an earlier worker that ended on its own
  DiscoveryWorker worker(shared_, hooks_, hooks_.hostname());
  try {
    worker_ = support::spawn("", logger(), "[DISCOVERY]", [worker = std::move(worker), shared = shared_]() mutable {
      if (support::run_guarded(logger(), "[DISCOVERY]", [&] { worker.run(); })) return;
      // A worker that died announces nothing more: the service says it is not running
      // and no longer offers this device's record or what it heard.
      shared->running.store(false);
      if (auto guard = shared->this_device.lock()) **guard = std::nullopt;
      if (auto guard = shared->devices.lock()) guard->get().clear();
      logger()->error("[DISCOVERY] The discovery thread failed; discovery stopped");
    });
  } catch (const std::system_error& e) {
    logger()->error("[DISCOVERY] Failed to start the discovery thread: {}", e.what());
    shared_->running.store(false);
  }
}

void NetworkDiscovery::stop() {
  const bool was_running = shared_->running.exchange(false);
  // A worker that died on its own has cleared the flag but still waits to be joined.
  if (worker_.joinable()) worker_.join();
  if (!was_running) return;
  if (auto guard = shared_->devices.lock()) guard->get().clear();
}

bool NetworkDiscovery::is_running() const { return shared_->running.load(); }

std::vector<NetworkDevice> NetworkDiscovery::get_discovered_devices() const {
  auto guard = shared_->devices.lock();
  if (!guard) return {};
  return fresh_devices(**guard, support::unix_millis());
}

std::optional<NetworkDevice> NetworkDiscovery::get_this_device() const {
  auto guard = shared_->this_device.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

}  // namespace quorbel::discovery
