#pragma once
// A throw-away virtual machine with real uinput and evdev devices: the kernel these tests
// run on has neither, Debian's packaged kernel has both. qemu (TCG, no KVM needed) boots
// that kernel with an initramfs built for each run: busybox, one test program with every
// library `ldd` names for it, and the xkb data. Its init mounts /proc, /sys, a devtmpfs
// /dev and a tmpfs /tmp, loads the modules asked for, runs the program as root and powers
// off. What the program writes (stdout and stderr) comes back as `console`, its exit code
// as `exit_code`. About 7-15 s per run here.
//
// To run another test program in it:
//   1. build the program (a GoogleTest executable linking what it tests) and give the
//      host-side test its path, e.g. target_compile_definitions(host PRIVATE
//      MY_VM_PROGRAM="$<TARGET_FILE:my_vm_program>") and add_dependencies(host my_vm_program);
//   2. in the host-side test:
//        if (auto why = UinputVm::missing()) GTEST_SKIP() << *why;
//        auto run = UinputVm::run({.program = MY_VM_PROGRAM, .args = {"--gtest_filter=Evdev.*"}});
//        ASSERT_TRUE(run) << run.error();
//        EXPECT_EQ(run->exit_code, 0) << run->console;
//   3. inside the VM the program sees QUORBEL_IN_VM=1, HOME=/root, cwd /, and
//      /dev/uinput, /dev/input/event* once the modules are loaded (devtmpfs makes the nodes;
//      there is no udev, so nodes keep the kernel's 0600 root modes).
// The kernel and modules come from scripts/install-deps.sh (.cache/vm-kernel in the source
// tree; QUORBEL_VM_KERNEL_DIR points elsewhere).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::testing {

struct VmRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Kernel modules of the cache loaded before the program runs, in order.
  std::vector<std::string> modules = {"uinput", "evdev"};
  // Extra environment of the program, "NAME=value" each.
  std::vector<std::string> env;
  std::chrono::seconds timeout{240};
  int memory_mb = 512;
};

struct VmResult {
  int exit_code = -1;
  std::string console;  // the program's output (and any kernel messages above "quiet")
};

class UinputVm {
 public:
  // Why a VM cannot be had here (qemu, busybox, cpio or the cached kernel missing).
  static std::optional<std::string> missing();
  // Boots, runs the program, powers off. Fails when the VM cannot be built or started, or
  // ends (timeout, panic) before the program reported its exit code.
  static std::expected<VmResult, std::string> run(const VmRun& what);
  // Where vmlinuz and the modules are looked for.
  static std::filesystem::path kernel_dir();
};

}  // namespace quorbel::testing
