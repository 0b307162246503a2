// What each canvas node shows and which one action it offers, as data: the node components
// only draw it. Every precedence of status texts and actions lives here.
import type { LinkState, ReceiverInfo, SenderInfo, TargetStatus } from "../backend/records";
import type { Messages } from "../messages";
import { deviceOfSender, targetOfSender } from "./lookups";
import { isConnectingLink, senderState, type DeviceView, type ModelInputs, type SetupItem, type StreamState } from "./model";

export type ActionKind = "start" | "stop" | "set-target" | "connect" | "control" | "release" | "take-back";
export type ActionIcon = "play" | "stop" | "gear" | "pointer" | "return";

export interface NodeAction {
  kind: ActionKind;
  label: string;
  hint: string;
  icon: ActionIcon;
}

export interface NodeAlert {
  title: string;
  message: string;
  blocking: boolean;
  // The set-up fix this device's node offers for its first set-up item.
  fix: SetupItem["action"];
  moreSteps: number;
}

export interface NodeContent {
  title: string;
  subtitle: string;
  state: StreamState;
  status: string;
  action: NodeAction | null;
  alert: NodeAlert | null;
  needsSetup: boolean;
}

// A pairing code as people compare it: six digits at least, a blank after the third.
export function pairingCodeText(code: number): string {
  const digits = String(Math.trunc(Math.abs(code))).padStart(6, "0");
  return digits.slice(0, 3) + " " + digits.slice(3);
}

const LINK_KEYS: Partial<Record<LinkState, keyof Messages["link"]>> = {
  connected: "connected",
  awaiting_approval: "awaitingApproval",
  confirm_code: "confirmCode",
  connecting: "connecting",
  rejected: "rejected",
  key_mismatch: "keyMismatch",
};

export function linkText(link: TargetStatus | null, t: Messages): string {
  const key = link ? LINK_KEYS[link.state] : undefined;
  if (key) return t.link[key];
  return link?.error ? t.link.cantConnect : t.link.offline;
}

function action(kind: ActionKind, t: Messages, role: "sender" | "receiver" | "device", name = ""): NodeAction {
  const a = t.actions;
  switch (kind) {
    case "start":
      return role === "receiver"
        ? { kind, label: a.listen, hint: a.startReceiving, icon: "play" }
        : { kind, label: a.start, hint: a.startSending, icon: "play" };
    case "stop":
      return { kind, label: a.stop, hint: role === "receiver" ? a.stopReceiving : a.stopSending, icon: "stop" };
    case "set-target":
      return { kind, label: a.setTarget, hint: a.setTargetHint, icon: "gear" };
    case "connect":
      return { kind, label: a.connect, hint: a.connectHint(name), icon: "pointer" };
    case "control":
      return { kind, label: a.control, hint: a.controlHint(name), icon: "pointer" };
    case "release":
      return { kind, label: a.release, hint: a.releaseHint(name), icon: "return" };
    case "take-back":
      return { kind, label: a.takeBack, hint: a.takeBackHint, icon: "return" };
  }
}

// ---------------------------------------------------------------------------------------
// This device

export function selfContent(inputs: ModelInputs, views: DeviceView[], t: Messages): NodeContent {
  const status = inputs.input;
  const controlled = views.find((v) => v.controlling) ?? null;
  const activeTarget = status?.controller.active
    ? (status.settings.targets.find((x) => x.id === status.controller.active) ?? null)
    : null;
  const controllingName = controlled?.device.hostname ?? activeTarget?.name ?? null;
  const hostView = views.find((v) => v.host?.controlling) ?? null;
  const controllingHost = status?.receiver.hosts.find((h) => h.controlling) ?? null;
  const controlledBy = hostView?.device.hostname ?? controllingHost?.name ?? null;
  const sending = inputs.senders.filter((s) => senderState(s) === "active").length;
  const listening = inputs.receivers.filter((r) => r.running).length;
  const active = controllingName !== null || controlledBy !== null || sending > 0 || listening > 0;

  let text: string;
  if (controllingName !== null) text = t.status.controllingDevice(controllingName);
  else if (controlledBy !== null) text = t.status.controlledBy(controlledBy);
  else {
    const parts = [];
    if (sending > 0) parts.push(t.status.sending(sending));
    if (listening > 0) parts.push(t.status.listening(listening));
    text = parts.length > 0 ? parts.join(" · ") : t.status.idle;
  }

  let alert: NodeAlert | null = null;
  const first = inputs.setup[0];
  if (first) {
    alert = {
      title: !first.blocking ? t.node.recommended : first.role === "target" ? t.node.cantBeControlled : t.node.cantControl,
      message: first.message,
      blocking: first.blocking,
      fix: first.action,
      moreSteps: inputs.setup.length - 1,
    };
  }
  return {
    title: inputs.thisDevice?.hostname || t.common.thisDevice,
    subtitle: t.common.thisDevice,
    state: active ? "active" : "idle",
    status: text,
    action: controlledBy !== null && hostView === null ? action("take-back", t, "device") : null,
    alert,
    needsSetup: first?.blocking ?? false,
  };
}

// ---------------------------------------------------------------------------------------
// Sender

