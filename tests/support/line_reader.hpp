#pragma once
// One line from a pipe or socket that a child process writes, waited for with one bound
// for the whole line (a child that drips bytes cannot stretch it).

#include <chrono>
#include <optional>
#include <string>

namespace quorbel::testing {

// The next line read from fd, without its newline; what was read past it stays in buffer
// for the next call. Nothing once the timeout has run out, at end of input or on an error.
std::optional<std::string> read_line_within(int fd, std::string& buffer, std::chrono::milliseconds timeout);

}  // namespace quorbel::testing
