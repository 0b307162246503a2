import { describe, expect, test } from "vitest";
import type { InputTarget } from "../backend/records";
import { en } from "../messages/en";
import { device, inputStatus, inputs, link, platform, receiver, sender } from "./fixtures";
import {
  buildEdges,
  buildModel,
  deviceNodeIds,
  deviceViews,
  freeTargetHotkey,
  newInputTarget,
  setupList,
  type ModelEdge,
} from "./model";

const t = en;

describe("node ids of discovered devices", () => {
  test.each([
    ["one device", [["Alpha", "10.0.0.2"]], ["device:alpha"]],
    [
      "host names differing only in case take the address",
      [["Alpha", "10.0.0.2"], ["ALPHA", "10.0.0.3"], ["beta", "10.0.0.4"]],
      ["device:alpha@10.0.0.2", "device:alpha@10.0.0.3", "device:beta"],
    ],
  ])("%s", (_name, list, ids) => {
    expect(deviceNodeIds(list.map(([hostname, ip]) => device({ hostname, ip })))).toEqual(ids);
  });
});

describe("device view", () => {
  const peer = device({
    hostname: "Peer",
    ip: "10.0.0.2",
    receivers: [{ id: "rx-a", label: "Speakers" }, { id: "rx-b", label: "" }],
    input: { fingerprint: "AAAA000011112222", needs: [] },
  });

  test("receiver rows: announced ones first, then rows only local senders name, use is the strongest state", () => {
    const senders = [
      sender({ id: "tx-1", target_hostname: "peer", target_endpoint_id: "rx-a", status: "connecting", running: true }),
      sender({ id: "tx-2", target_hostname: "PEER", target_endpoint_id: "rx-a", status: "streaming", running: true }),
      sender({ id: "tx-3", target_ip: "10.0.0.2", target_endpoint_id: "rx-gone", target_endpoint_label: "Old" }),
      sender({ id: "tx-4", target_ip: "10.0.0.2", target_endpoint_id: "rx-nolabel" }),
      sender({ id: "tx-5", target_hostname: "elsewhere", target_endpoint_id: "rx-b", status: "connecting" }),
      sender({ id: "tx-6", target_hostname: "peer", target_endpoint_id: "rx-b" }),
    ];
    const [view] = deviceViews([peer], senders, [], null, t);
    expect(view!.receiverRows).toEqual([
      { id: "rx-a", label: "Speakers", listening: true, use: "active" },
      { id: "rx-b", label: "rx-b", listening: true, use: "idle" },
      { id: "rx-gone", label: "Old", listening: false, use: "idle" },
      { id: "rx-nolabel", label: "rx-nolabel", listening: false, use: "idle" },
    ]);
  });

  test("sender rows group inbound streams by sender id, else by address, in receiver order", () => {
    const receivers = [
      receiver({
        id: "rx-1",
        label: "Desk",
        inbound_streams: [
          { peer_ip: "10.0.0.2", sender_id: "tx-a", sender_label: "Mic" },
          { peer_ip: "10.0.0.2", sender_id: "tx-a", sender_label: "Mic" },
          { peer_ip: "10.0.0.2", sender_id: null, sender_label: null },
          { peer_ip: "10.0.0.9", sender_id: "tx-z", sender_label: "Other" },
        ],
      }),
      receiver({ id: "rx-2", label: "", inbound_streams: [{ peer_ip: "10.0.0.2", sender_id: "tx-a", sender_label: "Mic" }] }),
    ];
    const [view] = deviceViews([peer], [], receivers, null, t);
    expect(view!.senderRows).toEqual([
      { key: "tx-a", label: "Mic", receivers: ["Desk", "Receiver"] },
      { key: "ip:10.0.0.2", label: "Unknown sender", receivers: ["Desk"] },
    ]);
  });

  test("target by announced fingerprint before address; link, controlling, host and trusted", () => {
    const byIp: InputTarget = { id: "kvm-ip", name: "x", ip: "10.0.0.2", fingerprint: null, hotkey: [], confirmed: false };
    const byFp: InputTarget = { ...byIp, id: "kvm-fp", ip: "10.9.9.9", fingerprint: "AAAA000011112222" };
    const status = inputStatus({
      settings: { targets: [byIp, byFp], trusted_hosts: [{ fingerprint: "aaaa000011112222", name: "someone" }] },
      controller: { active: "kvm-fp", targets: [link({ id: "kvm-fp", state: "connected" })] },
      receiver: { hosts: [{ name: "PEER", fingerprint: "FFFF", controlling: false, code: 1 }] },
    });
    const [view] = deviceViews([peer], [], [], status, t);
    expect(view!.target?.id).toBe("kvm-fp");
    expect(view!.link?.state).toBe("connected");
    expect(view!.controlling).toBe(true);
    expect(view!.host?.name).toBe("PEER");
    expect(view!.trusted?.name).toBe("someone");

    const noInput = deviceViews([{ ...peer, input: null }], [], [], status, t)[0]!;
    expect(noInput.target?.id).toBe("kvm-ip");
    expect(noInput.controlling).toBe(false);
    expect(deviceViews([peer], [], [], null, t)[0]!.target).toBeNull();
  });
});

