#pragma once
// Hotkey recognition on the controlling device. KeyTracker follows every captured key
// event, notices when a configured chord becomes complete and tells the capture callback
// what to do with the event. It knows nothing of targets or links; it runs under the
// controller's core lock for every key event, so it does no I/O and no logging.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quorbel::input {

// What a completed chord asks for.
class HotkeyAction {
 public:
  struct Local {
    bool operator==(const Local&) const = default;
  };
  struct Target {
    std::string id;
    bool operator==(const Target&) const = default;
  };
  struct Cycle {
    bool operator==(const Cycle&) const = default;
  };
  using Value = std::variant<Local, Target, Cycle>;

  HotkeyAction() = default;
  HotkeyAction(Value value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  static HotkeyAction local() { return HotkeyAction(Local{}); }
  static HotkeyAction target(std::string id) { return HotkeyAction(Target{std::move(id)}); }
  static HotkeyAction cycle() { return HotkeyAction(Cycle{}); }

  const Value& value() const { return value_; }
  bool is_local() const { return std::holds_alternative<Local>(value_); }
  bool is_cycle() const { return std::holds_alternative<Cycle>(value_); }
  // The target id of a Target action, else nullptr.
  const std::string* target_id() const;

  // Debug form for logs: Local, Cycle, or Target("id").
  std::string debug() const;

  bool operator==(const HotkeyAction&) const = default;

 private:
  Value value_ = Local{};
};

// The tracker's answer for one key event.
struct KeyOutcome {
  enum class Kind : std::uint8_t {
    Fire,     // a binding became complete with this press; action holds it
    Pass,     // an ordinary key event
    Repeat,   // another press of a held key that fired nothing (auto-repeat)
    Swallow,  // a repeat or the release of the key that fired a binding
  };
  Kind kind = Kind::Pass;
  HotkeyAction action;  // meaningful for Fire only

  static KeyOutcome fire(HotkeyAction a) { return {Kind::Fire, std::move(a)}; }
  static KeyOutcome pass() { return {Kind::Pass, {}}; }
  static KeyOutcome repeat() { return {Kind::Repeat, {}}; }
  static KeyOutcome swallow() { return {Kind::Swallow, {}}; }
  bool operator==(const KeyOutcome&) const = default;
};

class KeyTracker {
 public:
  struct Binding {
    std::set<std::uint16_t> keys;  // normalised codes, never empty
    HotkeyAction action;
  };

  // Replaces the bindings. Empty key lists are dropped; each list is normalised and made a
  // set. Order is kept: on a tie in key count the later binding wins. Held keys stay.
  void set_bindings(const std::vector<std::pair<std::vector<std::uint16_t>, HotkeyAction>>& bindings);

  KeyOutcome on_key(std::uint16_t code, bool pressed);

  // Forgets every key held or swallowed; the bindings stay.
  void reset();

  const std::vector<Binding>& bindings() const { return bindings_; }
  const std::unordered_set<std::uint16_t>& held() const { return held_; }
  const std::unordered_set<std::uint16_t>& swallowed() const { return swallowed_; }
  const std::set<std::uint16_t>& down() const { return down_; }

 private:
  std::vector<Binding> bindings_;
  std::unordered_set<std::uint16_t> held_;       // raw codes currently pressed
  std::unordered_set<std::uint16_t> swallowed_;  // raw codes whose press fired a binding
  std::set<std::uint16_t> down_;                 // normalised codes currently pressed
};

}  // namespace quorbel::input
