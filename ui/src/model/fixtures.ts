// Small record builders for the canvas's unit tests and benchmark.
import type {
  InputStatus,
  NetworkDevice,
  PlatformInfo,
  ReceiverInfo,
  SenderInfo,
  TargetStatus,
} from "../backend/records";
import type { ModelInputs } from "./model";

export const sender = (o: Partial<SenderInfo> = {}): SenderInfo => ({
  id: "tx-00000001",
  label: "Mic",
  target_ip: null,
  target_hostname: null,
  target_endpoint_id: null,
  target_endpoint_label: null,
  input_device_id: null,
  channels: "auto",
  use_manual_ip: false,
  auto_start: false,
  volume: 1,
  running: false,
  status: "idle",
  last_error: null,
  ...o,
});

export const receiver = (o: Partial<ReceiverInfo> = {}): ReceiverInfo => ({
  id: "rx-00000001",
  label: "Speakers",
  output_device_id: null,
  auto_start: false,
  volume: 1,
  running: false,
  inbound_sessions: 0,
  inbound_streams: [],
  latency_ms: 0,
  ...o,
});

export const device = (o: Partial<NetworkDevice> = {}): NetworkDevice => ({
  ip: "10.0.0.2",
  hostname: "peer",
  last_seen: 0,
  receivers: [],
  input: null,
  ...o,
});

export const link = (o: Partial<TargetStatus> = {}): TargetStatus => ({
  id: "kvm-00000001",
  name: "peer",
  ip: "10.0.0.2",
  state: "disconnected",
  pairing_code: null,
  needs_confirmation: false,
  error: null,
  ...o,
});

export const platform = (o: Partial<PlatformInfo> = {}): PlatformInfo => ({
  platform: "linux",
  is_desktop: true,
  supports_virtual_mic: true,
  supports_playback_capture: true,
  needs_runtime_permissions: false,
  input_host: true,
  input_capture: true,
  input_receive: true,
  ...o,
});

export function inputStatus(o: {
  settings?: Partial<InputStatus["settings"]>;
  controller?: Partial<InputStatus["controller"]>;
  receiver?: Partial<InputStatus["receiver"]>;
  setup?: Partial<InputStatus["setup"]>;
} = {}): InputStatus {
  return {
    fingerprint: "00112233AABBCCDD",
    device_name: "self-host",
    settings: {
      host_enabled: false,
      receive_enabled: false,
      targets: [],
      local_hotkey: [29, 56, 2],
      cycle_hotkey: [],
      trusted_hosts: [],
      pointer_speed: 1,
      share_clipboard: true,
      portal_restore_token: null,
      ...o.settings,
    },
    controller: {
      enabled: false,
      capture_backend: null,
      capture_error: null,
      active: null,
      targets: [],
      ...o.controller,
    },
    receiver: {
      enabled: false,
      listening: false,
      listen_error: null,
      backend: null,
      backend_error: null,
      backend_starting: false,
      hosts: [],
      pending: [],
      ...o.receiver,
    },
    clipboard_error: null,
    setup: { can_capture: true, can_uinput: true, can_install: true, ...o.setup },
  };
}

export const inputs = (o: Partial<ModelInputs> = {}): ModelInputs => ({
  thisDevice: device({ ip: "10.0.0.1", hostname: "self-host" }),
  devices: [],
  senders: [],
  receivers: [],
  input: null,
  loading: {},
  layout: {},
  setup: [],
  installBusy: false,
  inputHost: true,
  column: false,
  captureLabel: () => "Built-in Microphone",
  playbackLabel: () => "Built-in Speakers",
  ...o,
});
