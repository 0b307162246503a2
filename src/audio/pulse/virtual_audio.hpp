#pragma once
// The virtual microphone: a null sink that receiver endpoints can play into and a remap
// source on its monitor that other programs record from like any microphone. Both are
// sound-server modules loaded and unloaded with `pactl`; modules an earlier run left
// loaded are found by name and taken over.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/guarded.hpp"
#include "support/text/json.hpp"

namespace quorbel::audio {

inline constexpr std::string_view VIRTUAL_SINK_NAME = "quorbel_virtual_mic";
inline constexpr std::string_view VIRTUAL_SOURCE_NAME = "quorbel_virtual_mic_source";
inline constexpr std::string_view VIRTUAL_MIC_DESCRIPTION = "Quorbel_Virtual_Microphone";
inline constexpr std::string_view VIRTUAL_MIC_DISPLAY_NAME = "Quorbel Virtual Microphone";

struct VirtualMicStatus {
  bool is_active = false;
  std::optional<std::string> sink_name;
  std::optional<std::string> source_name;
  std::string display_name{VIRTUAL_MIC_DISPLAY_NAME};
  bool is_default = false;

  bool operator==(const VirtualMicStatus&) const = default;
  static constexpr auto json_fields() {
    using support::json::field;
    return std::make_tuple(field("is_active", &VirtualMicStatus::is_active),
                           field("sink_name", &VirtualMicStatus::sink_name),
                           field("source_name", &VirtualMicStatus::source_name),
                           field("display_name", &VirtualMicStatus::display_name),
                           field("is_default", &VirtualMicStatus::is_default));
  }
};

// One line of `pactl list short modules`.
struct LoadedModule {
  std::uint32_t index;
  std::string name;
  std::string arguments;
};

// The module lines of a listing; lines without two tabs or without a decimal index are
// skipped.
std::vector<LoadedModule> parse_module_list(std::string_view listing);

// A module index as pactl prints it: decimal u32, white space around it ignored, a
// leading '+' accepted.
std::optional<std::uint32_t> parse_module_index(std::string_view text);

// Used under the owner's mutex, so operations never overlap; each waits for its `pactl`
// children on the calling thread.
class VirtualMicManager {
 public:
  VirtualMicManager();
  ~VirtualMicManager();
  VirtualMicManager(const VirtualMicManager&) = delete;
  VirtualMicManager& operator=(const VirtualMicManager&) = delete;

  // Loads (or takes over) the sink and the source; the status, or an error text. A
  // failure leaves the manager as it was.
  std::expected<VirtualMicStatus, std::string> create();
  // Unloads what create recorded, the source before the sink. Never fails; unload
  // failures are logged.
  std::expected<void, std::string> destroy();
  // Never fails; asks the server whether the virtual source is the default one.
  VirtualMicStatus get_status();
  // Makes the virtual source the server's default input.
  std::expected<void, std::string> set_as_default();

  bool is_active() const { return active_->load(); }
  // Read by the shell alongside the manager.
  std::shared_ptr<std::atomic<bool>> active_flag() const { return active_; }
  // Module indices recorded by create, in creation order.
  std::vector<std::uint32_t> modules() { return modules_->snapshot_or_default(); }

 private:
  std::shared_ptr<std::atomic<bool>> active_;
  std::shared_ptr<support::Guarded<std::vector<std::uint32_t>>> modules_;
};

}  // namespace quorbel::audio
