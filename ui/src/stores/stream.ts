// Senders and receivers as the backend reports them, and every stream action.
import { displayText } from "../backend/bridge";
import * as cmd from "../backend/commands";
import type { ReceiverConfig, ReceiverInfo, SenderConfig, SenderInfo, StreamInfo } from "../backend/records";
import { messages } from "../messages";
import { patchSettings } from "./appSettings";
import { isValidIp } from "../model/lookups";
import { receiverConfig, senderConfig } from "../model/projections";
import { JsonMemo, Store, Timers } from "./store";

export interface StreamState {
  senders: SenderInfo[];
  receivers: ReceiverInfo[];
  loading: Record<string, boolean>;
  error: string | null;
  // Counts every error set, so the same text set again shows again.
  errorSeq: number;
  ready: boolean;
  /** True once the one `sync_stream_configs` call has answered, with or without success. */
  synced: boolean;
}

export const streamStore = new Store<StreamState>({
  senders: [],
  receivers: [],
  loading: {},
  error: null,
  errorSeq: 0,
  ready: false,
  synced: false,
});

const sendersMemo = new JsonMemo();
const receiversMemo = new JsonMemo();
const rememberedErrors = new Map<string, string>();
const timers = new Timers();

export const anySenderRunning = (s: StreamState = streamStore.get()) => s.senders.some((x) => x.running);
export const anyReceiverRunning = (s: StreamState = streamStore.get()) => s.receivers.some((x) => x.running);

export function setStreamError(error: string | null): void {
  if (error === null) {
    if (streamStore.get().error !== null) streamStore.set({ error });
  } else {
    streamStore.set({ error, errorSeq: streamStore.get().errorSeq + 1 });
  }
}

function setLists(senders: SenderInfo[], receivers: ReceiverInfo[]): void {
  const patch: Partial<StreamState> = {};
  if (sendersMemo.changed(senders)) patch.senders = senders;
  if (receiversMemo.changed(receivers)) patch.receivers = receivers;
  if (Object.keys(patch).length > 0) streamStore.set(patch);
}

export function applyStreamInfo(info: StreamInfo): void {
  setLists(info.senders, info.receivers);
  for (const sender of info.senders) {
    if (sender.last_error) {
      if (rememberedErrors.get(sender.id) !== sender.last_error) {
        rememberedErrors.set(sender.id, sender.last_error);
        setStreamError((sender.label || messages().common.sender) + ": " + sender.last_error);
      }
    } else {
      rememberedErrors.delete(sender.id);
    }
  }
}

export async function pollStreamInfo(): Promise<void> {
  try {
    applyStreamInfo(await cmd.getStreamInfo());
  } catch (e) {
    console.error("Failed to get stream status:", displayText(e));
  } finally {
    if (!streamStore.get().ready) streamStore.set({ ready: true });
  }
}

export function startStreamPoll(): void {
  timers.poll(1000, pollStreamInfo);
}

export function stopStreamPoll(): void {
  timers.clear();
}

function saveConfigurations(): Promise<void> {
  const { senders, receivers } = streamStore.get();
  return patchSettings({ senders: senders.map(senderConfig), receivers: receivers.map(receiverConfig) });
}

async function run<T>(action: () => Promise<T>): Promise<T | undefined> {
  setStreamError(null);
  try {
    return await action();
  } catch (e) {
    setStreamError(displayText(e));
    return undefined;
  }
}

function replaceLists(senders: SenderInfo[], receivers: ReceiverInfo[]): void {
  sendersMemo.changed(senders);
  receiversMemo.changed(receivers);
  streamStore.set({ senders, receivers });
}

export async function addSender(): Promise<SenderInfo | undefined> {
  const sender = await run(cmd.addSender);
  if (!sender) return undefined;
  const { senders, receivers } = streamStore.get();
  if (!senders.some((s) => s.id === sender.id)) replaceLists([...senders, sender], receivers);
  await saveConfigurations();
  return sender;
}

export async function removeSender(id: string): Promise<void> {
  const ok = await run(async () => (await cmd.removeSender(id), true));
  if (!ok) return;
  const { senders, receivers } = streamStore.get();
  replaceLists(
    senders.filter((s) => s.id !== id),
    receivers,
  );
  await saveConfigurations();
}

