#pragma once
// The handlers the command table names, by the file that holds them. Each reads its
// arguments, does its work on the thread its table entry gives, and answers exactly once.

#include "app/commands/routing/table.hpp"

namespace quorbel::app::commands {

using support::json::Json;

// streams.cpp: the senders and receivers, and the stream information.
void add_sender(App& app, const Json& args, Reply& reply);
void update_sender(App& app, const Json& args, Reply& reply);
void start_sender(App& app, const Json& args, Reply& reply);
void stop_sender(App& app, const Json& args, Reply& reply);
void remove_sender(App& app, const Json& args, Reply& reply);
void add_receiver(App& app, const Json& args, Reply& reply);
void update_receiver(App& app, const Json& args, Reply& reply);
void start_receiver(App& app, const Json& args, Reply& reply);
void stop_receiver(App& app, const Json& args, Reply& reply);
void remove_receiver(App& app, const Json& args, Reply& reply);
void get_stream_info(App& app, const Json& args, Reply& reply);
void sync_stream_configs(App& app, const Json& args, Reply& reply);

// devices.cpp: the sound server's capture and playback devices.
void get_input_devices(App& app, const Json& args, Reply& reply);
void get_output_devices(App& app, const Json& args, Reply& reply);

// virtual_mic.cpp: the virtual microphone.
void create_virtual_mic(App& app, const Json& args, Reply& reply);
void destroy_virtual_mic(App& app, const Json& args, Reply& reply);
void get_virtual_mic_status(App& app, const Json& args, Reply& reply);
void get_virtual_mic_device_id(App& app, const Json& args, Reply& reply);
void set_virtual_mic_as_default(App& app, const Json& args, Reply& reply);

// discovery.cpp: the devices seen on the network and this one.
void get_network_devices(App& app, const Json& args, Reply& reply);
void get_this_device(App& app, const Json& args, Reply& reply);

// platform.cpp: what this platform offers.
void get_platform_info(App& app, const Json& args, Reply& reply);

// language.cpp: the language of the texts.
void set_language(App& app, const Json& args, Reply& reply);

// settings.cpp: the settings file.
void get_settings(App& app, const Json& args, Reply& reply);
void save_settings(App& app, const Json& args, Reply& reply);

// input.cpp: keyboard and mouse sharing, and the privileged input-device set-up.
void get_input_status(App& app, const Json& args, Reply& reply);
void set_input_settings(App& app, const Json& args, Reply& reply);
void input_set_active(App& app, const Json& args, Reply& reply);
void input_release_control(App& app, const Json& args, Reply& reply);
void input_forget_host(App& app, const Json& args, Reply& reply);
void input_decide_pairing(App& app, const Json& args, Reply& reply);
void input_confirm_target(App& app, const Json& args, Reply& reply);
void input_send_motion(App& app, const Json& args, Reply& reply);
void input_send_button(App& app, const Json& args, Reply& reply);
void input_send_scroll(App& app, const Json& args, Reply& reply);
void input_send_key(App& app, const Json& args, Reply& reply);
void input_send_text(App& app, const Json& args, Reply& reply);
void input_setup_install(App& app, const Json& args, Reply& reply);
void input_retry_backends(App& app, const Json& args, Reply& reply);

// autostart.cpp: start at login.
void autostart_is_enabled(App& app, const Json& args, Reply& reply);
void autostart_enable(App& app, const Json& args, Reply& reply);
void autostart_disable(App& app, const Json& args, Reply& reply);

}  // namespace quorbel::app::commands
