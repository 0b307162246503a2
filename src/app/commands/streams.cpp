// Stream, device and virtual-microphone commands, and the privileged input set-up.

#include "audio/devices.hpp"
#include "app/commands/common.hpp"
#include "support/log.hpp"
#include "support/net.hpp"
#include "support/utf8.hpp"
#include "audio/virtual_audio.hpp"

namespace quorbel::app::commands {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::commands");
  return l;
}

using Text = std::string;

bool active(const audio::AudioSender& sender) {
  const auto status = sender.status();
  return status == audio::SenderStatus::Connecting || status == audio::SenderStatus::Streaming;
}

// ---- On the UI thread -----------------------------------------------------------------------

void add_sender(App& app, const Json&, Reply& reply) {
  auto guard = lock(*app.senders);
  if (!guard) return reply(std::unexpected(guard.error()));
  reply(render((*guard)->add()));
}

void update_sender(App& app, const Json& args, Reply& reply) {
  auto config = record(args, "update_sender", "config", audio::read_sender_config);
  if (!config) return reply(std::unexpected(config.error()));
  auto guard = lock(*app.senders);
  if (!guard) return reply(std::unexpected(guard.error()));
  reply(to_result((*guard)->update(std::move(*config))));
}

void add_receiver(App& app, const Json& args, Reply& reply) {
  auto device = optional_text(args, "add_receiver", "deviceId");
  if (!device) return reply(std::unexpected(device.error()));
  auto guard = lock(*app.receivers);
  if (!guard) return reply(std::unexpected(guard.error()));
  reply(render((*guard)->add(std::move(*device))));
}

void update_receiver(App& app, const Json& args, Reply& reply) {
  auto config = record(args, "update_receiver", "config", audio::read_receiver_config);
  if (!config) return reply(std::unexpected(config.error()));
  auto guard = lock(*app.receivers);
  if (!guard) return reply(std::unexpected(guard.error()));
  reply(to_result((*guard)->update(std::move(*config))));
}

// ---- On the pools ------------------------------------------------------------------------------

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

void start_sender(App& app, const Json& args, Reply& reply) {
  constexpr std::string_view name = "start_sender";
  auto id = arg<std::string>(args, name, "id");
  if (!id) return reply(std::unexpected(id.error()));
  auto target = arg<std::string>(args, name, "targetIp");
  if (!target) return reply(std::unexpected(target.error()));
  auto destination = arg<std::string>(args, name, "destinationId");
  if (!destination) return reply(std::unexpected(destination.error()));
  auto device = optional_text(args, name, "deviceId");
  if (!device) return reply(std::unexpected(device.error()));
  if (auto valid = validate_ip(*target); !valid) return reply(std::unexpected(valid.error()));
  std::string trimmed(support::utf8::trim(*destination));
  if (trimmed.empty()) {
    return reply(std::unexpected(i18n::tr("Select a destination receiver on the remote device",
                                          "Selecione um receptor de destino no outro dispositivo")));
  }
  auto senders = app.senders;
  off_main_reply<Text>(
      app,
      [senders, id = *id, target = *target, trimmed, device = *device]() -> std::expected<Text, std::string> {
        auto guard = lock(*senders);
        if (!guard) return std::unexpected(guard.error());
        auto started = (*guard)->start(id, target, trimmed, device);
        if (!started) return std::unexpected(started.error());
        return "Connecting to " + target;
      },
      reply);
}

void stop_sender(App& app, const Json& args, Reply& reply) {
  auto id = arg<std::string>(args, "stop_sender", "id");
  if (!id) return reply(std::unexpected(id.error()));
  auto senders = app.senders;
  off_main_reply<Text>(
      app,
      [senders, id = *id]() -> std::expected<Text, std::string> {
        auto guard = lock(*senders);
        if (!guard) return std::unexpected(guard.error());
        auto stopped = (*guard)->stop(id);
        if (!stopped) return std::unexpected(stopped.error());
        return Text("Sender stopped");
      },
      reply);
}

void remove_sender(App& app, const Json& args, Reply& reply) {
  auto id = arg<std::string>(args, "remove_sender", "id");
  if (!id) return reply(std::unexpected(id.error()));
  auto senders = app.senders;
  off_main_reply<Null>(
      app,
      [senders, id = *id]() -> std::expected<Null, std::string> {
        auto guard = lock(*senders);
        if (!guard) return std::unexpected(guard.error());
        (*guard)->remove(id);
        return Null{};
      },
      reply);
}

// start_receiver, stop_receiver, remove_receiver: one hub operation under the hub lock.
template <typename Op>
void hub_command(App& app, const Json& args, Reply& reply, std::string_view name, Op op) {
  auto id = arg<std::string>(args, name, "id");
  if (!id) return reply(std::unexpected(id.error()));
  auto receivers = app.receivers;
  using V = typename decltype(op(std::declval<audio::ReceiverHub&>(), std::string()))::value_type;
  off_main_reply<V>(
      app,
      [receivers, id = *id, op]() -> std::expected<V, std::string> {
        auto guard = lock(*receivers);
        if (!guard) return std::unexpected(guard.error());
        return op(**guard, id);
      },
      reply);
}

void start_receiver(App& app, const Json& args, Reply& reply) {
  hub_command(app, args, reply, "start_receiver",
              [](audio::ReceiverHub& hub, const std::string& id) -> std::expected<Text, std::string> {
                auto started = hub.start_endpoint(id);
                if (!started) return std::unexpected(started.error());
                return Text("Receiver started");
              });
}

