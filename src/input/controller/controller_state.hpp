#pragma once
// The controlling side's shared state: who has control, whether the controlled device has
// been told (engaged), and one link record per configured target.
//
// Lock order: `core` before `targets`, and `targets` before the clipboard service's peer
// lock. Nothing takes `core` while holding `targets`. The capture thread holds `core` for
// the whole handling of one event, so nothing here waits on the network.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/capture/capture.hpp"
#include "input/clipboard/sync.hpp"
#include "input/controller/hotkey.hpp"
#include "input/link/protocol.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "support/link_queue.hpp"

namespace quorbel::input {

using LinkQueue = support::BasicLinkQueueReceiver<InputMsg>;
using LinkQueueSender = support::BasicLinkQueueSender<InputMsg>;

// How long keys may still be reported held after a switch before the target is engaged
// anyway (a key that is stuck, or whose release capture missed).
inline constexpr auto ENGAGE_HELD_TIMEOUT = std::chrono::milliseconds(1500);

struct Core {
  KeyTracker tracker;
  std::vector<std::string> order;         // target ids in settings order
  std::optional<std::string> active;      // none: this device has control
  std::optional<support::Instant> switched_at;  // when control last moved to a target
  float pointer_speed = 1.0F;
  bool engaged = false;                   // Enter was sent to `active`; input goes there
};

enum class LinkState : std::uint8_t {
  Disconnected = 0,
  Connecting = 1,
  AwaitingApproval = 2,
  ConfirmCode = 3,
  Connected = 4,
  Rejected = 5,
  KeyMismatch = 6,
};

// The JSON name of a state ("disconnected", "awaiting_approval" ...).
std::string_view link_state_name(LinkState state);

// The message a captured event becomes on the link: motion scaled by the pointer speed,
// everything else as it came.
InputMsg message_for(const capture::CapturedEvent& event, float pointer_speed);

struct TargetLink {
  std::optional<LinkQueueSender> sender;       // present exactly while connected
  std::optional<LinkQueueSender> held_sender;  // held back until the code is confirmed here
  std::string id;
  std::string name;
  std::string ip;
  std::optional<std::string> error;
  std::optional<std::uint32_t> pairing_code;
  bool needs_confirmation = false;
  LinkState state = LinkState::Connecting;
};

using TargetTable = std::map<std::string, TargetLink>;

class Shared {
 public:
  Shared(capture::GrabFlag grab, std::shared_ptr<clipboard::ClipboardSync> clipboard,
         std::shared_ptr<const support::Clock> clock = support::steady_clock());

  capture::GrabFlag grab;
  std::shared_ptr<clipboard::ClipboardSync> clipboard;  // may be null (no clipboard service)
  support::Guarded<Core> core;
  support::Guarded<TargetTable> targets;

  // The following three run with `core` held by the caller, who passes the locked value.
  void switch_to(Core& core, std::optional<std::string> next);
  void maybe_engage(Core& core);
  void apply_action(Core& core, const HotkeyAction& action);

  // Called by a link's reader when the target gives control back.
  void on_release(const std::string& id);
  // Called when a target's link ends or its worker goes; control comes back here if that
  // target had it, without a Leave on the dead link.
  void on_link_down(const std::string& id);

  bool is_connected(const std::string& id);
  // Queues the message for the target's live link; dropped when there is none.
  void send_to(const std::string& id, InputMsg message);

  // The target accepted the pairing: true when the link came up now, false when it waits
  // for the local user's code confirmation (or the record is gone).
  bool accept(const std::string& id, const LinkQueueSender& sender);
  // Brings the link up; the caller holds `targets` and passes the record found there.
  void link_up(const std::string& id, TargetLink& record, LinkQueueSender sender);

  void set_status_pending(const std::string& id, std::uint32_t code);
  void set_status_declined(const std::string& id);

  const support::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<const support::Clock> clock_;
};

}  // namespace quorbel::input
