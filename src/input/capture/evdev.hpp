#pragma once
// Capture from the Linux event devices (dev/input/event*): every keyboard, mouse and
// touchpad found is read, taken away from the rest of the system with an exclusive grab
// while the grab flag is set, and looked for again every 2 s so that devices plugged in
// later are picked up. The program's own virtual input device is never captured.

#include <linux/input-event-codes.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "input/capture/capture.hpp"
#include "input/capture/evdev_device.hpp"
#include "input/capture/touchpad.hpp"
#include "input/common/linux_setup.hpp"
#include "support/clock.hpp"

namespace quorbel::input::capture::evdev {

// The name of the uinput device that injection creates.
inline constexpr std::string_view OWN_DEVICE_NAME = "Quorbel virtual input";

// What an opened device is used as; a device has one or more, in this order.
struct Kind {
  struct Keyboard {};
  struct Mouse {
    bool hi_res = false;  // reports high-resolution wheel events
  };
  struct Touchpad {
    capture::Touchpad pad;
  };
  std::variant<Keyboard, Mouse, Touchpad> value;
};

// One opened device.
struct Dev {
  std::unique_ptr<Device> device;
  std::vector<Kind> kinds;  // never empty
  float motion_dx = 0;      // relative motion since the last report
  float motion_dy = 0;

  // Legacy wheel steps are used unless the device is a mouse with the hi-res wheel.
  bool legacy_wheel() const;
  capture::Touchpad* touchpad();
};

using DeviceTable = std::unordered_map<std::string, Dev>;

// Where devices come from: the device root (its "input" directory is scanned), how a node
// is opened, and the clock for rescans and taps.
struct Source {
  std::filesystem::path dev = linux_setup::DEV_ROOT;
  Opener open = open_device;
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
};

// Opens the devices of source.dev/input not in known and classifies them; devices that
// are nothing capture uses, and the own virtual device, are closed again.
DeviceTable scan(const DeviceTable& known, const Source& source);

// The two touchpad resolutions: from the axes' records, else ABS_X's range / 100 (a
// failed query gives 10 for both).
std::pair<float, float> touchpad_resolutions(Device& device);

// Translates one event of the device, appending what it makes to pending.
void translate(Dev& dev, const InputEvent& event, std::vector<CapturedEvent>& pending);

// The capture thread's body: runs passes until running reads false. scanned_at is when
// the table was scanned; the next rescan comes 2 s after it.
void run(DeviceTable table, const CaptureCallback& callback, const GrabFlag& grab,
         const std::shared_ptr<std::atomic<bool>>& running, const Source& source, support::Instant scanned_at);

class EvdevCapture final : public CaptureBackend {
 public:
  // Fails without read access to the event devices (the text sends the user to the
  // set-up) or when the thread cannot be made.
  static std::expected<std::unique_ptr<EvdevCapture>, std::string> start(CaptureCallback callback, GrabFlag grab,
                                                                         Source source = {});
  ~EvdevCapture() override;
  EvdevCapture(const EvdevCapture&) = delete;
  EvdevCapture& operator=(const EvdevCapture&) = delete;

  std::string_view name() const override { return "evdev"; }
  void stop() override;

 private:
  EvdevCapture() = default;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::thread thread_;
};

// A CaptureFactory that starts EvdevCapture on source.
CaptureFactory starter(Source source = {});

}  // namespace quorbel::input::capture::evdev