export function senderContent(sender: SenderInfo, inputs: ModelInputs, t: Messages): NodeContent {
  const found = deviceOfSender(sender, inputs.devices);
  const destName = found?.hostname || sender.target_hostname || sender.target_ip || "";
  let destination = "";
  if (destName) {
    const announced = found?.receivers.find((r) => r.id === sender.target_endpoint_id);
    const receiverLabel = sender.target_endpoint_label || (announced ? announced.label || announced.id : "");
    destination = "→ " + destName + (receiverLabel ? " · " + receiverLabel : "");
  }
  const source = inputs.captureLabel(sender.input_device_id);
  const sourcePart = source === null ? "" : destination ? t.status.fromSource(source) : source;
  const subtitle = [destination, sourcePart].filter((p) => p !== "").join(" ");

  let status: string;
  if (sender.status === "connecting") status = t.common.connecting;
  else if (sender.status === "streaming" || sender.running) status = t.common.streaming;
  else if (!sender.target_ip && !sender.target_hostname) status = t.status.noTarget;
  else if (!found && !sender.use_manual_ip) status = t.status.targetOffline;
  else status = t.status.ready;

  let kind: ActionKind;
  if (sender.running) kind = "stop";
  else if (targetOfSender(sender, inputs.devices)) kind = "start";
  else kind = "set-target";
  return {
    title: sender.label || t.common.sender,
    subtitle,
    state: senderState(sender),
    status,
    action: action(kind, t, "sender"),
    alert: null,
    needsSetup: false,
  };
}

// ---------------------------------------------------------------------------------------
// Receiver

export function receiverContent(receiver: ReceiverInfo, inputs: ModelInputs, t: Messages): NodeContent {
  const streams = receiver.inbound_streams.map((s) => {
    const from = inputs.devices.find((d) => d.ip === s.peer_ip)?.hostname || s.peer_ip;
    return from + " · " + (s.sender_label || t.status.unknownSender);
  });
  const output = inputs.playbackLabel(receiver.output_device_id);
  const parts: string[] = [];
  if (streams.length > 0) parts.push("← " + streams.join(", "));
  if (output !== null) parts.push(streams.length > 0 ? t.status.onOutput(output) : output);

  let status: string;
  if (!receiver.running) status = t.common.stopped;
  else if (receiver.inbound_sessions <= 0) status = t.common.waitingForSenders;
  else {
    status = t.common.streams(receiver.inbound_sessions);
    if (receiver.latency_ms > 0) status += " · " + receiver.latency_ms + " ms";
  }
  return {
    title: receiver.label || t.common.receiver,
    subtitle: parts.join(" "),
    state: receiver.running ? "active" : "idle",
    status,
    action: action(receiver.running ? "stop" : "start", t, "receiver"),
    alert: null,
    needsSetup: false,
  };
}

// ---------------------------------------------------------------------------------------
// Discovered device

export interface DeviceNeed {
  blocking: boolean;
  message: string;
}

export function deviceNeeds(view: DeviceView, inputs: ModelInputs, t: Messages): DeviceNeed[] {
  if (!inputs.inputHost) return [];
  const name = view.device.hostname;
  const needs: DeviceNeed[] = [];
  for (const word of view.device.input?.needs ?? []) {
    if (word === "input") needs.push({ blocking: true, message: t.setup.remoteInput(name) });
    else if (word === "consent") needs.push({ blocking: true, message: t.setup.remoteConsent(name) });
  }
  return [...needs.filter((n) => n.blocking), ...needs.filter((n) => !n.blocking)];
}

export interface Pairing {
  // Waiting for this side to compare the codes.
  confirm: { targetId: string; code: number; question: string } | null;
  // Waiting for the other side to approve.
  awaiting: { code: string; where: string } | null;
}

export function devicePairing(view: DeviceView, t: Messages): Pairing {
  const link = view.link;
  const name = view.device.hostname;
  if (link?.needs_confirmation && link.pairing_code != null) {
    return {
      confirm: { targetId: link.id, code: link.pairing_code, question: t.node.showsCode(name, pairingCodeText(link.pairing_code)) },
      awaiting: null,
    };
  }
  if (link?.state === "awaiting_approval" && link.pairing_code != null) {
    return { confirm: null, awaiting: { code: pairingCodeText(link.pairing_code), where: t.common.onDevice(name) } };
  }
  return { confirm: null, awaiting: null };
}

export function deviceContent(view: DeviceView, inputs: ModelInputs, t: Messages): NodeContent {
  const name = view.device.hostname;
  const hostControls = view.host?.controlling === true;
  const needs = deviceNeeds(view, inputs, t);
  const blockingNeed = needs[0]?.blocking === true;

  let state: StreamState = "idle";
  if (view.controlling || hostControls) state = "active";
  else if (isConnectingLink(view.link?.state)) state = "connecting";

  let status: string;
  if (view.controlling) status = t.common.controlling;
  else if (hostControls) status = t.common.controllingThisDevice;
  else if (blockingNeed && (!view.target || view.link?.state === "connected")) status = t.status.needsSetup;
  else if (view.target) status = linkText(view.link, t);
  else if (view.host) status = t.status.connectedToThisDevice;
  else if (view.device.input) status = t.status.canBeControlled;
  else status = t.status.online;

  let kind: ActionKind | null = null;
  const settings = inputs.input?.settings;
  if (hostControls) kind = "take-back";
  else if (!settings || !inputs.inputHost) kind = null;
  else if (view.controlling) kind = "release";
  else if (view.target) {
    if (settings.host_enabled) kind = view.link?.state === "connected" ? "control" : null;
    else kind = "connect";
  } else kind = view.device.input ? "connect" : null;

  const need = needs[0];
  return {
    title: name,
    subtitle: view.device.ip,
    state,
    status,
    action: kind ? action(kind, t, "device", name) : null,
    alert: need
      ? { title: need.blocking ? t.node.cantBeControlled : t.node.recommended, message: need.message, blocking: need.blocking, fix: null, moreSteps: 0 }
      : null,
    needsSetup: blockingNeed,
  };
}
