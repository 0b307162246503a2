#pragma once
// Runs an external program with an argument vector (never through a shell), waits for it
// and collects what it wrote. Arguments are passed to the program exactly as given.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace quorbel::support {

struct ProcessResult {
  int exit_status = -1;  // the exit code; -1 when the child ended by a signal
  std::string out;       // standard output, bytes as written
  std::string err;       // standard error, bytes as written
  bool ok() const { return exit_status == 0; }
};

// Runs argv[0], found on PATH, with the rest of argv as its arguments, standard input
// empty. Fails only when the program could not be started (the system's error text, for
// example "No such file or directory"). A child still running after timeout is killed
// and reported as ended by a signal.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorbel::support
