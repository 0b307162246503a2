#include "input/linux_setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace quorbel::input::linux_setup
