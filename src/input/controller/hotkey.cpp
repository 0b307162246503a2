#include "input/controller/hotkey.hpp"

#include <algorithm>

#include "input/common/keys.hpp"

namespace quorbel::input {

const std::string* HotkeyAction::target_id() const {
  const auto* target = std::get_if<Target>(&value_);
  return target != nullptr ? &target->id : nullptr;
}

std::string HotkeyAction::debug() const {
  if (is_local()) {
    return "Local";
  }
  if (is_cycle()) {
    return "Cycle";
  }
  std::string out = "Target(\"";
  for (char c : *target_id()) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out += "\")";
  return out;
}

void KeyTracker::set_bindings(
    const std::vector<std::pair<std::vector<std::uint16_t>, HotkeyAction>>& bindings) {
  bindings_.clear();
  for (const auto& [codes, action] : bindings) {
    if (codes.empty()) {
      continue;
    }
    Binding binding{{}, action};
    for (auto code : codes) {
      binding.keys.insert(keys::normalize_modifier(code));
    }
    bindings_.push_back(std::move(binding));
  }
}

KeyOutcome KeyTracker::on_key(std::uint16_t code, bool pressed) {
  if (pressed) {
    if (!held_.insert(code).second) {
      return swallowed_.contains(code) ? KeyOutcome::swallow() : KeyOutcome::repeat();
    }
    const auto normalized = keys::normalize_modifier(code);
    down_.insert(normalized);
    const Binding* best = nullptr;
    for (const auto& binding : bindings_) {
      if (!binding.keys.contains(normalized)) {
        continue;
      }
      if (!std::includes(down_.begin(), down_.end(), binding.keys.begin(), binding.keys.end())) {
        continue;
      }
      // ">=" so that the later of two equally long bindings wins.
      if (best == nullptr || binding.keys.size() >= best->keys.size()) {
        best = &binding;
      }
    }
    if (best != nullptr) {
      swallowed_.insert(code);
      return KeyOutcome::fire(best->action);
    }
    return KeyOutcome::pass();
  }

  held_.erase(code);
  const auto normalized = keys::normalize_modifier(code);
  const bool twin_held = std::any_of(held_.begin(), held_.end(), [&](std::uint16_t other) {
    return keys::normalize_modifier(other) == normalized;
  });
  if (!twin_held) {
    down_.erase(normalized);
  }
  if (swallowed_.erase(code) > 0) {
    return KeyOutcome::swallow();
  }
  return KeyOutcome::pass();
}

void KeyTracker::reset() {
  held_.clear();
  swallowed_.clear();
  down_.clear();
}

}  // namespace quorbel::input
