// Rules the sender and receiver dialogs share with the canvas: how an audio device is
// named, how a dialog change becomes a whole configuration, which receivers mix into one
// output, and what a sender's destination choices are.
import type {
  AudioDevice,
  NetworkDevice,
  ReceiverConfig,
  ReceiverInfo,
  SenderConfig,
  SenderInfo,
  VirtualMicStatus,
} from "../backend/records";
import type { Messages } from "../messages";
import type { StreamState } from "./model";
import { deviceOfSender } from "./lookups";
import { receiverConfig, senderConfig } from "./projections";

export const VIRTUAL_MIC_NAME = "Quorbel Virtual Microphone";
export const NAME_MAX = 64;

// What is known of the virtual microphone when a playback list is labelled; capture lists
// pass none.
export interface VirtualMicView {
  deviceId: string | null;
  status: VirtualMicStatus | null;
}

export function deviceDisplayLabel(device: AudioDevice, virtualMic?: VirtualMicView | null): string {
  if (virtualMic?.deviceId && virtualMic.deviceId === device.id) {
    return virtualMic.status?.display_name || VIRTUAL_MIC_NAME;
  }
  if (device.is_loopback) {
    const lower = device.name.toLowerCase();
    if (!lower.includes("loopback") && !lower.includes("monitor")) return device.name + " (Loopback)";
  }
  return device.name;
}

// A change is a patch; the backend always gets the whole configuration.
export function patchedSender(sender: SenderConfig, patch: Partial<SenderConfig>): SenderConfig {
  return senderConfig({ ...senderConfig(sender), ...patch, id: sender.id });
}

export function patchedReceiver(receiver: ReceiverConfig, patch: Partial<ReceiverConfig>): ReceiverConfig {
  return receiverConfig({ ...receiverConfig(receiver), ...patch, id: receiver.id });
}

// None, the empty text and "default" all mean the system's default output.
export function outputKey(id: string | null | undefined): string {
  return id ? id : "default";
}

export function sharesOutput(receiver: ReceiverConfig, receivers: ReceiverConfig[]): boolean {
  const key = outputKey(receiver.output_device_id);
  return receivers.some((r) => r.id !== receiver.id && outputKey(r.output_device_id) === key);
}

// A committed name: trimmed, and a blank one keeps the label there was.
export function committedLabel(text: string, previous: string): string {
  const trimmed = text.trim();
  return trimmed === "" ? previous : trimmed;
}

export const trimmedOrNull = (text: string): string | null => {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
};

export function senderBadge(sender: SenderInfo, t: Messages): { state: StreamState; text: string } {
  if (sender.status === "connecting") return { state: "connecting", text: t.common.connecting };
  if (sender.running) return { state: "active", text: t.common.streaming };
  return { state: "idle", text: t.common.stopped };
}

export function receiverBadge(receiver: ReceiverInfo, t: Messages): { state: StreamState; text: string } {
  if (receiver.running && receiver.inbound_sessions > 0) {
    return { state: "active", text: t.common.streams(receiver.inbound_sessions) };
  }
  if (receiver.running) return { state: "active", text: t.receiver.listening };
  return { state: "idle", text: t.common.stopped };
}

export function channelName(channels: SenderConfig["channels"], t: Messages): string {
  if (channels === "stereo") return t.sender.stereo;
  if (channels === "mono") return t.sender.mono;
  return t.sender.automaticChannels;
}

export function senderSummary(sender: SenderConfig, t: Messages): string {
  const parts = [sender.auto_start ? t.common.startsWithQuorbel : t.common.manualStart, channelName(sender.channels, t)];
  if (sender.use_manual_ip) parts.push(t.sender.manualIp);
  return parts.join(" · ");
}

export function receiverSummary(
  receiver: ReceiverConfig,
  supportsVirtualMic: boolean,
  virtualMicActive: boolean,
  t: Messages,
): string {
  const parts = [receiver.auto_start ? t.common.startsWithQuorbel : t.common.manualStart];
  if (supportsVirtualMic) parts.push(virtualMicActive ? t.receiver.virtualMicActive : t.receiver.noVirtualMic);
  return parts.join(" · ");
}

export interface Option {
  value: string;
  text: string;
}

// The select of a sender's destination device, when it is a select.
export function destinationDeviceChoice(
  sender: SenderConfig,
  devices: NetworkDevice[],
  t: Messages,
): { value: string; options: Option[] } {
  const found = deviceOfSender(sender, devices);
  const empty = !found && sender.target_hostname ? t.sender.offline(sender.target_hostname) : t.sender.chooseDevice;
  return {
    value: found?.ip ?? "",
    options: [{ value: "", text: empty }, ...devices.map((d) => ({ value: d.ip, text: d.hostname }))],
  };
}

// Choosing a device aims the sender at its first announced receiver; the empty choice
// clears all four.
export function deviceChoicePatch(ip: string, devices: NetworkDevice[]): Partial<SenderConfig> {
  const device = ip === "" ? undefined : devices.find((d) => d.ip === ip);
  const receiver = device?.receivers[0];
  return {
    target_ip: device?.ip ?? null,
    target_hostname: device?.hostname ?? null,
    target_endpoint_id: receiver?.id ?? null,
    target_endpoint_label: receiver?.label ?? null,
  };
}

export type ReceiverChoice =
  | { kind: "chooseDeviceFirst" }
  | { kind: "none"; hostname: string }
  | { kind: "select"; value: string; options: Option[]; announced: Set<string> };

export function destinationReceiverChoice(sender: SenderConfig, devices: NetworkDevice[], t: Messages): ReceiverChoice {
  const device = deviceOfSender(sender, devices);
  if (!device) return { kind: "chooseDeviceFirst" };
  const options: Option[] = device.receivers.map((r) => ({ value: r.id, text: r.label || r.id }));
  const announced = new Set(device.receivers.map((r) => r.id));
  const stored = sender.target_endpoint_id;
  if (stored && !announced.has(stored)) {
    options.push({ value: stored, text: t.sender.notListening(sender.target_endpoint_label || stored) });
  }
  if (options.length === 0) return { kind: "none", hostname: device.hostname };
  return { kind: "select", value: stored || device.receivers[0].id, options, announced };
}

// Choosing an announced receiver aims the sender at it; the extra "not listening" entry
// changes nothing.
export function receiverChoicePatch(id: string, sender: SenderConfig, devices: NetworkDevice[]): Partial<SenderConfig> | null {
  const receiver = deviceOfSender(sender, devices)?.receivers.find((r) => r.id === id);
  if (!receiver) return null;
  return { target_endpoint_id: receiver.id, target_endpoint_label: receiver.label };
}

// The value a device select shows: the stored id, else the list's first entry, else none.
export function selectedDevice(stored: string | null, list: AudioDevice[]): string {
  return stored || list[0]?.id || "";
}

export function inboundFrom(peerIp: string, senderLabel: string | null, devices: NetworkDevice[], t: Messages): string {
  const host = devices.find((d) => d.ip === peerIp)?.hostname ?? peerIp;
  return host + " · " + (senderLabel || t.receiver.unknownSender);
}
