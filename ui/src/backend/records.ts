// The backend's records as the UI reads them; field names are the backend's JSON names.

export type Channels = "auto" | "mono" | "stereo";

export interface SenderConfig {
  id: string;
  label: string;
  target_ip: string | null;
  target_hostname: string | null;
  target_endpoint_id: string | null;
  target_endpoint_label: string | null;
  input_device_id: string | null;
  channels: Channels;
  use_manual_ip: boolean;
  auto_start: boolean;
  volume: number;
}

export type SenderStatus = "idle" | "connecting" | "streaming";

export interface SenderInfo extends SenderConfig {
  running: boolean;
  status: SenderStatus;
  last_error: string | null;
}

export interface ReceiverConfig {
  id: string;
  label: string;
  output_device_id: string | null;
  auto_start: boolean;
  volume: number;
}

export interface InboundStream {
  peer_ip: string;
  sender_id: string | null;
  sender_label: string | null;
}

export interface ReceiverInfo extends ReceiverConfig {
  running: boolean;
  inbound_sessions: number;
  inbound_streams: InboundStream[];
  latency_ms: number;
}

export interface StreamInfo {
  senders: SenderInfo[];
  receivers: ReceiverInfo[];
  inbound_sessions: number;
  latency_ms: number;
  any_sender_running: boolean;
  any_receiver_running: boolean;
}

export interface AudioDevice {
  id: string;
  name: string;
  is_loopback: boolean;
}

export interface VirtualMicStatus {
  is_active: boolean;
  sink_name: string | null;
  source_name: string | null;
  display_name: string;
  is_default: boolean;
}

export interface AdvertisedReceiver {
  id: string;
  label: string;
}

export interface InputCapability {
  fingerprint: string;
  needs: string[];
}

export interface NetworkDevice {
  ip: string;
  hostname: string;
  last_seen: number;
  receivers: AdvertisedReceiver[];
  input: InputCapability | null;
}

export interface CanvasPosition {
  x: number;
  y: number;
}

export interface AppSettings {
  senders: SenderConfig[];
  receivers: ReceiverConfig[];
  canvas_layout: Record<string, CanvasPosition>;
}

export interface PlatformInfo {
  platform: string;
  is_desktop: boolean;
  supports_virtual_mic: boolean;
  supports_playback_capture: boolean;
  needs_runtime_permissions: boolean;
  input_host: boolean;
  input_capture: boolean;
  input_receive: boolean;
  // False while no desktop tray shows the icon; absent from older backends.
  tray_visible?: boolean;
}

export interface InputTarget {
  id: string;
  name: string;
  ip: string;
  fingerprint: string | null;
  hotkey: number[];
  confirmed: boolean;
}

export interface TrustedHost {
  fingerprint: string;
  name: string;
}

export interface InputSettings {
  host_enabled: boolean;
  receive_enabled: boolean;
  targets: InputTarget[];
  local_hotkey: number[];
  cycle_hotkey: number[];
  trusted_hosts: TrustedHost[];
  pointer_speed: number;
  share_clipboard: boolean;
  portal_restore_token: string | null;
}

export type LinkState =
  | "disconnected"
  | "connecting"
  | "awaiting_approval"
  | "confirm_code"
  | "connected"
  | "rejected"
  | "key_mismatch";

export interface TargetStatus {
  id: string;
  name: string;
  ip: string;
  state: LinkState;
  pairing_code: number | null;
  needs_confirmation: boolean;
  error: string | null;
}

export interface ControllerStatus {
  enabled: boolean;
  capture_backend: string | null;
  capture_error: string | null;
  active: string | null;
  targets: TargetStatus[];
}

export interface ConnectedHost {
  name: string;
  fingerprint: string;
  controlling: boolean;
  code: number;
}

export interface PairingRequest {
  id: number;
  name: string;
  fingerprint: string;
  code: number;
}

export interface ReceiverStatus {
  enabled: boolean;
  listening: boolean;
  listen_error: string | null;
  backend: string | null;
  backend_error: string | null;
  backend_starting: boolean;
  hosts: ConnectedHost[];
  pending: PairingRequest[];
}

export interface SetupStatus {
  can_capture: boolean;
  can_uinput: boolean;
  can_install: boolean;
  [field: string]: unknown;
}

export interface InputStatus {
  fingerprint: string;
  device_name: string;
  settings: InputSettings;
  controller: ControllerStatus;
  receiver: ReceiverStatus;
  clipboard_error: string | null;
  setup: SetupStatus;
  // Why input.json is not being saved; absent from older backends.
  settings_error?: string | null;
}
