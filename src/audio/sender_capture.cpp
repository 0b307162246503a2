// The data path of one sender session: capture, gain, encode, seal, send.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <vector>

#include "audio/codec.hpp"
#include "audio/devices.hpp"
#include "audio/resample.hpp"
#include "audio/sender.hpp"
#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/net.hpp"
#include "support/thread.hpp"

namespace quorbel::audio {

namespace {

namespace net = support::net;

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::sender");
  return instance;
}

std::string pulse_error_text(int error) { return fmt::format("{} (code {})", pa_strerror(error), error); }

// Where the datagrams go. An IP literal is turned into an address once; anything else is
// looked up again for every datagram, taking the first address.
class Destination {
 public:
  Destination(std::string_view host, std::uint16_t port) : text_(destination_text(host, port)), port_(port) {
    std::string bare(host);
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    host_ = bare;
    fixed_ = net::SocketAddr::parse_ip(bare, port);
  }

  const std::string& text() const { return text_; }
  // The family the sending socket needs: IPv6 only for an IPv6 destination.
  int family() const {
    if (fixed_) return fixed_->family();
    return AF_INET;
  }

  std::expected<net::SocketAddr, std::string> resolve() const {
    if (fixed_) return *fixed_;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(port_);
    int rc = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) return std::unexpected(std::string(::gai_strerror(rc)));
    auto addr = net::SocketAddr::from_sockaddr(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (!addr) return std::unexpected(std::string("unsupported address family"));
    return *addr;
  }

