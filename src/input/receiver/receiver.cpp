// The receiver's shared state, the listener, the connection threads, the emulation
// start-up and the published capability. The host session itself is in
// receiver_session.cpp.

#include "input/receiver/receiver.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/net/handshake_places.hpp"
#include "support/net/sockets.hpp"
#include "support/thread.hpp"

namespace quorbel::input {

namespace net = support::net;

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::receiver");
  return log;
}

constexpr const char* TAG = "[INPUT]";

// "10.0.0.4" of "10.0.0.4:51234" (or of "[fe80::1]:51234").
std::string peer_ip(const std::string& peer) {
  auto colon = peer.rfind(':');
  std::string ip = colon == std::string::npos ? peer : peer.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

// Gives back a slot of RxShared::open when the connection it counts is over, however
// its thread ends.
class OpenSlot {
 public:
  explicit OpenSlot(std::shared_ptr<RxShared> shared) : shared_(std::move(shared)) {}
  ~OpenSlot() { shared_->open.fetch_sub(1); }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

 private:
  std::shared_ptr<RxShared> shared_;
};

// Clears backend_starting when the start-up thread ends, however it ends.
class StartingFlag {
 public:
  explicit StartingFlag(std::shared_ptr<RxShared> shared) : shared_(std::move(shared)) {}
  ~StartingFlag() { shared_->backend_starting.exchange(false); }
  StartingFlag(const StartingFlag&) = delete;
  StartingFlag& operator=(const StartingFlag&) = delete;

 private:
  std::shared_ptr<RxShared> shared_;
};

void connection(const std::shared_ptr<RxShared>& shared, net::TcpStream socket, const std::string& peer,
                net::HandshakePlaces::Ticket& place) {
  auto link = handshake(std::move(socket), shared->identity.private_key, shared->device_name, false, &place);
  if (link) {
    // A host that finished its handshake no longer takes one of the places of those that
    // have not, and nothing of the places can end its link any more. Any host can finish
    // the handshake, as it comes before trust: only a trusted key spares the address its
    // later ends; a stranger's handshake only forgives those counted so far.
    const bool trusted = shared->settings->get().is_trusted(link->peer_fingerprint);
    place.completed(trusted ? net::HandshakePlaces::Peer::Trusted : net::HandshakePlaces::Peer::Stranger);
    serve(shared, std::move(*link), peer_ip(peer));
    return;
  }
  place.failed();
  // Pushed out or out of time: the listener logged the drop already.
  if (place.dropped()) return;
  if (link.error().not_quorbel) {
    logger()->debug("[INPUT] Dropped {}: {}", peer, link.error().message);
  } else {
    logger()->warn("[INPUT] Handshake from {}: {}", peer, link.error().message);
  }
}

void start_connection(const std::shared_ptr<RxShared>& shared, net::TcpStream socket, const std::string& peer,
                      std::unique_ptr<net::HandshakePlaces::Ticket> place) {
  auto slot = std::make_shared<OpenSlot>(shared);
  auto owned = std::make_shared<net::TcpStream>(std::move(socket));
  std::shared_ptr<net::HandshakePlaces::Ticket> held(std::move(place));
  try {
    std::thread([shared, slot, owned, peer, held] {
      support::run_guarded(logger(), TAG, [&] { connection(shared, std::move(*owned), peer, *held); });
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the connection cannot be served: refuse it and keep listening.
    // The host is not to blame for it.
    held->answered();
    logger()->error("[INPUT] Can't serve {}: {}", peer, e.what());
  }
}

void listen_loop(const std::shared_ptr<RxShared>& shared, net::TcpListener listener, std::uint16_t port) {
  logger()->info("[INPUT] Accepting hosts on port {}", port);
  net::HandshakePlaces places({MAX_OPEN_CONNECTIONS, MAX_HANDSHAKES_PER_ADDRESS, HANDSHAKE_DEADLINE});
  // A crowd of connections must not turn into a crowd of log lines.
  support::log::RepeatedLine dropping;
  support::log::RepeatedLine refusing;
  const auto log_drop = [&](const std::string& peer) {
    if (auto suffix = dropping.occur()) logger()->warn("[INPUT] Too many connections; dropping {}{}", peer, *suffix);
  };
  auto last_advertised = std::chrono::steady_clock::now();
  while (shared->running.load()) {
    if (shared->on_listen_pass_for_test) shared->on_listen_pass_for_test();
    if (std::chrono::steady_clock::now() - last_advertised >= ADVERTISE_INTERVAL) {
      shared->advertise();
      last_advertised = std::chrono::steady_clock::now();
    }
    for (const auto& peer : places.expire()) log_drop(peer);
    // The socket is non-blocking; the wait for a connection is bounded by the poll.
    auto accepted = listener.accept(ACCEPT_POLL);
    if (!accepted) {
      logger()->warn("[INPUT] Accept error: {}", accepted.error());
      std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
      continue;
    }
    if (!accepted->has_value()) continue;
    net::TcpStream socket = std::move(**accepted);
    auto peer_addr = socket.peer_addr();
    if (!peer_addr) continue;  // gone already; the socket closes here
    const std::string peer = peer_addr->to_string();
    auto admission = places.admit(*peer_addr, socket);
    for (const auto& dropped : admission.dropped) log_drop(dropped);
    if (!admission.ticket) {
      if (admission.refused != net::HandshakePlaces::Refusal::Penalty) {
        log_drop(peer);
        continue;  // the socket closes here
      }
      if (auto line = net::refuse_paused(socket, *peer_addr, admission.pause, refusing)) {
        logger()->warn("[INPUT] {}", *line);
      }
      continue;
    }
    // Accepted sockets start blocking; make sure, since the link's waits rely on it.
    if (int flags = ::fcntl(socket.fd(), F_GETFL); flags >= 0) ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
    shared->open.fetch_add(1);
    start_connection(shared, std::move(socket), peer, std::move(admission.ticket));
  }
  logger()->info("[INPUT] Listener stopped");
}

// A listener that ended by an exception accepts nothing more: the status must not say it
// listens, discovery must not offer this device, and the user sees why.
void listener_died(RxShared& shared, const std::string& what) {
  shared.running.exchange(false);
  if (shared.advertised) {
    if (auto cell = shared.advertised->lock()) cell->get().reset();
  }
  if (auto error = shared.listen_error.lock()) error->get() = fmt::format("Listener failed: {}", what);
}

void emulation_startup(const std::shared_ptr<RxShared>& shared) {
  StartingFlag starting(shared);
  support::run_guarded(logger(), TAG, [&] {
    emulation::EmulationContext context;
    context.restore_token = shared->settings->get().portal_restore_token;
    context.on_restore_token = [store = shared->settings](std::string token) {
      store->update([&](InputSettings& s) { s.portal_restore_token = std::move(token); });
    };
    auto made = shared->emulator_factory ? shared->emulator_factory(std::move(context))
                                         : std::expected<std::unique_ptr<emulation::Emulator>, std::string>(
                                               std::unexpected(std::string("no injection path")));
    if (made && *made) {
      logger()->info("[INPUT] Injecting input with {}", (*made)->name());
      shared->install_emulator(std::move(*made));
      if (auto error = shared->backend_error.lock()) error->get().reset();
      return;
    }
    std::string text = made ? std::string("no injection path") : made.error();
    logger()->warn("[INPUT] {}", text);
    if (auto error = shared->backend_error.lock()) error->get() = std::move(text);
  });
}

}  // namespace

RxShared::RxShared(Identity identity_, std::string device_name_, std::shared_ptr<SettingsStore> settings_,
                   std::shared_ptr<clipboard::ClipboardSync> clipboard_, discovery::AdvertisedInputCell advertised_,
                   emulation::EmulatorFactory emulator_factory_, std::shared_ptr<const support::Clock> clock_)
    : identity(std::move(identity_)),
      device_name(std::move(device_name_)),
      settings(std::move(settings_)),
      clipboard(std::move(clipboard_)),
      advertised(std::move(advertised_)),
      emulator_factory(std::move(emulator_factory_)),
      clock(clock_ ? std::move(clock_) : support::steady_clock()) {}

void RxShared::install_emulator(std::unique_ptr<emulation::Emulator> made) {
  if (!made) return drop_emulator();
  auto held = emulator.lock();
  if (!held) return;
  std::string name(made->name());
  if (held->get()) held->get()->release_all();
  held->get().reset();
  held->get().emplace(std::move(made));
  if (auto cached = backend_name.lock()) cached->get() = std::move(name);
}

void RxShared::drop_emulator() {
  auto held = emulator.lock();
  if (!held) return;
  // What the host holds goes up first: an XTest key stays down after its connection
  // closes, and the next emulator, holding nothing, would swallow the host's release.
  if (held->get()) held->get()->release_all();
  held->get().reset();
  if (auto cached = backend_name.lock()) cached->get().reset();
}

std::vector<std::string> RxShared::needs() {
  bool empty = true;
  if (auto name = backend_name.lock()) empty = !name->get().has_value();
  if (backend_starting.load()) return {"consent"};
  bool failed = false;
  if (auto error = backend_error.lock()) failed = error->get().has_value();
  if (empty && failed) return {"input"};
  return {};
}

void RxShared::advertise() {
  discovery::InputCapability capability{identity.fingerprint(), needs()};
  if (!advertised) return;
  if (auto cell = advertised->lock()) cell->get() = std::move(capability);
}

InputReceiver::InputReceiver(std::shared_ptr<RxShared> shared, std::uint16_t port)
    : shared_(std::move(shared)), port_(port) {}

InputReceiver::~InputReceiver() { stop(); }

void InputReceiver::start() {
  if (shared_->running.load()) return;
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4_any(port_), net::LISTEN_BACKLOG);
  if (!listener) {
    set_listen_error(i18n::tr(fmt::format("Can't listen on port {}: {}", port_, listener.error()),
                              fmt::format("Não foi possível escutar na porta {}: {}", port_, listener.error())));
    return;
  }
  int flags = ::fcntl(listener->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    set_listen_error(fmt::format("Listener setup failed: {}", net::errno_text(errno)));
    return;  // the listener closes here
  }
  set_listen_error(std::nullopt);
  shared_->running.exchange(true);
  ensure_backend(shared_);
  shared_->advertise();
  if (listener_ && listener_->joinable()) listener_->detach();
  listener_.reset();
  try {
    listener_.emplace(support::spawn("input-listener", logger(), TAG,
                                     [shared = shared_, l = std::make_shared<net::TcpListener>(std::move(*listener)),
                                      port = port_]() mutable {
                                       try {
                                         listen_loop(shared, std::move(*l), port);
                                       } catch (const std::exception& e) {
                                         listener_died(*shared, e.what());
                                         throw;  // logged by the thread's guard
                                       } catch (...) {
                                         listener_died(*shared, "unknown exception");
                                         throw;
                                       }
                                     }));
  } catch (const std::system_error& e) {
    // Nothing would accept connections: report it and withdraw what start published.
    set_listen_error(fmt::format("Listener setup failed: {}", e.what()));
    shared_->running.exchange(false);
    if (shared_->advertised) {
      if (auto cell = shared_->advertised->lock()) cell->get().reset();
    }
  }
}

void InputReceiver::stop() {
  shared_->running.exchange(false);
  if (listener_) {
    if (listener_->joinable()) listener_->join();
    listener_.reset();
  }
  if (shared_->advertised) {
    if (auto cell = shared_->advertised->lock()) cell->get().reset();
  }
  if (auto conns = shared_->conns.lock()) {
    for (const auto& [id, conn] : conns->get()) conn.sender.close();
  }
  if (auto pending = shared_->pending.lock()) pending->get().clear();
  set_listen_error(std::nullopt);
}

std::optional<std::string> InputReceiver::listen_error() const {
  auto error = shared_->listen_error.lock();
  return error ? error->get() : std::nullopt;
}

void InputReceiver::set_listen_error(std::optional<std::string> text) {
  if (auto error = shared_->listen_error.lock()) error->get() = std::move(text);
}

void InputReceiver::ensure_backend(const std::shared_ptr<RxShared>& shared) {
  bool present = false;
  if (auto name = shared->backend_name.lock()) present = name->get().has_value();
  if (present) return;
  if (shared->backend_starting.exchange(true)) return;
  try {
    std::thread([shared] { emulation_startup(shared); }).detach();
  } catch (const std::system_error& e) {
    // No start-up can run: keep the reason where the user sees backend errors.
    std::string text = fmt::format("Can't start the input backend: {}", e.what());
    logger()->warn("[INPUT] {}", text);
    if (auto error = shared->backend_error.lock()) error->get() = std::move(text);
    shared->backend_starting.exchange(false);
  }
}

std::vector<ConnectedHost> RxShared::hosts() {
  std::vector<ConnectedHost> out;
  std::optional<std::uint64_t> controlling;
  if (auto a = active.lock()) controlling = a->get();
  if (auto table = conns.lock()) {
    for (const auto& [id, conn] : table->get()) {
      out.push_back(ConnectedHost{conn.name, conn.fingerprint, controlling == id, conn.code});
    }
  }
  return out;
}

std::vector<PairingRequest> RxShared::requests() {
  std::vector<PairingRequest> out;
  if (auto table = pending.lock()) {
    // Decided requests wait only for their session to take the decision up.
    for (const auto& [id, request] : table->get()) {
      if (request.decision != DECISION_UNDECIDED) continue;
      out.push_back(PairingRequest{request.id, request.name, request.fingerprint, request.code});
    }
  }
  return out;
}

ReceiverStatus InputReceiver::status(bool enabled) {
  ReceiverStatus out;
  out.enabled = enabled;
  out.hosts = shared_->hosts();
  out.pending = shared_->requests();
  out.listening = shared_->running.load();
  out.listen_error = listen_error();
  if (auto name = shared_->backend_name.lock()) out.backend = name->get();
  if (auto error = shared_->backend_error.lock()) out.backend_error = error->get();
  out.backend_starting = shared_->backend_starting.load();
  return out;
}

}  // namespace quorbel::input
