import { describe, expect, test } from "vitest";
import type { InputTarget, SenderInfo } from "../backend/records";
import { en } from "../messages/en";
import { device, inputStatus, inputs, link, receiver, sender } from "./fixtures";
import { deviceContent, linkText, pairingCodeText, receiverContent, selfContent, senderContent, devicePairing } from "./content";
import { deviceViews, type ModelInputs } from "./model";

const t = en;
const peer = device({ hostname: "peer", ip: "10.0.0.2", receivers: [{ id: "rx-a", label: "Speakers" }] });

describe("sender node", () => {
  type Case = [string, Partial<SenderInfo>, Partial<ModelInputs>, string, string];
  const cases: Case[] = [
    ["connecting wins", { status: "connecting", running: true }, {}, "Connecting", "stop"],
    ["streaming", { status: "streaming", running: true }, {}, "Streaming", "stop"],
    ["running but not yet streaming counts as streaming", { status: "idle", running: true }, {}, "Streaming", "stop"],
    ["no address and no host name", {}, {}, "No target", "set-target"],
    ["host name of a device that is offline", { target_hostname: "gone", target_endpoint_id: "rx-a" }, {}, "Target offline", "set-target"],
    [
      "offline device but a manual IP: ready and startable",
      { target_hostname: "gone", target_ip: "10.0.0.9", use_manual_ip: true, target_endpoint_id: "rx-a" },
      {},
      "Ready",
      "start",
    ],
    ["found device with a destination", { target_hostname: "PEER", target_endpoint_id: "rx-a" }, { devices: [peer] }, "Ready", "start"],
    ["found device, no destination: its first receiver", { target_hostname: "peer" }, { devices: [peer] }, "Ready", "start"],
    [
      "found device announcing no receiver and no destination: set target",
      { target_hostname: "peer" },
      { devices: [{ ...peer, receivers: [] }] },
      "Ready",
      "set-target",
    ],
  ];
  test.each(cases)("%s", (_name, s, o, status, action) => {
    const c = senderContent(sender(s), inputs(o), t);
    expect([c.status, c.action?.kind]).toEqual([status, action]);
  });

  test.each([
    ["destination with receiver label from the device", { target_hostname: "peer", target_endpoint_id: "rx-a" }, "Mic", "→ peer · Speakers from Mic"],
    ["stored receiver label wins", { target_hostname: "peer", target_endpoint_id: "rx-a", target_endpoint_label: "Stored" }, "Mic", "→ peer · Stored from Mic"],
    ["offline: the stored host name", { target_hostname: "gone" }, "Mic", "→ gone from Mic"],
    ["only an address", { target_ip: "10.0.0.7" }, "Mic", "→ 10.0.0.7 from Mic"],
    ["no destination: the source alone", {}, "Mic", "Mic"],
    ["unlisted source left out", { target_hostname: "peer" }, null, "→ peer"],
    ["nothing at all", {}, null, ""],
  ] as [string, Partial<SenderInfo>, string | null, string][])("subtitle: %s", (_name, s, source, subtitle) => {
    const c = senderContent(sender(s), inputs({ devices: [peer], captureLabel: () => source }), t);
    expect(c.subtitle).toBe(subtitle);
  });

  test("title and labels of the action", () => {
    const c = senderContent(sender({ label: "" }), inputs(), t);
    expect(c.title).toBe("Sender");
    expect(c.action).toEqual({ kind: "set-target", label: "Set target", hint: "Choose where this sender sends", icon: "gear" });
    const running = senderContent(sender({ running: true, status: "streaming" }), inputs(), t);
    expect(running.action).toEqual({ kind: "stop", label: "Stop", hint: "Stop sending", icon: "stop" });
    expect(running.state).toBe("active");
  });
});

describe("receiver node", () => {
  test.each([
    ["stopped", { running: false, inbound_sessions: 3 }, "Stopped", "start"],
    ["running without sessions", { running: true, inbound_sessions: 0 }, "Waiting for senders", "stop"],
    ["one stream, no latency yet", { running: true, inbound_sessions: 1, latency_ms: 0 }, "1 stream", "stop"],
    ["two streams at 40 ms", { running: true, inbound_sessions: 2, latency_ms: 40 }, "2 streams · 40 ms", "stop"],
  ])("%s", (_name, r, status, action) => {
    const c = receiverContent(receiver(r), inputs(), t);
    expect([c.status, c.action?.kind]).toEqual([status, action]);
  });

  test("subtitle names each inbound stream's device and sender, then the output", () => {
    const r = receiver({
      running: true,
      inbound_streams: [
        { peer_ip: "10.0.0.2", sender_id: "tx-1", sender_label: "Mic" },
        { peer_ip: "10.0.0.8", sender_id: null, sender_label: null },
      ],
    });
    expect(receiverContent(r, inputs({ devices: [peer] }), t).subtitle).toBe(
      "← peer · Mic, 10.0.0.8 · Unknown sender on Built-in Speakers",
    );
    expect(receiverContent(receiver(), inputs(), t).subtitle).toBe("Built-in Speakers");
    expect(receiverContent(receiver(), inputs({ playbackLabel: () => null }), t).subtitle).toBe("");
    const labels = receiverContent(receiver(), inputs(), t).action;
    expect(labels).toMatchObject({ label: "Listen", hint: "Start receiving" });
  });
});