 private:
  std::string text_;
  std::string host_;
  std::uint16_t port_;
  std::optional<net::SocketAddr> fixed_;
};

// The capture stream: a record stream on the sound server's asynchronous API, driven by
// a main loop of its own on the calling thread. Every wait on the server is bounded and
// watches the caller's stop condition, so a server that hangs can neither hold a stop up
// nor keep the session alive forever.
class CaptureStream {
 public:
  static std::expected<std::unique_ptr<CaptureStream>, std::string> open(const std::optional<std::string>& source,
                                                                        const pa_sample_spec& spec,
                                                                        const pa_buffer_attr& attr) {
    auto session = PulseSession::connect("quorbel");
    if (!session) return std::unexpected(session.error());
    std::unique_ptr<CaptureStream> out(new CaptureStream(std::move(*session)));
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

  ~CaptureStream() {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Fills out with the next captured bytes. False when stop() turned true first; an error
  // text when the stream failed or no audio came for CAPTURE_STALL_LIMIT.
  std::expected<bool, std::string> read(std::span<std::uint8_t> out, const std::function<bool()>& stop) {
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
  explicit CaptureStream(PulseSession session) : session_(std::move(session)) {}
  PulseSession session_;
  pa_stream* stream_ = nullptr;
  std::vector<std::uint8_t> carry_;
  std::size_t carry_offset_ = 0;
};

}  // namespace

void apply_gain(std::span<float> samples, float gain) {
  if (std::fabs(gain - 1.0f) < std::numeric_limits<float>::epsilon()) return;
  for (auto& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

std::string destination_text(std::string_view host, std::uint16_t port) {
  return support::net::host_port_text(host, port);
}

bool send_datagram(net::UdpSocket& socket, std::span<const std::uint8_t> datagram,
                   const std::expected<net::SocketAddr, std::string>& to, support::log::RepeatedLine& errors) {
  std::string failure;
  if (!to) {
    failure = to.error();
  } else if (auto sent = socket.send_to(datagram, *to); !sent) {
    failure = sent.error();
  } else {
    return true;
  }
  if (auto suffix = errors.occur()) logger()->error("[SENDER] Send error: {}{}", failure, *suffix);
  return false;
}

std::optional<std::uint32_t> claim_sequence(std::atomic<std::uint64_t>& packets, std::atomic<bool>& alive) {
  std::uint64_t n = packets.fetch_add(1);
  if (n >= SEQUENCE_LIMIT) {
    if (alive.exchange(false)) logger()->info("[SENDER] Sequence numbers used up; reconnecting with a new key");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<void, std::string> run_capture(const std::optional<std::string>& input_device_id, ChannelMode mode,
                                             SinkParams& params, const std::atomic<bool>& running) {
  auto source = pulse_source_name(input_device_id);
  if (!source) return std::unexpected(source.error());
  logger()->info("[SENDER] PulseAudio source: {}", source->value_or("(default source)"));

  auto source_channels = pulse_source_channels(*source);
  unsigned channels = channel_count(
      mode, source_channels ? std::optional<unsigned>(*source_channels) : std::optional<unsigned>{});

  Destination destination(params.target_host, params.port);
  // The socket's family follows the destination, so that an IPv6 target can be reached.
  auto bind_addr = destination.family() == AF_INET6 ? net::SocketAddr::ipv6_any(0) : net::SocketAddr::ipv4_any(0);
  auto socket = net::UdpSocket::bind(bind_addr);
  if (!socket) return std::unexpected(fmt::format("Failed to create UDP socket: {}", socket.error()));
  auto local = socket->local_addr();
  logger()->info("[SENDER] Socket bound to: {}", local ? local->to_string() : std::string("unknown"));
  auto marked = destination.family() == AF_INET6
                    ? net::set_int_option(socket->fd(), IPPROTO_IPV6, IPV6_TCLASS, AUDIO_TOS, "IPV6_TCLASS")
                    : net::set_int_option(socket->fd(), IPPROTO_IP, IP_TOS, AUDIO_TOS, "IP_TOS");
  if (!marked) logger()->debug("[SENDER] Could not mark packets for low latency: {}", marked.error());
  logger()->info("[SENDER] Sending to: {}", destination.text());

  AudioEncoder encoder(channels);
  logger()->info("[SENDER] Input: {} Hz, {} ch; sending {}", SAMPLE_RATE, channels,
                 encoder.channels() == 2 ? "stereo" : "mono");
  params.packets.store(0);

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = SAMPLE_RATE;
  spec.channels = static_cast<std::uint8_t>(channels);
  if (pa_sample_spec_valid(&spec) == 0) return std::unexpected(std::string("Invalid PulseAudio sample spec"));
  const std::size_t block_samples = FRAME_SAMPLES * channels;
  const std::size_t block_bytes = block_samples * sizeof(float);
  pa_buffer_attr attr{};
  attr.maxlength = std::numeric_limits<std::uint32_t>::max();
  attr.tlength = std::numeric_limits<std::uint32_t>::max();
  attr.prebuf = std::numeric_limits<std::uint32_t>::max();
  attr.minreq = std::numeric_limits<std::uint32_t>::max();
  attr.fragsize = static_cast<std::uint32_t>(CAPTURE_FRAGMENT_FRAMES * channels * sizeof(float));
  auto stream = CaptureStream::open(*source, spec, attr);
  if (!stream) return std::unexpected(fmt::format("Failed to create PulseAudio capture stream: {}", stream.error()));
  logger()->info("[SENDER] PulseAudio stream created successfully");
  // A block is sent the moment its last piece is in; woken late by a busy machine, this
  // thread sends late, which the receiver reads as network jitter. Real-time scheduling,
  // where granted, keeps the send with the audio.
  if (auto raised = support::request_real_time(support::AUDIO_REAL_TIME_PRIORITY); !raised) {
    logger()->debug("[SENDER] Capture runs at normal priority: {}", raised.error());
  }

  // Buffers live for the whole session; nothing is allocated per block once they are big
  // enough.
  std::vector<std::uint8_t> bytes(block_bytes);
  std::vector<float> samples(block_samples);
  std::vector<float> remixed;
  remixed.reserve(block_samples);
  auto resampler = LinearResampler::for_capture(channels, SAMPLE_RATE);
  std::vector<float> pending;
  pending.reserve(block_samples * 2);
  std::vector<std::uint8_t> datagram;
  datagram.reserve(HEADER_LEN + block_bytes + TAG_LEN);
  support::log::RepeatedLine send_errors;

  if (running.load()) {
    // A stop or the end of the session is noticed during the wait for the next block too.
    auto should_end = [&] { return !params.alive.load() || !running.load(); };
    while (params.alive.load()) {
      auto read = (*stream)->read(bytes, should_end);
      if (!read) {
        return std::unexpected(i18n::tr(fmt::format("Lost the audio source: {}", read.error()),
                                        fmt::format("A origem do áudio foi perdida: {}", read.error())));
      }
      if (!*read) break;
      std::memcpy(samples.data(), bytes.data(), bytes.size());  // float32 LE on every host we build for
      // The stream is opened with the channel count that is sent, so this is a copy, and
      // the resampler (48 kHz to 48 kHz) passes the samples through.
      remixed.clear();
      remix(samples, channels, channels, remixed);
      apply_gain(remixed, std::bit_cast<float>(params.volume_bits.load()));
      resampler.process(remixed, pending);

      std::size_t consumed = 0;
      while (pending.size() - consumed >= block_samples) {
        std::span<const float> block(pending.data() + consumed, block_samples);
        consumed += block_samples;
        auto sequence = claim_sequence(params.packets, params.alive);
        if (!sequence) continue;
        auto payload = encoder.encode(block);
        if (!params.cipher.seal_packet_into(datagram, params.stream_id, *sequence, payload.kind, payload.bytes)) {
          logger()->error("[SENDER] Encrypt error: {}", "Encrypt failed");
          continue;
        }
        if (!send_datagram(*socket, datagram, destination.resolve(), send_errors)) continue;
        if (*sequence % 100 == 0) logger()->debug("[SENDER] Sent packet #{}", *sequence);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (!running.load()) break;
    }
  }
  logger()->info("[SENDER] Capture stopped");
  return {};
}

}  // namespace quorbel::audio
