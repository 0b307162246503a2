// Peer data into the receive path: arbitrary payloads, kind bytes and sequence numbers
// through AudioDecoder and the jitter buffer, interleaved with pops, realignments and
// clock jumps. Every frame must be 960 samples and the buffer must stay within its limits.

#include "audio/signal/codec.hpp"
#include "audio/signal/jitter.hpp"
#include "support/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t u8() { return at < size ? data[at++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::vector<std::uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbel;
  Reader in{data, size};
  auto clock = std::make_shared<support::ManualClock>();
  audio::JitterBuffer jb(clock);
  audio::AudioDecoder decoder;
  std::uint32_t last_seq = in.u32();
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    switch (op % 5) {
      case 0: {  // decode one payload directly
        const std::uint8_t kind = in.u8();
        const std::size_t len = in.u8() | static_cast<std::size_t>(in.u8()) << 8;
        const auto payload = in.bytes(len);
        require(decoder.decode(kind, payload).size() == audio::DECODED_SAMPLES);
        break;
      }
      case 1: {  // push near the last sequence, or anywhere
        const std::uint8_t how = in.u8();
        const std::uint32_t seq = (how & 1) ? in.u32() : last_seq + static_cast<std::int8_t>(in.u8());
        last_seq = seq;
        const auto kind = static_cast<audio::PayloadKind>(in.u8());
        const std::size_t len = in.u8() | static_cast<std::size_t>(in.u8() & 0x1F) << 8;
        clock->advance(std::chrono::microseconds(static_cast<std::uint32_t>(in.u8()) * 100));
        jb.push_packet(seq, {in.bytes(len), kind});
        break;
      }
      case 2: {  // pop after some milliseconds
        clock->advance(std::chrono::milliseconds(in.u8() % 40));
        require(jb.pop_frame(clock->now()).size() == audio::DECODED_SAMPLES);
        break;
      }
      case 3:  // realign as the output side does
        jb.restart_playout_estimator();
        if (jb.playing() && jb.next_seq()) jb.skip_to_live(*jb.next_seq());
        break;
      case 4:  // a long clock jump, possibly backwards through set()
        if (in.u8() & 1) {
          clock->advance(std::chrono::seconds(in.u8()));
        } else {
          clock->set(clock->now() - std::chrono::milliseconds(in.u8()));
        }
        break;
    }
    require(jb.target_packets() >= audio::JitterBuffer::MIN_TARGET);
    require(jb.target_packets() <= audio::JitterBuffer::MAX_TARGET);
    require(jb.buffered_packets() <= audio::JitterBuffer::MAX_PACKETS);
    require(jb.queued_samples() <= 4 * audio::DECODED_SAMPLES);
  }
  return 0;
}
