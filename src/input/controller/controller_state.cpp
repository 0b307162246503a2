#include "input/controller/controller_state.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "i18n/i18n.hpp"
#include "support/log.hpp"

namespace quorbel::input {

namespace {
const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::controller");
  return log;
}

// Runs `change` on the target's record under the table lock; nothing happens when the lock
// is poisoned or the target is not in the table.
template <class F>
void update_target(support::Guarded<TargetTable>& targets, const std::string& id, F&& change) {
  auto table = targets.lock();
  if (!table) {
    return;
  }
  auto it = (*table)->find(id);
  if (it != (*table)->end()) {
    change(it->second);
  }
}
}  // namespace

InputMsg message_for(const capture::CapturedEvent& event, float pointer_speed) {
  return std::visit(
      [pointer_speed](const auto& e) -> InputMsg {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, capture::CapturedEvent::Motion>) {
          return InputMsg{InputMsg::Motion{e.dx * pointer_speed, e.dy * pointer_speed}};
        } else if constexpr (std::is_same_v<E, capture::CapturedEvent::Button>) {
          return InputMsg{InputMsg::Button{e.code, e.pressed}};
        } else if constexpr (std::is_same_v<E, capture::CapturedEvent::Scroll>) {
          return InputMsg{InputMsg::Scroll{e.dx, e.dy}};
        } else {
          return InputMsg{InputMsg::Key{e.code, e.pressed}};
        }
      },
      event.value);
}

std::string_view link_state_name(LinkState state) {
  switch (state) {
    case LinkState::Disconnected:
      return "disconnected";
    case LinkState::Connecting:
      return "connecting";
    case LinkState::AwaitingApproval:
      return "awaiting_approval";
    case LinkState::ConfirmCode:
      return "confirm_code";
    case LinkState::Connected:
      return "connected";
    case LinkState::Rejected:
      return "rejected";
    case LinkState::KeyMismatch:
      return "key_mismatch";
  }
  return "disconnected";
}

Shared::Shared(capture::GrabFlag grab_flag, std::shared_ptr<clipboard::ClipboardSync> clipboard_sync,
               std::shared_ptr<const support::Clock> clock)
    : grab(std::move(grab_flag)), clipboard(std::move(clipboard_sync)), clock_(std::move(clock)) {}

void Shared::switch_to(Core& core, std::optional<std::string> next) {
  if (!core.active) {
    if (!next) {
      return;
    }
    core.engaged = false;
    core.switched_at = clock_->now();
  } else {
    if (next && *next == *core.active) {
      return;
    }
    std::string old = std::move(*core.active);
    core.active.reset();
    if (core.engaged) {
      send_to(old, InputMsg{InputMsg::Leave{}});
    }
    logger()->info("[INPUT] Released control of {}", old);
    core.engaged = false;
    core.switched_at = next ? std::optional(clock_->now()) : std::nullopt;
  }
  grab->store(false);
  core.active = std::move(next);
  if (core.active) {
    logger()->info("[INPUT] Switching control to {}", *core.active);
  }
  maybe_engage(core);
}

void Shared::maybe_engage(Core& core) {
  if (core.engaged || !core.active) {
    return;
  }
  if (!core.tracker.held().empty()) {
    if (!core.switched_at) {
      return;
    }
    if (clock_->now() - *core.switched_at < ENGAGE_HELD_TIMEOUT) {
      return;
    }
    logger()->info("[INPUT] Keys still reported held; switching anyway");
    core.tracker.reset();
  }
  core.switched_at.reset();
  grab->exchange(true);
  if (clipboard) {
    clipboard->shared->command(clipboard::Cmd::check());
  }
  send_to(*core.active, InputMsg{InputMsg::Enter{}});
  core.engaged = true;
}

