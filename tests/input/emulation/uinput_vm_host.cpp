// Boots the VM twice: once with the uinput and evdev modules to run the guest's device
// tests, once without uinput, where opening the device must fail with the set-up hint.

#include <gtest/gtest.h>

#include "fixtures/env/uinput_vm.hpp"

namespace quorbel::testing {
namespace {

// passed: gtest's summary line for the guest tests the filter picks, so a filter that
// matched nothing cannot pass.
void expect_guest_passes(const VmRun& run, const std::string& passed) {
  auto result = UinputVm::run(run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0) << result->console;
  EXPECT_NE(result->console.find("[  PASSED  ] " + passed), std::string::npos) << result->console;
  EXPECT_EQ(result->console.find("[  FAILED  ]"), std::string::npos) << result->console;
}

TEST(InputUinputVm, DeviceEventsAndAccess) {
  if (auto why = UinputVm::missing()) GTEST_SKIP() << *why;
  expect_guest_passes({.program = UINPUT_VM_GUEST,
                       .args = {"--gtest_filter=UinputGuest.*"},
                       .modules = {"uinput", "evdev"},
                       .env = {"XKB_DEFAULT_LAYOUT=us"}},
                      "4 tests.");
}

TEST(InputUinputVm, BootWithoutTheModule) {
  if (auto why = UinputVm::missing()) GTEST_SKIP() << *why;
  expect_guest_passes({.program = UINPUT_VM_GUEST,
                       .args = {"--gtest_filter=UinputGuestWithoutModule.*"},
                       .modules = {"evdev"},
                       .env = {"XKB_DEFAULT_LAYOUT=us"}},
                      "1 test.");
}

}  // namespace
}  // namespace quorbel::testing
