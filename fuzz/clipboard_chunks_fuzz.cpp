// Reassembly of clipboard chunks sent by peers: any sequence of chunks, from linked and
// unknown peers, leaves at most four transfers of each peer waiting and never misbehaves.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "input/clipboard/sync.hpp"
#include "support/log.hpp"

namespace clipboard = quorbel::input::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One service for the whole run (starting a worker per input would dominate). Its
  // clipboard cannot be opened: the worker ends at once and content is dropped, so only
  // the reassembly runs.
  static clipboard::ClipboardSync& sync = *[] {
    quorbel::support::log::set_filter("off");
    auto* s = new clipboard::ClipboardSync(
        []() -> std::expected<std::unique_ptr<clipboard::ClipboardBackend>, std::string> {
          return std::unexpected(std::string("none"));
        });
    s->set_enabled(true);
    return s;
  }();
  sync.add_peer("target:a", [](const clipboard::ClipboardChunk&) { return true; });
  sync.add_peer("host:1", [](const clipboard::ClipboardChunk&) { return true; });
  const char* peers[] = {"target:a", "host:1", "host:2"};
  std::size_t at = 0;
  while (at + 5 <= size) {
    std::uint8_t head = data[at];
    const char* peer = peers[(head & 0x3) % 3];
    std::uint32_t id = data[at + 1] & 0x7;
    std::uint8_t kind = data[at + 2] % 3;
    std::uint32_t total;
    if (head & 0x80) {
      total = (std::uint32_t(data[at + 3]) << 24 | std::uint32_t(data[at + 4]) << 16) + data[at + 3];
    } else {
      total = data[at + 3];
    }
    std::size_t len = std::min<std::size_t>(data[at + 4] % 48, size - at - 5);
    sync.on_chunk(peer, id, kind, total, std::span<const std::uint8_t>(data + at + 5, len));
    if (sync.pending_transfers(peer) > clipboard::MAX_PENDING) std::abort();
    if (head & 0x40) sync.remove_peer(peer);
    at += 5 + len;
  }
  // Forgetting the peers forgets everything they left half-sent.
  for (const char* peer : peers) sync.remove_peer(peer);
  if (sync.pending_transfers() != 0) std::abort();
  return 0;
}
