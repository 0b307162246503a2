import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { InputStatus, InputTarget, SenderInfo } from "../backend/records";
import { en } from "../messages/en";
import { inputStore } from "../stores/input";
import { applyStreamInfo, setStreamError } from "../stores/stream";
import { connectSender, dialogStillShown, isValidConnection, runNodeAction } from "./actions";
import { device, inputStatus, inputs, receiver, sender } from "../model/fixtures";
import { buildModel, deviceViews, type ModelInputs, type ModelNode, type OpenDialog } from "../model/model";

let log: { command: string; args: Record<string, unknown> }[];
beforeEach(() => {
  log = [];
  window.quorbel = {
    call: (command: string, args: Record<string, unknown> = {}) => {
      log.push({ command, args });
      if (command === "update_sender") return Promise.resolve({ ...(args.config as object), running: false, status: "idle", last_error: null });
      if (command === "get_stream_info") return Promise.resolve(streamInfo(current));
      if (command === "set_input_settings") return Promise.resolve({ ...inputStore.get().status, settings: args.settings });
      if (command === "get_input_status") return Promise.resolve(inputStore.get().status);
      return Promise.resolve(null);
    },
  };
});
afterEach(() => {
  delete window.quorbel;
  setStreamError(null);
  inputStore.set({ status: null });
});

let current: SenderInfo[] = [];
const streamInfo = (senders: SenderInfo[]) => ({
  senders,
  receivers: [],
  inbound_sessions: 0,
  latency_ms: 0,
  any_sender_running: senders.some((s) => s.running),
  any_receiver_running: false,
});
function withSenders(senders: SenderInfo[]) {
  current = senders;
  applyStreamInfo(streamInfo(senders));
}

const peer = device({
  hostname: "peer",
  ip: "10.0.0.2",
  receivers: [{ id: "rx-a", label: "Speakers" }],
  input: { fingerprint: "FP01", needs: [] },
});
const commands = () => log.map((c) => c.command).filter((c) => c !== "get_stream_info" && c !== "get_input_status");

function modelOf(o: Partial<ModelInputs>) {
  const i = inputs(o);
  return { inputs: i, views: deviceViews(i.devices, i.senders, i.receivers, i.input, en) };
}

describe("drag to connect", () => {
  const stopped = sender({ id: "tx-1", label: "Mic", target_ip: "10.9.9.9", use_manual_ip: true, input_device_id: "pulse:mic" });
  const senders = [stopped, sender({ id: "tx-run", running: true, status: "streaming" })];
  // A sender aims at a row that only it names: that row is not listening.
  const aimed = sender({ id: "tx-old", target_hostname: "peer", target_endpoint_id: "rx-off" });
  const m = modelOf({ senders: [...senders, aimed], devices: [peer] });

  test.each([
    ["a stopped sender onto a listening row", { source: "tx-1", sourceHandle: "out", target: "device:peer", targetHandle: "rx:rx-a" }, true],
    ["a running sender", { source: "tx-run", sourceHandle: "out", target: "device:peer", targetHandle: "rx:rx-a" }, false],
    ["a row that is not listening", { source: "tx-1", sourceHandle: "out", target: "device:peer", targetHandle: "rx:rx-off" }, false],
    ["the device's control handle", { source: "tx-1", sourceHandle: "out", target: "device:peer", targetHandle: "ctl-in" }, false],
    ["a local receiver", { source: "tx-1", sourceHandle: "out", target: "rx-00000001", targetHandle: "in" }, false],
    ["from an unknown sender", { source: "tx-gone", sourceHandle: "out", target: "device:peer", targetHandle: "rx:rx-a" }, false],
    ["from a row of the device", { source: "device:peer", sourceHandle: "tx:x", target: "device:peer", targetHandle: "rx:rx-a" }, false],
  ])("%s: valid %s", (_name, c, valid) => {
    expect(isValidConnection(c, m.inputs, m.views)).toBe(valid);
  });

  test("a valid drop aims the sender at the row without starting it", async () => {
    withSenders(senders);
    await connectSender({ source: "tx-1", sourceHandle: "out", target: "device:peer", targetHandle: "rx:rx-a" }, m.inputs, m.views);
    expect(commands()).toEqual(["update_sender"]);
    expect(log[0]!.args.config).toEqual({
      ...Object.fromEntries(Object.entries(stopped).filter(([k]) => !["running", "status", "last_error"].includes(k))),
      use_manual_ip: false,
      target_ip: "10.0.0.2",
      target_hostname: "peer",
      target_endpoint_id: "rx-a",
      target_endpoint_label: "Speakers",
    });
  });

  test("an invalid drop sends nothing", async () => {
    await connectSender({ source: "tx-run", sourceHandle: "out", target: "device:peer", targetHandle: "rx:rx-a" }, m.inputs, m.views);
    expect(commands()).toEqual([]);
  });
});

