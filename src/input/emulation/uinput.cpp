#include "input/emulation/uinput.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace quorbel::input::emulation {

namespace {

class KernelSys final : public UinputSys {
 public:
  int open(const std::filesystem::path& path, int flags) override {
    int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? fd : -errno;
  }
  int ioctl(int fd, unsigned long request, unsigned long value) override {
    return ::ioctl(fd, request, value) >= 0 ? 0 : -errno;
  }
  int ioctl(int fd, unsigned long request, const void* record) override {
    return ::ioctl(fd, request, record) >= 0 ? 0 : -errno;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    ssize_t n = ::write(fd, data, size);
    return n >= 0 ? n : -errno;
  }
  void close(int fd) override { ::close(fd); }
};

std::string no_access() {
  return i18n::tr("no access to /dev/uinput (run the input setup)",
                  "sem acesso a /dev/uinput (execute a configuração de entrada)");
}

std::string create_failure(int err) {
  if (err == ENOENT || err == EACCES || err == EPERM) return no_access();
  return fmt::format("couldn't create the virtual device: {}", std::strerror(err));
}

input_event record(const UinputEvent& e) {
  input_event out{};
  out.type = e.type;
  out.code = e.code;
  out.value = e.value;
  return out;
}

}  // namespace

std::shared_ptr<UinputSys> kernel_uinput_sys() { return std::make_shared<KernelSys>(); }

std::expected<std::unique_ptr<UinputEmulator>, std::string> UinputEmulator::open(const std::filesystem::path& path,
                                                                                 std::shared_ptr<UinputSys> sys,
                                                                                 const LookupSource& lookup) {
  const int fd = sys->open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(create_failure(-fd));
  auto fail = [&](int err) -> std::expected<std::unique_ptr<UinputEmulator>, std::string> {
    sys->close(fd);
    return std::unexpected(create_failure(err));
  };
  if (int r = sys->ioctl(fd, UI_SET_EVBIT, static_cast<unsigned long>(EV_KEY)); r < 0) return fail(-r);
  auto key_range = [&](unsigned first, unsigned last) {
    for (unsigned code = first; code <= last; ++code) {
      if (int r = sys->ioctl(fd, UI_SET_KEYBIT, static_cast<unsigned long>(code)); r < 0) return r;
    }
    return 0;
  };
  if (int r = key_range(1, 255); r < 0) return fail(-r);
  if (int r = key_range(352, 639); r < 0) return fail(-r);
  if (int r = key_range(BTN_LEFT, BTN_BACK); r < 0) return fail(-r);
  if (int r = sys->ioctl(fd, UI_SET_EVBIT, static_cast<unsigned long>(EV_REL)); r < 0) return fail(-r);
  for (unsigned axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) {
    if (int r = sys->ioctl(fd, UI_SET_RELBIT, static_cast<unsigned long>(axis)); r < 0) return fail(-r);
  }
  uinput_setup setup{};
  setup.id.bustype = VIRTUAL_DEVICE_BUS;
  setup.id.vendor = VIRTUAL_DEVICE_VENDOR;
  setup.id.product = VIRTUAL_DEVICE_PRODUCT;
  setup.id.version = VIRTUAL_DEVICE_VERSION;
  std::strncpy(setup.name, VIRTUAL_DEVICE_NAME, UINPUT_MAX_NAME_SIZE - 1);
  setup.ff_effects_max = 0;
  if (int r = sys->ioctl(fd, UI_DEV_SETUP, static_cast<const void*>(&setup)); r < 0) return fail(-r);
  if (int r = sys->ioctl(fd, UI_DEV_CREATE, 0UL); r < 0) return fail(-r);
  return std::unique_ptr<UinputEmulator>(new UinputEmulator(std::move(sys), fd, lookup ? lookup() : std::nullopt));
}

UinputEmulator::~UinputEmulator() {
  if (fd_ >= 0) sys_->close(fd_);
}

Status UinputEmulator::write_all(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = sys_->write(fd_, bytes, size);
    if (n == -EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("uinput write: {}", std::strerror(static_cast<int>(-n))));
    if (n == 0) return std::unexpected(fmt::format("uinput write: {}", std::strerror(EIO)));
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status UinputEmulator::emit(std::span<const UinputEvent> events) {
  std::vector<input_event> records;
  records.reserve(events.size());
  for (const auto& e : events) records.push_back(record(e));
  if (auto r = write_all(records.data(), records.size() * sizeof(input_event)); !r) return r;
  const input_event syn = record({EV_SYN, SYN_REPORT, 0});
  return write_all(&syn, sizeof(syn));
}

Status UinputEmulator::motion(float dx, float dy) {
  const Whole x = take_whole(motion_rest_x_, dx);
  const Whole y = take_whole(motion_rest_y_, dy);
  motion_rest_x_ = x.rest;
  motion_rest_y_ = y.rest;
  if (x.count == 0 && y.count == 0) return {};
  const UinputEvent events[] = {{EV_REL, REL_X, x.count}, {EV_REL, REL_Y, y.count}};
  return emit(events);
}

Status UinputEmulator::button(std::uint16_t code, bool pressed) {
  const UinputEvent event{EV_KEY, code, pressed ? 1 : 0};
  return emit({&event, 1});
}

Status UinputEmulator::key(std::uint16_t code, bool pressed) {
  if (code < 1 || code > 767) return {};
  const UinputEvent event{EV_KEY, code, pressed ? 1 : 0};
  return emit({&event, 1});
}

Status UinputEmulator::scroll(float dx, float dy) {
  const Notches x = take_notches(scroll_rest_x_, dx);
  const Notches y = take_notches(scroll_rest_y_, dy);
  scroll_rest_x_ = x.rest;
  scroll_rest_y_ = y.rest;
  UinputEvent events[4];
  std::size_t n = 0;
  if (dy != 0) events[n++] = {EV_REL, REL_WHEEL_HI_RES, saturate_i32(std::trunc(dy))};
  if (dx != 0) events[n++] = {EV_REL, REL_HWHEEL_HI_RES, saturate_i32(std::trunc(dx))};
  if (y.count != 0) events[n++] = {EV_REL, REL_WHEEL, y.count};
  if (x.count != 0) events[n++] = {EV_REL, REL_HWHEEL, x.count};
  if (n == 0) return {};
  return emit({events, n});
}

Status UinputEmulator::text(std::string_view text) {
  return keymap::type_text(lookup_, text, [this](std::uint16_t code, bool pressed) { return key(code, pressed); });
}

}  // namespace quorbel::input::emulation
