// What the canvas's buttons and gestures do: node actions, drag to connect, and the check
// of which connections may be made.
import { targetOfSender } from "../model/lookups";
import { patchInputSettings, releaseControl, setActive } from "../stores/input";
import { senderConfig } from "../model/projections";
import { toggleReceiver, toggleSender, updateSender } from "../stores/stream";
import type { ActionKind } from "../model/content";
import { RX_HANDLE, newInputTarget, type DeviceView, type ModelInputs, type ModelNode, type OpenDialog } from "../model/model";

export function dialogOfNode(node: ModelNode): OpenDialog | null {
  switch (node.kind) {
    case "self":
      return { kind: "self" };
    case "sender":
      return { kind: "sender", id: node.id };
    case "receiver":
      return { kind: "receiver", id: node.id };
    case "device":
      return { kind: "device", nodeId: node.id };
    case "section":
      return null;
  }
}

// A dialog stays open only while what it belongs to is still on the canvas.
export function dialogStillShown(open: OpenDialog | null, nodes: ModelNode[]): OpenDialog | null {
  if (!open) return null;
  if (open.kind === "self") return open;
  const id = open.kind === "device" ? open.nodeId : open.id;
  return nodes.some((n) => n.id === id && n.kind === open.kind) ? open : null;
}

export async function runNodeAction(
  kind: ActionKind,
  node: ModelNode,
  inputs: ModelInputs,
  openDialog: (d: OpenDialog) => void,
): Promise<void> {
  if (kind === "take-back") return releaseControl();
  if (kind === "release") return setActive(null);
  if (kind === "set-target") {
    const d = dialogOfNode(node);
    if (d) openDialog(d);
    return;
  }
  if (node.kind === "sender") {
    const sender = inputs.senders.find((s) => s.id === node.id);
    if (!sender || inputs.loading[sender.id]) return;
    if (sender.running) return toggleSender(sender.id);
    const target = targetOfSender(sender, inputs.devices);
    if (target) return toggleSender(sender.id, target.address, target.destination);
    openDialog({ kind: "sender", id: sender.id });
    return;
  }
  if (node.kind === "receiver") {
    if (inputs.loading[node.id]) return;
    return toggleReceiver(node.id);
  }
  if (node.kind === "device") return deviceAction(kind, node.view, inputs);
}

function deviceAction(kind: ActionKind, view: DeviceView, inputs: ModelInputs): Promise<void> | undefined {
  const status = inputs.input;
  if (!status) return;
  if (kind === "control" && view.target) return setActive(view.target.id);
  if (kind === "connect") {
    if (view.target) return patchInputSettings({ host_enabled: true });
    const targets = status.settings.targets;
    const fresh = newInputTarget(view.device.hostname, view.device.ip, view.device.input?.fingerprint ?? null, targets);
    return patchInputSettings({ host_enabled: true, targets: [...targets, fresh] });
  }
  return;
}

// ---------------------------------------------------------------------------------------
// Drag to connect

export interface Connection {
  source: string | null;
  sourceHandle?: string | null;
  target: string | null;
  targetHandle?: string | null;
}

export function isValidConnection(c: Connection, inputs: ModelInputs, views: DeviceView[]): boolean {
  const sender = inputs.senders.find((s) => s.id === c.source);
  if (!sender || sender.running || c.sourceHandle !== "out") return false;
  const view = views.find((v) => v.nodeId === c.target);
  if (!view || !c.targetHandle?.startsWith(RX_HANDLE)) return false;
  const rowId = c.targetHandle.slice(RX_HANDLE.length);
  return view.receiverRows.some((r) => r.id === rowId && r.listening);
}

// Aims the sender at the dropped-on receiver; it is not started.
export function connectSender(c: Connection, inputs: ModelInputs, views: DeviceView[]): Promise<void> | undefined {
  if (!isValidConnection(c, inputs, views)) return;
  const sender = inputs.senders.find((s) => s.id === c.source)!;
  const view = views.find((v) => v.nodeId === c.target)!;
  const rowId = c.targetHandle!.slice(RX_HANDLE.length);
  const announced = view.device.receivers.find((r) => r.id === rowId);
  return updateSender({
    ...senderConfig(sender),
    use_manual_ip: false,
    target_ip: view.device.ip,
    target_hostname: view.device.hostname,
    target_endpoint_id: rowId,
    target_endpoint_label: announced ? announced.label : null,
  });
}
