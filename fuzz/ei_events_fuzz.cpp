// Feeds arbitrary bytes, as a compositor's EIS server would send them, to the EI client
// in uneven pieces, then runs the event loop's side of every decoded event: nothing may
// crash, and the output must stay whole messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "input/emulation/ei_wire.hpp"

using namespace quorbel::input::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ei::Client client;
  // The first byte sets the piece size, so message boundaries fall everywhere.
  const std::size_t piece = size > 0 ? (data[0] % 61) + 1 : 1;
  std::span<const std::uint8_t> bytes(data, size);
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
    if (!client.receive(bytes.subspan(at, std::min(piece, size - at)))) break;
    while (auto e = client.next_event()) {
      if (auto* seat = std::get_if<ei::event::SeatAdded>(&*e)) client.bind(seat->seat, seat->bind_mask);
      if (auto* resumed = std::get_if<ei::event::DeviceResumed>(&*e)) {
        client.start_emulating(resumed->device, resumed->serial, 0);
        if (auto key = client.capability(resumed->device, ei::Capability::Keyboard)) client.key(*key, 30, true);
      }
    }
  }
  // Every request we queue is a whole message whose length field is right.
  auto out = client.output();
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < ei::HEADER_SIZE) std::abort();
    std::uint32_t len;
    std::memcpy(&len, out.data() + at + 8, 4);
    if (len < ei::HEADER_SIZE || len % 4 != 0 || at + len > out.size()) std::abort();
    at += len;
  }
  return 0;
}
