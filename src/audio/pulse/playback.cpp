#include "audio/pulse/playback.hpp"

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "audio/pulse/devices.hpp"
#include "audio/pulse/session.hpp"

namespace quorbel::audio {

namespace {

// How long a wait on the server runs before the stream's state is looked at again. A wait
// for room ends only when there is room or the stream has failed, as a blocking write does.
constexpr std::chrono::milliseconds PLAYBACK_WAIT_SLICE{200};

// A playback stream on a main loop of its own, run on the one thread that plays into it
// (the mixer's). The server's requests for more audio, its underrun notices and its
// answers are taken whenever that thread waits for room, writes or asks; no second thread
// is woken for each request and hands it over, which halves the turns taken per frame.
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
    auto session = PulseSession::connect("quorbel", PULSE_QUERY_TIMEOUT, server);
    if (!session) return std::unexpected(fmt::format("Failed to create PulseAudio playback stream: {}", session.error()));
    auto stream = std::unique_ptr<PulsePlayback>(new PulsePlayback(std::move(*session)));
    if (auto connected = stream->connect(sink, spec); !connected) {
      return std::unexpected(
          fmt::format("Failed to create PulseAudio playback stream: {}", connected.error()));
    }
    return stream;
  }

  ~PulsePlayback() override {
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return {};
    // Once there is room, the bytes go in one piece even where the room is smaller: the
    // server keeps the rest beyond its target until it plays it. Cut to the room, the
    // rest of a frame written on half a frame's room waited here for the server's next
    // request, which woke this thread once more per frame and had the server ask twice;
    // the sound is played at the same time either way, since it was mixed at the same time.
    auto room = room_of_at_least(1);
    if (!room) return std::unexpected(room.error());
    if (pa_stream_write(stream_, bytes.data(), bytes.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return std::unexpected(pulse_error_text(error_now()));
    }
    // Sent now, not at the next wait: the server plays from what it has.
    if (!session_.run_pending()) return std::unexpected(pulse_error_text(error_now()));
    return {};
  }

  std::expected<void, std::string> wait_room(std::size_t bytes) override {
    auto room = room_of_at_least(bytes);
    if (!room) return std::unexpected(room.error());
    return {};
  }

  void drain() override {
    if (!good()) return;
    (void)finish([&] { return pa_stream_drain(stream_, &PulsePlayback::on_done, this); });
  }

  std::expected<void, std::string> set_target_frames(std::size_t frames) override {
    if (!good()) return std::unexpected(pulse_error_text(error_now()));
    pa_buffer_attr attr = attributes_for(frames);
    if (!finish([&] { return pa_stream_set_buffer_attr(stream_, &attr, &PulsePlayback::on_done, this); })) {
      return std::unexpected(pulse_error_text(error_now()));
    }
    return {};
  }

  std::optional<std::size_t> granted_target_frames() override {
    if (!good()) return std::nullopt;
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (attr == nullptr) return std::nullopt;
    return attr->tlength / FRAME_BYTES;
  }

  std::uint32_t take_underruns() override {
    // Notices that came since the last wait are taken first.
    (void)session_.run_pending();
    return underruns_.exchange(0);
  }

 private:
  static constexpr std::size_t FRAME_BYTES = 2 * sizeof(float);

  explicit PulsePlayback(PulseSession session) : session_(std::move(session)) {}

  static pa_buffer_attr attributes_for(std::size_t frames) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(frames * FRAME_BYTES);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  // The library's error text of a failed set-up.
  std::expected<void, std::string> connect(const std::optional<std::string>& sink, const pa_sample_spec& spec) {
    pa_context* context = session_.context();
    stream_ = pa_stream_new(context, "audio-playback", &spec, nullptr);
    if (stream_ == nullptr) return std::unexpected(pulse_error_text(pa_context_errno(context)));
    pa_stream_set_underflow_callback(stream_, &PulsePlayback::on_underflow, this);
    // The flags the blocking interface uses: the target length is the whole delay the
    // server keeps, including its own device latency, and timing follows the server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    const pa_buffer_attr attr = attributes_for(playback_frames_for_ms(PLAYBACK_QUEUE_MIN_MS));
    if (pa_stream_connect_playback(stream_, sink ? sink->c_str() : nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(pulse_error_text(pa_context_errno(context)));
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    const bool settled = session_.run_until(
        [&] {
          state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PULSE_QUERY_TIMEOUT);
    if (state == PA_STREAM_READY) return {};
    if (!settled) return std::unexpected(std::string("the sound server did not answer in time"));
    return std::unexpected(pulse_error_text(pa_context_errno(context)));
  }

  bool good() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(session_.context())) &&
           PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }
  int error_now() const {
    const int error = pa_context_errno(session_.context());
    return error != 0 ? error : PA_ERR_BADSTATE;
  }

  // The room the server has now, once it is at least `bytes`; the library's error text
  // when the stream fails first.
  std::expected<std::size_t, std::string> room_of_at_least(std::size_t bytes) {
    if (!session_.run_pending()) return std::unexpected(pulse_error_text(error_now()));
    for (;;) {
      if (!good()) return std::unexpected(pulse_error_text(error_now()));
      const std::size_t room = pa_stream_writable_size(stream_);
      if (room == static_cast<std::size_t>(-1)) return std::unexpected(pulse_error_text(error_now()));
      if (room >= bytes) return room;
      const bool ran = session_.run_until(
          [&] {
            const std::size_t now = pa_stream_writable_size(stream_);
            return !good() || now == static_cast<std::size_t>(-1) || now >= bytes;
          },
          PLAYBACK_WAIT_SLICE);
      // A time-out only means the server took its time; a loop that fails is the stream lost.
      if (!ran && !session_.run_pending()) return std::unexpected(pulse_error_text(error_now()));
    }
  }

  // Runs the request to its end, or until the stream fails; whether the server said yes.
  bool finish(const std::function<pa_operation*()>& start) {
    done_ = false;
    succeeded_ = false;
    pa_operation* operation = start();
    if (operation == nullptr) return false;
    while (!done_ && pa_operation_get_state(operation) == PA_OPERATION_RUNNING && good()) {
      (void)session_.run_until(
          [&] { return done_ || pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !good(); },
          PLAYBACK_WAIT_SLICE);
    }
    pa_operation_unref(operation);
    return done_ && succeeded_;
  }

  static void on_underflow(pa_stream* /*stream*/, void* self) {
    static_cast<PulsePlayback*>(self)->underruns_.fetch_add(1);
  }
  static void on_done(pa_stream* /*stream*/, int success, void* self) {
    auto* playback = static_cast<PulsePlayback*>(self);
    playback->done_ = true;
    playback->succeeded_ = success != 0;
  }

  PulseSession session_;
  pa_stream* stream_ = nullptr;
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

PlaybackDevices pulse_playback_devices(std::optional<std::string> server) {
  PlaybackDevices devices;
  devices.sink_of = pulse_sink_name;
  devices.open = server ? pulse_playback_on(std::move(server)) : PlaybackOpener(open_pulse_playback);
  return devices;
}

}  // namespace quorbel::audio
