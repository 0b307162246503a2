#include "input/capture/evdev.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"
#include "support/thread.hpp"

namespace quorbel::input::capture::evdev {
namespace {

const support::log::Logger& logger() {
  static const auto instance = support::log::get("quorbel_lib::input::capture::evdev");
  return instance;
}

constexpr auto RESCAN_EVERY = std::chrono::seconds(2);
constexpr int POLL_MS = 20;
constexpr std::size_t READ_BATCH = 64;

// Classifies an opened device; empty when capture has no use for it.
std::vector<Kind> classify(Device& device, const Source& source) {
  const auto& info = device.info();
  std::vector<Kind> kinds;
  if (info.keys.test(KEY_A) && info.keys.test(KEY_SPACE)) kinds.push_back(Kind{Kind::Keyboard{}});
  if (info.rel.test(REL_X) && info.rel.test(REL_Y) && info.keys.test(BTN_LEFT)) {
    kinds.push_back(Kind{Kind::Mouse{info.rel.test(REL_WHEEL_HI_RES)}});
  }
  if (info.abs.test(ABS_X) && info.abs.test(ABS_Y) && info.keys.test(BTN_TOOL_FINGER) && info.keys.test(BTN_LEFT)) {
    auto [res_x, res_y] = touchpad_resolutions(device);
    kinds.push_back(Kind{Kind::Touchpad{capture::Touchpad(res_x, res_y, source.clock)}});
  }
  return kinds;
}

void deliver(std::vector<CapturedEvent>& pending, const CaptureCallback& callback) {
  for (const auto& event : pending) callback(event);
  pending.clear();
}

}  // namespace

bool Dev::legacy_wheel() const {
  for (const auto& kind : kinds) {
    if (const auto* mouse = std::get_if<Kind::Mouse>(&kind.value); mouse && mouse->hi_res) return false;
  }
  return true;
}

capture::Touchpad* Dev::touchpad() {
  for (auto& kind : kinds) {
    if (auto* pad = std::get_if<Kind::Touchpad>(&kind.value)) return &pad->pad;
  }
  return nullptr;
}

std::pair<float, float> touchpad_resolutions(Device& device) {
  std::array<AbsInfo, 64> records{};
  const auto& axes = device.info().abs;
  for (std::size_t code = 0; code < records.size(); ++code) {
    if (!axes.test(code)) continue;
    auto record = device.abs_info(static_cast<std::uint16_t>(code));
    if (!record) return {10.0f, 10.0f};
    records[code] = *record;
  }
  // In 64 bits: the range of an axis spanning the whole 32-bit range does not fit in 32.
  const std::int64_t range =
      std::max<std::int64_t>(static_cast<std::int64_t>(records[ABS_X].maximum) - records[ABS_X].minimum, 1);
  const float fallback = static_cast<float>(range) / 100.0f;
  const float res_x = records[ABS_X].resolution > 0 ? static_cast<float>(records[ABS_X].resolution) : fallback;
  const float res_y = records[ABS_Y].resolution > 0 ? static_cast<float>(records[ABS_Y].resolution) : fallback;
  return {res_x, res_y};
}

DeviceTable scan(const DeviceTable& known, const Source& source) {
  DeviceTable found;
  const auto dir = source.dev / "input";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto raw_name = it->path().filename().string();
    const auto name = support::utf8::decode_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(raw_name.data()), raw_name.size()));
    if (!name.starts_with("event")) continue;
    const auto path = it->path().string();
    if (known.contains(path)) continue;
    auto device = source.open(it->path());
    if (!device) {
      logger()->debug("[INPUT] Skipping {}: {}", path, device.error());
      continue;
    }
    const auto& device_name = (*device)->info().name;
    if (device_name && *device_name == OWN_DEVICE_NAME) continue;
    auto kinds = classify(**device, source);
    if (kinds.empty()) continue;
    // The descriptor is non-blocking from the moment it was opened.
    logger()->info("[INPUT] Capturing {} ({})", device_name ? *device_name : "unnamed device", path);
    found.emplace(path, Dev{std::move(*device), std::move(kinds)});
  }
  return found;
}

