#include "audio/pulse/capture.hpp"

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "audio/pulse/devices.hpp"
#include "audio/pulse/session.hpp"

namespace quorbel::audio {

namespace {

// The capture stream: a record stream on the sound server's asynchronous API, driven by
// a main loop of its own on the calling thread. Every wait on the server is bounded and
// watches the caller's stop condition, so a server that hangs can neither hold a stop up
// nor keep the session alive forever.
class PulseCapture final : public CaptureStream {
 public:
  static std::expected<std::unique_ptr<PulseCapture>, std::string> open(const std::optional<std::string>& source,
                                                                       const pa_sample_spec& spec,
                                                                       const pa_buffer_attr& attr) {
    auto session = PulseSession::connect("quorbel");
    if (!session) return std::unexpected(session.error());
    std::unique_ptr<PulseCapture> out(new PulseCapture(std::move(*session)));
    pa_context* context = out->session_.context();
    out->stream_ = pa_stream_new(context, "audio-capture", &spec, nullptr);
    if (out->stream_ == nullptr) return std::unexpected(pulse_error_text(pa_context_errno(context)));
    if (pa_stream_connect_record(out->stream_, source ? source->c_str() : nullptr, &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      return std::unexpected(pulse_error_text(pa_context_errno(context)));
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    bool settled = out->session_.run_until(
        [&] {
          state = pa_stream_get_state(out->stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PULSE_QUERY_TIMEOUT);
    if (state == PA_STREAM_READY) return out;
    if (!settled) return std::unexpected(std::string("the sound server did not answer in time"));
    return std::unexpected(pulse_error_text(pa_context_errno(context)));
  }

  ~PulseCapture() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  std::expected<bool, std::string> read(std::span<std::uint8_t> out, const std::function<bool()>& stop) override {
    std::size_t filled = 0;
    auto last_data = std::chrono::steady_clock::now();
    while (filled < out.size()) {
      if (stop()) return false;
      if (carry_offset_ < carry_.size()) {
        std::size_t n = std::min(out.size() - filled, carry_.size() - carry_offset_);
        std::memcpy(out.data() + filled, carry_.data() + carry_offset_, n);
        filled += n;
        carry_offset_ += n;
        continue;
      }
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state != PA_STREAM_READY || pa_context_get_state(session_.context()) != PA_CONTEXT_READY) {
        return std::unexpected(pulse_error_text(pa_context_errno(session_.context())));
      }
      if (pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream_, &data, &length) < 0) {
          return std::unexpected(pulse_error_text(pa_context_errno(session_.context())));
        }
        if (length > 0) {
          carry_.resize(length);
          carry_offset_ = 0;
          if (data != nullptr) {
            std::memcpy(carry_.data(), data, length);
          } else {
            std::fill(carry_.begin(), carry_.end(), std::uint8_t{0});  // a hole in the stream: silence
          }
          pa_stream_drop(stream_);
          last_data = std::chrono::steady_clock::now();
        }
        continue;
      }
      if (std::chrono::steady_clock::now() - last_data > CAPTURE_STALL_LIMIT) {
        return std::unexpected(std::string("the sound server stopped delivering audio"));
      }
      session_.run_until(
          [&] {
            return stop() || pa_stream_readable_size(stream_) > 0 ||
                   pa_stream_get_state(stream_) != PA_STREAM_READY;
          },
          CAPTURE_WAIT_SLICE);
    }
    return true;
  }

 private:
  explicit PulseCapture(PulseSession session) : session_(std::move(session)) {}
  PulseSession session_;
  pa_stream* stream_ = nullptr;
  std::vector<std::uint8_t> carry_;
  std::size_t carry_offset_ = 0;
};

}  // namespace

std::expected<CaptureStreamPtr, std::string> open_pulse_capture(const std::optional<std::string>& source,
                                                                const CaptureFormat& format) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = format.rate;
  spec.channels = static_cast<std::uint8_t>(format.channels);
  if (pa_sample_spec_valid(&spec) == 0) return std::unexpected(std::string("Invalid PulseAudio sample spec"));
  pa_buffer_attr attr{};
  attr.maxlength = std::numeric_limits<std::uint32_t>::max();
  attr.tlength = std::numeric_limits<std::uint32_t>::max();
  attr.prebuf = std::numeric_limits<std::uint32_t>::max();
  attr.minreq = std::numeric_limits<std::uint32_t>::max();
  attr.fragsize = static_cast<std::uint32_t>(format.fragment_frames * format.channels * sizeof(float));
  auto stream = PulseCapture::open(source, spec, attr);
  if (!stream) return std::unexpected(fmt::format("Failed to create PulseAudio capture stream: {}", stream.error()));
  return CaptureStreamPtr(std::move(*stream));
}

CaptureDevices pulse_capture_devices() {
  CaptureDevices devices;
  devices.source_of = pulse_source_name;
  devices.channels_of = [](const std::optional<std::string>& source) -> std::optional<unsigned> {
    if (auto channels = pulse_source_channels(source)) return *channels;
    return std::nullopt;
  };
  devices.open = open_pulse_capture;
  return devices;
}

}  // namespace quorbel::audio
