#pragma once
// Clipboard sharing between linked devices. While at least one peer (the other end of
// an input link) is registered, a change of the local clipboard goes to every peer as
// one transfer of chunks, and content received complete from a peer is written to the
// local clipboard and passed on to the other peers.
//
// ClipboardSync is the front: peers with their send functions, reassembly of incoming
// chunks, and the worker thread "clipboard" that alone touches the system clipboard
// through a ClipboardBackend made by the factory it is given.
//
// Lock order: ClipboardSync's worker lock may be held while one of Shared's locks is
// taken; Shared's locks (peers, error, transfers, commands) are never held two at once,
// and none is held while a peer's callback runs. Callers may hold their own link-table
// lock when they add or remove peers: it comes before the peer lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "input/clipboard/clipboard.hpp"
#include "support/guarded.hpp"

namespace quorbel::input::clipboard {

// A command for the worker.
struct Cmd {
  enum class Kind {
    Check,         // read the clipboard at once, images and copied files included
    PeersChanged,  // the peer list changed
    Apply,         // content received complete from a peer
    Stop,          // end the worker
  };
  Kind kind = Kind::Check;
  Content content;   // Apply
  std::string peer;  // Apply: the peer it came from

  static Cmd check() { return {Kind::Check, {}, {}}; }
  static Cmd peers_changed() { return {Kind::PeersChanged, {}, {}}; }
  static Cmd apply(Content content, std::string peer) { return {Kind::Apply, std::move(content), std::move(peer)}; }
  static Cmd stop() { return {Kind::Stop, {}, {}}; }
};

// The worker's first-in first-out command channel with one sending end. What peers can
// queue is bounded: a newer complete content from a peer replaces that peer's content
// still waiting, and a Check or PeersChanged already waiting absorbs a new one (the
// waiting one runs later than the new one would have, so nothing is missed).
class CommandChannel {
 public:
  // Queues a command; false when the worker has ended. Never blocks.
  bool send(Cmd cmd);
  // The next command, waiting at most timeout (forever when none). Gives nullopt on a
  // timeout and sets closed when the sending end is gone and nothing is left.
  std::optional<Cmd> receive(std::optional<std::chrono::milliseconds> timeout, bool& closed);
  // The sending end is released: the worker ends once it has taken what is queued.
  void close_sender();
  // The worker has ended: later sends fail and their commands are discarded.
  void close_receiver();
  // Switching off asks the worker to cut a transfer short between two chunks, so the
  // switch never waits for a large image to reach a slow peer.
  void request_stop() { stop_requested_.store(true); }
  bool stop_requested() const { return stop_requested_.load(); }
  // Commands waiting (for tests of the bound).
  std::size_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Cmd> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::atomic<bool> stop_requested_{false};
};

using PeerList = std::vector<std::pair<std::string, PeerSendCallback>>;
using TransferKey = std::pair<std::string, std::uint32_t>;  // (peer name, transfer id)

// What the service shares with its worker. Each field has its own lock.
struct Shared {
  support::Guarded<PeerList> peers;
  // Why sharing is unavailable (the worker could not open the clipboard).
  support::Guarded<std::optional<std::string>> error;
  // Incoming transfers not yet complete.
  support::Guarded<std::map<TransferKey, std::vector<std::uint8_t>>> transfers;
  // The sending end of the running worker's channel; null while no worker runs.
  support::Guarded<std::shared_ptr<CommandChannel>> commands;
  // Id of the next outgoing transfer; wraps at 2^32.
  std::atomic<std::uint32_t> next_transfer_id{0};
  std::atomic<bool> enabled{false};
  // True while a worker thread runs its loop; false once it has ended, also by a fault
  // (whose text is then in error).
  std::atomic<bool> running{false};

  // Posts a command to the worker; discarded silently when no worker takes commands.
  void command(Cmd cmd);
};

// The clipboard sharing service: one per process, shared by the input service and both
// input sides through a shared_ptr. Releasing the last handle switches it off.
class ClipboardSync {
 public:
  // Stopped: no peers, no worker, a random first transfer id. Starts no thread.
  explicit ClipboardSync(ClipboardBackendFactory factory);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // Only a change acts: off to on starts the worker thread "clipboard"; on to off stops
  // it, waits for it, and forgets pending transfers and the error. Waits for the
  // current command (a peer callback may be writing to its link).
  void set_enabled(bool on);
  bool enabled() const { return shared->enabled.load(); }
  // Whether a worker is running now (false after it ended by a fault or could not open
  // the clipboard, although the service stays on until switched off).
  bool running() const { return shared->running.load(); }

  // Why sharing is unavailable; none when it is not known to be.
  std::optional<std::string> error();

  // Registers a peer, replacing one of the same name (the new one goes last). From now
  // on the worker may call send from its own thread.
  void add_peer(std::string name, PeerSendCallback send);
  // Forgets a peer and its incomplete incoming transfers; harmless when unknown.
  void remove_peer(std::string_view name);

  // One received chunk of a registered peer. Assembles transfers and hands complete
  // content to the worker; drops chunks of unknown peers, of unknown kinds, over the
  // limit of their kind, or arriving while off. Never fails towards the caller.
  void on_chunk(std::string_view peer, std::uint32_t transfer_id, std::uint8_t kind, std::uint32_t total,
                std::span<const std::uint8_t> data);

  // The number of incoming transfers waiting for more chunks (of one peer, or of all).
  std::size_t pending_transfers();
  std::size_t pending_transfers(std::string_view peer);

  // Reached by the input core for Cmd::Check: shared->command(Cmd::check()).
  const std::shared_ptr<Shared> shared;

 private:
  const std::shared_ptr<const ClipboardBackendFactory> factory_;
  support::Guarded<std::optional<std::thread>> worker_;
};

}  // namespace quorbel::input::clipboard
