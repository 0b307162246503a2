// One controlling host's session on this device: admission (trusted, waiting for the
// local user, or turned away), the message loop, pairing approval, injection for the
// controlling host, clipboard exchange, and the clean-up when the link ends.

#include <algorithm>
#include <optional>
#include <utility>

#include "input/receiver/receiver.hpp"
#include "support/log.hpp"

namespace quorbel::input {

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::receiver");
  return log;
}

// Sends one clipboard chunk on a host's link; true when the write succeeded.
clipboard::PeerSendCallback peer_send(LinkSender sender) {
  return [sender = std::move(sender)](const clipboard::ClipboardChunk& chunk) {
    return sender.send(InputMsg(chunk)).has_value();
  };
}

class HostSession {
 public:
  HostSession(std::shared_ptr<RxShared> shared, EstablishedLink link, std::string address)
      : shared_(std::move(shared)),
        id_(shared_->next_id.fetch_add(1)),
        name_(std::move(link.peer_name)),
        fingerprint_(std::move(link.peer_fingerprint)),
        code_(link.code),
        sender_(std::move(link.sender)),
        receiver_(std::move(link.receiver)),
        peer_name_(fmt::format("host:{}", id_)),
        address_(std::move(address)) {}

  void run() {
    logger()->info("[INPUT] Host {} ({}) connected", name_, fingerprint_);
    if (auto conns = shared_->conns.lock()) conns->get().emplace(id_, Conn{name_, fingerprint_, sender_, code_});
    if (admit() && shared_->running.load()) loop();
    finish();
  }

 private:
  enum class Wait { Keep, End };

