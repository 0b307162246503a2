#include "input/common/captured_event.hpp"

#include <spdlog/fmt/fmt.h>

namespace quorbel::input {

std::string describe(const CapturedEvent& event) {
  struct Visitor {
    std::string operator()(const CapturedEvent::Motion& m) const { return fmt::format("motion {},{}", m.dx, m.dy); }
    std::string operator()(const CapturedEvent::Button& b) const {
      return fmt::format("button {} {}", b.code, b.pressed ? "down" : "up");
    }
    std::string operator()(const CapturedEvent::Scroll& s) const { return fmt::format("scroll {},{}", s.dx, s.dy); }
    std::string operator()(const CapturedEvent::Key& k) const {
      return fmt::format("key {} {}", k.code, k.pressed ? "down" : "up");
    }
  };
  return std::visit(Visitor{}, event.value);
}

}  // namespace quorbel::input
