#include "sway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "clip_tools.hpp"

namespace quorbel::testing {
namespace {

constexpr uid_t NOBODY = 65534;

bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::optional<std::string> HeadlessSway::missing() {
  if (!have_program("sway")) return "sway is not installed";
  if (!have_program("setpriv")) return "setpriv (util-linux) is not installed";
  if (geteuid() != 0) return "starting sway as another user needs root";
  return std::nullopt;
}

std::expected<std::unique_ptr<HeadlessSway>, std::string> HeadlessSway::start() {
  auto sway = std::unique_ptr<HeadlessSway>(new HeadlessSway());
  char dir[] = "/tmp/quorbel-sway-XXXXXX";
  if (!mkdtemp(dir)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  sway->dir_ = dir;
  if (chown(dir, NOBODY, NOBODY) != 0 || chmod(dir, 0700) != 0) {
    return std::unexpected(std::string("can't hand the runtime directory over: ") + std::strerror(errno));
  }
  const std::string config = sway->dir_ + "/config";
  std::ofstream(config) << "output * resolution 800x600\n";
  chown(config.c_str(), NOBODY, NOBODY);
  sway->log_ = sway->dir_ + "/sway.log";

  std::vector<std::string> env = {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                                  "XDG_RUNTIME_DIR=" + sway->dir_, "HOME=" + sway->dir_};
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", config};
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("HOME=")) {
      continue;
    }
    entries.emplace_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int log_fd = open(sway->log_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    setsid();
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(log_fd);
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  sway->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      sway->pid_ = -1;
      return std::unexpected("sway ended at start: " + tail_of(sway->log_));
    }
    for (const auto& entry : std::filesystem::directory_iterator(sway->dir_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket() &&
          accepts(entry.path().string())) {
        sway->socket_ = entry.path().string();
        return sway;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("sway offered no socket in 15 s: " + tail_of(sway->log_));
}

HeadlessSway::~HeadlessSway() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace quorbel::testing
