#pragma once
// Runs an external program with an argument vector (never through a shell), waits for it
// and collects what it wrote. Arguments are passed to the program exactly as given.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::support {

struct ProcessResult {
  int exit_status = -1;  // the exit code; -1 when the child ended by a signal
  int signal = 0;        // the signal that ended it, else 0
  std::string out;       // standard output, bytes as written
  std::string err;       // standard error, bytes as written
  bool ok() const { return exit_status == 0; }
};

struct ProcessOptions {
  // Written to the program's standard input, which is then closed; none: standard input
  // is empty. A program that exits without reading it all is no error (and raises no
  // SIGPIPE here).
  std::optional<std::string> input;
  // A child still running after this long is killed and reported as ended by a signal;
  // none: wait for as long as it runs.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(10);
};

// Runs argv[0], found on PATH unless it contains a slash, with the rest of argv as its
// arguments; standard output and standard error are read all along, so a chatty program
// never stalls on a full pipe. Fails only when the program could not be started or
// waited for (the system's error text, for example "No such file or directory").
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options);

// Standard input empty, killed after timeout.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorbel::support
