#include "audio/records/endpoint_records.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace quorbel::audio {

namespace {

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof(value)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(value) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is always there on the systems we run on; without it
      // nothing about ids could be trusted.
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

}  // namespace

std::string endpoint_id(std::string_view prefix, std::uint32_t number) {
  return fmt::format("{}-{:08x}", prefix, number);
}

std::string new_sender_id() { return endpoint_id("tx", random_u32()); }
std::string new_receiver_id() { return endpoint_id("rx", random_u32()); }

std::string default_label(std::string_view base, const std::vector<std::string>& existing) {
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{} {}", base, n);
    bool taken = false;
    for (const auto& label : existing) {
      if (label == candidate) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
}

float sanitize_volume(float volume) {
  if (!std::isfinite(volume)) return 1.0f;
  if (volume <= 0.0f) return 0.0f;  // also turns -0.0 into 0.0
  if (volume > MAX_VOLUME) return MAX_VOLUME;
  return volume;
}

}  // namespace quorbel::audio
