// The device canvas as data: node ids (also the keys of the saved `canvas_layout`, so
// they are a stored format), one view per discovered device, the edges, and the set-up
// list of this device. Everything here is a pure function of the stores' values, so the
// canvas can recompute it whenever any of them changes.
import type {
  AudioDevice,
  ConnectedHost,
  InputStatus,
  InputTarget,
  LinkState,
  NetworkDevice,
  PlatformInfo,
  ReceiverInfo,
  SenderInfo,
  TargetStatus,
  TrustedHost,
  CanvasPosition,
} from "../backend/records";
import type { Messages } from "../messages";
import { deviceOfSender } from "./lookups";

export const SELF_ID = "self";
export const SECTION_IDS = {
  sending: "section:sending",
  receiving: "section:receiving",
  devices: "section:devices",
} as const;
export const DEVICE_PREFIX = "device:";
export const RX_HANDLE = "rx:";
export const TX_HANDLE = "tx:";

// ---------------------------------------------------------------------------------------
// Sender state and use of a receiver row

export type StreamState = "idle" | "connecting" | "active";
const STATE_RANK: Record<StreamState, number> = { idle: 0, connecting: 1, active: 2 };

export function senderState(sender: Pick<SenderInfo, "status" | "running">): StreamState {
  if (sender.status === "connecting") return "connecting";
  if (sender.status === "streaming" || sender.running) return "active";
  return "idle";
}

function stronger(a: StreamState | null, b: StreamState): StreamState {
  return a === null || STATE_RANK[b] > STATE_RANK[a] ? b : a;
}

// ---------------------------------------------------------------------------------------
// Node ids of discovered devices

