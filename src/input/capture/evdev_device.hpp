#pragma once
// The thin layer between evdev capture and the kernel's event devices: open a node, read
// its name and capabilities once, query an absolute axis, take or drop the exclusive
// grab, and read pending events without blocking. Tests stand a fake behind `Device` and
// `Opener`, since this machine has no event devices.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorbel::input::capture::evdev {

// One kernel input event without its time stamp.
struct InputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const InputEvent&) const = default;
};

// The kernel's record of one absolute axis.
struct AbsInfo {
  std::int32_t value = 0;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t fuzz = 0;
  std::int32_t flat = 0;
  std::int32_t resolution = 0;
};

// Read once when the device is opened. Sizes are the kernel's code ranges.
struct DeviceInfo {
  std::optional<std::string> name;  // none when the device has no name
  std::bitset<0x300> keys;          // KEY_CNT
  std::bitset<0x10> rel;            // REL_CNT
  std::bitset<0x40> abs;            // ABS_CNT
};

class Device {
 public:
  virtual ~Device() = default;
  virtual const DeviceInfo& info() const = 0;
  // The descriptor to poll for input; stays valid while the device lives.
  virtual int fd() const = 0;
  // EVIOCGABS of one axis.
  virtual std::expected<AbsInfo, std::string> abs_info(std::uint16_t axis) = 0;
  // EVIOCGRAB with 1 (grab) or 0 (release).
  virtual std::expected<void, std::string> grab(bool on) = 0;
  // The pending events, as many as fit, with one read that never blocks: 0 when none is
  // pending; an error for any other failure (the device is then taken as gone).
  virtual std::expected<std::size_t, std::string> read(std::span<InputEvent> out) = 0;
};

// Opens the node at a path, or gives the system's error text.
using Opener = std::function<std::expected<std::unique_ptr<Device>, std::string>(const std::filesystem::path&)>;

// The kernel's event devices: read and write where allowed, else read only; always
// non-blocking and close-on-exec, so that a node which is not a device (a FIFO named
// event0) can never hang a scan. A node whose capabilities cannot be read fails to open.
std::expected<std::unique_ptr<Device>, std::string> open_device(const std::filesystem::path& path);

}  // namespace quorbel::input::capture::evdev
