#include "audio/sender/sender_manager.hpp"

#include <algorithm>

#include "i18n/i18n.hpp"

namespace quorbel::audio {

namespace {

SenderSlot* find_slot(std::vector<SenderSlot>& slots, const std::string& id) {
  for (auto& slot : slots) {
    if (slot.config.id == id) return &slot;
  }
  return nullptr;
}

void stop_if_active(SenderSlot& slot) {
  if (is_active(slot.sender.status())) (void)slot.sender.stop();
}

}  // namespace

SenderEndpointInfo SenderEndpointInfo::from_config(const SenderEndpointConfig& config, SenderStatus status,
                                                   std::optional<std::string> last_error) {
  SenderEndpointInfo info;
  static_cast<SenderEndpointConfig&>(info) = config;
  info.running = is_active(status);
  info.status = status;
  info.last_error = std::move(last_error);
  return info;
}

void SenderManager::replace_configs(std::vector<SenderEndpointConfig> configs) {
  stop_all();
  std::vector<SenderSlot> fresh;
  fresh.reserve(configs.size());
  for (auto& config : configs) {
    config.volume = sanitize_volume(config.volume);
    float volume = config.volume;
    fresh.push_back(SenderSlot{std::move(config), AudioSender(devices_, volume)});
  }
  slots_ = std::move(fresh);
}

SenderEndpointInfo SenderManager::add() {
  std::vector<std::string> labels;
  labels.reserve(slots_.size());
  for (const auto& slot : slots_) labels.push_back(slot.config.label);
  SenderEndpointConfig config;
  config.label = default_label(i18n::tr("Sender", "Transmissor"), labels);
  slots_.push_back(SenderSlot{std::move(config), AudioSender(devices_, 1.0f)});
  return info_for(slots_.back());
}

std::vector<SenderEndpointInfo> SenderManager::list() const {
  std::vector<SenderEndpointInfo> out;
  out.reserve(slots_.size());
  for (const auto& slot : slots_) out.push_back(info_for(slot));
  return out;
}

std::expected<void, std::string> SenderManager::start(const std::string& id, const std::string& target_ip,
                                                      const std::string& destination_id,
                                                      const std::optional<std::string>& input_device_id) {
  auto* slot = find_slot(slots_, id);
  if (slot == nullptr) return std::unexpected(fmt::format("Unknown sender: {}", id));
  if (is_active(slot->sender.status())) return {};
  slot->config.target_ip = target_ip;
  slot->config.target_endpoint_id = destination_id;
  if (input_device_id) slot->config.input_device_id = input_device_id;
  return slot->sender.start(target_ip, destination_id, input_device_id, slot->config.channels,
                            SenderInfo{slot->config.id, slot->config.label});
}

std::expected<void, std::string> SenderManager::stop(const std::string& id) {
  auto* slot = find_slot(slots_, id);
  if (slot == nullptr) return std::unexpected(fmt::format("Unknown sender: {}", id));
  return slot->sender.stop();
}

void SenderManager::stop_all() {
  for (auto& slot : slots_) stop_if_active(slot);
}

bool SenderManager::any_active() const {
  return std::ranges::any_of(slots_, [](const SenderSlot& slot) { return is_active(slot.sender.status()); });
}

void SenderManager::remove(const std::string& id) {
  for (auto& slot : slots_) {
    if (slot.config.id == id) stop_if_active(slot);
  }
  std::erase_if(slots_, [&](const SenderSlot& slot) { return slot.config.id == id; });
}

std::expected<SenderEndpointInfo, std::string> SenderManager::update(SenderEndpointConfig config) {
  auto* slot = find_slot(slots_, config.id);
  if (slot == nullptr) return std::unexpected(fmt::format("Unknown sender: {}", config.id));
  const auto& stored = slot->config;
  if (is_active(slot->sender.status()) &&
      (config.target_ip != stored.target_ip || config.target_endpoint_id != stored.target_endpoint_id ||
       config.input_device_id != stored.input_device_id || config.channels != stored.channels ||
       config.use_manual_ip != stored.use_manual_ip)) {
    return std::unexpected(i18n::tr("Stop the sender before changing its target, input device or channels",
                                    "Pare o transmissor antes de alterar o destino, o dispositivo de entrada ou os canais"));
  }
  config.volume = sanitize_volume(config.volume);
  slot->config = std::move(config);
  slot->sender.set_volume(slot->config.volume);
  return info_for(*slot);
}

SenderEndpointInfo SenderManager::info_for(const SenderSlot& slot) {
  auto status = slot.sender.status();
  auto info = SenderEndpointInfo::from_config(slot.config, status, slot.sender.last_error());
  if (info.running) {
    // A running sender streams to the target it was started with; show that one.
    if (auto target = slot.sender.current_target()) {
      info.target_ip = target->first;
      info.target_endpoint_id = target->second;
    }
  }
  return info;
}

}  // namespace quorbel::audio
