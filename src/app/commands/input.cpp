// Input commands: keyboard and mouse sharing through the input service, and the privileged
// input-device set-up.

#include "app/commands/common.hpp"
#include "input/common/captured_event.hpp"

namespace quorbel::app::commands {

namespace {

std::string unavailable_text() {
  return i18n::tr("Keyboard/mouse sharing is unavailable on this device",
                  "O compartilhamento de teclado e mouse não está disponível neste dispositivo");
}

// Runs op on the input service under the InputState lock. op returns expected<V, string>.
template <typename Op>
auto with_input(App& app, Op&& op) -> decltype(op(std::declval<input::InputService&>())) {
  auto guard = lock(*app.input);
  if (!guard) return std::unexpected(guard.error());
  auto& service = **guard;
  if (!service) return std::unexpected(unavailable_text());
  return op(*service);
}

Rendered status_of(input::InputService& service) { return Rendered{input::to_json(service.status())}; }

template <typename Op>
void input_op(App& app, Reply& reply, Op op) {
  reply(to_result(with_input(app, op)));
}

// The operations that answer null or their error text.
std::expected<Null, std::string> done(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Null{};
}

// The on-screen five: whatever happens after the arguments are read, the reply is null.
void inject(App& app, const input::CapturedEvent& event) {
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
    using input::CapturedEvent;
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
  using input::CapturedEvent;
  inject(app, Key ? CapturedEvent::key(*code, *pressed) : CapturedEvent::button(*code, *pressed));
  reply(render(Null{}));
}

}  // namespace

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

void input_send_motion(App& app, const Json& args, Reply& reply) { send_pair<true>(app, args, reply); }
void input_send_button(App& app, const Json& args, Reply& reply) { send_press<false>(app, args, reply); }
void input_send_scroll(App& app, const Json& args, Reply& reply) { send_pair<false>(app, args, reply); }
void input_send_key(App& app, const Json& args, Reply& reply) { send_press<true>(app, args, reply); }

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

}  // namespace quorbel::app::commands
