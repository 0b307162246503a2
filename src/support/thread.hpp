#pragma once
// Thread helpers: names within Linux's 15-character limit, and bodies that never let an
// exception escape (an escaped exception would end the whole process).

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/log.hpp"

namespace quorbel::support {

// Names the calling thread; longer names are cut to 15 bytes.
void set_thread_name(std::string_view name);

// Runs body, logging (at error level, on logger, with the tag) any exception it throws.
// Returns false when an exception was caught.
bool run_guarded(const log::Logger& logger, std::string_view tag, const std::function<void()>& body);

// The real-time priority audio threads ask for: the lowest fixed priorities, below the
// sound server's own device threads (which a desktop runs at 5 and up), so that a thread
// of ours never holds up the server it feeds.
inline constexpr int AUDIO_REAL_TIME_PRIORITY = 3;

// Moves the calling thread to first-in-first-out real-time scheduling at the given
// priority; threads it starts afterwards inherit it. The system's error text when that
// is not granted (a user without a real-time allowance): the thread then runs on as it was.
std::expected<void, std::string> request_real_time(int priority);

// Starts a thread that names itself (when name is not empty) and runs body guarded.
std::thread spawn(std::string name, log::Logger logger, std::string tag, std::function<void()> body);

}  // namespace quorbel::support
