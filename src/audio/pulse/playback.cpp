#include "audio/pulse/playback.hpp"

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "audio/pulse/session.hpp"

namespace quorbel::audio {

namespace {

// A playback stream on the sound library's threaded main loop. Every call below takes the
// loop's lock and waits on it for the server, as the library's blocking interface does
// inside; the callbacks run on the loop's thread and only wake the waiter or count.
class PulsePlayback final : public PlaybackStream {
 public:
  static std::expected<PlaybackStreamPtr, std::string> open(const std::optional<std::string>& server,
                                                            const std::optional<std::string>& sink) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = 48000;
    spec.channels = 2;
    if (pa_sample_spec_valid(&spec) == 0) {
      return std::unexpected(std::string("Invalid PulseAudio sample spec"));
    }
    auto stream = std::unique_ptr<PulsePlayback>(new PulsePlayback());
    if (auto connected = stream->connect(server, sink, spec); !connected) {
      return std::unexpected(
          fmt::format("Failed to create PulseAudio playback stream: {}", pulse_error_text(connected.error())));
    }
    return stream;
  }

  ~PulsePlayback() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    Locked lock(loop_);
    while (!bytes.empty()) {
      std::size_t room = 0;
      for (;;) {
        if (!good()) return std::unexpected(pulse_error_text(error_now()));
        room = pa_stream_writable_size(stream_);
        if (room == static_cast<std::size_t>(-1)) return std::unexpected(pulse_error_text(error_now()));
        if (room > 0) break;
        pa_threaded_mainloop_wait(loop_);
      }
      const std::size_t n = std::min(room, bytes.size());
      if (pa_stream_write(stream_, bytes.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return std::unexpected(pulse_error_text(error_now()));
      }
      bytes = bytes.subspan(n);
    }
    return {};
  }

  std::expected<void, std::string> wait_room(std::size_t bytes) override {
    Locked lock(loop_);
    for (;;) {
      if (!good()) return std::unexpected(pulse_error_text(error_now()));
      const std::size_t room = pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return std::unexpected(pulse_error_text(error_now()));
      if (room >= bytes) return {};
      pa_threaded_mainloop_wait(loop_);
    }
  }

  void drain() override {
    Locked lock(loop_);
    if (!good()) return;
    (void)finish(pa_stream_drain(stream_, &PulsePlayback::on_done, this));
  }

  std::expected<void, std::string> set_target_frames(std::size_t frames) override {
    Locked lock(loop_);
    if (!good()) return std::unexpected(pulse_error_text(error_now()));
    pa_buffer_attr attr = attributes_for(frames);
    if (!finish(pa_stream_set_buffer_attr(stream_, &attr, &PulsePlayback::on_done, this))) {
      return std::unexpected(pulse_error_text(error_now()));
    }
    return {};
  }

  std::optional<std::size_t> granted_target_frames() override {
    Locked lock(loop_);
    if (!good()) return std::nullopt;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (attr == nullptr) return std::nullopt;
    return attr->tlength / FRAME_BYTES;
  }

  std::uint32_t take_underruns() override { return underruns_.exchange(0); }

 private:
  static constexpr std::size_t FRAME_BYTES = 2 * sizeof(float);

  struct Locked {
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* loop;
  };

  PulsePlayback() = default;

  static pa_buffer_attr attributes_for(std::size_t frames) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(frames * FRAME_BYTES);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  // The library's error code of a failed set-up, as its blocking interface reports it.
  std::expected<void, int> connect(const std::optional<std::string>& server, const std::optional<std::string>& sink,
                                   const pa_sample_spec& spec) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return std::unexpected(PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorbel");
    if (context_ == nullptr) return std::unexpected(PA_ERR_INTERNAL);
    pa_context_set_state_callback(context_, &PulsePlayback::on_state, this);
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return std::unexpected(pa_context_errno(context_));
    }
    Locked lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(PA_ERR_INTERNAL);
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    stream_ = pa_stream_new(context_, "audio-playback", &spec, nullptr);
    if (stream_ == nullptr) return std::unexpected(pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulsePlayback::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulsePlayback::on_writable, this);
    pa_stream_set_underflow_callback(stream_, &PulsePlayback::on_underflow, this);
    // The flags the blocking interface uses: the target length is the whole delay the
    // server keeps, including its own device latency, and timing follows the server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    const pa_buffer_attr attr = attributes_for(playback_frames_for_ms(PLAYBACK_QUEUE_MIN_MS));
    if (pa_stream_connect_playback(stream_, sink ? sink->c_str() : nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(pa_context_errno(context_));
    }
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    return {};
  }

  bool good() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }
  int error_now() const {
    const int error = pa_context_errno(context_);
    return error != 0 ? error : PA_ERR_BADSTATE;
  }

  // Waits, with the loop locked, until the operation has ended or the stream has failed;
  // whether the server said yes.
  bool finish(pa_operation* operation) {
    if (operation == nullptr) return false;
    done_ = false;
    succeeded_ = false;
    while (!done_ && pa_operation_get_state(operation) == PA_OPERATION_RUNNING && good()) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(operation);
    return done_ && succeeded_;
  }

  static void on_state(pa_context* /*context*/, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(self)->loop_, 0);
  }
  static void on_stream_state(pa_stream* /*stream*/, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(self)->loop_, 0);
  }
  static void on_writable(pa_stream* /*stream*/, std::size_t /*bytes*/, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulsePlayback*>(self)->loop_, 0);
  }
  static void on_underflow(pa_stream* /*stream*/, void* self) {
    static_cast<PulsePlayback*>(self)->underruns_.fetch_add(1);
  }
  static void on_done(pa_stream* /*stream*/, int success, void* self) {
    auto* playback = static_cast<PulsePlayback*>(self);
    playback->done_ = true;
    playback->succeeded_ = success != 0;
    pa_threaded_mainloop_signal(playback->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Written on the loop's thread with the loop's lock held, read under it.
  bool done_ = false;
  bool succeeded_ = false;
  std::atomic<std::uint32_t> underruns_{0};
};

}  // namespace

std::expected<PlaybackStreamPtr, std::string> open_pulse_playback(const std::optional<std::string>& sink) {
  return PulsePlayback::open(std::nullopt, sink);
}

PlaybackOpener pulse_playback_on(std::optional<std::string> server) {
  return [server = std::move(server)](const std::optional<std::string>& sink) { return PulsePlayback::open(server, sink); };
}

}  // namespace quorbel::audio
