// Stream commands: the senders, the receivers and the stream information.

#include "app/commands/streams.hpp"

#include "app/commands/common.hpp"
#include "support/log.hpp"
#include "support/net/sockets.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::app::commands {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger l = support::log::get("quorbel_lib::commands");
  return l;
}

using Text = std::string;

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

}  // namespace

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
  info.any_sender_running = (*senders)->any_active();
  for (const auto& endpoint : (*receivers)->endpoints()) {
    if (endpoint.running) {
      info.any_receiver_running = true;
      break;
    }
  }
  // The hub lock goes first: declared after the sender lock, it is released before it.
  return info;
}

}  // namespace quorbel::app::commands
