#pragma once
// Small helpers for the receiver hub's tests: waiting for a condition, PCM packets of a
// constant value, sessions entered straight into the hub's table, and the sums of the
// mixer's statistics lines.

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/protocol.hpp"
#include "audio/receiver.hpp"

namespace quorbel::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// One 10 ms stereo PCM payload with every sample at value.
inline audio::EncodedPacket constant_packet(float value) {
  std::vector<float> samples(audio::FRAME_SAMPLES * 2, value);
  return audio::EncodedPacket{audio::encode_pcm_samples(samples), audio::PayloadKind::PcmStereo};
}

// Enters a session as admission would, without a network; its jitter buffer.
inline std::shared_ptr<audio::JitterCell> insert_session(audio::SessionTable& sessions, std::uint32_t stream_id,
                                                         const std::string& endpoint_id,
                                                         const std::string& peer_ip = "10.0.0.1",
                                                         std::optional<audio::SenderIdentity> sender = std::nullopt) {
  auto jitter = std::make_shared<audio::JitterCell>();
  auto table = sessions.lock();
  (*table)->insert_or_assign(stream_id, audio::InboundSession{endpoint_id, peer_ip, std::move(sender), jitter,
                                                              std::make_shared<std::atomic<bool>>(false),
                                                              audio::SessionCipher(quorbel::crypto::Key32{})});
  return jitter;
}

// Pushes one constant packet per 10 ms into each buffer until destroyed, like a sender.
class PacketFeeder {
 public:
  struct Feed {
    std::shared_ptr<audio::JitterCell> jitter;
    float value;
  };
  explicit PacketFeeder(std::vector<Feed> feeds) : thread_([this, feeds = std::move(feeds)] {
    std::uint32_t seq = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      for (const auto& feed : feeds) {
        if (auto jitter = feed.jitter->lock()) (*jitter)->push_packet(seq, constant_packet(feed.value));
      }
      ++seq;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }) {}
  ~PacketFeeder() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the mixer's statistics lines ("… last 5 s: L packets lost, T late, S frames
// stalled, …") add up to.
struct ReceiverStats {
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t stalled = 0;
};

inline ReceiverStats receiver_stats(const std::vector<std::string>& lines) {
  static const std::regex stats(R"((\d+) packets lost, (\d+) late, (\d+) frames stalled)");
  ReceiverStats total;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, stats)) continue;
    total.lost += std::stoull(m[1]);
    total.late += std::stoull(m[2]);
    total.stalled += std::stoull(m[3]);
  }
  return total;
}

}  // namespace quorbel::testing
