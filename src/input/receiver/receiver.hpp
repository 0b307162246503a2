#pragma once
// The controlled side of keyboard and mouse sharing. While the user lets other devices
// control this one, InputReceiver listens on TCP port 45681 for controlling devices
// (hosts), runs one thread per connection (the handshake, then the host session), starts
// the injection backend on a background thread and publishes this device's input
// capability for discovery.
//
// A host session (serve) registers the connection, admits a trusted host at once or keeps
// an unknown one waiting for the local user's decision (at most three waiting, one per
// address, each for at most 120 s), answers pings, follows which host controls this
// device (at most one), injects that host's input (never what it wrote while it still
// waited), shares the clipboard with admitted hosts, and cleans up when the link ends.
//
// Threads: the caller of start/stop/status (the input service's command thread);
// "input-listener"; one connection thread per host, detached, each owning a reference to
// RxShared (at most 16 of them still in their handshake); at most one emulation start-up
// thread, detached, guarded by backend_starting; the injection backend's own thread (restore-token callback); the
// clipboard worker, which sends to admitted hosts.
//
// Lock order: `active` before `emulator`; nothing takes `emulator` and then `active`.
// `backend_name` is taken last, after `emulator` or alone. Every other lock here
// (backend_error, listen_error, conns, pending), the AdvertisedInput cell and the
// settings store are taken one at a time, never while another is held. Injection holds
// `emulator` for as long as the desktop takes (a long text, a portal call), so the status
// and the advertisement read only `backend_name`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "discovery/discovery.hpp"
#include "input/clipboard/sync.hpp"
#include "input/emulation/emulation.hpp"
#include "input/link/identity.hpp"
#include "input/link/secure.hpp"
#include "input/settings/settings_store.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "support/text/json.hpp"

namespace quorbel::input {

// Connections still in their handshake, at most; of those, from one source address. A
// host that finished its handshake no longer counts, and one whose last handshake message
// has arrived is not pushed out. An address whose connections keep ending without a
// handshake is refused at once for a pause (support/net/source_penalties.hpp); only a
// handshake with a trusted key spares it the ends after it for a while, any other
// completed handshake forgives those counted so far.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 16;
inline constexpr std::size_t MAX_HANDSHAKES_PER_ADDRESS = 4;
// From accept to the end of the handshake, at most, whatever the peer sends meanwhile.
inline constexpr std::chrono::seconds HANDSHAKE_DEADLINE{4};
// Pairing requests that may wait for the local user at once.
inline constexpr std::size_t MAX_PENDING_REQUESTS = 3;
// A request older than this is declined at the host's next message (exactly this is not).
inline constexpr std::chrono::seconds PAIRING_TIMEOUT{120};
// An address whose request was declined, ran out or made room for another's is not asked
// about again for this long.
inline constexpr std::chrono::seconds DECLINED_PAUSE{60};
// A host whose frames were waiting to be read when it was accepted has them dropped, and
// whatever follows without a pause this long: all of it was written while it still
// waited. Its input counts from the first such pause.
inline constexpr std::chrono::milliseconds ACCEPTED_SETTLE{20};
// The listener's wait for a connection, and its pause after an accept error.
inline constexpr std::chrono::milliseconds ACCEPT_POLL{50};
inline constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{200};
// The capability is written again once this much time passed since the last write.
inline constexpr std::chrono::seconds ADVERTISE_INTERVAL{1};

// The decision of a pairing request.
inline constexpr std::uint8_t DECISION_DECLINE = 0;
inline constexpr std::uint8_t DECISION_APPROVE = 1;
inline constexpr std::uint8_t DECISION_UNDECIDED = 2;

// One connected host whose handshake succeeded.
struct Conn {
  std::string name;         // from its Hello, as cleaned by the link
  std::string fingerprint;  // 16 upper-case hex digits
  LinkSender sender;        // a second handle, so others can send on the link or close it
  std::uint32_t code = 0;   // the link's confirm code
};

// One pairing request of a host that is not trusted.
struct Pending {
  std::string name;
  std::string fingerprint;
  std::uint64_t id = 0;  // the request id shown to the UI; the connection id
  std::uint32_t code = 0;
  std::uint8_t decision = DECISION_UNDECIDED;
  // Where the request came from, and since when that address has been asking (a host
  // that asks again keeps its place in line).
  std::string address;
  support::Instant since{};
};

// One host of the status.
struct ConnectedHost {
  std::string name;
  std::string fingerprint;
  bool controlling = false;
  std::uint32_t code = 0;

  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::make_tuple(j::field("name", &ConnectedHost::name), j::field("fingerprint", &ConnectedHost::fingerprint),
                           j::field("controlling", &ConnectedHost::controlling), j::field("code", &ConnectedHost::code));
  }
};

// One undecided pairing request of the status.
struct PairingRequest {
  std::uint64_t id = 0;
  std::string name;
  std::string fingerprint;
  std::uint32_t code = 0;

  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::make_tuple(j::field("id", &PairingRequest::id), j::field("name", &PairingRequest::name),
                           j::field("fingerprint", &PairingRequest::fingerprint), j::field("code", &PairingRequest::code));
  }
};

// The state shared by the receiver, its threads and the input service.
struct RxShared {
  // emulator_factory opens injection (emulation::create in the program); clock times the
  // pairing requests.
  RxShared(Identity identity, std::string device_name, std::shared_ptr<SettingsStore> settings,
           std::shared_ptr<clipboard::ClipboardSync> clipboard, discovery::AdvertisedInputCell advertised,
           emulation::EmulatorFactory emulator_factory,
           std::shared_ptr<const support::Clock> clock = support::steady_clock());
  RxShared(const RxShared&) = delete;
  RxShared& operator=(const RxShared&) = delete;

