// Virtual-microphone commands.

#include "app/commands/common.hpp"
#include "audio/pulse/virtual_audio.hpp"

namespace quorbel::app::commands {

namespace {

// The virtual-microphone bodies hold the state's lock for their whole run.
template <typename V, typename Op>
void mic_command(App& app, Reply& reply, Op op) {
  auto mic = app.virtual_mic;
  off_main_reply<V>(
      app,
      [mic, op]() -> std::expected<V, std::string> {
        auto guard = lock(*mic);
        if (!guard) return std::unexpected(guard.error());
        return op(**guard);
      },
      reply);
}

}  // namespace

void create_virtual_mic(App& app, const Json&, Reply& reply) {
  mic_command<audio::VirtualMicStatus>(app, reply, [](audio::VirtualMicManager& mic) { return mic.create(); });
}

void destroy_virtual_mic(App& app, const Json&, Reply& reply) {
  mic_command<Null>(app, reply, [](audio::VirtualMicManager& mic) -> std::expected<Null, std::string> {
    (void)mic.destroy();
    return Null{};
  });
}

void get_virtual_mic_status(App& app, const Json&, Reply& reply) {
  mic_command<audio::VirtualMicStatus>(
      app, reply, [](audio::VirtualMicManager& mic) -> std::expected<audio::VirtualMicStatus, std::string> {
        return mic.get_status();
      });
}

void get_virtual_mic_device_id(App& app, const Json&, Reply& reply) {
  mic_command<std::optional<std::string>>(
      app, reply, [](audio::VirtualMicManager& mic) -> std::expected<std::optional<std::string>, std::string> {
        if (!mic.is_active()) return std::optional<std::string>{};
        return std::optional<std::string>("pulse_sink:" + std::string(audio::VIRTUAL_SINK_NAME));
      });
}

void set_virtual_mic_as_default(App& app, const Json&, Reply& reply) {
  mic_command<audio::VirtualMicStatus>(
      app, reply, [](audio::VirtualMicManager& mic) -> std::expected<audio::VirtualMicStatus, std::string> {
        auto set = mic.set_as_default();
        if (!set) return std::unexpected(set.error());
        return mic.get_status();
      });
}

}  // namespace quorbel::app::commands
