#include "input/common/linux_setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "i18n/i18n.hpp"
#include "support/process.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input::linux_setup {
namespace {

// Opens and closes at once. Non-blocking, so that a node which would wait for a peer
// (a FIFO) cannot hang the status probe.
bool opens(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool can_read_input_devices(const std::filesystem::path& dev) {
  const auto dir = dev / "input";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with("event")) continue;
    if (opens(dir / entry->d_name, O_RDONLY)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

bool can_open_uinput(const std::filesystem::path& dev) { return opens(dev / "uinput", O_WRONLY); }

bool find_in_path(std::optional<std::string_view> path_value, std::string_view program) {
  if (!path_value) return false;
  std::string_view rest = *path_value;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    std::filesystem::path candidate =
        entry.empty() ? std::filesystem::path(program) : std::filesystem::path(entry) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool has_pkexec() {
  static const bool found = [] {
    const char* path = std::getenv("PATH");
    return find_in_path(path ? std::optional<std::string_view>(path) : std::nullopt, "pkexec");
  }();
  return found;
}

const std::string_view RULES_TEXT =
    "# Quorbel keyboard/mouse sharing.\n"
    "# Lets the logged-in user read keyboards/mice/touchpads (capturing input on\n"
    "# Wayland, where apps can't grab it otherwise) and create virtual input\n"
    "# devices (injecting input on desktops without a remote-desktop portal).\n"
    "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n"
    "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_KEYBOARD}==\"1\", TAG+=\"uaccess\"\n"
    "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_MOUSE}==\"1\", TAG+=\"uaccess\"\n"
    "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_TOUCHPAD}==\"1\", TAG+=\"uaccess\"\n";

std::string setup_script() {
  const std::string rules(RULES_PATH);
  const std::string modules(MODULES_LOAD_PATH);
  return "set -e; umask 022; tmp='" + rules + ".quorbel-tmp'; cat > \"$tmp\"; mv -f \"$tmp\" '" + rules +
         "'; printf 'uinput\\n' > '" + modules +
         "'; modprobe uinput || true; udevadm control --reload-rules; udevadm trigger --subsystem-match=input "
         "--subsystem-match=misc; udevadm settle || true";
}

std::string pkexec_error(std::string_view system_error) {
  return i18n::tr("Couldn't run pkexec: ", "Não foi possível executar o pkexec: ") + std::string(system_error);
}

std::expected<void, std::string> install(const std::filesystem::path& dev) {
  // The shell by its absolute path: pkexec looks a bare name up in the caller's PATH,
  // where an empty entry would name the working directory.
  auto run = support::run_process({"pkexec", "/bin/sh", "-c", setup_script()},
                                  support::ProcessOptions{.input = std::string(RULES_TEXT), .timeout = std::nullopt});
  if (!run) return std::unexpected(pkexec_error(run.error()));
  if (run->exit_status == 126 || run->exit_status == 127) {
    return std::unexpected(i18n::tr("Authorization was cancelled", "A autorização foi cancelada"));
  }
  if (run->exit_status != 0) {
    const auto err = support::utf8::decode_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(run->err.data()), run->err.size()));
    return std::unexpected(i18n::tr("Setup failed: ", "A configuração falhou: ") +
                           std::string(support::utf8::trim(err)));
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (can_read_input_devices(dev) && can_open_uinput(dev)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(i18n::tr("The rule was installed but access isn't granted yet; log out and back in",
                                  "A regra foi instalada, mas o acesso ainda não foi concedido; saia da sessão e "
                                  "entre de novo"));
}

}  // namespace quorbel::input::linux_setup
