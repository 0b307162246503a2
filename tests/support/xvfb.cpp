#include "support/xvfb.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/line_reader.hpp"

namespace quorbel::testing {

namespace {

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string log_tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// In the child: a mount namespace whose /tmp/.X11-unix is an empty tmpfs, so this server's
// socket file can never replace another server's. Without the right to do so (not root)
// the server shares the directory, which is safe outside network namespaces.
void private_socket_dir() {
  ::mkdir("/tmp/.X11-unix", 01777);
  if (::unshare(CLONE_NEWNS) != 0) return;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

}  // namespace

std::optional<std::string> Xvfb::missing() {
  if (!on_path("Xvfb")) return std::string("Xvfb (package xvfb) is not installed");
  return std::nullopt;
}

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const std::vector<std::string>& extra_args,
                                                               const std::string& screen) {
  if (auto why = missing()) return std::unexpected(*why);
  char log_template[] = "/tmp/quorbel-xvfb-XXXXXX";
  int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return std::unexpected(std::string("mkstemp failed: ") + std::strerror(errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(log_fd);
    return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));
  }
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                   "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server must not outlive a test program that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    private_socket_dir();
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    // -displayfd 3: dup2 clears close-on-exec on the copy, but not when the pipe is 3 already.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(log_fd);
  if (pid < 0) {
    ::close(fds[0]);
    return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
  }
  std::unique_ptr<Xvfb> server(new Xvfb());
  server->pid_ = pid;
  server->log_ = log_template;

  // The server writes its display number and a newline once it accepts connections.
  std::string rest;
  const std::string number = read_line_within(fds[0], rest, std::chrono::seconds(15)).value_or("");
  ::close(fds[0]);
  if (number.empty()) {
    std::string why = "Xvfb did not report a display within 15 s: " + log_tail(server->log_);
    server->kill();
    return std::unexpected(why);
  }
  server->display_ = ":" + number;
  return server;
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Xvfb::~Xvfb() {
  kill();
  if (!log_.empty()) ::unlink(log_.c_str());
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quorbel::testing
