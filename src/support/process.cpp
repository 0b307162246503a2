#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorbel::support {

namespace {

std::string error_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout) {
  return run_process(argv, ProcessOptions{.input = std::nullopt, .timeout = timeout});
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options) {
  if (argv.empty()) {
    return std::unexpected(error_text(EINVAL));
  }
  // Close-on-exec everywhere, so children started at the same time by other threads do
  // not inherit our ends and keep them open.
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return std::unexpected(error_text(errno));
  // Standard input is a stream socket rather than a pipe: send with MSG_NOSIGNAL into a
  // child that already exited gives EPIPE instead of a process-wide SIGPIPE.
  Fd in_ours, in_child;
  if (options.input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(error_text(errno));
    in_ours.fd = fds[0];
    in_child.fd = fds[1];
    ::shutdown(in_ours.fd, SHUT_RD);
    ::shutdown(in_child.fd, SHUT_WR);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_child.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(error_text(rc));
  }
  out_write.reset();
  err_write.reset();
  in_child.reset();

  ProcessResult result;
  const auto deadline =
      options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
  bool killed = false;
  std::array<char, 4096> buf{};
  std::string_view to_write = options.input ? std::string_view(*options.input) : std::string_view();
  if (in_ours.fd >= 0 && to_write.empty()) in_ours.reset();
  // 0: stdout, 1: stderr, 2: stdin (while bytes are left).
  std::array<pollfd, 3> pfds{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0},
                             pollfd{in_ours.fd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pfds[2].fd = in_ours.fd;
    int n = ::poll(pfds.data(), pfds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      ssize_t got = ::read(pfds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pfds[i].fd = -1;
        --open_count;
      }
    }
    if (in_ours.fd >= 0 && pfds[2].revents != 0) {
      ssize_t sent = ::send(in_ours.fd, to_write.data(), to_write.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        to_write.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
        to_write = {};  // the child does not read (any more): what it got is all it gets
      }
      if (to_write.empty()) in_ours.reset();
    }
  }
  in_ours.reset();

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return std::unexpected(error_text(errno));
  if (!killed && WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else {
    result.exit_status = -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  }
  return result;
}

}  // namespace quorbel::support