void translate(Dev& dev, const InputEvent& event, std::vector<CapturedEvent>& pending) {
  switch (event.type) {
    case EV_SYN:
      if (event.code != SYN_REPORT) return;
      if (dev.motion_dx != 0 || dev.motion_dy != 0) pending.push_back(CapturedEvent::motion(dev.motion_dx, dev.motion_dy));
      dev.motion_dx = 0;
      dev.motion_dy = 0;
      if (auto* pad = dev.touchpad()) pad->sync(pending);
      return;
    case EV_KEY: {
      if (event.code > 255) {
        if (auto* pad = dev.touchpad()) {
          pad->key(event.code, event.value, pending);
          return;
        }
      }
      if (event.value == 2) return;
      const bool pressed = event.value != 0;
      if (event.code >= 272 && event.code <= 278) {
        pending.push_back(CapturedEvent::button(event.code, pressed));
      } else if (event.code <= 255 || (event.code >= 352 && event.code <= 767)) {
        pending.push_back(CapturedEvent::key(event.code, pressed));
      }
      return;
    }
    case EV_REL: {
      const auto value = static_cast<float>(event.value);
      switch (event.code) {
        case REL_X:
          dev.motion_dx += value;
          break;
        case REL_Y:
          dev.motion_dy += value;
          break;
        case REL_HWHEEL:
          if (dev.legacy_wheel()) pending.push_back(CapturedEvent::scroll(value * 120, 0));
          break;
        case REL_WHEEL:
          if (dev.legacy_wheel()) pending.push_back(CapturedEvent::scroll(0, value * 120));
          break;
        case REL_WHEEL_HI_RES:
          pending.push_back(CapturedEvent::scroll(0, value));
          break;
        case REL_HWHEEL_HI_RES:
          pending.push_back(CapturedEvent::scroll(value, 0));
          break;
        default:
          break;
      }
      return;
    }
    case EV_ABS:
      if (auto* pad = dev.touchpad()) {
        if (event.code == ABS_X) pad->set_x(event.value);
        if (event.code == ABS_Y) pad->set_y(event.value);
      }
      return;
    default:
      return;
  }
}

void run(DeviceTable table, const CaptureCallback& callback, const GrabFlag& grab,
         const std::shared_ptr<std::atomic<bool>>& running, const Source& source, support::Instant scanned_at) {
  auto last_scan = scanned_at;
  bool held = false;
  std::vector<CapturedEvent> pending;
  pending.reserve(16);
  std::vector<std::string> paths;
  std::vector<pollfd> polls;
  std::vector<std::string> gone;
  std::array<InputEvent, READ_BATCH> events{};

  while (running->load()) {
    // Rescan for devices plugged in since.
    const auto now = source.clock->now();
    if (now - last_scan >= RESCAN_EVERY) {
      auto found = scan(table, source);
      for (auto& [path, dev] : found) {
        if (held) (void)dev.device->grab(true);
        table.insert_or_assign(path, std::move(dev));
      }
      last_scan = now;
    }

    // Take the devices away from the desktop, or give them back.
    const bool want = grab->load();
    if (want != held) {
      for (auto& [path, dev] : table) {
        if (auto done = dev.device->grab(want); !done) {
          logger()->warn("[INPUT] {} {} failed: {}", want ? "Grab" : "Ungrab", path, done.error());
        }
      }
      held = want;
    }

    paths.clear();
    polls.clear();
    for (auto& [path, dev] : table) {
      paths.push_back(path);
      polls.push_back(pollfd{dev.device->fd(), POLLIN, 0});
    }
    int ready = ::poll(polls.data(), polls.size(), POLL_MS);
    if (ready <= 0) continue;

    gone.clear();
    for (std::size_t i = 0; i < polls.size(); ++i) {
      const auto revents = polls[i].revents;
      if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        gone.push_back(paths[i]);
        continue;
      }
      if (!(revents & POLLIN)) continue;
      auto& dev = table.at(paths[i]);
      auto count = dev.device->read(events);
      if (!count) {
        gone.push_back(paths[i]);
        continue;
      }
      for (std::size_t k = 0; k < *count; ++k) translate(dev, events[k], pending);
      deliver(pending, callback);
    }
    for (const auto& path : gone) {
      logger()->info("[INPUT] Input device {} went away", path);
      table.erase(path);
    }
  }

  if (held) {
    for (auto& [path, dev] : table) (void)dev.device->grab(false);
  }
}

std::expected<std::unique_ptr<EvdevCapture>, std::string> EvdevCapture::start(CaptureCallback callback,
                                                                              GrabFlag grab, Source source) {
  if (!linux_setup::can_read_input_devices(source.dev)) {
    return std::unexpected(i18n::tr("No permission to read /dev/input (run the input setup)",
                                    "Sem permissão para ler /dev/input (execute a configuração de entrada)"));
  }
  const auto scanned_at = source.clock->now();
  auto table = scan({}, source);
  if (table.empty()) logger()->warn("[INPUT] No keyboard or mouse found yet in /dev/input");

  std::unique_ptr<EvdevCapture> capture(new EvdevCapture());
  try {
    capture->thread_ = support::spawn(
        "input-capture-evdev", logger(), "[INPUT]",
        [table = std::make_shared<DeviceTable>(std::move(table)), callback = std::move(callback),
         grab = std::move(grab), running = capture->running_, source = std::move(source), scanned_at]() mutable {
          run(std::move(*table), callback, grab, running, source, scanned_at);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  }
  return capture;
}

EvdevCapture::~EvdevCapture() { stop(); }

CaptureFactory starter(Source source) {
  return [source = std::move(source)](CaptureCallback callback, GrabFlag grab) -> StartResult {
    return EvdevCapture::start(std::move(callback), std::move(grab), source);
  };
}

void EvdevCapture::stop() {
  running_->exchange(false);
  std::thread thread = std::move(thread_);
  if (thread.joinable()) thread.join();
}

}  // namespace quorbel::input::capture::evdev
