// Capture and playback devices. A list is not refreshed while an endpoint that uses it
// runs; the 2000 ms timer restarts whenever one of the running flags changes.
import { displayText } from "../backend/bridge";
import * as cmd from "../backend/commands";
import type { AudioDevice } from "../backend/records";
import { anyReceiverRunning, anySenderRunning, streamStore } from "./stream";
import { JsonMemo, Store, Timers, oneAtATime } from "./store";

export interface DeviceListState {
  capture: AudioDevice[];
  playback: AudioDevice[];
  captureLoaded: boolean;
  playbackLoaded: boolean;
}

export const deviceListStore = new Store<DeviceListState>({
  capture: [],
  playback: [],
  captureLoaded: false,
  playbackLoaded: false,
});
const captureMemo = new JsonMemo();
const playbackMemo = new JsonMemo();
const timers = new Timers();
let unsubscribe: (() => void) | null = null;

export async function refreshCapture(): Promise<void> {
  try {
    const capture = await cmd.getInputDevices();
    if (captureMemo.changed(capture)) deviceListStore.set({ capture });
  } catch (e) {
    console.error("Failed to refresh input devices:", displayText(e));
  } finally {
    if (!deviceListStore.get().captureLoaded) deviceListStore.set({ captureLoaded: true });
  }
}

export async function refreshPlayback(): Promise<void> {
  try {
    const playback = await cmd.getOutputDevices();
    if (playbackMemo.changed(playback)) deviceListStore.set({ playback });
  } catch (e) {
    console.error("Failed to refresh output devices:", displayText(e));
  } finally {
    if (!deviceListStore.get().playbackLoaded) deviceListStore.set({ playbackLoaded: true });
  }
}

const pollCapture = oneAtATime(refreshCapture);
const pollPlayback = oneAtATime(refreshPlayback);

function tick(): void {
  if (!anySenderRunning()) pollCapture();
  if (!anyReceiverRunning()) pollPlayback();
}

export function startDeviceListPoll(): void {
  pollCapture();
  pollPlayback();
  let flags = [anySenderRunning(), anyReceiverRunning()];
  let interval = timers.every(2000, tick);
  unsubscribe = streamStore.subscribe(() => {
    const now = [anySenderRunning(), anyReceiverRunning()];
    if (now[0] !== flags[0] || now[1] !== flags[1]) {
      flags = now;
      timers.cancel(interval);
      interval = timers.every(2000, tick);
    }
  });
}

export function stopDeviceListPoll(): void {
  timers.clear();
  unsubscribe?.();
  unsubscribe = null;
}
