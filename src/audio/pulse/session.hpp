#pragma once
// One connection to the sound server on the calling thread: a standard main loop of its
// own with a context connected through it, run only while the caller waits. Device
// queries, the capture stream and the playback stream each open one; nothing outside this
// folder sees it.

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quorbel::audio {

// The library's text for an error code, with the code: "{text} (code {n})".
std::string pulse_error_text(int error);

// How long one query waits on the sound server at most, for connecting and for each request.
inline constexpr std::chrono::milliseconds PULSE_QUERY_TIMEOUT{3000};

// A standard main loop with a context connected through it to the default server.
// Destroying it disconnects the context and frees both.
class PulseSession {
 public:
  // A ready session; "Failed to create PulseAudio mainloop", "Failed to create PulseAudio
  // context", "Failed to connect to PulseAudio: {}", "PulseAudio context failed to
  // connect" or, when the server does not answer within timeout, "Timed out connecting to
  // PulseAudio". A server address (as PULSE_SERVER takes it) replaces the default one.
  static std::expected<PulseSession, std::string> connect(const std::string& client_name,
                                                          std::chrono::milliseconds timeout = PULSE_QUERY_TIMEOUT,
                                                          const std::optional<std::string>& server = std::nullopt);
  PulseSession(PulseSession&& other) noexcept;
  PulseSession& operator=(PulseSession&& other) noexcept;
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;
  ~PulseSession();

  pa_context* context() const { return context_; }

  // Runs the main loop until done() is true or the time is up; false on time-out or when
  // the main loop fails.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Dispatches what is due now without waiting: sends what was queued for the server and
  // takes what it sent. False when the main loop fails.
  bool run_pending();

  // Runs one request to its end: start() issues it and returns its operation (nullptr
  // when it could not be issued). True when the request ended, false when it could not be
  // issued, the connection broke or the time ran out (it is then cancelled).
  bool run_operation(const std::function<pa_operation*()>& start,
                     std::chrono::milliseconds timeout = PULSE_QUERY_TIMEOUT);

 private:
  PulseSession() = default;
  void close();
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace quorbel::audio
