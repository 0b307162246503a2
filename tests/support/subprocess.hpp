#pragma once
// A child process for tests that drive an outside program (an independent peer written
// in Python, a helper tool): started with an argument list (no shell), its standard
// output read line by line with a time limit, ended on destruction.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::testing {

class Subprocess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash); stderr is left to the test's.
  // With stdin_pipe the child's standard input is a pipe the test writes with write_line;
  // otherwise it inherits the test's.
  static std::expected<Subprocess, std::string> start(const std::vector<std::string>& argv, bool stdin_pipe = false);
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  ~Subprocess();

  // The next line of output without its newline; nothing on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The exit code (128 + signal for a killed child); nothing when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  // Writes text and a newline to the child's standard input; false when it is closed.
  bool write_line(const std::string& text);
  // Ends the child's standard input (it reads end of file).
  void close_stdin();

 private:
  Subprocess(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// The Python with the distribution's modules (python3-cryptography and friends).
inline const char* system_python() { return "/usr/bin/python3"; }

}  // namespace quorbel::testing