  // Writes this device's capability (fingerprint and needs of the moment) into the
  // AdvertisedInput cell: ["consent"] while the backend starts, ["input"] when there is
  // no emulator and the last start-up failed, else [].
  void advertise();
  // The needs advertise would write now.
  std::vector<std::string> needs();
  // The connected hosts by connection id, and the undecided requests by id, as the
  // status shows them.
  std::vector<ConnectedHost> hosts();
  std::vector<PairingRequest> requests();

  const Identity identity;
  const std::string device_name;
  const std::shared_ptr<SettingsStore> settings;
  const std::shared_ptr<clipboard::ClipboardSync> clipboard;
  const discovery::AdvertisedInputCell advertised;
  const emulation::EmulatorFactory emulator_factory;
  const std::shared_ptr<const support::Clock> clock;

  // Puts an emulator in place (replacing any) or takes it away; keeps backend_name in
  // step. The only ways the emulator changes. The keys and buttons held through the old
  // emulator are released on it first.
  void install_emulator(std::unique_ptr<emulation::Emulator> made);
  void drop_emulator();

  // Absent until the start-up thread succeeds; kept across stops.
  support::Guarded<std::optional<emulation::TrackedEmulator>> emulator;
  // The name of the emulator in place; absent while there is none.
  support::Guarded<std::optional<std::string>> backend_name;
  // The error of the last failed start-up; cleared by a successful one.
  support::Guarded<std::optional<std::string>> backend_error;
  // Why the receiver is not listening: start failed, or the listener died.
  support::Guarded<std::optional<std::string>> listen_error;
  // Connection id of the host whose input is injected.
  support::Guarded<std::optional<std::uint64_t>> active;
  support::Guarded<std::map<std::uint64_t, Conn>> conns;
  support::Guarded<std::map<std::uint64_t, Pending>> pending;
  // Addresses not asked about again until the given time.
  support::Guarded<std::map<std::string, support::Instant>> declined;
  // Counted from 1 for the life of the process; taken by each session when it starts.
  std::atomic<std::uint64_t> next_id{1};
  // Connections accepted and not yet finished (handshake and session).
  std::atomic<unsigned> open{0};
  // The listener runs; clearing it ends the listener and every session after its next
  // message.
  std::atomic<bool> running{false};
  std::atomic<bool> backend_starting{false};

  // Tests only: called by the listener at the start of each pass of its loop.
  std::function<void()> on_listen_pass_for_test;
};

// The receiver's part of the input status; only ever written as JSON.
struct ReceiverStatus {
  bool enabled = false;
  bool listening = false;
  std::optional<std::string> listen_error;
  std::optional<std::string> backend;
  std::optional<std::string> backend_error;
  bool backend_starting = false;
  std::vector<ConnectedHost> hosts;     // by connection id
  std::vector<PairingRequest> pending;  // by request id

  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::make_tuple(
        j::field("enabled", &ReceiverStatus::enabled), j::field("listening", &ReceiverStatus::listening),
        j::field("listen_error", &ReceiverStatus::listen_error), j::field("backend", &ReceiverStatus::backend),
        j::field("backend_error", &ReceiverStatus::backend_error),
        j::field("backend_starting", &ReceiverStatus::backend_starting), j::field("hosts", &ReceiverStatus::hosts),
        j::field("pending", &ReceiverStatus::pending));
  }
};

class InputReceiver {
 public:
  // port is 45681 in the program.
  explicit InputReceiver(std::shared_ptr<RxShared> shared, std::uint16_t port = INPUT_PORT);
  // Stops first.
  ~InputReceiver();
  InputReceiver(const InputReceiver&) = delete;
  InputReceiver& operator=(const InputReceiver&) = delete;

  // Binds 0.0.0.0:port, starts the emulation backend when there is none, publishes the
  // capability and starts "input-listener". A failure is kept in listen_error (for the
  // user, in the language of the moment) and the receiver stays stopped. Does nothing
  // while running.
  void start();
  // Ends the listener and waits for it, withdraws the capability, closes every host link
  // (each session then cleans up after itself), drops the pairing requests and clears
  // listen_error. The emulator stays for a later start. Harmless when stopped.
  void stop();
  // The receiver's status; enabled is the stored receive_enabled.
  ReceiverStatus status(bool enabled);

  // Starts the emulation start-up thread unless an emulator is there or a start-up runs.
  static void ensure_backend(const std::shared_ptr<RxShared>& shared);

  const std::shared_ptr<RxShared>& shared() const { return shared_; }
  std::optional<std::string> listen_error() const;

 private:
  void set_listen_error(std::optional<std::string> text);

  std::shared_ptr<RxShared> shared_;
  std::uint16_t port_;
  std::optional<std::thread> listener_;
};

// Runs one host session on an established link from peer_ip; returns when the session is
// over. Requires shared.running to be set for the session to go past admission.
void serve(const std::shared_ptr<RxShared>& shared, EstablishedLink link, std::string peer_ip = "127.0.0.1");

// If the host of this connection controls this device: clears the controlling host and
// releases every key and button held on this device. Sends nothing to any host.
void release_if_active(RxShared& shared, std::uint64_t connection_id);

}  // namespace quorbel::input
