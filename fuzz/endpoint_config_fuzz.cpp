// Sender and receiver endpoint configurations as read from the settings file and from UI
// command arguments: any text must give a record or an error text, and a record that was
// read must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/receiver/receiver_config.hpp"
#include "audio/records/endpoint_records.hpp"
#include "audio/sender/sender_config.hpp"

namespace {

template <typename R, typename Read>
void round_trip(std::string_view text, Read read) {
  auto record = read(text);
  if (!record) return;
  auto again = read(quorbel::audio::to_pretty_json(*record));
  // NaN cannot come from JSON text, so equality must hold.
  if (!again || !(*again == *record)) std::abort();
  (void)quorbel::audio::to_compact_json(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<quorbel::audio::SenderEndpointConfig>(text, quorbel::audio::read_sender_config_text);
  round_trip<quorbel::audio::ReceiverEndpointConfig>(text, quorbel::audio::read_receiver_config_text);
  (void)quorbel::audio::read_sender_configs_text(text);
  (void)quorbel::audio::read_receiver_configs_text(text);
  return 0;
}
