#include "input/settings/settings_merge.hpp"

#include <algorithm>
#include <utility>

namespace quorbel::input {

InputTarget merge_target(const InputTarget& incoming, const std::vector<InputTarget>& stored) {
  InputTarget out = incoming;
  auto found = std::find_if(stored.begin(), stored.end(), [&](const InputTarget& t) { return t.id == incoming.id; });
  if (found == stored.end()) {
    out.confirmed = false;
    return out;
  }
  if (!out.fingerprint) {
    out.fingerprint = found->fingerprint;
  }
  out.confirmed = found->confirmed && found->fingerprint == out.fingerprint;
  return out;
}

void merge_ui_settings(InputSettings& stored, const InputSettings& incoming_raw) {
  const InputSettings incoming = incoming_raw.sanitized();
  std::vector<InputTarget> old = std::move(stored.targets);
  stored.targets.clear();
  stored.targets.reserve(incoming.targets.size());
  for (const auto& target : incoming.targets) {
    stored.targets.push_back(merge_target(target, old));
  }
  stored.host_enabled = incoming.host_enabled;
  stored.receive_enabled = incoming.receive_enabled;
  stored.local_hotkey = incoming.local_hotkey;
  stored.cycle_hotkey = incoming.cycle_hotkey;
  stored.pointer_speed = incoming.pointer_speed;
  stored.share_clipboard = incoming.share_clipboard;
}

}  // namespace quorbel::input
