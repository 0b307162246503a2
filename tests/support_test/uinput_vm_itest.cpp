// The VM fixture boots, loads the modules asked for, hands the program its arguments and
// environment exactly as given and brings back its output and exit code.

#include <gtest/gtest.h>

#include "support/uinput_vm.hpp"

namespace quorbel::testing {
namespace {

TEST(UinputVm, RunsProgramWithModulesAndReportsItsResult) {
  if (auto why = UinputVm::missing()) GTEST_SKIP() << *why;
  auto run = UinputVm::run({.program = UINPUT_VM_PROBE,
                            .args = {"it's $HOME \"quoted\"", "7"},
                            .modules = {"uinput"},
                            .env = {"QUORBEL_VM_WORD=a 'b' $c"}});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 7) << run->console;
  EXPECT_NE(run->console.find("probe: uinput present\n"), std::string::npos) << run->console;
  EXPECT_NE(run->console.find("probe: word [a 'b' $c]\n"), std::string::npos) << run->console;
  EXPECT_NE(run->console.find("probe: arg [it's $HOME \"quoted\"]\n"), std::string::npos) << run->console;
}

}  // namespace
}  // namespace quorbel::testing
