// Input, discovery, platform, language and settings-file commands: all on the UI thread.

#include "app/commands/common.hpp"
#include "app/desktop.hpp"
#include "app/settings.hpp"

namespace quorbel::app::commands {

namespace {

using Text = std::string;

Rendered status_of(input::InputService& service) { return Rendered{input::to_json(service.status())}; }

// ---- Discovery, platform, language, settings ----------------------------------------------------

void get_network_devices(App& app, const Json&, Reply& reply) {
  std::vector<discovery::NetworkDevice> devices;
  if (auto guard = app.discovery->lock()) devices = (*guard)->get_discovered_devices();
  reply(render(devices));
}

void get_this_device(App& app, const Json&, Reply& reply) {
  std::optional<discovery::NetworkDevice> device;
  if (auto guard = app.discovery->lock()) device = (*guard)->get_this_device();
  reply(render(device));
}

void get_platform_info(App& app, const Json&, Reply& reply) {
  PlatformInfo info;
  if (ShellPort* shell = app.shell()) info.tray_visible = shell->tray_visible();
  reply(render(info));
}

void set_language(App& app, const Json& args, Reply& reply) {
  auto language = arg<std::string>(args, "set_language", "language");
  if (!language) return reply(std::unexpected(language.error()));
  i18n::set_language(*language);
  desktop::update_tray_language(app);
  reply(render(Null{}));
}

void get_settings(App& app, const Json&, Reply& reply) {
  auto loaded = settings::load(app);
  if (!loaded) return reply(std::unexpected(loaded.error()));
  reply(support::json::to_compact(settings::to_json(*loaded)));
}

void save_settings(App& app, const Json& args, Reply& reply) {
  auto value = record(args, "save_settings", "settings", settings::read_settings);
  if (!value) return reply(std::unexpected(value.error()));
  auto saved = settings::save(app, *value);
  if (!saved) return reply(std::unexpected(saved.error()));
  reply(render(Null{}));
}

// ---- Input --------------------------------------------------------------------------------------

template <typename Op>
void input_op(App& app, Reply& reply, Op op) {
  reply(to_result(with_input(app, op)));
}

// The operations that answer null or their error text.
std::expected<Null, std::string> done(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Null{};
}

void get_input_status(App& app, const Json&, Reply& reply) {
  input_op(app, reply, [](input::InputService& s) -> std::expected<Rendered, std::string> { return status_of(s); });
}

void set_input_settings(App& app, const Json& args, Reply& reply) {
  auto value = record(args, "set_input_settings", "settings", support::json::read<input::InputSettings>);
  if (!value) return reply(std::unexpected(value.error()));
  input_op(app, reply, [&](input::InputService& s) -> std::expected<Rendered, std::string> {
    (void)s.set_settings(*value);
    return status_of(s);
  });
}

void input_set_active(App& app, const Json& args, Reply& reply) {
  auto target = optional_text(args, "input_set_active", "target");
  if (!target) return reply(std::unexpected(target.error()));
  input_op(app, reply, [&](input::InputService& s) { return done(s.set_active(*target)); });
}

void input_release_control(App& app, const Json&, Reply& reply) {
  input_op(app, reply, [](input::InputService& s) { return done(s.release_control()); });
}

void input_forget_host(App& app, const Json& args, Reply& reply) {
  auto fingerprint = arg<std::string>(args, "input_forget_host", "fingerprint");
  if (!fingerprint) return reply(std::unexpected(fingerprint.error()));
  input_op(app, reply, [&](input::InputService& s) -> std::expected<Null, std::string> {
    s.forget_host(*fingerprint);
    return Null{};
  });
}

void input_decide_pairing(App& app, const Json& args, Reply& reply) {
  constexpr std::string_view name = "input_decide_pairing";
  auto id = arg<std::uint64_t>(args, name, "requestId");
  if (!id) return reply(std::unexpected(id.error()));
  auto approve = arg<bool>(args, name, "approve");
  if (!approve) return reply(std::unexpected(approve.error()));
  input_op(app, reply, [&](input::InputService& s) { return done(s.decide_pairing(*id, *approve)); });
}

void input_confirm_target(App& app, const Json& args, Reply& reply) {
  constexpr std::string_view name = "input_confirm_target";
  auto target = arg<std::string>(args, name, "target");
  if (!target) return reply(std::unexpected(target.error()));
  auto code = arg<std::uint32_t>(args, name, "code");
  if (!code) return reply(std::unexpected(code.error()));
  auto matches = arg<bool>(args, name, "matches");
  if (!matches) return reply(std::unexpected(matches.error()));
  input_op(app, reply, [&](input::InputService& s) { return done(s.confirm_target(*target, *code, *matches)); });
}

// The on-screen five: whatever happens after the arguments are read, the reply is null.
void inject(App& app, const input::capture::CapturedEvent& event) {
  (void)with_input(app, [&](input::InputService& s) -> std::expected<Null, std::string> {
    s.inject(event);
    return Null{};
  });
}

template <bool Motion>
void send_pair(App& app, const Json& args, Reply& reply) {
  constexpr std::string_view name = Motion ? "input_send_motion" : "input_send_scroll";
  auto dx = f32(args, name, "dx");
  if (!dx) return reply(std::unexpected(dx.error()));
  auto dy = f32(args, name, "dy");
  if (!dy) return reply(std::unexpected(dy.error()));
  // Not finite: nothing is locked and nothing is sent.
  if (std::isfinite(*dx) && std::isfinite(*dy)) {
    using input::capture::CapturedEvent;
    inject(app, Motion ? CapturedEvent::motion(*dx, *dy) : CapturedEvent::scroll(*dx, *dy));
  }
  reply(render(Null{}));
}

template <bool Key>
void send_press(App& app, const Json& args, Reply& reply) {
  constexpr std::string_view name = Key ? "input_send_key" : "input_send_button";
  auto code = arg<std::uint16_t>(args, name, "code");
  if (!code) return reply(std::unexpected(code.error()));
  auto pressed = arg<bool>(args, name, "pressed");
  if (!pressed) return reply(std::unexpected(pressed.error()));
  using input::capture::CapturedEvent;
  inject(app, Key ? CapturedEvent::key(*code, *pressed) : CapturedEvent::button(*code, *pressed));
  reply(render(Null{}));
}

void input_send_text(App& app, const Json& args, Reply& reply) {
  auto text = arg<std::string>(args, "input_send_text", "text");
  if (!text) return reply(std::unexpected(text.error()));
  (void)with_input(app, [&](input::InputService& s) -> std::expected<Null, std::string> {
    s.send_text(*text);
    return Null{};
  });
  reply(render(Null{}));
}

void input_retry_backends(App& app, const Json&, Reply& reply) {
  input_op(app, reply, [](input::InputService& s) -> std::expected<Null, std::string> {
    s.retry_backends();
    return Null{};
  });
}

}  // namespace

void add_input_commands(std::vector<CommandEntry>& table) {
  table.insert(table.end(), {
                                {"get_network_devices", get_network_devices, false},
                                {"get_this_device", get_this_device, false},
                                {"get_platform_info", get_platform_info, false},
                                {"set_language", set_language, false},
                                {"get_settings", get_settings, false},
                                {"save_settings", save_settings, false},
                                {"get_input_status", get_input_status, false},
                                {"set_input_settings", set_input_settings, false},
                                {"input_set_active", input_set_active, false},
                                {"input_release_control", input_release_control, false},
                                {"input_forget_host", input_forget_host, false},
                                {"input_decide_pairing", input_decide_pairing, false},
                                {"input_confirm_target", input_confirm_target, false},
                                {"input_send_motion", send_pair<true>, false},
                                {"input_send_button", send_press<false>, false},
                                {"input_send_scroll", send_pair<false>, false},
                                {"input_send_key", send_press<true>, false},
                                {"input_send_text", input_send_text, false},
                                {"input_retry_backends", input_retry_backends, false},
                            });
}

}  // namespace quorbel::app::commands
