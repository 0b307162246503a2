#pragma once
// How a target list edited in the UI keeps what this device learned about each target:
// the pinned fingerprint, and the user's confirmation of the pairing code as long as the
// key stays the same.

#include <vector>

#include "input/settings/config.hpp"

namespace quorbel::input {

// The target to store for one target sent by the UI. Matched by id (exact) against the
// first stored target with that id: an unknown id is stored unconfirmed; a known one takes
// the stored fingerprint when it sends none, and stays confirmed only when it was and the
// fingerprint is unchanged. The confirmation the UI sends is never used.
InputTarget merge_target(const InputTarget& incoming, const std::vector<InputTarget>& stored);

// The settings to store when the UI saves incoming: its roles, hotkeys, pointer speed,
// clipboard choice and targets (each merged), with the trusted hosts and the portal token
// kept as stored, since the UI cannot change those. incoming is sanitised first.
void merge_ui_settings(InputSettings& stored, const InputSettings& incoming);

}  // namespace quorbel::input
