// The data path of one sender session: capture, gain, encode, seal, send.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/codec.hpp"
#include "audio/devices.hpp"
#include "audio/sender.hpp"
#include "i18n.hpp"
#include "support/log.hpp"
#include "support/net.hpp"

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

// Closes the PulseAudio stream when the run ends, however it ends.
struct PulseStream {
  pa_simple* stream = nullptr;
  ~PulseStream() {
    if (stream != nullptr) pa_simple_free(stream);
  }
};

}  // namespace

void apply_gain(std::span<float> samples, float gain) {
  if (std::fabs(gain - 1.0f) < std::numeric_limits<float>::epsilon()) return;
  for (auto& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

std::string destination_text(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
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
  attr.fragsize = static_cast<std::uint32_t>(block_bytes);
  int error = 0;
  PulseStream stream;
  stream.stream = pa_simple_new(nullptr, "quorbel", PA_STREAM_RECORD, source->has_value() ? (*source)->c_str() : nullptr,
                                "audio-capture", &spec, nullptr, &attr, &error);
  if (stream.stream == nullptr) {
    return std::unexpected(fmt::format("Failed to create PulseAudio capture stream: {}", pulse_error_text(error)));
  }
  logger()->info("[SENDER] PulseAudio stream created successfully");

  // Buffers live for the whole session; nothing is allocated per block once they are big
  // enough.
  std::vector<std::uint8_t> bytes(block_bytes);
  std::vector<float> samples(block_samples);
  std::vector<float> pending;
  pending.reserve(block_samples * 2);
  std::vector<std::uint8_t> datagram;
  datagram.reserve(HEADER_LEN + block_bytes + TAG_LEN);

  if (running.load()) {
    while (params.alive.load()) {
      if (pa_simple_read(stream.stream, bytes.data(), bytes.size(), &error) < 0) {
        return std::unexpected(fmt::format(
            "{}", i18n::tr(fmt::format("Lost the audio source: {}", pulse_error_text(error)),
                           fmt::format("A origem do áudio foi perdida: {}", pulse_error_text(error)))));
      }
      std::memcpy(samples.data(), bytes.data(), bytes.size());  // float32 LE on every host we build for
      // The stream is opened with the channel count that is sent, so remixing is a copy.
      apply_gain(samples, std::bit_cast<float>(params.volume_bits.load()));
      pending.insert(pending.end(), samples.begin(), samples.end());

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
        auto to = destination.resolve();
        if (!to) {
          logger()->error("[SENDER] Send error: {}", to.error());
          continue;
        }
        if (auto sent = socket->send_to(datagram, *to); !sent) {
          logger()->error("[SENDER] Send error: {}", sent.error());
          continue;
        }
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
