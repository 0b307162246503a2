#pragma once
// The clipboard on a Wayland compositor through the wlroots data-control protocol: reads
// by receiving an offer into a pipe with a bounded wait, writes as a data source served
// from a thread of this access's own, and the change watch that counts selections on a
// connection of its own without ever waiting for events.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/system.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;

namespace quorbel::input::clipboard {

// Longest wait for the next bytes of an offer being received.
inline constexpr int WAYLAND_STEP_TIMEOUT_MS = 2000;
// Longest time one offer may take to arrive whole, however steadily its bytes trickle.
inline constexpr int WAYLAND_READ_TIMEOUT_MS = 5000;

// The Wayland socket WAYLAND_DISPLAY names: itself when absolute, else inside
// XDG_RUNTIME_DIR; the empty text when it is set to that (no socket can be reached);
// none when WAYLAND_DISPLAY is unset.
std::optional<std::string> wayland_socket(const EnvLookup& env);

// Opens the compositor's data-control clipboard. The error carries no text when the
// compositor offers no data-control manager at all (another access may serve).
std::expected<std::unique_ptr<SystemClipboard>, std::optional<std::string>> open_wayland_clipboard(
    const EnvLookup& env);

namespace data_control {
// Dispatch state of the watch, touched only inside DataControlWatch::token.
struct State {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::uint64_t selections = 0;
  bool finished = false;
};
}  // namespace data_control

class DataControlWatch final : public ChangeWatch {
 public:
  // The watch, or an error: a text, or none when there is no data-control manager.
  static std::expected<std::unique_ptr<DataControlWatch>, std::optional<std::string>> create(const EnvLookup& env);
  ~DataControlWatch() override;
  std::optional<std::uint64_t> token() override;

 private:
  DataControlWatch() = default;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  data_control::State state_;
};

}  // namespace quorbel::input::clipboard
