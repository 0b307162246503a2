#include "input/controller/controller_link.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace quorbel::input {

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::controller");
  return log;
}

// Everything the reader thread of one live link works with.
struct ReaderCtx {
  LinkReceiver receiver;
  LinkQueueSender queue;
  std::string id;
  std::string peer_name;
  std::string clipboard_peer;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<std::atomic<bool>> declined;
  std::uint32_t code;

  void run() {
    for (;;) {
      auto message = receiver.recv();
      if (!message) {
        logger()->info("[INPUT] Link to {} ended: {}", id, message.error());
        done->store(true);
        return;
      }
      const auto& value = message->value;
      if (std::holds_alternative<InputMsg::PairingPending>(value)) {
        // The code shown is this side's own, not the one the target sent.
        shared->set_status_pending(id, code);
      } else if (std::holds_alternative<InputMsg::PairingAccepted>(value)) {
        if (shared->accept(id, queue)) {
          logger()->info("[INPUT] Linked to {} ({})", peer_name, id);
        } else {
          logger()->info("[INPUT] {} ({}) accepted; waiting for the code to be confirmed here", peer_name, id);
        }
      } else if (std::holds_alternative<InputMsg::PairingDeclined>(value)) {
        declined->store(true);
        shared->set_status_declined(id);
        done->store(true);
        return;
      } else if (std::holds_alternative<InputMsg::ControlReleased>(value)) {
        shared->on_release(id);
      } else if (const auto* chunk = std::get_if<InputMsg::ClipboardChunk>(&value)) {
        if (shared->clipboard) {
          shared->clipboard->on_chunk(clipboard_peer, chunk->transfer_id, chunk->kind, chunk->total, chunk->data);
        }
      }
    }
  }
};

}  // namespace

LinkOutbox::Next LinkOutbox::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto got = chunks_.empty() ? queue_.recv_until(deadline) : queue_.try_recv();
    if (got.status == LinkQueue::Status::Item) {
      if (got.item->is<InputMsg::ClipboardChunk>()) {
        chunks_.push_back(std::move(*got.item));
        continue;
      }
      return {Status::Message, std::move(got.item)};
    }
    if (got.status == LinkQueue::Status::Disconnected) {
      return {Status::Closed, std::nullopt};
    }
    if (chunks_.empty()) {
      return {Status::Idle, std::nullopt};
    }
    Next out{Status::Message, std::move(chunks_.front())};
    chunks_.pop_front();
    return out;
  }
}

Worker::~Worker() {
  if (thread && thread->joinable()) {
    shutdown();
  }
}

void Worker::shutdown() {
  if (stop) {
    stop->store(true);
  }
  if (link) {
    if (auto slot = link->lock()) {
      if (auto& sender = **slot) {
        sender->close();
      }
    }
  }
  if (thread && thread->joinable()) {
    thread->join();
  }
  thread.reset();
}

void WorkerCtx::wait(std::chrono::milliseconds total) const {
  auto left = total;
  while (left.count() > 0) {
    if (stop->load()) {
      return;
    }
    const auto step = std::min(left, timing.wait_step);
    std::this_thread::sleep_for(step);
    left -= step;
  }
}

void WorkerCtx::run() {
  auto backoff = timing.initial_backoff;
  while (!stop->load()) {
    auto attempt = connect_once();
    switch (attempt.end) {
      case AttemptEnd::Failed: {
        logger()->debug("[INPUT] {}: {}", id, attempt.error);
        if (auto table = shared->targets.lock()) {
          auto it = (*table)->find(id);
          if (it != (*table)->end()) {
            it->second.pairing_code.reset();
            it->second.needs_confirmation = false;
            it->second.state = LinkState::Disconnected;
            it->second.error = attempt.error;
          }
        }
        backoff = std::min(backoff * 2, timing.max_backoff);
        wait(backoff);
        break;
      }
      case AttemptEnd::EndedNormally:
        backoff = timing.initial_backoff;
        wait(timing.initial_backoff);
        break;
      case AttemptEnd::EndedDeclined:
      case AttemptEnd::KeyChanged:
        wait(timing.refused_pause);
        break;
    }
  }
}

WorkerCtx::Attempt WorkerCtx::connect_once() {
  InputTarget copy;
  {
    auto locked = target->lock();
    if (!locked) {
      return {AttemptEnd::Failed, "poisoned"};
    }
    copy = **locked;
  }

  std::string address;
  if (copy.fingerprint && resolver) {
    if (auto found = resolver(*copy.fingerprint)) {
      address = std::move(*found);
    }
  }
  if (address.empty()) {
    address = copy.ip;
  }
  if (address.empty()) {
    return {AttemptEnd::Failed,
            i18n::tr("No address for this device yet", "Ainda não há endereço para este dispositivo")};
  }

  if (auto table = shared->targets.lock()) {
    auto it = (*table)->find(id);
    if (it != (*table)->end()) {
      it->second.state = LinkState::Connecting;
      it->second.ip = address;
    }
  }

  auto established = connect(address, identity, device_name);
  if (!established) {
    return {AttemptEnd::Failed, established.error()};
  }

  if (!copy.fingerprint) {
    // First link to this target: pin the key it presented.
    if (auto locked = target->lock()) {
      (*locked)->fingerprint = established->peer_fingerprint;
    }
    if (settings) {
      settings->update([&](InputSettings& stored) {
        for (auto& t : stored.targets) {
          if (t.id == id) {
            t.fingerprint = established->peer_fingerprint;
            t.confirmed = false;
            break;
          }
        }
      });
    }
  } else if (!same_fingerprint(*copy.fingerprint, established->peer_fingerprint)) {
    if (auto table = shared->targets.lock()) {
      auto it = (*table)->find(id);
      if (it != (*table)->end()) {
        it->second.state = LinkState::KeyMismatch;
        it->second.error = i18n::tr(
            fmt::format("{} has a different identity than the paired device; remove and re-add it if this is "
                        "expected",
                        address),
            fmt::format("{} tem uma identidade diferente da do dispositivo pareado; remova e adicione de novo "
                        "se isso for esperado",
                        address));
      }
    }
    established->sender.close();
    return {AttemptEnd::KeyChanged, {}};
  }

  bool needs_confirmation = true;
  if (settings) {
    const auto stored = settings->get();
    needs_confirmation = std::none_of(stored.targets.begin(), stored.targets.end(),
                                      [&](const InputTarget& t) { return t.id == id && t.confirmed; });
  }
  if (auto table = shared->targets.lock()) {
    auto it = (*table)->find(id);
    if (it != (*table)->end()) {
      it->second.needs_confirmation = needs_confirmation;
      it->second.pairing_code =
          needs_confirmation ? std::optional<std::uint32_t>(established->code) : std::nullopt;
    }
  }

  return run_link(std::move(*established));
}

