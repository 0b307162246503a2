// Device commands: the sound server's capture and playback devices, listed on the blocking
// pool (the sound server may be slow to answer).

#include "app/commands/common.hpp"
#include "audio/pulse/devices.hpp"

namespace quorbel::app::commands {

void get_input_devices(App& app, const Json&, Reply& reply) {
  off_main_reply<std::vector<audio::AudioDevice>>(
      app, [] { return std::expected<std::vector<audio::AudioDevice>, std::string>(audio::list_input_devices()); },
      reply);
}

void get_output_devices(App& app, const Json&, Reply& reply) {
  off_main_reply<std::vector<audio::AudioDevice>>(
      app, [] { return std::expected<std::vector<audio::AudioDevice>, std::string>(audio::list_output_devices()); },
      reply);
}

}  // namespace quorbel::app::commands