describe("edges", () => {
  const peer = device({ hostname: "peer", ip: "10.0.0.2", receivers: [{ id: "rx-a", label: "A" }] });
  const target: InputTarget = { id: "kvm-1", name: "peer", ip: "10.0.0.2", fingerprint: null, hotkey: [], confirmed: true };
  const controlEdge = (o: Parameters<typeof inputStatus>[0]) => {
    const views = deviceViews([peer], [], [], inputStatus(o), t);
    return buildEdges([], [], views, t).find((e) => e.kind === "control") ?? null;
  };
  const pick = (e: ModelEdge | null) => e && { source: e.source, target: e.target, state: e.state, sh: e.sourceHandle };

  type ControlCase = [string, Parameters<typeof inputStatus>[0], { source: string; target: string; state: string; sh: string } | null];
  const controlCases: ControlCase[] = [
    ["disconnected link: no edge", { settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1" })] } }, null],
    ["no target: no edge", {}, null],
    ["connected link: idle", { settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1", state: "connected" })] } }, { source: "self", target: "device:peer", state: "idle", sh: "ctl-out" }],
    ...(["connecting", "awaiting_approval", "confirm_code"] as const).map((state): ControlCase => [
      `${state}: connecting`,
      { settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1", state })] } },
      { source: "self", target: "device:peer", state: "connecting", sh: "ctl-out" },
    ]),
    ["rejected link: no edge", { settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1", state: "rejected" })] } }, null],
    ["controlling: active", { settings: { targets: [target] }, controller: { active: "kvm-1", targets: [link({ id: "kvm-1", state: "connected" })] } }, { source: "self", target: "device:peer", state: "active", sh: "ctl-out" }],
    ["its host controls this device: reversed and active", { settings: { targets: [target] }, receiver: { hosts: [{ name: "peer", fingerprint: "X", controlling: true, code: 5 }] } }, { source: "device:peer", target: "self", state: "active", sh: "ctl-out" }],
  ];
  test.each(controlCases)("control %s", (_name, status, expected) => {
    expect(pick(controlEdge(status))).toEqual(expected);
  });

  test("stream edges: own, send by sender state, receive per stream from a discovered device", () => {
    const senders = [
      sender({ id: "tx-1", target_hostname: "peer", target_endpoint_id: "rx-a", status: "streaming", running: true }),
      sender({ id: "tx-2", target_hostname: "gone", target_endpoint_id: "rx-a" }),
      sender({ id: "tx-3", target_hostname: "peer" }),
    ];
    const receivers = [
      receiver({
        id: "rx-1",
        inbound_streams: [
          { peer_ip: "10.0.0.2", sender_id: "tx-b", sender_label: null },
          { peer_ip: "10.0.0.7", sender_id: "tx-c", sender_label: null },
        ],
      }),
    ];
    const views = deviceViews([peer], senders, receivers, null, t);
    const edges = buildEdges(senders, receivers, views, t);
    expect(edges.map((e) => [e.id, e.sourceHandle, e.targetHandle, e.kind, e.state, e.label])).toEqual([
      ["own:tx-1", "own", "own", "own", "idle", "Part of this device"],
      ["send:tx-1", "out", "rx:rx-a", "send", "active", "Audio sent to another device"],
      ["own:tx-2", "own", "own", "own", "idle", "Part of this device"],
      ["own:tx-3", "own", "own", "own", "idle", "Part of this device"],
      ["own:rx-1", "own", "own", "own", "idle", "Part of this device"],
      ["recv:rx-1:device:peer:tx-b", "tx:tx-b", "in", "receive", "active", "Audio received from another device"],
    ]);
  });
});

describe("model nodes", () => {
  test("section headings only in the column layout, devices counted", () => {
    const base = { senders: [sender()], receivers: [], devices: [device()] };
    expect(buildModel(inputs(base), t).nodes.map((n) => n.id)).toEqual(["self", "tx-00000001", "device:peer"]);
    const column = buildModel(inputs({ ...base, column: true }), t).nodes;
    expect(column.map((n) => n.id)).toEqual(["self", "section:sending", "tx-00000001", "section:devices", "device:peer"]);
    expect(column.find((n) => n.id === "section:devices")).toMatchObject({ text: "Devices · 1" });
    const empty = buildModel(inputs({ column: true }), t).nodes;
    expect(empty.map((n) => n.id)).toEqual(["self", "section:devices"]);
    expect(empty[1]).toMatchObject({ text: t.canvas.sections.noDevices });
  });
});

describe("set-up list", () => {
  type Case = [string, Parameters<typeof inputStatus>[0], Partial<ReturnType<typeof platform>>, [string, string, string, string | null][]];
  const on = { receive_enabled: true, host_enabled: true };
  const cases: Case[] = [
    ["nothing missing", { settings: on }, {}, []],
    ["listen error", { settings: on, receiver: { listen_error: "port busy" } }, {}, [["listen", "target", "port busy", null]]],
    ["backend error, uinput closed, install possible: grant", { settings: on, receiver: { backend_error: "no way" }, setup: { can_uinput: false } }, {}, [["input", "target", t.setup.grantInput, "grant"]]],
    ["backend error, uinput closed, no installer: its text and retry", { settings: on, receiver: { backend_error: "no way" }, setup: { can_uinput: false, can_install: false } }, {}, [["input", "target", "no way", "retry"]]],
    ["backend error, uinput open: its text and retry", { settings: on, receiver: { backend_error: "no way" } }, {}, [["input", "target", "no way", "retry"]]],
    ["desktop consent pending", { settings: on, receiver: { backend_starting: true } }, {}, [["consent", "target", t.setup.waitingForDesktop, null]]],
    ["receiving off hides the receiver's problems", { settings: { host_enabled: true }, receiver: { listen_error: "x", backend_starting: true } }, {}, []],
    ["platform cannot receive", { settings: on, receiver: { listen_error: "x" } }, { input_receive: false }, []],
    ["capture error with access: its text and retry", { settings: on, controller: { capture_error: "grab failed" } }, {}, [["capture", "host", "grab failed", "retry"]]],
    ["capture without device access, installer present: grant", { settings: on, controller: { capture_error: "e" }, setup: { can_capture: false } }, {}, [["capture", "host", t.setup.grantCapture, "grant"]]],
    ["capture without uinput, installer present: grant", { settings: on, controller: { capture_error: "e" }, setup: { can_uinput: false } }, {}, [["capture", "host", t.setup.grantCapture, "grant"]]],
    ["capture without access, no installer: grant text, retry", { settings: on, controller: { capture_error: "e" }, setup: { can_capture: false, can_install: false } }, {}, [["capture", "host", t.setup.grantCapture, "retry"]]],
    ["controlling off hides the capture error", { settings: { receive_enabled: true }, controller: { capture_error: "e" } }, {}, []],
    ["platform cannot capture", { settings: on, controller: { capture_error: "e" } }, { input_capture: false }, []],
    ["platform cannot host", { settings: on, controller: { capture_error: "e" } }, { input_host: false }, []],
    [
      "all at once, in order",
      { settings: on, receiver: { listen_error: "l", backend_error: "b", backend_starting: true }, controller: { capture_error: "c" } },
      {},
      [["listen", "target", "l", null], ["input", "target", "b", "retry"], ["consent", "target", t.setup.waitingForDesktop, null], ["capture", "host", "c", "retry"]],
    ],
  ];
  test.each(cases)("%s", (_name, status, plat, expected) => {
    const list = setupList(inputStatus(status), platform(plat), t);
    expect(list.map((i) => [i.key, i.role, i.message, i.action])).toEqual(expected);
    expect(list.every((i) => i.blocking)).toBe(true);
  });

  test("no input status or platform information: empty", () => {
    expect(setupList(null, platform(), t)).toEqual([]);
    expect(setupList(inputStatus({ settings: { receive_enabled: true }, receiver: { listen_error: "x" } }), null, t)).toEqual([]);
  });
});

describe("new input target", () => {
  const withHotkeys = (digits: number[]): InputTarget[] =>
    digits.map((d, i) => ({ id: `kvm-${i}`, name: "", ip: "", fingerprint: null, hotkey: [29, 56, d], confirmed: false }));
  test.each([
    ["none taken: Ctrl+Alt+2", [], [29, 56, 3]],
    ["2 to 6 taken: Ctrl+Alt+7", [3, 4, 5, 6, 7], [29, 56, 8]],
    ["a gap is filled first", [3, 5], [29, 56, 4]],
    ["all eight taken: none", [3, 4, 5, 6, 7, 8, 9, 10], []],
  ])("%s", (_name, digits, hotkey) => {
    expect(freeTargetHotkey(withHotkeys(digits))).toEqual(hotkey);
  });

  test("a chord with other keys does not block a digit", () => {
    const targets = [{ hotkey: [29, 56, 42, 3] }, { hotkey: [56, 29, 3] }];
    expect(freeTargetHotkey(targets)).toEqual([29, 56, 3]);
  });

  test("record: id from the random source, zero-padded; fingerprint kept; unconfirmed", () => {
    expect(newInputTarget("peer", "10.0.0.2", "AB", withHotkeys([3]), () => 0xabc)).toEqual({
      id: "kvm-00000abc",
      name: "peer",
      ip: "10.0.0.2",
      fingerprint: "AB",
      hotkey: [29, 56, 4],
      confirmed: false,
    });
    const ids = new Set(Array.from({ length: 20 }, () => newInputTarget("a", "b", null, []).id));
    for (const id of ids) expect(id).toMatch(/^kvm-[0-9a-f]{8}$/);
    expect(ids.size).toBeGreaterThan(1);
  });
});
