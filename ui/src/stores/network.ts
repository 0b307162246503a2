// Discovered devices and this device. The advancing last_seen alone is no change.
import { displayText } from "../backend/bridge";
import * as cmd from "../backend/commands";
import type { NetworkDevice } from "../backend/records";
import { JsonMemo, Store, Timers } from "./store";

export interface NetworkState {
  devices: NetworkDevice[];
  thisDevice: NetworkDevice | null;
  /** True once the first poll has finished, with or without success. */
  ready: boolean;
}

export const networkStore = new Store<NetworkState>({ devices: [], thisDevice: null, ready: false });
const devicesMemo = new JsonMemo();
const thisMemo = new JsonMemo();
const timers = new Timers();
const withoutLastSeen = (key: string, value: unknown) => (key === "last_seen" ? undefined : value);

export async function pollNetwork(): Promise<void> {
  try {
    const [devices, thisDevice] = await Promise.all([cmd.getNetworkDevices(), cmd.getThisDevice()]);
    const patch: Partial<NetworkState> = {};
    if (devicesMemo.changed(devices, withoutLastSeen)) patch.devices = devices;
    if (thisMemo.changed(thisDevice, withoutLastSeen)) patch.thisDevice = thisDevice;
    if (Object.keys(patch).length > 0) networkStore.set(patch);
  } catch (e) {
    console.error("Failed to get network devices:", displayText(e));
  } finally {
    if (!networkStore.get().ready) networkStore.set({ ready: true });
  }
}

export function startNetworkPoll(): void {
  timers.poll(1000, pollNetwork);
}

export function stopNetworkPoll(): void {
  timers.clear();
}
