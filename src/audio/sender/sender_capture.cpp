// The data path of one sender session: capture, gain, encode, seal, send.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/sender/sender.hpp"
#include "audio/signal/codec.hpp"
#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/net/sockets.hpp"
#include "support/thread.hpp"

namespace quorbel::audio {

namespace {

namespace net = support::net;

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::sender");
  return instance;
}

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

std::expected<void, std::string> run_capture(const CaptureDevices& devices,
                                             const std::optional<std::string>& input_device_id, ChannelMode mode,
                                             SinkParams& params, const std::atomic<bool>& running) {
  auto source = devices.source_of(input_device_id);
  if (!source) return std::unexpected(source.error());
  logger()->info("[SENDER] PulseAudio source: {}", source->value_or("(default source)"));

  unsigned channels = channel_count(mode, devices.channels_of(*source));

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

  const std::size_t block_samples = FRAME_SAMPLES * channels;
  const std::size_t block_bytes = block_samples * sizeof(float);
  auto stream = devices.open(*source, CaptureFormat{SAMPLE_RATE, channels, CAPTURE_FRAGMENT_FRAMES});
  if (!stream) return std::unexpected(stream.error());
  logger()->info("[SENDER] PulseAudio stream created successfully");
  // A block is sent the moment its last piece is in; woken late by a busy machine, this
  // thread sends late, which the receiver reads as network jitter. Real-time scheduling,
  // where granted, keeps the send with the audio.
  if (auto raised = support::request_real_time(support::AUDIO_REAL_TIME_PRIORITY); !raised) {
    logger()->debug("[SENDER] Capture runs at normal priority: {}", raised.error());
  }

  // The stream is opened at the wire's rate with the channel count that is sent, so what it
  // hands over is sent as it is: no remix, no rate change. The buffers live for the whole
  // session; nothing is allocated per block.
  std::vector<float> block(block_samples);
  // float32 LE on every host we build for.
  const std::span<std::uint8_t> block_bytes_view(reinterpret_cast<std::uint8_t*>(block.data()), block_bytes);
  std::vector<std::uint8_t> datagram;
  datagram.reserve(HEADER_LEN + block_bytes + TAG_LEN);
  support::log::RepeatedLine send_errors;
  // A block that cannot be sealed or sent is lost alone; the next one goes out as usual.
  auto send_block = [&](std::uint32_t sequence) {
    auto payload = encoder.encode(block);
    if (!params.cipher.seal_packet_into(datagram, params.stream_id, sequence, payload.kind, payload.bytes)) {
      logger()->error("[SENDER] Encrypt error: {}", "Encrypt failed");
      return;
    }
    if (!send_datagram(*socket, datagram, destination.resolve(), send_errors)) return;
    if (sequence % 100 == 0) logger()->debug("[SENDER] Sent packet #{}", sequence);
  };

  if (running.load()) {
    // A stop or the end of the session is noticed during the wait for the next block too.
    auto should_end = [&] { return !params.alive.load() || !running.load(); };
    while (params.alive.load()) {
      auto read = (*stream)->read(block_bytes_view, should_end);
      if (!read) {
        return std::unexpected(i18n::tr(fmt::format("Lost the audio source: {}", read.error()),
                                        fmt::format("A origem do áudio foi perdida: {}", read.error())));
      }
      if (!*read) break;
      apply_gain(block, std::bit_cast<float>(params.volume_bits.load()));
      if (auto sequence = claim_sequence(params.packets, params.alive)) send_block(*sequence);
      if (!running.load()) break;
    }
  }
  logger()->info("[SENDER] Capture stopped");
  return {};
}

}  // namespace quorbel::audio