WorkerCtx::Attempt WorkerCtx::run_link(EstablishedLink established) {
  LinkSender sender = established.sender;
  if (auto slot = link->lock()) {
    **slot = sender;
  }

  LinkQueue queue;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto declined = std::make_shared<std::atomic<bool>>(false);
  const std::string clipboard_peer = fmt::format("target:{}", id);

  auto reader_ctx = std::make_shared<ReaderCtx>(ReaderCtx{std::move(established.receiver), queue.sender(), id,
                                                          established.peer_name, clipboard_peer, shared, done,
                                                          declined, established.code});
  // Failing to start the reader is a fatal error of this worker; it unwinds to the thread
  // body, which logs it.
  std::thread reader([reader_ctx] {
    support::run_guarded(logger(), "[INPUT]", [&] { reader_ctx->run(); });
    reader_ctx->done->store(true);
  });
  reader_ctx.reset();
  // Should anything below throw, the reader is still woken and joined before unwinding.
  struct ReaderJoin {
    std::thread& reader;
    const LinkSender& sender;
    ~ReaderJoin() {
      if (reader.joinable()) {
        sender.close();
        reader.join();
      }
    }
  } reader_join{reader, sender};

  LinkOutbox outbox(queue);
  auto last_ping = std::chrono::steady_clock::now();
  for (;;) {
    if (stop->load() || done->load()) {
      break;
    }
    auto next = outbox.next(last_ping + timing.ping_interval);
    if (next.status == LinkOutbox::Status::Closed) {
      break;
    }
    if (next.status == LinkOutbox::Status::Message) {
      if (auto sent = sender.send(*next.message); !sent) {
        logger()->info("[INPUT] Sending to {} failed: {}", id, sent.error());
        break;
      }
    }
    if (std::chrono::steady_clock::now() - last_ping >= timing.ping_interval) {
      if (auto pinged = sender.send(InputMsg{InputMsg::Ping{}}); !pinged) {
        logger()->info("[INPUT] Ping to {} failed: {}", id, pinged.error());
        break;
      }
      last_ping = std::chrono::steady_clock::now();
    }
  }

  withdraw_record(std::nullopt);
  sender.close();
  reader.join();
  withdraw_link();
  return {declined->load() ? AttemptEnd::EndedDeclined : AttemptEnd::EndedNormally, {}};
}

void WorkerCtx::withdraw_record(std::optional<std::string> error) {
  auto table = shared->targets.lock();
  if (!table) {
    return;
  }
  auto it = (*table)->find(id);
  if (it == (*table)->end()) {
    return;
  }
  auto& record = it->second;
  record.sender.reset();
  record.held_sender.reset();
  // A decline stays visible after a normal end; a failed worker shows its failure.
  if (record.state != LinkState::Rejected || error) {
    record.state = LinkState::Disconnected;
  }
  if (error) {
    record.error = std::move(error);
  }
  record.pairing_code.reset();
  record.needs_confirmation = false;
}

void WorkerCtx::withdraw_link() {
  if (shared->clipboard) {
    shared->clipboard->remove_peer(fmt::format("target:{}", id));
  }
  if (auto slot = link->lock()) {
    if (auto& sender = **slot) {
      sender->close();
    }
    (*slot)->reset();
  }
  shared->on_link_down(id);
}

void WorkerCtx::died(const std::string& what) {
  stop->store(true);
  withdraw_record(fmt::format("Link worker failed: {}", what));
  withdraw_link();
}

Worker spawn_link_worker(const InputTarget& target, const Identity& identity, const std::string& device_name,
                         std::shared_ptr<Shared> shared, std::shared_ptr<SettingsStore> settings,
                         PeerResolver resolver, LinkTiming timing) {
  Worker worker;
  worker.target = std::make_shared<support::Guarded<InputTarget>>(target);
  auto ctx = std::make_shared<WorkerCtx>(WorkerCtx{target.id, identity, device_name, std::move(shared),
                                                   std::move(settings), std::move(resolver), worker.stop,
                                                   worker.link, worker.target, timing});
  try {
    worker.thread = support::spawn(fmt::format("input-link-{}", target.id), logger(), "[INPUT]", [ctx] {
      try {
        ctx->run();
      } catch (const std::exception& e) {
        ctx->died(e.what());
        throw;  // logged by the thread's guard
      } catch (...) {
        ctx->died("unknown exception");
        throw;
      }
    });
  } catch (const std::system_error&) {
    // The target then stays connecting until its worker is removed.
  }
  return worker;
}

}  // namespace quorbel::input
