#include "audio/pulse/session.hpp"

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/operation.h>

#include <utility>

namespace quorbel::audio {

std::string pulse_error_text(int error) { return fmt::format("{} (code {})", pa_strerror(error), error); }

std::expected<PulseSession, std::string> PulseSession::connect(const std::string& client_name,
                                                               std::chrono::milliseconds timeout,
                                                               const std::optional<std::string>& server) {
  PulseSession session;
  session.mainloop_ = pa_mainloop_new();
  if (session.mainloop_ == nullptr) return std::unexpected(std::string("Failed to create PulseAudio mainloop"));
  session.context_ = pa_context_new(pa_mainloop_get_api(session.mainloop_), client_name.c_str());
  if (session.context_ == nullptr) return std::unexpected(std::string("Failed to create PulseAudio context"));
  if (pa_context_connect(session.context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return std::unexpected(
        fmt::format("Failed to connect to PulseAudio: {}", pa_strerror(pa_context_errno(session.context_))));
  }
  bool failed = false;
  bool ready = false;
  bool in_time = session.run_until(
      [&] {
        switch (pa_context_get_state(session.context_)) {
          case PA_CONTEXT_READY:
            ready = true;
            return true;
          case PA_CONTEXT_FAILED:
          case PA_CONTEXT_TERMINATED:
            failed = true;
            return true;
          default:
            return false;
        }
      },
      timeout);
  if (ready) return session;
  if (failed || in_time) return std::unexpected(std::string("PulseAudio context failed to connect"));
  return std::unexpected(std::string("Timed out connecting to PulseAudio"));
}

PulseSession::PulseSession(PulseSession&& other) noexcept
    : mainloop_(std::exchange(other.mainloop_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

PulseSession& PulseSession::operator=(PulseSession&& other) noexcept {
  if (this != &other) {
    close();
    mainloop_ = std::exchange(other.mainloop_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

PulseSession::~PulseSession() { close(); }

void PulseSession::close() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (mainloop_ != nullptr) {
    pa_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }
}

bool PulseSession::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(mainloop_, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(mainloop_) < 0) return false;
    if (pa_mainloop_dispatch(mainloop_) < 0) return false;
  }
  return true;
}

bool PulseSession::run_pending() {
  for (;;) {
    const int dispatched = pa_mainloop_iterate(mainloop_, 0, nullptr);
    if (dispatched < 0) return false;
    if (dispatched == 0) return true;
  }
}

bool PulseSession::run_operation(const std::function<pa_operation*()>& start, std::chrono::milliseconds timeout) {
  pa_operation* op = start();
  if (op == nullptr) return false;
  // The operation leaves the running state when its last callback has run, and also when
  // the connection dies under it (then no further callback comes).
  bool ended = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  if (!ended) pa_operation_cancel(op);
  bool done = ended && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

}  // namespace quorbel::audio
