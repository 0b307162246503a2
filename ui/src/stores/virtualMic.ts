// The virtual microphone's status: checked until it is active, at most ten times.
import { displayText } from "../backend/bridge";
import * as cmd from "../backend/commands";
import type { VirtualMicStatus } from "../backend/records";
import { Store, Timers } from "./store";

export interface VirtualMicState {
  status: VirtualMicStatus | null;
  deviceId: string | null;
  error: string | null;
  busy: boolean;
}

export const virtualMicStore = new Store<VirtualMicState>({ status: null, deviceId: null, error: null, busy: false });
export const MAX_CHECKS = 10;
const timers = new Timers();
let stopped = false;

export function startVirtualMicPoll(): void {
  stopped = false;
  let checks = 0;
  const check = async () => {
    if (stopped) return;
    checks += 1;
    let active = false;
    try {
      const [status, deviceId] = await Promise.all([cmd.getVirtualMicStatus(), cmd.getVirtualMicDeviceId()]);
      if (stopped) return;
      virtualMicStore.set({ status, deviceId });
      active = status.is_active;
    } catch (e) {
      console.error("Failed to get virtual mic status:", displayText(e));
    }
    if (!active && checks < MAX_CHECKS && !stopped) timers.after(3000, () => void check());
  };
  void check();
}

export function stopVirtualMicPoll(): void {
  stopped = true;
  timers.clear();
}

export async function createVirtualMic(): Promise<void> {
  virtualMicStore.set({ busy: true, error: null });
  try {
    const status = await cmd.createVirtualMic();
    virtualMicStore.set({ status });
    virtualMicStore.set({ deviceId: await cmd.getVirtualMicDeviceId() });
  } catch (e) {
    virtualMicStore.set({ error: displayText(e) });
  } finally {
    virtualMicStore.set({ busy: false });
  }
}

export async function setVirtualMicAsDefault(): Promise<void> {
  virtualMicStore.set({ busy: true, error: null });
  try {
    virtualMicStore.set({ status: await cmd.setVirtualMicAsDefault() });
  } catch (e) {
    virtualMicStore.set({ error: displayText(e) });
  } finally {
    virtualMicStore.set({ busy: false });
  }
}