void Shared::apply_action(Core& core, const HotkeyAction& action) {
  logger()->info("[INPUT] Hotkey: {}", action.debug());
  if (action.is_local()) {
    switch_to(core, std::nullopt);
    return;
  }
  if (const auto* id = action.target_id()) {
    if (is_connected(*id)) {
      switch_to(core, *id);
    } else {
      logger()->info("[INPUT] Hotkey for {} ignored: not connected", *id);
    }
    return;
  }
  // Cycle: this device, then the connected targets in settings order, then back here.
  std::vector<std::optional<std::string>> cycle{std::nullopt};
  for (const auto& id : core.order) {
    if (is_connected(id)) {
      cycle.emplace_back(id);
    }
  }
  std::size_t next = 1;
  for (std::size_t p = 0; p < cycle.size(); ++p) {
    if (cycle[p] == core.active) {
      next = p + 1;
      break;
    }
  }
  switch_to(core, cycle[next % cycle.size()]);
}

void Shared::on_release(const std::string& id) {
  auto locked = core.lock();
  if (!locked) {
    return;
  }
  auto& c = **locked;
  if (c.active && *c.active == id) {
    logger()->info("[INPUT] {} took back control; control returns here", id);
    switch_to(c, std::nullopt);
  }
}

void Shared::on_link_down(const std::string& id) {
  auto locked = core.lock();
  if (!locked) {
    return;
  }
  auto& c = **locked;
  if (c.active && *c.active == id) {
    logger()->warn("[INPUT] Lost the link to {}; control returns here", id);
    c.engaged = false;
    switch_to(c, std::nullopt);
  }
}

bool Shared::is_connected(const std::string& id) {
  auto table = targets.lock();
  if (!table) {
    return false;
  }
  auto it = (*table)->find(id);
  return it != (*table)->end() && it->second.sender.has_value();
}

void Shared::send_to(const std::string& id, InputMsg message) {
  // A non-finite pointer or scroll amount (a huge motion times the pointer speed) would be
  // refused by the encoder, and a failed send ends the link; the event is dropped here.
  if (const auto* motion = message.get_if<InputMsg::Motion>()) {
    if (!std::isfinite(motion->dx) || !std::isfinite(motion->dy)) {
      return;
    }
  } else if (const auto* scroll = message.get_if<InputMsg::Scroll>()) {
    if (!std::isfinite(scroll->dx) || !std::isfinite(scroll->dy)) {
      return;
    }
  }
  update_target(targets, id, [&](TargetLink& record) {
    if (record.sender) {
      (void)record.sender->send(std::move(message));
    }
  });
}

bool Shared::accept(const std::string& id, const LinkQueueSender& sender) {
  auto table = targets.lock();
  if (!table) {
    return false;
  }
  auto it = (*table)->find(id);
  if (it == (*table)->end()) {
    return false;
  }
  auto& record = it->second;
  if (record.needs_confirmation) {
    record.held_sender = sender;
    record.state = LinkState::ConfirmCode;
    record.error.reset();
    return false;
  }
  link_up(id, record, sender);
  return true;
}

void Shared::link_up(const std::string& id, TargetLink& record, LinkQueueSender sender) {
  if (clipboard) {
    clipboard->add_peer(fmt::format("target:{}", id), [tx = sender](const clipboard::ClipboardChunk& chunk) {
      return tx.send(InputMsg{chunk});
    });
  }
  record.state = LinkState::Connected;
  record.pairing_code.reset();
  record.error.reset();
  record.sender = std::move(sender);
}

void Shared::set_status_pending(const std::string& id, std::uint32_t code) {
  update_target(targets, id, [&](TargetLink& record) {
    record.state = LinkState::AwaitingApproval;
    record.pairing_code = code;
    record.error.reset();
  });
}

void Shared::set_status_declined(const std::string& id) {
  update_target(targets, id, [](TargetLink& record) {
    record.state = LinkState::Rejected;
    record.pairing_code.reset();
    record.error = i18n::tr("The other device declined pairing", "O outro dispositivo recusou o pareamento");
  });
}

}  // namespace quorbel::input
