// A command's argument object as the page sends it: every argument reader, and the
// records the commands take, over whatever JSON arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/receiver/receiver_config.hpp"
#include "audio/sender/sender_config.hpp"
#include "app/commands/args.hpp"
#include "input/settings/config.hpp"
#include "app/settings.hpp"

namespace commands = quorbel::app::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = quorbel::support::json::Json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  (void)commands::arg<std::uint16_t>(args, "fuzz", "code");
  (void)commands::arg<std::uint32_t>(args, "fuzz", "code");
  (void)commands::arg<std::uint64_t>(args, "fuzz", "requestId");
  (void)commands::arg<bool>(args, "fuzz", "pressed");
  (void)commands::arg<std::string>(args, "fuzz", "id");
  (void)commands::optional_text(args, "fuzz", "deviceId");
  (void)commands::f32(args, "fuzz", "dx");
  (void)commands::record(args, "fuzz", "config", quorbel::audio::read_sender_config);
  (void)commands::record(args, "fuzz", "senders", quorbel::audio::read_sender_configs);
  (void)commands::record(args, "fuzz", "receivers", quorbel::audio::read_receiver_configs);
  (void)commands::record(args, "fuzz", "settings", quorbel::app::settings::read_settings);
  (void)commands::record(args, "fuzz", "input", quorbel::support::json::read<quorbel::input::InputSettings>);
  return 0;
}
