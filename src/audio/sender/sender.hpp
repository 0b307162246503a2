#pragma once
// The streaming engine of one sender endpoint.
//
// Once started with a target device, a destination receiver endpoint, an input device and
// a channel mode, an AudioSender keeps a session with that receiver alive by itself: its
// worker thread runs the handshake, sends the sender information, watches the control
// link on a watcher thread and runs the capture loop for as long as the session lives.
// A session that ends normally is followed at once by a new one (new key, new stream id,
// sequence from 0); a receiver that cannot be reached is retried with a pause growing
// from 500 ms by 250 ms to 2000 ms; a fatal failure is kept as the last error and ends
// the worker.
//
// Threads: the owner calls start and stop (the sender manager, under its lock); status,
// packet count, volume and last error may be read from any thread at any time. After
// stop returns, no thread of this sender remains.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "audio/io/capture_stream.hpp"
#include "audio/link/control_link.hpp"
#include "audio/link/crypto.hpp"
#include "audio/signal/channels.hpp"
#include "support/log_limit.hpp"
#include "support/net/sockets.hpp"
#include "support/text/json.hpp"

namespace quorbel::audio {

// What the worker is doing. Active means connecting or streaming.
enum class SenderStatus : std::uint8_t {
  Idle = 0,
  Connecting = 1,
  Streaming = 2,
};

// "idle", "connecting", "streaming".
std::string_view sender_status_text(SenderStatus status);
// Connecting and streaming as they are; every other byte reads as idle.
SenderStatus sender_status_from_byte(std::uint8_t value);
inline bool is_active(SenderStatus status) {
  return status == SenderStatus::Connecting || status == SenderStatus::Streaming;
}

// Pauses between failed handshake attempts: 500 ms, then 250 ms more each time, at most
// 2000 ms, slept in 50 ms slices so that a stop is seen quickly.
inline constexpr std::chrono::milliseconds BACKOFF_START{500};
inline constexpr std::chrono::milliseconds BACKOFF_STEP{250};
inline constexpr std::chrono::milliseconds BACKOFF_MAX{2000};
inline constexpr std::chrono::milliseconds BACKOFF_SLICE{50};
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

// The fragment the capture stream asks the sound server for, in frames: one block. The
// server hands the audio over in pieces of about this size, and renders the source at the
// pace of its shortest fragment, so the capture thread and the server each wake once per
// block. Quarter-block pieces let a block leave within 2.5 ms of its last frame, but cost
// four wake-ups a block on both sides (a third more CPU for the capture thread and the
// sending server together) and pull a real device's latency down to 2.5 ms.
inline constexpr std::size_t CAPTURE_FRAGMENT_FRAMES = 480;

// IP type-of-service byte of every audio datagram: DSCP Expedited Forwarding.
inline constexpr int AUDIO_TOS = 0xB8;
// Sequence numbers are 32-bit and never wrap within a session.
inline constexpr std::uint64_t SEQUENCE_LIMIT = std::uint64_t{1} << 32;

// The gain rule of the capture loop: when |gain - 1| is at least the float epsilon every
// sample becomes sample * gain limited to -1..1; otherwise the samples stay untouched
// (and unlimited).
void apply_gain(std::span<float> samples, float gain);

// "host:port", or "[host]:port" for a host that contains ':' and is not yet bracketed.
std::string destination_text(std::string_view host, std::uint16_t port);

// Takes the next sequence number from the session's packet counter. Nothing once the
// session has used up its 2^32 numbers: alive is then cleared, and the first time that
// happens the reconnect is logged.
std::optional<std::uint32_t> claim_sequence(std::atomic<std::uint64_t>& packets, std::atomic<bool>& alive);

// Sends one sealed datagram to `to` (or fails with its resolution error). A failure is
// logged at error level as "[SENDER] Send error: {}" through `errors`, so a network that
// stays down gives one line and then a count every few seconds, not 100 lines a second.
bool send_datagram(support::net::UdpSocket& socket, std::span<const std::uint8_t> datagram,
                   const std::expected<support::net::SocketAddr, std::string>& to, support::log::RepeatedLine& errors);

// What the worker hands to the capture loop for one session. The cipher's key is wiped
// when the params are destroyed.
struct SinkParams {
  std::string target_host;
  std::atomic<std::uint64_t>& packets;
  std::atomic<std::uint32_t>& volume_bits;  // an f32's bits
  std::atomic<bool>& alive;
  SessionCipher cipher;
  std::uint32_t stream_id = 0;
  // The receiving port; the audio port except in tests.
  std::uint16_t port = AUDIO_UDP_PORT;
};

// The data path of one session: records the source the input device id names on devices
// in 10 ms blocks of 48 kHz float, applies the gain, encodes, seals and sends each block.
// Returns normally when alive or running turns false, or with a failure text (invalid
// device id, no socket, no stream, lost audio source).
std::expected<void, std::string> run_capture(const CaptureDevices& devices,
                                             const std::optional<std::string>& input_device_id, ChannelMode mode,
                                             SinkParams& params, const std::atomic<bool>& running);

class AudioSender {
 public:
  // An idle sender that records through devices; the volume follows the volume rule (not
  // finite -> 1.0, else 0..1.5).
  explicit AudioSender(CaptureDevices devices, float volume = 1.0f);
  AudioSender(AudioSender&&) noexcept = default;
  AudioSender& operator=(AudioSender&&) noexcept;
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;
  // The owner stops a sender before dropping it; a worker still running then is told to
  // end and left to do so on its own (it owns what it uses).
  ~AudioSender();

  // "Sender is already running" while running; otherwise resets the packet count and the
  // last error, goes to connecting and starts the worker.
  std::expected<void, std::string> start(const std::string& target_host, const std::string& destination_id,
                                         const std::optional<std::string>& input_device_id, ChannelMode mode,
                                         SenderInfo info);
  // "Sender is not running" when there is nothing to stop; otherwise ends the worker
  // (waiting for it) and goes to idle.
  std::expected<void, std::string> stop();

  std::optional<std::string> last_error() const;
  SenderStatus status() const { return sender_status_from_byte(shared_->status.load()); }
  std::uint8_t status_byte() const { return shared_->status.load(); }
  std::uint64_t packets() const { return shared_->packets.load(); }
  float volume() const;
  // Stored as given (the owner applies the volume rule); the capture loop reads it once
  // per block.
  void set_volume(float volume);

  // The target host and destination receiver of the current run, while one was started
  // and not stopped; what a status shown to the user should name.
  std::optional<std::pair<std::string, std::string>> current_target() const;

  // Ports of the receiving device; the standard ones except in tests.
  void set_ports_for_test(std::uint16_t handshake_port, std::uint16_t audio_port);

  struct Shared {
    std::atomic<bool> running{false};
    std::atomic<std::uint8_t> status{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint32_t> volume_bits{0};
    mutable std::mutex mutex;  // guards last_error and target
    std::optional<std::string> last_error;
    std::optional<std::pair<std::string, std::string>> target;
    std::uint16_t handshake_port = HANDSHAKE_TCP_PORT;
    std::uint16_t audio_port = AUDIO_UDP_PORT;
    CaptureDevices devices;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace quorbel::audio

namespace quorbel::support::json {

template <>
struct Codec<audio::SenderStatus> {
  static std::expected<audio::SenderStatus, std::string> read(const Json& value);
  static Json write(audio::SenderStatus status) { return std::string(audio::sender_status_text(status)); }
};

}  // namespace quorbel::support::json
