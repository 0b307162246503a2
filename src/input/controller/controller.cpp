#include "input/controller/controller.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/text/json.hpp"

namespace quorbel::input {

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::controller");
  return log;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json target_json(const TargetStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["ip"] = s.ip;
  j["state"] = std::string(link_state_name(s.state));
  j["pairing_code"] = s.pairing_code ? nlohmann::ordered_json(*s.pairing_code) : nlohmann::ordered_json(nullptr);
  j["needs_confirmation"] = s.needs_confirmation;
  j["error"] = optional_text(s.error);
  return j;
}

}  // namespace

// Status texts can carry names and system errors: never let a stray byte turn a status
// poll into a failure.
std::string to_json(const TargetStatus& status) { return support::json::to_compact(target_json(status)); }

std::string to_json(const ControllerStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["capture_backend"] = optional_text(status.capture_backend);
  j["capture_error"] = optional_text(status.capture_error);
  j["active"] = optional_text(status.active);
  j["targets"] = nlohmann::ordered_json::array();
  for (const auto& t : status.targets) {
    j["targets"].push_back(target_json(t));
  }
  return support::json::to_compact(j);
}

bool handle_captured_event(Shared& shared, const capture::CapturedEvent& event) {
  auto locked = shared.core.lock();
  if (!locked) {
    return false;
  }
  Core& core = **locked;
  if (const auto* key = std::get_if<capture::CapturedEvent::Key>(&event.value)) {
    auto outcome = core.tracker.on_key(key->code, key->pressed);
    switch (outcome.kind) {
      case KeyOutcome::Kind::Fire:
        shared.apply_action(core, outcome.action);
        return true;
      case KeyOutcome::Kind::Swallow:
        return true;
      case KeyOutcome::Kind::Repeat:
        return core.engaged;
      case KeyOutcome::Kind::Pass:
        break;
    }
  }

  const bool was_engaged = core.engaged;
  shared.maybe_engage(core);
  if (was_engaged && core.active) {
    shared.send_to(*core.active, message_for(event, core.pointer_speed));
    return true;
  }
  return core.engaged;
}

InputController::InputController(Identity identity, std::string device_name, std::shared_ptr<Shared> shared,
                                 std::shared_ptr<SettingsStore> settings, PeerResolver resolver,
                                 capture::CaptureFactory capture_start, LinkTiming timing)
    : identity_(std::move(identity)),
      device_name_(std::move(device_name)),
      shared_(std::move(shared)),
      settings_(std::move(settings)),
      resolver_(std::move(resolver)),
      capture_start_(std::move(capture_start)),
      timing_(timing) {}

InputController::~InputController() { stop(); }

void InputController::apply(const InputSettings& settings) {
  if (!settings.host_enabled) {
    stop();
    return;
  }
  enabled_ = true;

  if (auto locked = shared_->core.lock()) {
    Core& core = **locked;
    std::vector<std::pair<std::vector<std::uint16_t>, HotkeyAction>> bindings;
    bindings.emplace_back(settings.local_hotkey, HotkeyAction::local());
    if (!settings.cycle_hotkey.empty()) {
      bindings.emplace_back(settings.cycle_hotkey, HotkeyAction::cycle());
    }
    for (const auto& target : settings.targets) {
      bindings.emplace_back(target.hotkey, HotkeyAction::target(target.id));
    }
    core.tracker.set_bindings(bindings);
    core.pointer_speed = settings.pointer_speed;
    core.order.clear();
    for (const auto& target : settings.targets) {
      core.order.push_back(target.id);
    }
  }

  std::map<std::string, const InputTarget*> by_id;
  for (const auto& target : settings.targets) {
    by_id[target.id] = &target;  // a repeated id: the last one counts
  }

  std::vector<std::string> remove;
  for (auto& [id, worker] : workers_) {
    auto found = by_id.find(id);
    if (found == by_id.end()) {
      remove.push_back(id);
      continue;
    }
    auto copy = worker.target->lock();
    if (!copy) {
      remove.push_back(id);
      continue;
    }
    const InputTarget& wanted = *found->second;
    if ((*copy)->ip != wanted.ip || (*copy)->fingerprint != wanted.fingerprint) {
      remove.push_back(id);
    }
  }
  for (const auto& id : remove) {
    auto node = workers_.extract(id);
    node.mapped().shutdown();
    shared_->on_link_down(id);
    if (auto table = shared_->targets.lock()) {
      (*table)->erase(id);
    }
  }

  for (const auto& target : settings.targets) {
    if (auto table = shared_->targets.lock()) {
      auto it = (*table)->find(target.id);
      if (it != (*table)->end()) {
        it->second.name = target.name;
      }
    }
    if (workers_.contains(target.id)) {
      continue;
    }
    if (auto table = shared_->targets.lock()) {
      TargetLink record;
      record.id = target.id;
      record.name = target.name;
      record.ip = target.ip;
      (**table)[target.id] = std::move(record);
    }
    // The worker copies the target as it stands in the settings (for a repeated id, the
    // last one, like the lookup above).
    workers_.emplace(target.id, spawn_worker(*by_id.at(target.id)));
  }

  if (!capture_ && capture_start_) {
    capture::CaptureCallback callback = [shared = shared_](const capture::CapturedEvent& event) {
      return handle_captured_event(*shared, event);
    };
    auto started = capture_start_(std::move(callback), shared_->grab);
    if (started) {
      capture_ = std::move(*started);
      logger()->info("[INPUT] Capturing input with {}", capture_->name());
      capture_error_.reset();
    } else {
      logger()->warn("[INPUT] Capture unavailable: {}", started.error());
      capture_error_ = started.error();
    }
  }
}

Worker InputController::spawn_worker(const InputTarget& target) {
  return spawn_link_worker(target, identity_, device_name_, shared_, settings_, resolver_, timing_);
}

void InputController::stop() {
  if (auto locked = shared_->core.lock()) {
    shared_->switch_to(**locked, std::nullopt);
    (*locked)->tracker.reset();
  }
  if (auto backend = std::move(capture_)) {
    backend->stop();
  }
  auto workers = std::move(workers_);
  workers_.clear();
  for (auto& [id, worker] : workers) {
    worker.shutdown();
  }
  workers.clear();
  if (auto table = shared_->targets.lock()) {
    (*table)->clear();
  }
  enabled_ = false;
  capture_error_.reset();
}

void InputController::drop_capture() {
  if (auto backend = std::move(capture_)) {
    backend->stop();
  }
  capture_error_.reset();
}

ControllerStatus InputController::status() {
  std::vector<std::string> order;
  std::optional<std::string> active;
  if (auto locked = shared_->core.lock()) {
    order = (*locked)->order;
    active = (*locked)->active;
  }
  ControllerStatus out;
  auto table = shared_->targets.lock();
  if (table) {
    for (const auto& id : order) {
      auto it = (*table)->find(id);
      if (it == (*table)->end()) {
        continue;
      }
      const auto& r = it->second;
      out.targets.push_back({r.id, r.name, r.ip, r.state, r.pairing_code, r.needs_confirmation, r.error});
    }
  }
  out.enabled = enabled_;
  out.capture_backend = capture_ ? std::optional<std::string>(std::string(capture_->name())) : std::nullopt;
  out.capture_error = capture_error_;
  out.active = std::move(active);
  return out;
}

}  // namespace quorbel::input
