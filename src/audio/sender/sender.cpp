#include "audio/sender/sender.hpp"

#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "audio/link/handshake.hpp"
#include "audio/records/endpoint_records.hpp"
#include "support/log.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::sender");
  return instance;
}

void set_status(AudioSender::Shared& shared, SenderStatus status) {
  shared.status.store(static_cast<std::uint8_t>(status));
}

void store_error(AudioSender::Shared& shared, std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.last_error = std::move(text);
}

// Sleeps for the pause in slices, returning early once the sender is told to stop.
void backoff_sleep(const std::atomic<bool>& running, std::chrono::milliseconds pause) {
  auto left = pause;
  while (left.count() > 0) {
    if (!running.load()) return;
    auto slice = std::min(left, BACKOFF_SLICE);
    std::this_thread::sleep_for(slice);
    left -= slice;
  }
}

struct WorkerArgs {
  std::string host;
  std::string destination;
  std::optional<std::string> input_device_id;
  ChannelMode mode;
  SenderInfo info;
};

// Per-session flags, shared by the worker, its watcher and the capture loop.
struct SessionFlags {
  std::atomic<bool> alive{true};
  std::atomic<bool> link_stop{false};
};

void run_worker(const std::shared_ptr<AudioSender::Shared>& shared, const WorkerArgs& args) {
  auto& s = *shared;
  logger()->info("[SENDER] Connecting to {} → {}", args.host, args.destination);
  auto backoff = BACKOFF_START;
  while (s.running.load()) {
    set_status(s, SenderStatus::Connecting);
    auto session = try_handshake(args.host, args.destination, s.handshake_port);
    if (!session) {
      if (session.error().fatal) {
        logger()->error("[SENDER] Fatal handshake error: {}", session.error().message);
        store_error(s, session.error().message);
        s.running.store(false);
        break;
      }
      logger()->debug("[SENDER] Waiting for receiver: {}", session.error().message);
      backoff_sleep(s.running, backoff);
      backoff = next_backoff(backoff);
      continue;
    }

    logger()->info("[SENDER] Handshake complete (stream {})", session->stream_id);
    if (auto sent = send_sender_info(session->stream, session->cipher, args.info); !sent) {
      logger()->warn("[SENDER] {}", sent.error());
    }
    set_status(s, SenderStatus::Streaming);

    auto flags = std::make_shared<SessionFlags>();
    std::thread watcher;
    try {
      watcher = std::thread([shared, flags, link = std::move(session->stream)]() mutable {
        try {
          if (watch_control_link(std::move(link), flags->link_stop, shared->running)) {
            logger()->info("[SENDER] Receiver control link closed");
          }
        } catch (const std::exception& e) {
          logger()->error("[SENDER] Control link watcher failed: {}", e.what());
        } catch (...) {
          logger()->error("[SENDER] Control link watcher failed");
        }
        flags->alive.store(false);
      });
    } catch (const std::exception& e) {
      std::string text = fmt::format("Failed to start the control link watcher: {}", e.what());
      logger()->error("[SENDER] {}", text);
      store_error(s, text);
      s.running.store(false);
      break;
    }

    SinkParams params{args.host, s.packets, s.volume_bits, flags->alive, std::move(session->cipher),
                      session->stream_id, s.audio_port};
    auto captured = run_capture(s.devices, args.input_device_id, args.mode, params, s.running);
    flags->link_stop.store(true);
    watcher.join();
    if (!captured) {
      logger()->error("[SENDER] Capture failed: {}", captured.error());
      store_error(s, captured.error());
      s.running.store(false);
      break;
    }
    if (!s.running.load()) break;
    store_error(s, std::nullopt);
    logger()->info("[SENDER] Reconnecting after receiver disconnect");
    backoff = BACKOFF_START;
  }
  set_status(s, SenderStatus::Idle);
  logger()->info("[SENDER] Worker stopped");
}

}  // namespace

std::string_view sender_status_text(SenderStatus status) {
  switch (status) {
    case SenderStatus::Connecting:
      return "connecting";
    case SenderStatus::Streaming:
      return "streaming";
    case SenderStatus::Idle:
      break;
  }
  return "idle";
}

