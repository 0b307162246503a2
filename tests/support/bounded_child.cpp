#include "support/bounded_child.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace quorbel::testing {

std::optional<int> run_bounded(const std::function<int()>& body, std::chrono::milliseconds limit,
                               std::size_t memory_cap) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit cap{memory_cap, memory_cap};
    ::setrlimit(RLIMIT_AS, &cap);
#else
    (void)memory_cap;
#endif
    int code = 125;
    try {
      code = body();
    } catch (...) {
      code = 126;
    }
    ::_exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace quorbel::testing
