#pragma once
// Runs a piece of code in a forked child with a time limit and a memory cap, for checks of
// code that, when broken, waits for good or allocates without end: the test then fails
// instead of hanging or taking the machine's memory.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quorbel::testing {

// The exit code body returned in the child, 128 + the signal that ended it (an allocation
// past the cap aborts), or nothing when it was still running at the limit and was killed.
// The cap is left out under the address and thread sanitizers, which reserve far more
// address space than they use.
std::optional<int> run_bounded(const std::function<int()>& body,
                               std::chrono::milliseconds limit = std::chrono::seconds(10),
                               std::size_t memory_cap = std::size_t{1} << 30);

}  // namespace quorbel::testing