export async function updateSender(config: SenderConfig): Promise<void> {
  const info = await run(() => cmd.updateSender(senderConfig(config)));
  if (!info) return;
  const { senders, receivers } = streamStore.get();
  replaceLists(
    senders.map((s) => (s.id === info.id ? { ...s, ...info } : s)),
    receivers,
  );
  await saveConfigurations();
}

function setLoading(id: string, on: boolean): void {
  const loading = { ...streamStore.get().loading };
  if (on) loading[id] = true;
  else delete loading[id];
  streamStore.set({ loading });
}

export async function toggleSender(id: string, address?: string, destination?: string): Promise<void> {
  const sender = streamStore.get().senders.find((s) => s.id === id);
  if (!sender) return;
  setStreamError(null);
  setLoading(id, true);
  try {
    if (sender.running) {
      await cmd.stopSender(id);
    } else {
      const t = messages();
      const targetIp = (address ?? sender.target_ip ?? "").trim();
      const destinationId = (destination ?? sender.target_endpoint_id ?? "").trim();
      if (targetIp === "") throw t.errors.chooseDevice;
      if (sender.use_manual_ip && !isValidIp(targetIp)) throw t.errors.invalidIp(targetIp);
      if (destinationId === "") throw t.errors.chooseReceiver;
      rememberedErrors.delete(id);
      await cmd.startSender(id, targetIp, destinationId, sender.input_device_id);
    }
  } catch (e) {
    setStreamError(displayText(e));
  }
  await pollStreamInfo();
  setLoading(id, false);
}

export async function addReceiver(): Promise<ReceiverInfo | undefined> {
  const receiver = await run(cmd.addReceiver);
  if (!receiver) return undefined;
  const { senders, receivers } = streamStore.get();
  if (!receivers.some((r) => r.id === receiver.id)) replaceLists(senders, [...receivers, receiver]);
  await saveConfigurations();
  return receiver;
}

export async function removeReceiver(id: string): Promise<void> {
  const ok = await run(async () => (await cmd.removeReceiver(id), true));
  if (!ok) return;
  const { senders, receivers } = streamStore.get();
  replaceLists(
    senders,
    receivers.filter((r) => r.id !== id),
  );
  await saveConfigurations();
}

export async function updateReceiver(config: ReceiverConfig): Promise<void> {
  const info = await run(() => cmd.updateReceiver(receiverConfig(config)));
  if (!info) return;
  const { senders, receivers } = streamStore.get();
  replaceLists(
    senders,
    receivers.map((r) => (r.id === info.id ? { ...r, ...info } : r)),
  );
  await saveConfigurations();
}

export async function toggleReceiver(id: string): Promise<void> {
  const receiver = streamStore.get().receivers.find((r) => r.id === id);
  if (!receiver) return;
  setStreamError(null);
  setLoading(id, true);
  try {
    await (receiver.running ? cmd.stopReceiver(id) : cmd.startReceiver(id));
  } catch (e) {
    setStreamError(displayText(e));
  }
  await pollStreamInfo();
  setLoading(id, false);
}

export async function previewSenderVolume(id: string, volume: number): Promise<void> {
  const sender = streamStore.get().senders.find((s) => s.id === id);
  if (!sender) return;
  try {
    await cmd.updateSender({ ...senderConfig(sender), volume });
  } catch (e) {
    console.error("Failed to set sender volume:", displayText(e));
  }
}

export async function previewReceiverVolume(id: string, volume: number): Promise<void> {
  const receiver = streamStore.get().receivers.find((r) => r.id === id);
  if (!receiver) return;
  try {
    await cmd.updateReceiver({ ...receiverConfig(receiver), volume });
  } catch (e) {
    console.error("Failed to set receiver volume:", displayText(e));
  }
}

// Used by the auto-start; failures go to the caller.
export async function beginSender(id: string, address: string, destination: string, deviceId: string | null) {
  rememberedErrors.delete(id);
  try {
    await cmd.startSender(id, address, destination, deviceId);
  } finally {
    await pollStreamInfo();
  }
}

export async function beginReceiver(id: string) {
  try {
    await cmd.startReceiver(id);
  } finally {
    await pollStreamInfo();
  }
}

export async function bootstrap(senders: SenderConfig[], receivers: ReceiverConfig[]): Promise<void> {
  try {
    const info = await cmd.syncStreamConfigs(senders.map(senderConfig), receivers.map(receiverConfig));
    applyStreamInfo(info);
  } finally {
    if (!streamStore.get().synced) streamStore.set({ synced: true });
  }
  await saveConfigurations();
}
