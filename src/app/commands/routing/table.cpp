#include "app/commands/routing/table.hpp"

#include "app/commands/handlers.hpp"

namespace quorbel::app::commands {

namespace {

using enum RunsOn;

constexpr CommandEntry TABLE[] = {
    {"add_sender", ui_thread, add_sender},
    {"update_sender", ui_thread, update_sender},
    {"start_sender", pool, start_sender},
    {"stop_sender", pool, stop_sender},
    {"remove_sender", pool, remove_sender},
    {"add_receiver", ui_thread, add_receiver},
    {"update_receiver", ui_thread, update_receiver},
    {"start_receiver", pool, start_receiver},
    {"stop_receiver", pool, stop_receiver},
    {"remove_receiver", pool, remove_receiver},
    {"get_stream_info", pool, get_stream_info},
    {"sync_stream_configs", pool, sync_stream_configs},
    {"get_input_devices", pool, get_input_devices},
    {"get_output_devices", pool, get_output_devices},
    {"create_virtual_mic", pool, create_virtual_mic},
    {"destroy_virtual_mic", pool, destroy_virtual_mic},
    {"get_virtual_mic_status", pool, get_virtual_mic_status},
    {"get_virtual_mic_device_id", pool, get_virtual_mic_device_id},
    {"set_virtual_mic_as_default", pool, set_virtual_mic_as_default},
    {"input_setup_install", pool, input_setup_install},
    {"get_network_devices", ui_thread, get_network_devices},
    {"get_this_device", ui_thread, get_this_device},
    {"get_platform_info", ui_thread, get_platform_info},
    {"set_language", ui_thread, set_language},
    {"get_settings", ui_thread, get_settings},
    {"save_settings", ui_thread, save_settings},
    {"get_input_status", ui_thread, get_input_status},
    {"set_input_settings", ui_thread, set_input_settings},
    {"input_set_active", ui_thread, input_set_active},
    {"input_release_control", ui_thread, input_release_control},
    {"input_forget_host", ui_thread, input_forget_host},
    {"input_decide_pairing", ui_thread, input_decide_pairing},
    {"input_confirm_target", ui_thread, input_confirm_target},
    {"input_send_motion", ui_thread, input_send_motion},
    {"input_send_button", ui_thread, input_send_button},
    {"input_send_scroll", ui_thread, input_send_scroll},
    {"input_send_key", ui_thread, input_send_key},
    {"input_send_text", ui_thread, input_send_text},
    {"input_retry_backends", ui_thread, input_retry_backends},
    {"plugin:autostart|is_enabled", pool_in_turn, autostart_is_enabled},
    {"plugin:autostart|enable", pool_in_turn, autostart_enable},
    {"plugin:autostart|disable", pool_in_turn, autostart_disable},
};

}  // namespace

std::span<const CommandEntry> command_table() { return TABLE; }

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : TABLE) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace quorbel::app::commands
