// The page's start-up: stores in their order of first requests, the one bootstrap of the
// saved stream set-up, and the one auto-start pass of the endpoints marked to start.
import { displayText } from "../backend/bridge";
import { getPlatformInfo } from "../backend/platform";
import type { ReceiverInfo, SenderInfo } from "../backend/records";
import { messages } from "../messages";
import { appSettingsStore, loadSettings } from "./appSettings";
import { deviceListStore, startDeviceListPoll, stopDeviceListPoll } from "./deviceLists";
import { startInputPoll, stopInputPoll } from "./input";
import { deviceOfSender, targetOfSender } from "../model/lookups";
import { networkStore, startNetworkPoll, stopNetworkPoll } from "./network";
import { beginReceiver, beginSender, bootstrap, setStreamError, startStreamPoll, stopStreamPoll, streamStore } from "./stream";
import { sleep } from "./store";
import { startVirtualMicPoll, stopVirtualMicPoll } from "./virtualMic";

export const HOST_WAIT_STEP_MS = 500;
export const HOST_WAIT_LIMIT_MS = 8000;

let bootstrapped = false;
let bootstrapRunning = false;
let failedWith: string | null = null; // the saved lists a failed bootstrap was given
let autoStartMarked = false;
let autoStartFinished = false;
let generation = 0; // a running auto-start pass stops once this moves on
let chain: Promise<void> = Promise.resolve();
let unloaded = false;
const unsubscribers: (() => void)[] = [];

function savedListsText(): string {
  const { senders, receivers } = appSettingsStore.get().settings;
  return JSON.stringify([senders, receivers]);
}

function maybeBootstrap(): void {
  if (bootstrapped || bootstrapRunning || unloaded) return;
  const app = appSettingsStore.get();
  // Settings that could not be read are never handed over: the backend would be given
  // empty lists and the save afterwards would replace the user's file.
  if (!app.loaded || !app.read || !streamStore.get().ready) return;
  if (failedWith !== null && failedWith === savedListsText()) return;
  bootstrapRunning = true;
  const given = savedListsText();
  const { senders, receivers } = app.settings;
  bootstrap(senders, receivers)
    .then(() => {
      bootstrapped = true;
      failedWith = null;
    })
    .catch((e) => {
      failedWith = given;
      if (!unloaded) setStreamError(displayText(e));
    })
    .finally(() => {
      bootstrapRunning = false;
      readinessChanged();
      maybeBootstrap();
    });
}

let readiness = "";
function readinessText(): string {
  const d = deviceListStore.get();
  return JSON.stringify([bootstrapped, d.captureLoaded, d.playbackLoaded]);
}

function readinessChanged(): void {
  const now = readinessText();
  if (now === readiness) return;
  readiness = now;
  if (!bootstrapped || autoStartFinished || unloaded) return;
  const mine = ++generation;
  chain = chain.then(() => autoStart(mine)).catch(() => undefined);
}

async function autoStart(mine: number): Promise<void> {
  const live = () => mine === generation && !unloaded;
  const report = (text: string) => {
    if (live()) setStreamError(text);
  };
  if (!live() || autoStartFinished) return;
  const { senders, receivers } = streamStore.get();
  const txs: SenderInfo[] = senders;
  const rxs: ReceiverInfo[] = receivers;
  if (txs.length === 0 && rxs.length === 0) return;
  if (!txs.some((s) => s.auto_start) && !rxs.some((r) => r.auto_start)) {
    autoStartMarked = autoStartFinished = true;
    return;
  }
  const lists = deviceListStore.get();
  if (rxs.some((r) => r.auto_start) && !lists.playbackLoaded) return;
  if (txs.some((s) => s.auto_start) && !lists.captureLoaded) return;
  autoStartMarked = true;

  const running = (id: string, kind: "tx" | "rx") =>
    kind === "tx"
      ? streamStore.get().senders.some((s) => s.id === id && s.running)
      : streamStore.get().receivers.some((r) => r.id === id && r.running);

  for (const receiver of rxs) {
    if (!live()) return;
    if (!receiver.auto_start || running(receiver.id, "rx")) continue;
    try {
      await beginReceiver(receiver.id);
    } catch (e) {
      report(displayText(e));
    }
  }
  for (const sender of txs) {
    if (!live()) return;
    if (!sender.auto_start || running(sender.id, "tx")) continue;
    const hostname = (sender.target_hostname ?? "").trim();
    if (!sender.use_manual_ip && hostname !== "") {
      for (let waited = 0; ; waited += HOST_WAIT_STEP_MS) {
        if (targetFound(sender)) break;
        if (waited >= HOST_WAIT_LIMIT_MS) break;
        await sleep(HOST_WAIT_STEP_MS);
        if (!live()) return;
      }
    }
    const target = targetOfSender(sender, networkStore.get().devices);
    if (!target) {
      const t = messages();
      report(t.errors.noAutoStartTarget(sender.label || t.errors.aSender));
      continue;
    }
    try {
      await beginSender(sender.id, target.address, target.destination, sender.input_device_id);
    } catch (e) {
      report(displayText(e));
    }
  }
  if (live()) autoStartFinished = true;
}

function targetFound(sender: SenderInfo): boolean {
  return deviceOfSender(sender, networkStore.get().devices) !== null;
}

export function startPage(): void {
  unloaded = false;
  void getPlatformInfo().then(
    (platform) => {
      if (platform.supports_virtual_mic && !unloaded) startVirtualMicPoll();
      if (platform.tray_visible === false && !unloaded) setStreamError(messages().errors.noTray);
    },
    () => undefined,
  );
  void loadSettings();
  startStreamPoll();
  startInputPoll();
  startNetworkPoll();
  startDeviceListPoll();
  unsubscribers.push(appSettingsStore.subscribe(maybeBootstrap));
  unsubscribers.push(streamStore.subscribe(maybeBootstrap));
  unsubscribers.push(deviceListStore.subscribe(readinessChanged));
  readiness = readinessText();
}

// The page goes away: polls stop and a running auto-start drops its later errors.
export function stopPage(): void {
  unloaded = true;
  generation += 1;
  stopStreamPoll();
  stopInputPoll();
  stopNetworkPoll();
  stopDeviceListPoll();
  stopVirtualMicPoll();
  for (const u of unsubscribers.splice(0)) u();
}

export function autoStartState() {
  return { bootstrapped, autoStartMarked, autoStartFinished };
}
