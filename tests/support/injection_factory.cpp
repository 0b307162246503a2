#include "injection_factory.hpp"

#include "input/emulation/uinput.hpp"

namespace quorbel::testing {

input::emulation::EmulatorFactory program_factory_without_uinput(std::chrono::milliseconds portal_wait) {
  return [portal_wait](input::emulation::EmulationContext context) {
    auto paths = input::emulation::default_paths();
    paths.uinput = []() -> input::emulation::Opened {
      auto opened = input::emulation::UinputEmulator::open("/nonexistent/quorbel/uinput");
      if (!opened) return std::unexpected(opened.error());
      return std::move(*opened);
    };
    return input::emulation::create(std::move(context), input::process_env(), paths, portal_wait);
  };
}

}  // namespace quorbel::testing
