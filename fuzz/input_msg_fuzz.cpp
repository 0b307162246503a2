// Decodes arbitrary bytes as one input message; whatever decodes must encode again, and
// the encoding must decode to the same message with the same size (a pressed byte above 1
// comes back as 1). Only texts and data longer than the encoder's caps come back shorter.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input/link/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto msg = quorbel::input::InputMsg::decode(bytes);
  if (!msg) return 0;
  auto wire = msg->encode();
  if (!wire) std::abort();  // a decoded message is always finite, so it always encodes
  auto again = quorbel::input::InputMsg::decode(*wire);
  if (!again) std::abort();
  if (wire->size() > size) std::abort();
  const bool capped = wire->size() < size;
  if (!capped && *again != *msg) std::abort();
  return 0;
}
