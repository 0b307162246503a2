#pragma once
// One link worker per configured target: finds the target's address, opens the secure
// link, pins the target's key the first time and holds it to that key afterwards, follows
// the pairing answers through a reader thread, writes queued messages (input ahead of
// clipboard chunks) with a keep-alive ping at least once a second, and tries again after a
// failure with a growing delay.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "input/settings/config.hpp"
#include "input/controller/controller_state.hpp"
#include "input/link/secure.hpp"
#include "input/settings/settings_store.hpp"
#include "support/guarded.hpp"

namespace quorbel::input {

// The shell's lookup from a pinned fingerprint to the device's current address.
using PeerResolver = std::function<std::optional<std::string>(const std::string& fingerprint)>;

// Delays between attempts.
struct LinkTiming {
  std::chrono::milliseconds initial_backoff{500};  // also the pause after a normal end
  std::chrono::milliseconds max_backoff{3000};
  std::chrono::milliseconds refused_pause{15000};  // after a decline or a changed key
  std::chrono::milliseconds wait_step{100};        // a stop is noticed within one step
  std::chrono::milliseconds ping_interval{1000};
};

// The writer's view of a link's queue: every input message in the order queued, ahead of
// the clipboard chunks, which wait in a list of their own and go out one at a time, in
// their order, whenever no other message is waiting.
class LinkOutbox {
 public:
  explicit LinkOutbox(LinkQueue& queue) : queue_(queue) {}

  enum class Status { Message, Idle, Closed };
  struct Next {
    Status status;
    std::optional<InputMsg> message;
  };
  // The next message to write. Waits until the deadline only while no chunk is waiting;
  // Idle when nothing is to be sent by then, Closed when the queue has no sender left.
  Next next(std::chrono::steady_clock::time_point deadline);

  std::size_t chunks_waiting() const { return chunks_.size(); }

 private:
  LinkQueue& queue_;
  std::deque<InputMsg> chunks_;
};

// The controller's handle on one worker.
struct Worker {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<support::Guarded<std::optional<LinkSender>>> link =
      std::make_shared<support::Guarded<std::optional<LinkSender>>>();
  std::optional<std::thread> thread;
  std::shared_ptr<support::Guarded<InputTarget>> target;

  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  ~Worker();

  // Sets the stop flag, closes a live link (waking its reader and writer) and waits for
  // the thread.
  void shutdown();
};

// How one attempt ended.
enum class AttemptEnd { Failed, EndedNormally, EndedDeclined, KeyChanged };

struct WorkerCtx {
  std::string id;
  Identity identity;
  std::string device_name;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<SettingsStore> settings;
  PeerResolver resolver;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<support::Guarded<std::optional<LinkSender>>> link;
  std::shared_ptr<support::Guarded<InputTarget>> target;
  LinkTiming timing;

  // The worker thread's body: attempts until the stop flag is set.
  void run();

  struct Attempt {
    AttemptEnd end;
    std::string error;  // for Failed
  };
  Attempt connect_once();

  // After the thread body ended by an exception: the worker stops, the target shows as
  // disconnected with the text as its error, and nothing of its link stays published.
  void died(const std::string& what);

 private:
  void wait(std::chrono::milliseconds total) const;
  // The target's record shows no link (with error as its error when given); the link's
  // clipboard peer, slot and control go.
  void withdraw_record(std::optional<std::string> error);
  void withdraw_link();
  Attempt run_link(EstablishedLink established);
};

// Builds the worker for a target and starts its thread "input-link-<id>" (cut to 15
// characters). A thread that cannot start leaves the worker without one.
Worker spawn_link_worker(const InputTarget& target, const Identity& identity, const std::string& device_name,
                         std::shared_ptr<Shared> shared, std::shared_ptr<SettingsStore> settings,
                         PeerResolver resolver, LinkTiming timing = {});

}  // namespace quorbel::input
