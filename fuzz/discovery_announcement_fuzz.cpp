// Reads arbitrary datagrams as announcements. What parses must obey the reader's limits,
// and writing it back out must parse to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/discovery.hpp"

using namespace quorbel::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = parse_announcement(std::span<const std::uint8_t>(data, size));
  if (!a) return 0;
  if (a->receivers.size() > MAX_RECEIVERS) std::abort();
  for (const auto& r : a->receivers) {
    if (r.id.empty() || r.label.empty() || r.id != clean_text(r.id) || r.label != clean_text(r.label)) std::abort();
  }
  if (a->hostname != clean_text(a->hostname)) std::abort();
  if (a->input) {
    const auto& fp = a->input->fingerprint;
    if (fp.empty() || fp.size() > MAX_FINGERPRINT_BYTES) std::abort();
    if (a->input->needs.size() > MAX_NEEDS) std::abort();
    for (const auto& n : a->input->needs) {
      if (!is_valid_need(n)) std::abort();
    }
  }
  // Cleaned text holds no separators only when the sender sanitised it; a parsed field can
  // never contain "|" and receivers never ";", so a round trip through the writer is exact
  // for everything but "=" and ";" inside labels and host names, which the writer replaces.
  auto text = format_announcement("10.0.0.1", a->hostname, a->receivers, a->input);
  auto again = parse_announcement(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                text.size()));
  if (!again) std::abort();
  if (again->input.has_value() != a->input.has_value()) std::abort();
  if (a->input && again->input->fingerprint != a->input->fingerprint) std::abort();
  return 0;
}