describe("node actions", () => {
  const nodeOf = (model: ReturnType<typeof buildModel>, id: string): ModelNode => model.nodes.find((n) => n.id === id)!;

  test.each([
    ["running sender: stop", sender({ id: "tx-1", running: true, status: "streaming" }), {}, ["stop_sender"], null],
    ["manual IP of a gone device: start towards it", sender({ id: "tx-1", target_ip: "10.0.0.9", use_manual_ip: true, target_hostname: "gone", target_endpoint_id: "rx-a" }), {}, ["start_sender"], null],
    ["found device: start towards its address", sender({ id: "tx-1", target_hostname: "peer", target_ip: "10.0.0.77", target_endpoint_id: "rx-a" }), {}, ["start_sender"], null],
    ["no target: open its dialog", sender({ id: "tx-1" }), {}, [], { kind: "sender", id: "tx-1" }],
    ["loading: nothing", sender({ id: "tx-1", running: true }), { loading: { "tx-1": true } }, [], null],
  ] as [string, SenderInfo, Partial<ModelInputs>, string[], OpenDialog | null][])("sender, %s", async (_name, s, o, sent, dialog) => {
    withSenders([s]);
    const model = buildModel(inputs({ senders: [s], devices: [peer], ...o }), en);
    let opened: OpenDialog | null = null;
    await runNodeAction(s.running ? "stop" : "start", nodeOf(model, "tx-1"), model.inputs, (d) => (opened = d));
    expect(commands()).toEqual(sent);
    expect(opened).toEqual(dialog);
    const start = log.find((c) => c.command === "start_sender");
    if (_name.startsWith("manual")) expect(start?.args).toMatchObject({ targetIp: "10.0.0.9", destinationId: "rx-a" });
    if (_name.startsWith("found")) expect(start?.args).toMatchObject({ targetIp: "10.0.0.2", destinationId: "rx-a" });
  });

  test("receiver: toggles unless loading", async () => {
    const r = receiver({ id: "rx-1" });
    applyStreamInfo({ ...streamInfo([]), receivers: [r] });
    const model = buildModel(inputs({ receivers: [r] }), en);
    await runNodeAction("start", nodeOf(model, "rx-1"), { ...model.inputs, loading: { "rx-1": true } }, () => undefined);
    expect(commands()).toEqual([]);
    await runNodeAction("start", nodeOf(model, "rx-1"), model.inputs, () => undefined);
    expect(commands()).toEqual(["start_receiver"]);
  });

  test.each([
    ["take-back", "input_release_control", undefined],
    ["release", "input_set_active", { target: null }],
  ] as const)("%s", async (kind, command, args) => {
    const model = buildModel(inputs({ devices: [peer] }), en);
    await runNodeAction(kind, nodeOf(model, "device:peer"), model.inputs, () => undefined);
    expect(commands()).toEqual([command]);
    if (args) expect(log[0]!.args).toEqual(args);
  });

  const existing: InputTarget = { id: "kvm-0", name: "old", ip: "10.0.0.5", fingerprint: null, hotkey: [29, 56, 3], confirmed: true };
  async function connect(status: InputStatus) {
    inputStore.set({ status });
    const model = buildModel(inputs({ devices: [peer], input: status }), en);
    await runNodeAction("connect", nodeOf(model, "device:peer"), model.inputs, () => undefined);
    return log.find((c) => c.command === "set_input_settings")?.args.settings as InputStatus["settings"];
  }

  test("connect without a target adds a new one and switches controlling on", async () => {
    const settings = await connect(inputStatus({ settings: { targets: [existing] } }));
    expect(settings.host_enabled).toBe(true);
    expect(settings.targets).toHaveLength(2);
    expect(settings.targets[1]).toMatchObject({ name: "peer", ip: "10.0.0.2", fingerprint: "FP01", hotkey: [29, 56, 4], confirmed: false });
    expect(settings.targets[1]!.id).toMatch(/^kvm-[0-9a-f]{8}$/);
  });

  test("connect with a target only switches controlling on", async () => {
    const mine = { ...existing, ip: "10.0.0.2" };
    const settings = await connect(inputStatus({ settings: { targets: [mine] } }));
    expect(settings.host_enabled).toBe(true);
    expect(settings.targets).toEqual([mine]);
  });

  test("control makes the device's target the active one", async () => {
    const mine = { ...existing, ip: "10.0.0.2" };
    const status = inputStatus({ settings: { targets: [mine] } });
    const model = buildModel(inputs({ devices: [peer], input: status }), en);
    await runNodeAction("control", nodeOf(model, "device:peer"), model.inputs, () => undefined);
    expect(log[0]).toEqual({ command: "input_set_active", args: { target: "kvm-0" } });
  });
});

describe("open dialog", () => {
  const model = buildModel(inputs({ senders: [sender({ id: "tx-1" })], devices: [peer] }), en);
  test.each([
    [{ kind: "self" }, true],
    [{ kind: "sender", id: "tx-1" }, true],
    [{ kind: "sender", id: "tx-removed" }, false],
    [{ kind: "receiver", id: "tx-1" }, false],
    [{ kind: "device", nodeId: "device:peer" }, true],
    [{ kind: "device", nodeId: "device:gone" }, false],
  ] as [OpenDialog, boolean][])("%o stays open: %s", (open, stays) => {
    expect(dialogStillShown(open, model.nodes)).toEqual(stays ? open : null);
  });
});