export function deviceNodeIds(devices: NetworkDevice[]): string[] {
  const counts = new Map<string, number>();
  for (const d of devices) {
    const name = d.hostname.toLowerCase();
    counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return devices.map((d) => {
    const name = d.hostname.toLowerCase();
    return (counts.get(name) ?? 0) > 1 ? `${DEVICE_PREFIX}${name}@${d.ip}` : `${DEVICE_PREFIX}${name}`;
  });
}

// ---------------------------------------------------------------------------------------
// Device views

export interface ReceiverRow {
  id: string;
  label: string;
  listening: boolean;
  // The strongest state of the local senders aimed at this row; null when none is.
  use: StreamState | null;
}

export interface SenderRow {
  key: string;
  label: string;
  // Labels of the local receivers that play this stream, in receiver order.
  receivers: string[];
}

export interface DeviceView {
  nodeId: string;
  device: NetworkDevice;
  target: InputTarget | null;
  link: TargetStatus | null;
  controlling: boolean;
  host: ConnectedHost | null;
  trusted: TrustedHost | null;
  receiverRows: ReceiverRow[];
  senderRows: SenderRow[];
}

const sameFingerprint = (a: string, b: string) => a.toUpperCase() === b.toUpperCase();

function findByFingerprintOrName<T extends { fingerprint: string; name: string }>(
  list: T[],
  device: NetworkDevice,
): T | null {
  const fp = device.input?.fingerprint;
  if (fp) {
    const byFp = list.find((x) => sameFingerprint(x.fingerprint, fp));
    if (byFp) return byFp;
  }
  const name = device.hostname.toLowerCase();
  return list.find((x) => x.name.toLowerCase() === name) ?? null;
}

export function targetOfDevice(device: NetworkDevice, status: InputStatus | null): InputTarget | null {
  if (!status) return null;
  const targets = status.settings.targets;
  const fp = device.input?.fingerprint;
  if (fp) {
    const byFp = targets.find((t) => t.fingerprint === fp);
    if (byFp) return byFp;
  }
  return targets.find((t) => t.ip === device.ip) ?? null;
}

export function receiverRows(device: NetworkDevice, senders: SenderInfo[]): ReceiverRow[] {
  const rows: ReceiverRow[] = device.receivers.map((r) => ({
    id: r.id,
    label: r.label || r.id,
    listening: true,
    use: null,
  }));
  for (const sender of senders) {
    const id = sender.target_endpoint_id;
    if (!id) continue;
    if (deviceOfSender(sender, [device]) === null) continue;
    let row = rows.find((r) => r.id === id);
    if (!row) {
      row = { id, label: sender.target_endpoint_label || id, listening: false, use: null };
      rows.push(row);
    }
    row.use = stronger(row.use, senderState(sender));
  }
  return rows;
}

export const streamKey = (s: { sender_id: string | null; peer_ip: string }) => s.sender_id ?? `ip:${s.peer_ip}`;

export function senderRows(device: NetworkDevice, receivers: ReceiverInfo[], t: Messages): SenderRow[] {
  const rows: SenderRow[] = [];
  const playedBy = new Map<string, Set<string>>(); // row key -> receiver ids already listed
  for (const receiver of receivers) {
    const receiverLabel = receiver.label || t.common.receiver;
    for (const stream of receiver.inbound_streams) {
      if (stream.peer_ip !== device.ip) continue;
      const key = streamKey(stream);
      let row = rows.find((r) => r.key === key);
      if (!row) {
        row = { key, label: stream.sender_label || t.status.unknownSender, receivers: [] };
        rows.push(row);
        playedBy.set(key, new Set());
      }
      // A receiver that plays two sessions of one sender is listed once.
      const ids = playedBy.get(key)!;
      if (!ids.has(receiver.id)) {
        ids.add(receiver.id);
        row.receivers.push(receiverLabel);
      }
    }
  }
  return rows;
}

export function deviceViews(
  devices: NetworkDevice[],
  senders: SenderInfo[],
  receivers: ReceiverInfo[],
  status: InputStatus | null,
  t: Messages,
): DeviceView[] {
  const ids = deviceNodeIds(devices);
  return devices.map((device, i) => {
    const target = targetOfDevice(device, status);
    const link = target ? (status?.controller.targets.find((x) => x.id === target.id) ?? null) : null;
    return {
      nodeId: ids[i]!,
      device,
      target,
      link,
      controlling: target !== null && status?.controller.active === target.id,
      host: status ? findByFingerprintOrName(status.receiver.hosts, device) : null,
      trusted: status ? findByFingerprintOrName(status.settings.trusted_hosts, device) : null,
      receiverRows: receiverRows(device, senders),
      senderRows: senderRows(device, receivers, t),
    };
  });
}

// ---------------------------------------------------------------------------------------
// Edges

export type EdgeKind = "own" | "send" | "receive" | "control";

export interface ModelEdge {
  id: string;
  source: string;
  sourceHandle: string;
  target: string;
  targetHandle: string;
  kind: EdgeKind;
  state: StreamState;
  label: string;
}

const CONNECTING_LINKS: LinkState[] = ["connecting", "awaiting_approval", "confirm_code"];
export const isConnectingLink = (state: LinkState | undefined) =>
  state !== undefined && CONNECTING_LINKS.includes(state);

export function buildEdges(
  senders: SenderInfo[],
  receivers: ReceiverInfo[],
  views: DeviceView[],
  t: Messages,
): ModelEdge[] {
  const edges: ModelEdge[] = [];
  const seen = new Set<string>();
  const push = (e: Omit<ModelEdge, "label">) => {
    if (seen.has(e.id)) return;
    seen.add(e.id);
    edges.push({ ...e, label: t.canvas.edges[e.kind] });
  };
  const devices = views.map((v) => v.device);
  for (const s of senders) {
    push({ id: `own:${s.id}`, source: SELF_ID, sourceHandle: "own", target: s.id, targetHandle: "own", kind: "own", state: "idle" });
    const device = deviceOfSender(s, devices);
    if (device && s.target_endpoint_id) {
      const view = views[devices.indexOf(device)]!;
      push({
        id: `send:${s.id}`,
        source: s.id,
        sourceHandle: "out",
        target: view.nodeId,
        targetHandle: RX_HANDLE + s.target_endpoint_id,
        kind: "send",
        state: senderState(s),
      });
    }
  }
  for (const r of receivers) {
    push({ id: `own:${r.id}`, source: SELF_ID, sourceHandle: "own", target: r.id, targetHandle: "own", kind: "own", state: "idle" });
    for (const stream of r.inbound_streams) {
      const view = views.find((v) => v.device.ip === stream.peer_ip);
      if (!view) continue;
      const key = streamKey(stream);
      push({
        id: `recv:${r.id}:${view.nodeId}:${key}`,
        source: view.nodeId,
        sourceHandle: TX_HANDLE + key,
        target: r.id,
        targetHandle: "in",
        kind: "receive",
        state: "active",
      });
    }
  }
  for (const v of views) {
    const id = `ctl:${v.nodeId}`;
    if (v.host?.controlling) {
      push({ id, source: v.nodeId, sourceHandle: "ctl-out", target: SELF_ID, targetHandle: "ctl-in", kind: "control", state: "active" });
      continue;
    }
    if (!v.target) continue;
    let state: StreamState | null = null;
    if (v.controlling) state = "active";
    else if (v.link?.state === "connected") state = "idle";
    else if (isConnectingLink(v.link?.state)) state = "connecting";
    if (state === null) continue;
    push({ id, source: SELF_ID, sourceHandle: "ctl-out", target: v.nodeId, targetHandle: "ctl-in", kind: "control", state });
  }
  return edges;
}

// ---------------------------------------------------------------------------------------
// Set-up list of this device (also shown in the this-device settings)

export type SetupRole = "target" | "host";
export type SetupAction = "grant" | "retry";

export interface SetupItem {
  key: "listen" | "input" | "consent" | "capture";
  role: SetupRole;
  blocking: boolean;
  message: string;
  action: SetupAction | null;
}

export function setupList(status: InputStatus | null, platform: PlatformInfo | null, t: Messages): SetupItem[] {
  if (!status || !platform) return [];
  const items: SetupItem[] = [];
  const { receiver, controller, setup, settings } = status;
  if (platform.input_receive && settings.receive_enabled) {
    if (receiver.listen_error != null) {
      items.push({ key: "listen", role: "target", blocking: true, message: receiver.listen_error, action: null });
    }
    if (receiver.backend_error != null) {
      const grant = !setup.can_uinput && setup.can_install;
      items.push({
        key: "input",
        role: "target",
        blocking: true,
        message: grant ? t.setup.grantInput : receiver.backend_error,
        action: grant ? "grant" : "retry",
      });
    }
    if (receiver.backend_starting) {
      items.push({ key: "consent", role: "target", blocking: true, message: t.setup.waitingForDesktop, action: null });
    }
  }
  if (platform.input_host && platform.input_capture && settings.host_enabled && controller.capture_error != null) {
    const missingAccess = !setup.can_capture || !setup.can_uinput;
    items.push({
      key: "capture",
      role: "host",
      blocking: true,
      message: missingAccess ? t.setup.grantCapture : controller.capture_error,
      action: missingAccess && setup.can_install ? "grant" : "retry",
    });
  }
  // Stable: blocking items first, otherwise in the order above.
  return [...items.filter((i) => i.blocking), ...items.filter((i) => !i.blocking)];
}

// ---------------------------------------------------------------------------------------
// A new keyboard-and-mouse target

const LEFT_CTRL = 29;
const LEFT_ALT = 56;
// Linux key codes of the digit keys 2 to 9; the digit 1 (code 2) is never offered.
const DIGIT_CODES = [3, 4, 5, 6, 7, 8, 9, 10];

export function freeTargetHotkey(targets: Pick<InputTarget, "hotkey">[]): number[] {
  const taken = new Set(targets.map((t) => JSON.stringify(t.hotkey)));
  for (const digit of DIGIT_CODES) {
    const chord = [LEFT_CTRL, LEFT_ALT, digit];
    if (!taken.has(JSON.stringify(chord))) return chord;
  }
  return [];
}

// A random number below 4294967295, from the system's secure source.
function randomId(): number {
  const cell = new Uint32Array(1);
  for (;;) {
    crypto.getRandomValues(cell);
    if (cell[0]! < 0xffffffff) return cell[0]!;
  }
}

export function newInputTarget(
  name: string,
  ip: string,
  fingerprint: string | null,
  targets: InputTarget[],
  random: () => number = randomId,
): InputTarget {
  return {
    id: "kvm-" + random().toString(16).padStart(8, "0"),
    name,
    ip,
    fingerprint,
    hotkey: freeTargetHotkey(targets),
    confirmed: false,
  };
}

// ---------------------------------------------------------------------------------------
// The whole model

export interface ModelInputs {
  thisDevice: NetworkDevice | null;
  devices: NetworkDevice[];
  senders: SenderInfo[];
  receivers: ReceiverInfo[];
  input: InputStatus | null;
  loading: Record<string, boolean>;
  layout: Record<string, CanvasPosition>;
  setup: SetupItem[];
  installBusy: boolean;
  inputHost: boolean;
  column: boolean;
  captureLabel: (id: string | null) => string | null;
  playbackLabel: (id: string | null) => string | null;
}

export type ModelNode =
  | { id: string; kind: "self" }
  | { id: string; kind: "sender"; sender: SenderInfo }
  | { id: string; kind: "receiver"; receiver: ReceiverInfo }
  | { id: string; kind: "device"; view: DeviceView }
  | { id: string; kind: "section"; section: keyof typeof SECTION_IDS; text: string };

// The dialog a node, or the toolbar's button for this device, opens.
export type OpenDialog =
  | { kind: "self" }
  | { kind: "sender"; id: string }
  | { kind: "receiver"; id: string }
  | { kind: "device"; nodeId: string };

export interface CanvasModel {
  inputs: ModelInputs;
  nodes: ModelNode[];
  edges: ModelEdge[];
  views: DeviceView[];
}

export function buildModel(inputs: ModelInputs, t: Messages): CanvasModel {
  const views = deviceViews(inputs.devices, inputs.senders, inputs.receivers, inputs.input, t);
  const nodes: ModelNode[] = [{ id: SELF_ID, kind: "self" }];
  const section = (s: keyof typeof SECTION_IDS, text: string) => {
    if (inputs.column) nodes.push({ id: SECTION_IDS[s], kind: "section", section: s, text });
  };
  if (inputs.senders.length > 0) section("sending", t.canvas.sections.sending);
  for (const sender of inputs.senders) nodes.push({ id: sender.id, kind: "sender", sender });
  if (inputs.receivers.length > 0) section("receiving", t.canvas.sections.receiving);
  for (const receiver of inputs.receivers) nodes.push({ id: receiver.id, kind: "receiver", receiver });
  section("devices", views.length > 0 ? t.canvas.sections.devices(views.length) : t.canvas.sections.noDevices);
  for (const view of views) nodes.push({ id: view.nodeId, kind: "device", view });
  return { inputs, nodes, edges: buildEdges(inputs.senders, inputs.receivers, views, t), views };
}

// The label of an audio device in a list: the first entry when no id is given; none when
// the id is not listed.
export function listedDevice(list: AudioDevice[], id: string | null): AudioDevice | null {
  if (id === null) return list[0] ?? null;
  return list.find((d) => d.id === id) ?? null;
}
