#include "support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "support/line_reader.hpp"

namespace quorbel::testing {

std::expected<Subprocess, std::string> Subprocess::start(const std::vector<std::string>& argv, bool stdin_pipe) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  int in_fds[2] = {-1, -1};
  if (stdin_pipe && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (int fd : {pipe_fds[0], pipe_fds[1], in_fds[0], in_fds[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    if (in_fds[0] >= 0) ::dup2(in_fds[0], STDIN_FILENO);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  if (in_fds[0] >= 0) ::close(in_fds[0]);
  return Subprocess(pid, pipe_fds[0], in_fds[1]);
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      in_(std::exchange(other.in_, -1)),
      buffer_(std::move(other.buffer_)),
      status_(other.status_) {}

Subprocess::~Subprocess() {
  close_stdin();
  kill();
  if (out_ >= 0) ::close(out_);
}

bool Subprocess::write_line(const std::string& text) {
  if (in_ < 0) return false;
  // A child that has ended must give an error here, not end the test by a signal.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Subprocess::close_stdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  return read_line_within(out_, buffer_, timeout);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Subprocess::kill() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::milliseconds(2000))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(2000));
  }
}

}  // namespace quorbel::testing