  // Decides trust once, from the settings of this moment. False when the session ends
  // here (turned away, or the first answer could not be sent).
  bool admit() {
    const bool trusted = shared_->settings->get().is_trusted(fingerprint_);
    request_start_ = shared_->clock->now();
    if (trusted) {
      shared_->clipboard->add_peer(peer_name_, peer_send(sender_));
      approved_ = true;
      return sender_.send(InputMsg::PairingAccepted{}).has_value();
    }
    if (declined_lately()) {
      logger()->debug("[INPUT] {} was declined lately; turning away {}", address_, name_);
      (void)sender_.send(InputMsg::PairingDeclined{});
      return false;
    }
    bool waiting = false;
    std::optional<Pending> displaced;  // this address's earlier request, or the oldest when full
    bool made_room = false;
    if (auto pending = shared_->pending.lock()) {
      auto& requests = pending->get();
      Pending mine{name_, fingerprint_, id_, code_, DECISION_UNDECIDED, address_, request_start_};
      auto same = std::find_if(requests.begin(), requests.end(),
                               [&](const auto& entry) { return entry.second.address == address_; });
      auto oldest = std::min_element(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
        return a.second.since < b.second.since;
      });
      if (same != requests.end()) {
        // Asking again replaces the address's own request and keeps its place in line.
        mine.since = same->second.since;
        displaced = same->second;
        requests.erase(same);
      } else if (requests.size() >= MAX_PENDING_REQUESTS && oldest != requests.end()) {
        displaced = oldest->second;
        made_room = true;
        requests.erase(oldest);
      }
      if (requests.size() < MAX_PENDING_REQUESTS) {
        requests.emplace(id_, std::move(mine));
        waiting = true;
      } else {
        logger()->warn("[INPUT] Too many pairing requests; turning away {}", name_);
      }
    }
    if (displaced) {
      if (made_room) {
        logger()->warn("[INPUT] Too many pairing requests; turning away {}", displaced->name);
        pause_address(displaced->address, request_start_);
      }
      end_session(displaced->id);
    }
    // Without a request table (its lock is broken) no decision could ever be recorded,
    // so the host is turned away rather than left waiting.
    if (!waiting) {
      (void)sender_.send(InputMsg::PairingDeclined{});
      return false;
    }
    return sender_.send(InputMsg::PairingPending{code_}).has_value();
  }

  bool declined_lately() {
    auto table = shared_->declined.lock();
    if (!table) return false;
    auto& paused = table->get();
    std::erase_if(paused, [&](const auto& entry) { return entry.second <= request_start_; });
    return paused.contains(address_);
  }

  void pause_address(const std::string& address, support::Instant now) {
    if (auto table = shared_->declined.lock()) table->get()[address] = now + DECLINED_PAUSE;
  }

  // Tells another waiting session's host it was declined and closes its link; that
  // session then cleans up after itself.
  void end_session(std::uint64_t id) {
    std::optional<LinkSender> other;
    if (auto conns = shared_->conns.lock()) {
      if (auto it = conns->get().find(id); it != conns->get().end()) other = it->second.sender;
    }
    if (!other) return;
    (void)other->send(InputMsg::PairingDeclined{});
    other->close();
  }

  void loop() {
    for (;;) {
      // What a host wrote while it still waited sits in the buffers ahead of anything it
      // sent once it knew: until a pause shows that backlog is read, its input and
      // clipboard go unread too.
      if (settling_ && receiver_.quiet_for(ACCEPTED_SETTLE)) settling_ = false;
      auto message = receiver_.recv();
      if (!message) {
        logger()->info("[INPUT] Host {}: {}", name_, message.error());
        return;
      }
      if (message->is<InputMsg::Ping>()) {
        if (!sender_.send(InputMsg::Pong{})) return;
      } else if (approved_ && !settling_) {
        act(*message);
      }
      // A waiting host's other messages, clipboard chunks among them, are dropped
      // unread: nothing of an unadmitted host reaches this desktop.
      if (!approved_ && check_decision() == Wait::End) return;
      if (!shared_->running.load()) return;
    }
  }

  // Looks at the local user's decision and the request's age.
  Wait check_decision() {
    std::uint8_t decision = DECISION_UNDECIDED;
    if (auto pending = shared_->pending.lock()) {
      auto found = pending->get().find(id_);
      if (found != pending->get().end()) decision = found->second.decision;
    }
    const support::Instant now = shared_->clock->now();
    const bool expired = now - request_start_ > PAIRING_TIMEOUT;
    // A recorded approval wins, however late the session looks at it.
    if (decision == DECISION_APPROVE) return approve();
    if (decision == DECISION_UNDECIDED && !expired) return Wait::Keep;
    pause_address(address_, now);
    (void)sender_.send(InputMsg::PairingDeclined{});
    return Wait::End;
  }

  Wait approve() {
    shared_->settings->update([&](InputSettings& settings) {
      std::erase_if(settings.trusted_hosts,
                    [&](const TrustedHost& host) { return same_fingerprint(host.fingerprint, fingerprint_); });
      settings.trusted_hosts.push_back(TrustedHost{fingerprint_, name_});
    });
    if (auto pending = shared_->pending.lock()) pending->get().erase(id_);
    logger()->info("[INPUT] Paired with {}", name_);
    shared_->clipboard->add_peer(peer_name_, peer_send(sender_));
    // Anything waiting to be read before the acceptance goes out was written before the
    // host could know of it (once it is out, the host's answer may arrive at any moment).
    settling_ = !receiver_.quiet_for(std::chrono::milliseconds(0));
    if (!sender_.send(InputMsg::PairingAccepted{})) return Wait::End;
    approved_ = true;
    // Anything waiting to be read at this moment was written before the host could know.
    return Wait::Keep;
  }

  // One message of an admitted host.
  void act(const InputMsg& message) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, InputMsg::Enter>) {
            enter();
          } else if constexpr (std::is_same_v<M, InputMsg::Leave>) {
            release_if_active(*shared_, id_);
            shared_->clipboard->shared->command(clipboard::Cmd::check());
          } else if constexpr (std::is_same_v<M, InputMsg::Motion>) {
            inject([&](emulation::TrackedEmulator& e) { return e.emulator->motion(m.dx, m.dy); });
          } else if constexpr (std::is_same_v<M, InputMsg::Button>) {
            inject([&](emulation::TrackedEmulator& e) { return e.button(m.code, m.pressed); });
          } else if constexpr (std::is_same_v<M, InputMsg::Scroll>) {
            inject([&](emulation::TrackedEmulator& e) { return e.emulator->scroll(m.dx, m.dy); });
          } else if constexpr (std::is_same_v<M, InputMsg::Key>) {
            inject([&](emulation::TrackedEmulator& e) { return e.key(m.code, m.pressed); });
          } else if constexpr (std::is_same_v<M, InputMsg::Text>) {
            inject([&](emulation::TrackedEmulator& e) { return e.emulator->text(m.text); });
          } else if constexpr (std::is_same_v<M, InputMsg::ClipboardChunk>) {
            shared_->clipboard->on_chunk(peer_name_, m.transfer_id, m.kind, m.total, m.data);
          }
          // Hello, Ping (answered above), Pong and the pairing and release notices are
          // not for this side.
        },
        message.value);
  }

  // This host takes control; whatever another host left pressed is released first.
  void enter() {
    auto active = shared_->active.lock();
    if (!active) return;
    if (auto emulator = shared_->emulator.lock()) {
      if (auto& tracked = emulator->get()) {
        if (active->get() && *active->get() != id_) tracked->leave();
        tracked->emulator->enter();
      }
    }
    active->get() = id_;
  }

  // Injects for the controlling host only; anything else is dropped without a word.
  template <typename Call>
  void inject(Call&& call) {
    bool controlling = false;
    if (auto active = shared_->active.lock()) controlling = active->get() == id_;
    if (!controlling) return;
    emulation::Status result;
    {
      auto emulator = shared_->emulator.lock();
      if (!emulator || !emulator->get()) return;
      result = call(*emulator->get());
    }
    if (!result) logger()->warn("[INPUT] Injection failed: {}", result.error());
  }

  void finish() {
    shared_->clipboard->remove_peer(peer_name_);
    sender_.close();
    if (auto pending = shared_->pending.lock()) pending->get().erase(id_);
    if (auto conns = shared_->conns.lock()) conns->get().erase(id_);
    release_if_active(*shared_, id_);
    logger()->info("[INPUT] Host {} disconnected", name_);
  }

  const std::shared_ptr<RxShared> shared_;
  const std::uint64_t id_;
  const std::string name_;
  const std::string fingerprint_;
  const std::uint32_t code_;
  LinkSender sender_;
  LinkReceiver receiver_;
  const std::string peer_name_;
  const std::string address_;
  support::Instant request_start_{};
  bool approved_ = false;
  bool settling_ = false;
};

}  // namespace

void serve(const std::shared_ptr<RxShared>& shared, EstablishedLink link, std::string peer_ip) {
  HostSession session(shared, std::move(link), std::move(peer_ip));
  session.run();
}

void release_if_active(RxShared& shared, std::uint64_t connection_id) {
  auto active = shared.active.lock();
  if (!active || active->get() != connection_id) return;
  active->get().reset();
  if (auto emulator = shared.emulator.lock()) {
    if (auto& tracked = emulator->get()) tracked->leave();
  }
}

}  // namespace quorbel::input