void stop_receiver(App& app, const Json& args, Reply& reply) {
  hub_command(app, args, reply, "stop_receiver",
              [](audio::ReceiverHub& hub, const std::string& id) -> std::expected<Text, std::string> {
                auto stopped = hub.stop_endpoint(id);
                if (!stopped) return std::unexpected(stopped.error());
                return Text("Receiver stopped");
              });
}

void remove_receiver(App& app, const Json& args, Reply& reply) {
  hub_command(app, args, reply, "remove_receiver",
              [](audio::ReceiverHub& hub, const std::string& id) -> std::expected<Null, std::string> {
                auto removed = hub.remove(id);
                if (!removed) return std::unexpected(removed.error());
                return Null{};
              });
}

void get_stream_info(App& app, const Json&, Reply& reply) {
  off_main_reply<StreamInfo>(app, [&app] { return stream_info(app); }, reply);
}

void sync_stream_configs(App& app, const Json& args, Reply& reply) {
  constexpr std::string_view name = "sync_stream_configs";
  auto senders = record(args, name, "senders", audio::read_sender_configs);
  if (!senders) return reply(std::unexpected(senders.error()));
  auto receivers = record(args, name, "receivers", audio::read_receiver_configs);
  if (!receivers) return reply(std::unexpected(receivers.error()));
  off_main_reply<StreamInfo>(
      app,
      [&app, senders = std::move(*senders), receivers = std::move(*receivers)]() mutable
          -> std::expected<StreamInfo, std::string> {
        // Decided before any lock: of two racing first calls exactly one applies, and a
        // first call that meets a poisoned lock still counts as the one.
        if (app.configs_applied.exchange(true)) {
          logger()->info("[APP] UI reloaded; keeping the running streams");
          return stream_info(app);
        }
        {
          auto guard = lock(*app.senders);
          if (!guard) return std::unexpected(guard.error());
          (*guard)->replace_configs(std::move(senders));
        }
        {
          auto guard = lock(*app.receivers);
          if (!guard) return std::unexpected(guard.error());
          (*guard)->replace_configs(std::move(receivers));
        }
        return stream_info(app);
      },
      reply);
}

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

void input_setup_install(App& app, const Json&, Reply& reply) {
  auto install = app.setup_install();
  off_main<Null>(
      app,
      [install]() -> std::expected<Null, std::string> {
        auto installed = install();
        if (!installed) return std::unexpected(installed.error());
        return Null{};
      },
      // The continuation runs on the async pool: the retry happens there, not on the
      // blocking pool.
      [&app, reply](std::expected<Null, std::string> installed) {
        if (!installed) return reply(std::unexpected(installed.error()));
        reply(to_result(with_input(app, [](input::InputService& service) -> std::expected<Null, std::string> {
          service.retry_backends();
          return Null{};
        })));
      });
}

}  // namespace

std::expected<void, std::string> validate_ip(const std::string& text) {
  if (!support::net::SocketAddr::parse_ip(text, 0)) {
    return std::unexpected(i18n::tr("Invalid IP address: ", "Endereço IP inválido: ") + text);
  }
  return {};
}

std::expected<StreamInfo, std::string> stream_info(App& app) {
  auto senders = lock(*app.senders);
  if (!senders) return std::unexpected(senders.error());
  auto receivers = lock(*app.receivers);
  if (!receivers) return std::unexpected(receivers.error());
  StreamInfo info;
  info.senders = (*senders)->list();
  info.receivers = (*receivers)->list();
  info.inbound_sessions = (*receivers)->inbound_count();
  info.latency_ms = (*receivers)->jitter_target_ms();
  for (const auto& slot : (*senders)->slots()) {
    if (active(slot.sender)) {
      info.any_sender_running = true;
      break;
    }
  }
  for (const auto& endpoint : (*receivers)->endpoints()) {
    if (endpoint.running) {
      info.any_receiver_running = true;
      break;
    }
  }
  // The hub lock goes first: declared after the sender lock, it is released before it.
  return info;
}

void add_stream_commands(std::vector<CommandEntry>& table) {
  table.insert(table.end(), {
                                {"add_sender", add_sender, false},
                                {"update_sender", update_sender, false},
                                {"start_sender", start_sender, true},
                                {"stop_sender", stop_sender, true},
                                {"remove_sender", remove_sender, true},
                                {"add_receiver", add_receiver, false},
                                {"update_receiver", update_receiver, false},
                                {"start_receiver", start_receiver, true},
                                {"stop_receiver", stop_receiver, true},
                                {"remove_receiver", remove_receiver, true},
                                {"get_stream_info", get_stream_info, true},
                                {"sync_stream_configs", sync_stream_configs, true},
                                {"get_input_devices", get_input_devices, true},
                                {"get_output_devices", get_output_devices, true},
                                {"create_virtual_mic", create_virtual_mic, true},
                                {"destroy_virtual_mic", destroy_virtual_mic, true},
                                {"get_virtual_mic_status", get_virtual_mic_status, true},
                                {"get_virtual_mic_device_id", get_virtual_mic_device_id, true},
                                {"set_virtual_mic_as_default", set_virtual_mic_as_default, true},
                                {"input_setup_install", input_setup_install, true},
                            });
}

}  // namespace quorbel::app::commands
