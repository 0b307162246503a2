#pragma once
// The emulator factory of the program (emulation::create over the process environment),
// but with the uinput device at a path that cannot exist, so an end-to-end test's outcome
// never depends on this machine's /dev/uinput.

#include <chrono>

#include "input/emulation/emulation.hpp"

namespace quorbel::testing {

input::emulation::EmulatorFactory program_factory_without_uinput(
    std::chrono::milliseconds portal_wait = input::emulation::PORTAL_WAIT);

}  // namespace quorbel::testing
