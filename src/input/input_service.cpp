#include "input/input_service.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "input/settings/settings_merge.hpp"
#include "support/log.hpp"
#include "support/text/json.hpp"

namespace quorbel::input {

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input");
  return log;
}

const support::log::Logger& controller_logger() {
  static const auto log = support::log::get("quorbel_lib::input::controller");
  return log;
}

const char* const CONTROLLER_POISONED = "Controller poisoned";
const char* const RECEIVER_POISONED = "poisoned";

}  // namespace

std::string to_json(const InputStatus& status) {
  namespace json = support::json;
  json::Json j;
  j["fingerprint"] = status.fingerprint;
  j["device_name"] = status.device_name;
  j["settings"] = json::write(status.settings);
  // The controller writes its own record; it is taken back in as a value so the reply
  // stays one document.
  j["controller"] = json::Json::parse(to_json(status.controller));
  j["receiver"] = json::write(status.receiver);
  j["clipboard_error"] = json::write(status.clipboard_error);
  j["setup"] = json::Json::parse(to_json(status.setup));
  j["settings_error"] = json::write(status.settings_error);
  return json::to_compact(j);
}

std::expected<std::unique_ptr<InputService>, std::string> InputService::create(
    const std::filesystem::path& config_dir, std::string device_name, PeerResolver resolver,
    discovery::AdvertisedInputCell advertised, InputPlatform platform) {
  auto identity = Identity::load_or_create(config_dir / IDENTITY_FILE_NAME);
  if (!identity) {
    return std::unexpected(identity.error());
  }
  std::unique_ptr<InputService> service(new InputService());
  service->identity_ = std::move(*identity);
  service->device_name_ = std::move(device_name);
  service->store_ = SettingsStore::open(config_dir);
  if (logger()->should_log(spdlog::level::info)) {
    logger()->info("[INPUT] Device fingerprint {}", service->identity_.fingerprint());
  }
  service->clipboard_ = std::make_shared<clipboard::ClipboardSync>(std::move(platform.clipboard));

  auto shared = std::make_shared<Shared>(capture::make_grab_flag(), service->clipboard_);
  service->controller_ =
      std::make_unique<InputController>(service->identity_, service->device_name_, std::move(shared), service->store_,
                                        std::move(resolver), std::move(platform.capture), platform.timing);

  auto rx = std::make_shared<RxShared>(service->identity_, service->device_name_, service->store_, service->clipboard_,
                                       std::move(advertised), std::move(platform.emulator));
  service->receiver_ = std::make_unique<InputReceiver>(std::move(rx), platform.port);
  service->env_ = std::move(platform.env);
  service->dev_ = std::move(platform.dev);
  return service;
}

InputService::~InputService() { stop(); }

void InputService::stop() {
  if (controller_) controller_->stop();
  if (receiver_) receiver_->stop();
  // Host sessions still winding down may hold the clipboard service; switch it off here
  // rather than when the last of them lets go.
  if (clipboard_) clipboard_->set_enabled(false);
}

void InputService::apply() {
  const InputSettings settings = store_->get();
  if (!settings.receive_enabled) {
    receiver_->stop();
  } else if (!receiver_->shared()->running.load()) {
    receiver_->start();
  }
  controller_->apply(settings);
  clipboard_->set_enabled(settings.share_clipboard && (settings.host_enabled || settings.receive_enabled));
}

InputSettings InputService::set_settings(const InputSettings& from_ui) {
  store_->update([&](InputSettings& stored) { merge_ui_settings(stored, from_ui); });
  apply();
  return store_->get();
}

std::expected<void, std::string> InputService::confirm_target(const std::string& target_id, std::uint32_t code,
                                                              bool matches) {
  if (!matches) {
    logger()->warn("[INPUT] Pairing codes for {} didn't match; removing it", target_id);
    store_->update([&](InputSettings& s) {
      std::erase_if(s.targets, [&](const InputTarget& t) { return t.id == target_id; });
    });
    apply();
    return {};
  }

  const auto& shared = controller_->shared();
  {
    auto table = shared->targets.lock();
    if (!table) {
      return std::unexpected(std::string(CONTROLLER_POISONED));
    }
    auto it = (*table)->find(target_id);
    if (it == (*table)->end()) {
      return std::unexpected(
          i18n::tr("That device isn't connecting", "Esse dispositivo não está se conectando"));
    }
    TargetLink& record = it->second;
    if (!record.needs_confirmation || !record.pairing_code || *record.pairing_code != code) {
      return std::unexpected(i18n::tr("That code is out of date; compare the one shown now",
                                      "Esse código está desatualizado; compare o que aparece agora"));
    }
    record.needs_confirmation = false;
    std::optional<LinkQueueSender> held = std::exchange(record.held_sender, std::nullopt);
    if (held) {
      shared->link_up(target_id, record, std::move(*held));
    }
  }

  store_->update([&](InputSettings& s) {
    auto it = std::find_if(s.targets.begin(), s.targets.end(), [&](const InputTarget& t) { return t.id == target_id; });
    if (it != s.targets.end()) {
      it->confirmed = true;
    }
  });
  controller_logger()->info("[INPUT] Pairing with {} confirmed", target_id);
  return {};
}