SenderStatus sender_status_from_byte(std::uint8_t value) {
  switch (value) {
    case 1:
      return SenderStatus::Connecting;
    case 2:
      return SenderStatus::Streaming;
    default:
      return SenderStatus::Idle;
  }
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  return std::min(current + BACKOFF_STEP, BACKOFF_MAX);
}

AudioSender::AudioSender(CaptureDevices devices, float volume) : shared_(std::make_shared<Shared>()) {
  shared_->volume_bits.store(std::bit_cast<std::uint32_t>(sanitize_volume(volume)));
  shared_->devices = std::move(devices);
}

AudioSender& AudioSender::operator=(AudioSender&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->running.store(false);
    if (worker_.joinable()) worker_.detach();
    shared_ = std::move(other.shared_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

AudioSender::~AudioSender() {
  // A joinable thread must not be destroyed; the worker keeps its shared state alive and
  // ends by itself once it sees the cleared flag.
  if (shared_) shared_->running.store(false);
  if (worker_.joinable()) worker_.detach();
}

std::expected<void, std::string> AudioSender::start(const std::string& target_host, const std::string& destination_id,
                                                    const std::optional<std::string>& input_device_id,
                                                    ChannelMode mode, SenderInfo info) {
  auto& s = *shared_;
  if (s.running.load()) return std::unexpected(std::string("Sender is already running"));
  // A worker that ended on a failure may still be on its last steps (setting idle); it
  // is finished before the new one starts so that it cannot overwrite the new status.
  if (worker_.joinable()) worker_.join();
  s.packets.store(0);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.last_error.reset();
    s.target = std::make_pair(target_host, destination_id);
  }
  set_status(s, SenderStatus::Connecting);
  s.running.store(true);
  WorkerArgs args{target_host, destination_id, input_device_id, mode, std::move(info)};
  try {
    worker_ = std::thread([shared = shared_, args = std::move(args)] {
      try {
        run_worker(shared, args);
      } catch (const std::exception& e) {
        logger()->error("[SENDER] Worker failed: {}", e.what());
        store_error(*shared, fmt::format("Sender worker failed: {}", e.what()));
        shared->running.store(false);
        set_status(*shared, SenderStatus::Idle);
      } catch (...) {
        logger()->error("[SENDER] Worker failed");
        store_error(*shared, std::string("Sender worker failed"));
        shared->running.store(false);
        set_status(*shared, SenderStatus::Idle);
      }
    });
  } catch (const std::exception& e) {
    s.running.store(false);
    set_status(s, SenderStatus::Idle);
    std::string text = fmt::format("Failed to start the sender thread: {}", e.what());
    store_error(s, text);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> AudioSender::stop() {
  auto& s = *shared_;
  if (!s.running.load() && !worker_.joinable() && !is_active(status())) {
    return std::unexpected(std::string("Sender is not running"));
  }
  logger()->info("[SENDER] Stopping...");
  logger()->info("[SENDER] Total packets sent: {}", s.packets.load());
  s.running.store(false);
  if (worker_.joinable()) worker_.join();
  set_status(s, SenderStatus::Idle);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.target.reset();
  }
  logger()->info("[SENDER] Stopped");
  return {};
}

std::optional<std::string> AudioSender::last_error() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->last_error;
}

float AudioSender::volume() const { return std::bit_cast<float>(shared_->volume_bits.load()); }

void AudioSender::set_volume(float volume) { shared_->volume_bits.store(std::bit_cast<std::uint32_t>(volume)); }

std::optional<std::pair<std::string, std::string>> AudioSender::current_target() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->target;
}

void AudioSender::set_ports_for_test(std::uint16_t handshake_port, std::uint16_t audio_port) {
  shared_->handshake_port = handshake_port;
  shared_->audio_port = audio_port;
}

}  // namespace quorbel::audio

namespace quorbel::support::json {

std::expected<audio::SenderStatus, std::string> Codec<audio::SenderStatus>::read(const Json& value) {
  if (value.is_string()) {
    auto text = value.get<std::string>();
    for (auto status : {audio::SenderStatus::Idle, audio::SenderStatus::Connecting, audio::SenderStatus::Streaming}) {
      if (text == audio::sender_status_text(status)) return status;
    }
  }
  return std::unexpected("invalid value: " + describe(value) + ", expected one of `idle`, `connecting`, `streaming`");
}

}  // namespace quorbel::support::json