describe("discovered device node", () => {
  const target: InputTarget = { id: "kvm-1", name: "peer", ip: "10.0.0.2", fingerprint: null, hotkey: [], confirmed: false };
  const needing = { ...peer, input: { fingerprint: "F1", needs: ["input"] } };
  type Status = Parameters<typeof inputStatus>[0];
  type Case = [string, typeof peer, Status | null, boolean, string, string | null];
  const cases: Case[] = [
    ["this device controls it", peer, { settings: { targets: [target], host_enabled: true }, controller: { active: "kvm-1", targets: [link({ id: "kvm-1", state: "connected" })] } }, true, "Controlling", "release"],
    ["its host controls this device", peer, { settings: { targets: [target] }, receiver: { hosts: [{ name: "peer", fingerprint: "", controlling: true, code: 1 }] } }, true, "Controlling this device", "take-back"],
    ["its host controls this device, even without input status rights", peer, { receiver: { hosts: [{ name: "peer", fingerprint: "", controlling: true, code: 1 }] } }, false, "Controlling this device", "take-back"],
    ["blocking need without a target", needing, {}, true, "Needs setup", "connect"],
    ["blocking need with a connected link", needing, { settings: { targets: [target], host_enabled: true }, controller: { targets: [link({ id: "kvm-1", state: "connected" })] } }, true, "Needs setup", "control"],
    ["blocking need with a connecting link: the link text", needing, { settings: { targets: [target], host_enabled: true }, controller: { targets: [link({ id: "kvm-1", state: "connecting" })] } }, true, "Connecting…", null],
    ["need ignored when this device may not control others", needing, {}, false, "Can be controlled", null],
    ["target, controlling off: connect", peer, { settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1", state: "connected" })] } }, true, "Connected", "connect"],
    ["target without link status, with error-free offline", peer, { settings: { targets: [target], host_enabled: true } }, true, "Offline", null],
    ["target, link failed with an error", peer, { settings: { targets: [target], host_enabled: true }, controller: { targets: [link({ id: "kvm-1", error: "refused" })] } }, true, "Can't connect", null],
    ["host connected but not controlling", peer, { receiver: { hosts: [{ name: "PEER", fingerprint: "", controlling: false, code: 1 }] } }, true, "Connected to this device", null],
    ["announces input: can be controlled, connect", { ...peer, input: { fingerprint: "F", needs: [] } }, {}, true, "Can be controlled", "connect"],
    ["plain device", peer, {}, true, "Online", null],
    ["no input status: no action", { ...peer, input: { fingerprint: "F", needs: [] } }, null, true, "Can be controlled", null],
  ];
  test.each(cases)("%s", (_name, d, status, inputHost, text, action) => {
    const s = status === null ? null : inputStatus(status);
    const o = inputs({ devices: [d], input: s, inputHost });
    const [view] = deviceViews([d], [], [], s, t);
    const c = deviceContent(view!, o, t);
    expect([c.status, c.action?.kind ?? null]).toEqual([text, action]);
  });

  test("state, needs alert and icon-independent fields", () => {
    const twoNeeds = { ...peer, input: { fingerprint: "F", needs: ["other", "consent", "input"] } };
    const s = inputStatus({ settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1", state: "awaiting_approval" })] } });
    const [view] = deviceViews([twoNeeds], [], [], s, t);
    const c = deviceContent(view!, inputs({ devices: [twoNeeds], input: s }), t);
    expect(c.state).toBe("connecting");
    expect(c.alert).toMatchObject({ title: "Can't be controlled yet", message: t.setup.remoteConsent("peer"), blocking: true, fix: null });
    expect(c.needsSetup).toBe(true);
    expect([c.title, c.subtitle]).toEqual(["peer", "10.0.0.2"]);
  });

  test("pairing: compare codes, else wait for approval", () => {
    const s = (l: Parameters<typeof link>[0]) => inputStatus({ settings: { targets: [target] }, controller: { targets: [link({ id: "kvm-1", ...l })] } });
    const view = (l: Parameters<typeof link>[0]) => deviceViews([peer], [], [], s(l), t)[0]!;
    expect(devicePairing(view({ needs_confirmation: true, pairing_code: 4821, state: "confirm_code" }), t)).toEqual({
      confirm: { targetId: "kvm-1", code: 4821, question: "Does peer show 004 821?" },
      awaiting: null,
    });
    expect(devicePairing(view({ needs_confirmation: true, pairing_code: null }), t)).toEqual({ confirm: null, awaiting: null });
    expect(devicePairing(view({ state: "awaiting_approval", pairing_code: 123456 }), t)).toEqual({
      confirm: null,
      awaiting: { code: "123 456", where: "on peer" },
    });
  });
});

describe("this device node", () => {
  const target: InputTarget = { id: "kvm-1", name: "saved-name", ip: "10.0.0.2", fingerprint: null, hotkey: [], confirmed: true };
  test.each([
    ["idle", {}, "Idle", "idle", null],
    ["sending and listening", { senders: [sender({ status: "streaming", running: true }), sender({ id: "tx-2" })], receivers: [receiver({ running: true })] }, "1 sending · 1 listening", "active", null],
    ["listening only", { receivers: [receiver({ running: true }), receiver({ id: "rx-2", running: true })] }, "2 listening", "active", null],
    [
      "controlling a discovered device",
      { devices: [peer], input: inputStatus({ settings: { targets: [target] }, controller: { active: "kvm-1" } }) },
      "Controlling peer",
      "active",
      null,
    ],
    [
      "controlling a target that is not discovered: its saved name",
      { input: inputStatus({ settings: { targets: [target] }, controller: { active: "kvm-1" } }) },
      "Controlling saved-name",
      "active",
      null,
    ],
    [
      "controlled by a discovered device: its node carries take-back",
      { devices: [peer], input: inputStatus({ receiver: { hosts: [{ name: "PEER", fingerprint: "", controlling: true, code: 1 }] } }) },
      "Controlled by peer",
      "active",
      null,
    ],
    [
      "controlled by a host that is not discovered: take-back here",
      { input: inputStatus({ receiver: { hosts: [{ name: "far", fingerprint: "", controlling: true, code: 1 }] } }) },
      "Controlled by far",
      "active",
      "take-back",
    ],
  ] as [string, Partial<ModelInputs>, string, string, string | null][])("%s", (_name, o, status, state, action) => {
    const i = inputs(o);
    const c = selfContent(i, deviceViews(i.devices, i.senders, i.receivers, i.input, t), t);
    expect([c.status, c.state, c.action?.kind ?? null]).toEqual([status, state, action]);
  });

  test.each([
    ["blocking item of the controlled side", [{ key: "input", role: "target", blocking: true, message: "m", action: "grant" }], { title: "Can't be controlled yet", fix: "grant", moreSteps: 0 }, true],
    ["blocking item of the controlling side, more steps", [
      { key: "capture", role: "host", blocking: true, message: "m", action: "retry" },
      { key: "listen", role: "target", blocking: true, message: "n", action: null },
    ], { title: "Can't control other devices yet", fix: "retry", moreSteps: 1 }, true],
    ["a non-blocking item is a recommendation", [{ key: "consent", role: "target", blocking: false, message: "m", action: null }], { title: "Recommended", fix: null }, false],
  ] as const)("set-up alert: %s", (_name, setup, alert, needsSetup) => {
    const i = inputs({ setup: setup as never });
    const c = selfContent(i, [], t);
    expect(c.alert).toMatchObject(alert);
    expect(c.needsSetup).toBe(needsSetup);
  });

  test("title falls back to this device", () => {
    expect(selfContent(inputs({ thisDevice: null }), [], t).title).toBe("This device");
  });
});

describe("texts", () => {
  test.each([
    [0, "000 000"],
    [42, "000 042"],
    [123456, "123 456"],
    [1234567, "123 4567"],
  ])("pairing code %d reads %s", (code, text) => {
    expect(pairingCodeText(code)).toBe(text);
  });

  test.each([
    ["connected", null, "Connected"],
    ["awaiting_approval", null, "Waiting for approval"],
    ["confirm_code", null, "Check the code"],
    ["connecting", null, "Connecting…"],
    ["rejected", "x", "Declined pairing"],
    ["key_mismatch", null, "Identity changed"],
    ["disconnected", "refused", "Can't connect"],
    ["disconnected", null, "Offline"],
  ] as const)("link %s (error %s): %s", (state, error, text) => {
    expect(linkText(link({ state, error }), t)).toBe(text);
  });
  test("no link at all reads offline", () => {
    expect(linkText(null, t)).toBe("Offline");
  });
});