std::expected<void, std::string> InputService::decide_pairing(std::uint64_t request_id, bool approve) {
  auto pending = receiver_->shared()->pending.lock();
  if (!pending) {
    return std::unexpected(std::string(RECEIVER_POISONED));
  }
  auto it = (*pending)->find(request_id);
  if (it == (*pending)->end()) {
    return std::unexpected(i18n::tr("That pairing request is gone", "Esse pedido de pareamento não existe mais"));
  }
  it->second.decision = approve ? DECISION_APPROVE : DECISION_DECLINE;
  return {};
}

std::expected<void, std::string> InputService::set_active(const std::optional<std::string>& target_id) {
  if (!controller_->enabled()) {
    return std::unexpected(i18n::tr("Enable \u201CControl other devices\u201D first",
                                    "Ative \u201CControlar outros dispositivos a partir deste\u201D primeiro"));
  }
  const auto& shared = controller_->shared();
  if (target_id && !shared->is_connected(*target_id)) {
    return std::unexpected(i18n::tr("That device is not connected", "Esse dispositivo não está conectado"));
  }
  auto core = shared->core.lock();
  if (!core) {
    return std::unexpected(std::string(CONTROLLER_POISONED));
  }
  shared->switch_to(**core, target_id);
  return {};
}

void InputService::forget_host(const std::string& fingerprint) {
  store_->update([&](InputSettings& s) {
    std::erase_if(s.trusted_hosts, [&](const TrustedHost& h) { return same_fingerprint(h.fingerprint, fingerprint); });
  });
  auto conns = receiver_->shared()->conns.lock();
  if (!conns) {
    return;
  }
  for (const auto& [id, conn] : **conns) {
    if (same_fingerprint(conn.fingerprint, fingerprint)) {
      conn.sender.close();
    }
  }
}

std::expected<void, std::string> InputService::release_control() {
  const auto& rx = receiver_->shared();
  std::uint64_t connection = 0;
  {
    auto active = rx->active.lock();
    if (!active) {
      return std::unexpected(std::string(RECEIVER_POISONED));
    }
    if (!**active) {
      return std::unexpected(
          i18n::tr("No device is controlling this one", "Nenhum dispositivo está controlando este"));
    }
    connection = ***active;
  }
  std::optional<LinkSender> sender;
  {
    auto conns = rx->conns.lock();
    if (!conns) {
      return std::unexpected(std::string(RECEIVER_POISONED));
    }
    auto it = (*conns)->find(connection);
    if (it != (*conns)->end()) {
      sender = it->second.sender;
    }
  }
  release_if_active(*rx, connection);
  if (sender) {
    auto sent = sender->send(InputMsg{InputMsg::ControlReleased{}});
    if (!sent) {
      return std::unexpected(sent.error());
    }
  }
  return {};
}

void InputService::inject(const capture::CapturedEvent& event) {
  const auto& shared = controller_->shared();
  auto core = shared->core.lock();
  if (!core || !(*core)->engaged || !(*core)->active) {
    return;
  }
  shared->send_to(*(*core)->active, message_for(event, (*core)->pointer_speed));
}

void InputService::send_text(const std::string& text) {
  const auto& shared = controller_->shared();
  auto core = shared->core.lock();
  if (!core || !(*core)->engaged || !(*core)->active) {
    return;
  }
  shared->send_to(*(*core)->active, InputMsg{InputMsg::Text{text}});
}

void InputService::retry_backends() {
  controller_->drop_capture();
  if (controller_->enabled()) {
    controller_->apply(store_->get());
  }
  const auto& rx = receiver_->shared();
  if (!rx->running.load()) {
    return;
  }
  rx->drop_emulator();
  InputReceiver::ensure_backend(rx);
}

InputStatus InputService::status() {
  InputStatus out;
  out.settings = store_->get();
  out.fingerprint = identity_.fingerprint();
  out.device_name = device_name_;
  out.controller = controller_->status();
  out.receiver = receiver_->status(out.settings.receive_enabled);
  out.clipboard_error = clipboard_->error();
  out.setup = probe_setup(env_, dev_);
  out.settings_error = store_->keep_file();
  return out;
}

}  // namespace quorbel::input
