#include "support/uinput_vm.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorbel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* EXIT_MARKER = "QUORBEL_VM_EXIT=";
constexpr const char* QEMU = "qemu-system-x86_64";

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::optional<fs::path> busybox() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

// A word for the init script, taken literally by the shell.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::expected<void, std::string> run_ok(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto r = support::run_process(argv, timeout);
  if (!r) return std::unexpected(argv[0] + ": " + r.error());
  if (!r->ok()) return std::unexpected(argv[0] + " failed (" + std::to_string(r->exit_status) + "): " + r->err);
  return {};
}

// Copies the program (without debug information, which only makes the initramfs big) and
// every shared library it loads to the same paths under root.
std::expected<void, std::string> add_program(const fs::path& program, const fs::path& root) {
  auto ldd = support::run_process({"ldd", program.string()});
  if (!ldd) return std::unexpected("ldd: " + ldd.error());
  const bool is_static = (ldd->out + ldd->err).find("not a dynamic executable") != std::string::npos;
  if (!ldd->ok() && !is_static) {
    return std::unexpected("ldd failed for " + program.string() + ": " + ldd->err + ldd->out);
  }
  std::set<std::string> libraries;
  std::istringstream lines(ldd->out);
  std::string line;
  while (std::getline(lines, line)) {
    // "libx.so.1 => /lib/.../libx.so.1 (0x...)" or "/lib64/ld-linux-x86-64.so.2 (0x...)"
    std::string path;
    if (auto arrow = line.find("=> "); arrow != std::string::npos) {
      path = line.substr(arrow + 3);
    } else {
      auto start = line.find_first_not_of(" \t");
      if (start != std::string::npos) path = line.substr(start);
    }
    if (auto space = path.find(' '); space != std::string::npos) path.resize(space);
    if (!path.empty() && path[0] == '/') libraries.insert(path);
  }
  for (const auto& lib : libraries) {
    fs::path dest = root / fs::path(lib).relative_path();
    fs::create_directories(dest.parent_path());
    std::error_code ec;
    fs::copy_file(fs::canonical(lib), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("copying " + lib + ": " + ec.message());
  }
  fs::create_directories(root / "test");
  const fs::path dest = root / "test" / program.filename();
  if (!run_ok({"strip", "--strip-debug", "-o", dest.string(), program.string()})) {
    std::error_code ec;
    fs::copy_file(program, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("copying " + program.string() + ": " + ec.message());
  }
  fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return {};
}

std::string init_script(const VmRun& what) {
  std::ostringstream s;
  s << "#!/bin/busybox sh\n"
       "/bin/busybox --install -s /bin\n"
       "export PATH=/bin\n"
       "mount -t proc proc /proc\n"
       "mount -t sysfs sys /sys\n"
       "mount -t devtmpfs dev /dev\n"
       "mount -t tmpfs tmp /tmp\n";
  for (const auto& m : what.modules) {
    s << "insmod /modules/" << m << ".ko || echo 'uinput vm: loading " << m << " failed'\n";
  }
  s << "cd /\n"
       "env -i PATH=/bin HOME=/root QUORBEL_IN_VM=1";
  for (const auto& e : what.env) s << ' ' << quoted(e);
  s << ' ' << quoted("/test/" + what.program.filename().string());
  for (const auto& a : what.args) s << ' ' << quoted(a);
  s << " 2>&1\n"
    << "echo \"" << EXIT_MARKER << "$?\"\n"
    << "poweroff -f\n";
  return s.str();
}

}  // namespace

fs::path UinputVm::kernel_dir() {
  if (const char* dir = std::getenv("QUORBEL_VM_KERNEL_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(QUORBEL_SOURCE_DIR) / ".cache" / "vm-kernel";
}

std::optional<std::string> UinputVm::missing() {
  if (!on_path(QEMU)) return std::string("qemu (package qemu-system-x86) is not installed");
  if (!busybox()) return std::string("busybox (package busybox-static) is not installed");
  if (!on_path("cpio")) return std::string("cpio (package cpio) is not installed");
  if (!fs::exists(kernel_dir() / "vmlinuz")) {
    return "no VM kernel in " + kernel_dir().string() + " (scripts/install-deps.sh fetches it)";
  }
  return std::nullopt;
}

std::expected<VmResult, std::string> UinputVm::run(const VmRun& asked) {
  if (auto why = missing()) return std::unexpected(*why);
  VmRun what = asked;
  std::error_code ec;
  // A link such as /proc/self/exe means the file it names, for ldd as for the copy.
  what.program = fs::canonical(asked.program, ec);
  if (ec) return std::unexpected("program " + asked.program.string() + ": " + ec.message());
  TempDir work("quorbel-vm");
  const fs::path root = work / "root";
  for (const char* dir : {"bin", "dev", "proc", "sys", "tmp", "root", "modules", "usr/share/X11"}) {
    fs::create_directories(root / dir);
  }
  fs::copy_file(*busybox(), root / "bin" / "busybox", ec);
  if (ec) return std::unexpected("copying busybox: " + ec.message());
  for (const auto& m : what.modules) {
    fs::copy_file(kernel_dir() / (m + ".ko"), root / "modules" / (m + ".ko"), ec);
    if (ec) return std::unexpected("module " + m + ": " + ec.message());
  }
  if (fs::exists("/usr/share/X11/xkb")) {
    if (auto copied = run_ok({"cp", "-rL", "/usr/share/X11/xkb", (root / "usr/share/X11/xkb").string()});
        !copied) {
      return std::unexpected(copied.error());
    }
  }
  if (auto added = add_program(what.program, root); !added) return std::unexpected(added.error());
  {
    std::ofstream init(root / "init");
    init << init_script(what);
  }
  fs::permissions(root / "init", fs::perms::owner_all);

  const fs::path initrd = work / "initrd.cpio";
  // The file list comes from find; the paths are this run's own temporary ones.
  if (auto packed = run_ok({"sh", "-c", "cd \"$1\" && find . | cpio -o -H newc --quiet > \"$2\"", "sh",
                            root.string(), initrd.string()});
      !packed) {
    return std::unexpected(packed.error());
  }

  auto qemu = support::run_process(
      {QEMU, "-nodefaults", "-machine", "pc", "-accel", "tcg", "-m", std::to_string(what.memory_mb), "-smp", "1",
       "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-nic", "none", "-kernel",
       (kernel_dir() / "vmlinuz").string(), "-initrd", initrd.string(), "-append",
       "console=ttyS0 quiet loglevel=3 panic=-1"},
      what.timeout);
  if (!qemu) return std::unexpected("qemu: " + qemu.error());
  std::string console;
  console.reserve(qemu->out.size());
  for (char c : qemu->out) {
    if (c != '\r') console += c;
  }
  auto marker = console.rfind(EXIT_MARKER);
  if (marker == std::string::npos) {
    std::string tail = console.size() > 4000 ? console.substr(console.size() - 4000) : console;
    return std::unexpected("the VM ended without the program's result (qemu status " +
                           std::to_string(qemu->exit_status) + "): " + tail + qemu->err);
  }
  VmResult result;
  result.exit_code = std::atoi(console.c_str() + marker + std::string(EXIT_MARKER).size());
  result.console = console.substr(0, marker);
  return result;
}

}  // namespace quorbel::testing
