#pragma once
// Injection through the EI protocol, on the socket a compositor's EIS server hands out.
//
// The emulator's operations only queue commands. One thread, "input-libei", owns the
// connection: it opens the session, reports the outcome to whoever waits for it, then
// turns each queued command into one EI request plus a frame on the first resumed device
// that offers the interface, and answers the server's events. The emulator never
// reconnects; a new session comes from a new emulator.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input/emulation/ei_wire.hpp"
#include "input/emulation/emulation.hpp"
#include "input/emulation/queued.hpp"
#include "input/common/keymap.hpp"
#include "support/link_queue.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::input::emulation::libei {

namespace cmd = emulation::cmd;
using emulation::Cmd;

inline constexpr std::string_view NAME = "RemoteDesktop portal (libei)";
inline constexpr std::string_view CLOSED = "the libei connection closed";
inline constexpr std::string_view NO_ANSWER = "the remote desktop portal didn't answer";

// A connected, handshaken EI session: the socket and its protocol state. Whatever else
// opened it (the portal's proxies) rides along and is released after the socket.
struct Session {
  std::shared_ptr<void> keep_alive;
  support::net::Fd socket;
  ei::Client client;
};

// Runs the EI handshake as a sending client named "Quorbel" on a stream socket (made
// non-blocking and close-on-exec here). Waits for the server without a limit of its own.
// Failures: "EI socket: {}" (not a usable stream socket) and "EI handshake: {}", whose
// placeholder is "unexpected EOF reading ei socket" when the server hangs up first.
std::expected<Session, std::string> handshake(support::net::Fd socket);

// One entry of the device list: a device the server announced and whether we emulate on it.
struct Emulating {
  std::uint64_t device = 0;
  bool active = false;
};

// The sending end of the command queue. Move-only; dropping it wakes the session thread,
// which ends once no sender is left.
class CommandSender {
 public:
  bool send(Cmd command) const;
  ~CommandSender();
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&&) noexcept = default;

 private:
  friend class CommandQueue;
  struct Wake;
  CommandSender(support::BasicLinkQueueSender<Cmd> sender, std::shared_ptr<Wake> wake);
  std::optional<support::BasicLinkQueueSender<Cmd>> sender_;
  std::shared_ptr<Wake> wake_;
};

// The receiving end, owned by the session thread: a queue plus a descriptor that becomes
// readable whenever something was queued or a sender went away.
class CommandQueue {
 public:
  CommandQueue();
  CommandSender sender() const;
  int wake_fd() const;
  // Clears the descriptor's readiness; call before taking commands.
  void drain_wake() const;
  support::BasicLinkQueueReceiver<Cmd>& receiver() { return receiver_; }

 private:
  support::BasicLinkQueueReceiver<Cmd> receiver_;
  std::shared_ptr<CommandSender::Wake> wake_;
};

// Sends one command's request and its frame on the first active device that offers the
// interface; without one the command is dropped. Does not flush.
void apply(ei::Client& client, const std::vector<Emulating>& devices, const Cmd& command);

// The session's event loop: returns when the server disconnects, the socket ends or
// fails, or every command sender is gone (then without a log line).
void run(Session& session, CommandQueue& commands);

// Opens the session on the session thread (the portal conversation, then `handshake`).
using SessionOpener = std::function<std::expected<Session, std::string>()>;

class LibeiEmulator : public QueuedEmulator<CommandSender> {
 public:
  // Starts "input-libei", which runs `open` and then the loop, and waits at most
  // `setup_bound` for the outcome. The thread is detached: when the wait gives up it
  // carries on alone and ends as soon as it finds the queue without senders. The typing
  // table is built only once the session stands. Once running, the operations fail with
  // "the libei connection closed" when the thread no longer takes commands.
  static std::expected<std::unique_ptr<LibeiEmulator>, std::string> connect(
      SessionOpener open, std::chrono::milliseconds setup_bound = std::chrono::seconds(180),
      const LookupSource& lookup = detected_lookup());

  std::string_view name() const override { return NAME; }

  LibeiEmulator(CommandSender sender, std::optional<keymap::KeyLookup> lookup)
      : QueuedEmulator(std::move(sender), std::move(lookup), CLOSED) {}
};


}  // namespace quorbel::input::emulation::libei
