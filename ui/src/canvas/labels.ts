// How an audio device is named on screen. The virtual microphone's own sink is named after
// the microphone; a loopback source whose name does not say so is marked as one.
import type { AudioDevice } from "../frame/records";

export const VIRTUAL_MIC_NAME = "Quorbel Virtual Microphone";

export interface VirtualMicName {
  deviceId: string | null;
  displayName: string | null;
}

export function audioDeviceLabel(device: AudioDevice, mic: VirtualMicName | null): string {
  if (mic?.deviceId && mic.deviceId === device.id) return mic.displayName || VIRTUAL_MIC_NAME;
  if (device.is_loopback) {
    const name = device.name.toLowerCase();
    if (!name.includes("loopback") && !name.includes("monitor")) return device.name + " (Loopback)";
  }
  return device.name;
}
