#pragma once
// Injection through a kernel virtual device: a keyboard-and-mouse made with /dev/uinput,
// which the X server or compositor reads like real hardware. Works on every desktop and
// on a text console wherever the user may write to /dev/uinput.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "input/emulation/emulation.hpp"
#include "input/common/keymap.hpp"

namespace quorbel::input::emulation {

// The device's identity, as evdev readers see it (evdev capture skips it by this name).
inline constexpr const char* VIRTUAL_DEVICE_NAME = "Quorbel virtual input";
inline constexpr std::uint16_t VIRTUAL_DEVICE_BUS = 0x03;  // USB
inline constexpr std::uint16_t VIRTUAL_DEVICE_VENDOR = 0x1234;
inline constexpr std::uint16_t VIRTUAL_DEVICE_PRODUCT = 0x5678;
inline constexpr std::uint16_t VIRTUAL_DEVICE_VERSION = 0x0111;
inline constexpr const char* UINPUT_PATH = "/dev/uinput";

// The system calls the emulator makes, so tests can stand in for the kernel. Each returns
// its result (a descriptor, 0, a byte count) or the negated errno value.
class UinputSys {
 public:
  virtual ~UinputSys() = default;
  virtual int open(const std::filesystem::path& path, int flags) = 0;
  // An ioctl with an integer argument (UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_RELBIT,
  // UI_DEV_CREATE) or a pointer to a record (UI_DEV_SETUP).
  virtual int ioctl(int fd, unsigned long request, unsigned long value) = 0;
  virtual int ioctl(int fd, unsigned long request, const void* record) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual void close(int fd) = 0;
};

// The kernel itself.
std::shared_ptr<UinputSys> kernel_uinput_sys();

// One input event as the kernel's input_event record carries it (time left zero).
struct UinputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const UinputEvent&) const = default;
};

class UinputEmulator final : public Emulator {
 public:
  // Opens the device file (close-on-exec, so programs started later never hold the
  // device), enables the keys, buttons and axes, sets the identity up and creates the
  // device. Failures: "no access to /dev/uinput (run the input setup)" (EN/PT) for a
  // missing node or a refused open, else "couldn't create the virtual device: {}".
  static std::expected<std::unique_ptr<UinputEmulator>, std::string> open(
      const std::filesystem::path& path = UINPUT_PATH, std::shared_ptr<UinputSys> sys = kernel_uinput_sys(),
      const LookupSource& lookup = detected_lookup());
  // Closes the file, which removes the device.
  ~UinputEmulator() override;
  UinputEmulator(const UinputEmulator&) = delete;
  UinputEmulator& operator=(const UinputEmulator&) = delete;

  std::string_view name() const override { return "uinput"; }
  // Whole pixels only; fractions are kept for the next call.
  Status motion(float dx, float dy) override;
  // Written whatever the code; the kernel drops codes the device did not enable.
  Status button(std::uint16_t code, bool pressed) override;
  // High-resolution wheel values of this call, then whole notches of the running sum.
  Status scroll(float dx, float dy) override;
  // Codes 1 to 767; others succeed without writing.
  Status key(std::uint16_t code, bool pressed) override;
  Status text(std::string_view text) override;

  // Writes the events in one call and a SYN_REPORT in a second; interrupted writes are
  // repeated and partial ones continued. "uinput write: {}" on failure.
  Status emit(std::span<const UinputEvent> events);

  // The fractions kept (horizontal, vertical).
  std::pair<float, float> motion_remainder() const { return {motion_rest_x_, motion_rest_y_}; }
  std::pair<float, float> scroll_remainder() const { return {scroll_rest_x_, scroll_rest_y_}; }

 private:
  UinputEmulator(std::shared_ptr<UinputSys> sys, int fd, std::optional<keymap::KeyLookup> lookup)
      : sys_(std::move(sys)), fd_(fd), lookup_(std::move(lookup)) {}
  Status write_all(const void* data, std::size_t size);

  std::shared_ptr<UinputSys> sys_;
  int fd_ = -1;
  std::optional<keymap::KeyLookup> lookup_;
  float scroll_rest_x_ = 0, scroll_rest_y_ = 0;
  float motion_rest_x_ = 0, motion_rest_y_ = 0;
};

}  // namespace quorbel::input::emulation
