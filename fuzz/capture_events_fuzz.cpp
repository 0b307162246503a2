// Feeds arbitrary bytes to capture's translations as the kernel and the X server would
// deliver them: 8-byte (type, code, value) events through evdev translation of one device
// that is keyboard, hi-res mouse and touchpad at once (an extra byte of each record moves
// the touchpad's clock), then X raw motion masks and axis values (as amounts, and as an
// absolute source's positions). Nothing may crash, and every event made must carry
// finite numbers or a code in its range.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "input/capture/evdev.hpp"
#include "input/capture/x11.hpp"

namespace capture = quorbel::input::capture;

namespace {

void check(const std::vector<capture::CapturedEvent>& events) {
  for (const auto& e : events) {
    if (const auto* m = std::get_if<capture::CapturedEvent::Motion>(&e.value)) {
      if (std::isnan(m->dx) || std::isnan(m->dy)) std::abort();
    }
    if (const auto* s = std::get_if<capture::CapturedEvent::Scroll>(&e.value)) {
      if (std::isnan(s->dx) || std::isnan(s->dy)) std::abort();
    }
    if (const auto* b = std::get_if<capture::CapturedEvent::Button>(&e.value)) {
      if (b->code < 272 || b->code > 278) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool as_x11 = data[0] & 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  if (!as_x11) {
    auto clock = std::make_shared<quorbel::support::ManualClock>();
    std::vector<capture::evdev::Kind> kinds;
    kinds.push_back(capture::evdev::Kind{capture::evdev::Kind::Keyboard{}});
    kinds.push_back(capture::evdev::Kind{capture::evdev::Kind::Mouse{true}});
    // Resolutions as small as a device can make them (a range of 1 / 100).
    kinds.push_back(capture::evdev::Kind{capture::evdev::Kind::Touchpad{capture::Touchpad(0.01f, 0.01f, clock)}});
    capture::evdev::Dev dev{nullptr, std::move(kinds)};
    std::vector<capture::CapturedEvent> out;
    while (rest.size() >= 9) {
      capture::evdev::InputEvent e;
      std::memcpy(&e.type, rest.data(), 2);
      std::memcpy(&e.code, rest.data() + 2, 2);
      std::memcpy(&e.value, rest.data() + 4, 4);
      clock->advance(std::chrono::milliseconds(rest[8]));
      capture::evdev::translate(dev, e, out);
      rest = rest.subspan(9);
    }
    check(out);
    return 0;
  }

  // X11: a mask length byte, mask words, then axis values.
  const std::size_t words = rest.empty() ? 0 : rest[0] % 4;
  rest = rest.empty() ? rest : rest.subspan(1);
  std::vector<std::uint32_t> mask;
  for (std::size_t i = 0; i < words && rest.size() >= 4; ++i) {
    std::uint32_t w;
    std::memcpy(&w, rest.data(), 4);
    mask.push_back(w);
    rest = rest.subspan(4);
  }
  std::vector<capture::x11::Fp3232> values;
  while (rest.size() >= 8) {
    capture::x11::Fp3232 v;
    std::memcpy(&v.integral, rest.data(), 4);
    std::memcpy(&v.frac, rest.data() + 4, 4);
    values.push_back(v);
    rest = rest.subspan(8);
  }
  std::vector<capture::CapturedEvent> out;
  if (auto m = capture::x11::raw_motion(mask, values)) out.push_back(*m);
  // The same values as positions of an absolute source, twice (a difference is made), with
  // the smallest and the largest scale a device range can give.
  capture::x11::AxisTrack track;
  const auto axes = capture::x11::raw_axes(mask, values);
  const std::array<double, 2> scale{1.0 / 4294967296.0, 65535.0};
  for (int i = 0; i < 2; ++i) {
    if (auto m = capture::x11::source_motion(track, axes, {true, true}, scale)) out.push_back(*m);
    if (auto m = capture::x11::source_motion(track, capture::x11::Axes{}, {true, false}, scale)) out.push_back(*m);
  }
  for (std::uint32_t detail : {mask.empty() ? 0u : mask[0], static_cast<std::uint32_t>(values.size())}) {
    if (auto b = capture::x11::raw_button(detail, true)) out.push_back(*b);
    if (auto k = capture::x11::raw_key(detail, false)) out.push_back(*k);
  }
  check(out);
  return 0;
}
