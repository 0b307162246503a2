// One typed wrapper per backend command the UI calls. Top-level argument keys are
// camelCase; records travel with the backend's own snake_case fields.
import { call } from "./bridge";
import type {
  AppSettings,
  AudioDevice,
  InputSettings,
  InputStatus,
  NetworkDevice,
  PlatformInfo,
  ReceiverConfig,
  ReceiverInfo,
  SenderConfig,
  SenderInfo,
  StreamInfo,
  VirtualMicStatus,
} from "./records";

export type Language = "en" | "pt-BR";

export const getInputDevices = () => call<AudioDevice[]>("get_input_devices");
export const getOutputDevices = () => call<AudioDevice[]>("get_output_devices");
export const addSender = () => call<SenderInfo>("add_sender");
export const removeSender = (id: string) => call<null>("remove_sender", { id });
export const updateSender = (config: SenderConfig) => call<SenderInfo>("update_sender", { config });
export const startSender = (id: string, targetIp: string, destinationId: string, deviceId: string | null) =>
  call<string>("start_sender", { id, targetIp, destinationId, deviceId });
export const stopSender = (id: string) => call<string>("stop_sender", { id });
export const addReceiver = () => call<ReceiverInfo>("add_receiver", { deviceId: null });
export const removeReceiver = (id: string) => call<null>("remove_receiver", { id });
export const updateReceiver = (config: ReceiverConfig) => call<ReceiverInfo>("update_receiver", { config });
export const startReceiver = (id: string) => call<string>("start_receiver", { id });
export const stopReceiver = (id: string) => call<string>("stop_receiver", { id });
export const setLanguage = (language: Language) => call<null>("set_language", { language });
export const getStreamInfo = () => call<StreamInfo>("get_stream_info");
export const syncStreamConfigs = (senders: SenderConfig[], receivers: ReceiverConfig[]) =>
  call<StreamInfo>("sync_stream_configs", { senders, receivers });
export const getNetworkDevices = () => call<NetworkDevice[]>("get_network_devices");
export const getThisDevice = () => call<NetworkDevice | null>("get_this_device");
export const createVirtualMic = () => call<VirtualMicStatus>("create_virtual_mic");
export const getVirtualMicStatus = () => call<VirtualMicStatus>("get_virtual_mic_status");
export const getVirtualMicDeviceId = () => call<string | null>("get_virtual_mic_device_id");
export const setVirtualMicAsDefault = () => call<VirtualMicStatus>("set_virtual_mic_as_default");
export const getSettings = () => call<AppSettings>("get_settings");
export const saveSettings = (settings: AppSettings) => call<null>("save_settings", { settings });
export const getPlatformInfoCommand = () => call<PlatformInfo>("get_platform_info");
export const getInputStatus = () => call<InputStatus>("get_input_status");
export const setInputSettings = (settings: InputSettings) => call<InputStatus>("set_input_settings", { settings });
export const inputSetActive = (target: string | null) => call<null>("input_set_active", { target });
export const inputReleaseControl = () => call<null>("input_release_control");
export const inputDecidePairing = (requestId: number, approve: boolean) =>
  call<null>("input_decide_pairing", { requestId, approve });
export const inputConfirmTarget = (target: string, code: number, matches: boolean) =>
  call<null>("input_confirm_target", { target, code, matches });
export const inputForgetHost = (fingerprint: string) => call<null>("input_forget_host", { fingerprint });
export const inputSendMotion = (dx: number, dy: number) => call<null>("input_send_motion", { dx, dy });
export const inputSendButton = (code: number, pressed: boolean) => call<null>("input_send_button", { code, pressed });
export const inputSendScroll = (dx: number, dy: number) => call<null>("input_send_scroll", { dx, dy });
export const inputSendKey = (code: number, pressed: boolean) => call<null>("input_send_key", { code, pressed });
export const inputSendText = (text: string) => call<null>("input_send_text", { text });
export const inputSetupInstall = () => call<null>("input_setup_install");
export const inputRetryBackends = () => call<null>("input_retry_backends");

export const autostartIsEnabled = () => call<boolean>("plugin:autostart|is_enabled");
export const autostartEnable = () => call<null>("plugin:autostart|enable");
export const autostartDisable = () => call<null>("plugin:autostart|disable");
