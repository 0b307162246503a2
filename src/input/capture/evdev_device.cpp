#include "input/capture/evdev_device.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorbel::input::capture::evdev {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Fills bits from the kernel's bit array of one event type.
template <std::size_t N>
bool read_bits(int fd, unsigned type, std::bitset<N>& bits) {
  std::array<unsigned char, (N + 7) / 8> raw{};
  if (::ioctl(fd, EVIOCGBIT(type, raw.size()), raw.data()) < 0) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if ((raw[i / 8] >> (i % 8)) & 1) bits.set(i);
  }
  return true;
}

class KernelDevice final : public Device {
 public:
  KernelDevice(int fd, DeviceInfo info) : fd_(fd), info_(std::move(info)) {}
  ~KernelDevice() override { ::close(fd_); }
  KernelDevice(const KernelDevice&) = delete;
  KernelDevice& operator=(const KernelDevice&) = delete;

  const DeviceInfo& info() const override { return info_; }
  int fd() const override { return fd_; }

  std::expected<AbsInfo, std::string> abs_info(std::uint16_t axis) override {
    input_absinfo raw{};
    if (::ioctl(fd_, EVIOCGABS(axis), &raw) < 0) return std::unexpected(errno_text(errno));
    return AbsInfo{raw.value, raw.minimum, raw.maximum, raw.fuzz, raw.flat, raw.resolution};
  }

  std::expected<void, std::string> grab(bool on) override {
    if (::ioctl(fd_, EVIOCGRAB, on ? 1 : 0) < 0) return std::unexpected(errno_text(errno));
    return {};
  }

  std::expected<std::size_t, std::string> read(std::span<InputEvent> out) override {
    std::array<input_event, 64> raw{};
    const std::size_t room = std::min(out.size(), raw.size());
    for (;;) {
      ssize_t got = ::read(fd_, raw.data(), room * sizeof(input_event));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(errno_text(errno));
      }
      if (got == 0) return std::unexpected(std::string("end of file"));
      const auto count = static_cast<std::size_t>(got) / sizeof(input_event);
      for (std::size_t i = 0; i < count; ++i) out[i] = InputEvent{raw[i].type, raw[i].code, raw[i].value};
      return count;
    }
  }

 private:
  int fd_;
  DeviceInfo info_;
};

}  // namespace

std::expected<std::unique_ptr<Device>, std::string> open_device(const std::filesystem::path& path) {
  constexpr int extra = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDWR | extra);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | extra);
  if (fd < 0) return std::unexpected(errno_text(errno));

  DeviceInfo info;
  std::array<char, 256> name{};
  int len = ::ioctl(fd, EVIOCGNAME(name.size() - 1), name.data());
  if (len > 0) info.name = std::string(name.data(), ::strnlen(name.data(), name.size()));
  std::bitset<EV_CNT> types;
  if (!read_bits(fd, 0, types) || !read_bits(fd, EV_KEY, info.keys) || !read_bits(fd, EV_REL, info.rel) ||
      !read_bits(fd, EV_ABS, info.abs)) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  return std::make_unique<KernelDevice>(fd, std::move(info));
}

}  // namespace quorbel::input::capture::evdev
