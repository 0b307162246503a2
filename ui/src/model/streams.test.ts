import { describe, expect, test } from "vitest";
import type { AudioDevice, NetworkDevice, ReceiverConfig, SenderConfig, SenderInfo, ReceiverInfo } from "../backend/records";
import { device as baseDevice, receiver as baseReceiver, sender as baseSender } from "./fixtures";
import { en } from "../messages/en";
import { pt } from "../messages/pt";
import {
  committedLabel,
  destinationDeviceChoice,
  destinationReceiverChoice,
  deviceChoicePatch,
  deviceDisplayLabel,
  inboundFrom,
  patchedReceiver,
  patchedSender,
  receiverBadge,
  receiverChoicePatch,
  receiverSummary,
  selectedDevice,
  senderBadge,
  senderSummary,
  sharesOutput,
} from "./streams";

const SENDER_KEYS = [
  "id", "label", "target_ip", "target_hostname", "target_endpoint_id", "target_endpoint_label",
  "input_device_id", "channels", "use_manual_ip", "auto_start", "volume",
];

const sender = (o: Partial<SenderInfo> = {}) => baseSender({ id: "tx-0000000a", ...o });
const receiverInfo = (o: Partial<ReceiverInfo> = {}) => baseReceiver({ id: "rx-0000000a", ...o });
const device = (hostname: string, ip: string, receivers = [{ id: "rx-00000001", label: "Speakers" }]): NetworkDevice =>
  baseDevice({ hostname, ip, receivers, last_seen: 1 });
const audio = (id: string, name: string, is_loopback = false): AudioDevice => ({ id, name, is_loopback });
const micStatus = (display_name: string) => ({
  is_active: true, sink_name: "quorbel_virtual_mic", source_name: "quorbel_virtual_mic_source", display_name, is_default: false,
});

describe("device display label", () => {
  const mic = { deviceId: "pulse_sink:quorbel_virtual_mic", status: micStatus("Studio Mic") };
  test.each([
    ["the virtual microphone's device takes its display name", audio("pulse_sink:quorbel_virtual_mic", "Null Output"), mic, "Studio Mic"],
    ["without a status it is the fixed name", audio("pulse_sink:quorbel_virtual_mic", "Null Output"), { deviceId: mic.deviceId, status: null }, "Quorbel Virtual Microphone"],
    ["another device is not the microphone", audio("pulse_sink:hdmi", "HDMI"), mic, "HDMI"],
    ["no device id known: the rule is off", audio("pulse_sink:quorbel_virtual_mic", "Null Output"), { deviceId: null, status: micStatus("x") }, "Null Output"],
    ["capture lists go without the rule", audio("pulse_sink:quorbel_virtual_mic", "Null Output"), undefined, "Null Output"],
    ["a loopback gets the suffix", audio("pulse:a", "Built-in Audio", true), undefined, "Built-in Audio (Loopback)"],
    ["a loopback that says monitor keeps its name", audio("pulse:b", "Monitor of Speakers", true), undefined, "Monitor of Speakers"],
    ["a loopback that says loopback, in any case, keeps it", audio("pulse:c", "USB LoopBack", true), undefined, "USB LoopBack"],
    ["the microphone rule comes before the loopback rule", audio("pulse_sink:quorbel_virtual_mic", "Null", true), mic, "Studio Mic"],
    ["a plain device is its name", audio("pulse:d", "Headset", false), undefined, "Headset"],
  ])("%s", (_name, dev, view, label) => {
    expect(deviceDisplayLabel(dev, view)).toBe(label);
  });
});

describe("shared output", () => {
  const r = (id: string, output_device_id: string | null): ReceiverConfig => ({ id, label: id, output_device_id, auto_start: false, volume: 1 });
  test.each([
    ["none and \"default\" share", null, "default", true],
    ["the empty text and none share", "", null, true],
    ["the empty text and \"default\" share", "", "default", true],
    ["two equal sinks share", "pulse_sink:a", "pulse_sink:a", true],
    ["different sinks do not", "pulse_sink:a", "pulse_sink:b", false],
    ["a sink and the default do not", "pulse_sink:a", null, false],
  ])("%s", (_name, a, b, shared) => {
    const one = r("rx-1", a);
    const two = r("rx-2", b);
    expect(sharesOutput(one, [one, two])).toBe(shared);
    expect(sharesOutput(two, [one, two])).toBe(shared);
  });

  test("a receiver alone never shares with itself", () => {
    const one = r("rx-1", null);
    expect(sharesOutput(one, [one])).toBe(false);
  });
});

describe("change rule", () => {
  test("a patch gives the whole configuration in field order, status fields left out", () => {
    const s = sender({ running: true, status: "streaming", last_error: "boom", target_ip: "10.0.0.2" });
    const config = patchedSender(s, { label: "Desk" });
    expect(Object.keys(config)).toEqual(SENDER_KEYS);
    expect(config).toEqual({ ...s, label: "Desk", running: undefined, status: undefined, last_error: undefined } as unknown as SenderConfig);
    expect(config).not.toHaveProperty("running");
  });

  test("a patch cannot move the change to another endpoint", () => {
    expect(patchedSender(sender(), { id: "tx-other" } as Partial<SenderConfig>).id).toBe("tx-0000000a");
    expect(patchedReceiver(receiverInfo(), { id: "rx-other", volume: 0.5 } as Partial<ReceiverConfig>)).toEqual({
      id: "rx-0000000a", label: "Speakers", output_device_id: null, auto_start: false, volume: 0.5,
    });
  });

  test.each([
    ["Kitchen", "Kitchen"],
    ["  Kitchen  ", "Kitchen"],
    ["   ", "Old"],
    ["", "Old"],
  ])("name %j commits as %j", (text, label) => {
    expect(committedLabel(text, "Old")).toBe(label);
  });
});

describe("destination device", () => {
  const devices = [device("desk", "10.0.0.2"), device("attic", "10.0.0.3", [])];
  test.each([
    ["found by host name, ignoring case", { target_hostname: "DESK", target_ip: "10.9.9.9" }, "10.0.0.2", "Choose a device…"],
    ["found by stored IP", { target_ip: "10.0.0.3" }, "10.0.0.3", "Choose a device…"],
    ["a host name that stopped announcing", { target_hostname: "gone", target_ip: "10.0.0.9" }, "", "gone (offline)"],
    ["nothing chosen", {}, "", "Choose a device…"],
  ])("%s", (_name, o, value, first) => {
    const choice = destinationDeviceChoice(sender(o), devices, en);
    expect(choice.value).toBe(value);
    expect(choice.options).toEqual([
      { value: "", text: first },
      { value: "10.0.0.2", text: "desk" },
      { value: "10.0.0.3", text: "attic" },
    ]);
  });

  test.each([
    ["a device fills the four fields from its first receiver", "10.0.0.2",
      { target_ip: "10.0.0.2", target_hostname: "desk", target_endpoint_id: "rx-00000001", target_endpoint_label: "Speakers" }],
    ["a device without receivers clears the receiver", "10.0.0.3",
      { target_ip: "10.0.0.3", target_hostname: "attic", target_endpoint_id: null, target_endpoint_label: null }],
    ["the empty option clears all four", "",
      { target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null }],
    ["a device that left meanwhile clears all four", "10.0.0.7",
      { target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null }],
  ])("%s", (_name, ip, patch) => {
    expect(deviceChoicePatch(ip, devices)).toEqual(patch);
  });
});

describe("destination receiver", () => {
  const two = [{ id: "rx-1", label: "Speakers" }, { id: "rx-2", label: "" }];
  const devices = [device("desk", "10.0.0.2", two), device("attic", "10.0.0.3", [])];
  test.each([
    ["no device found", { target_hostname: "gone" }, { kind: "chooseDeviceFirst" }],
    ["a device without receivers", { target_hostname: "attic" }, { kind: "none", hostname: "attic" }],
  ])("%s", (_name, o, expected) => {
    expect(destinationReceiverChoice(sender(o), devices, en)).toEqual(expected);
  });

  test.each([
    ["no stored id selects the first", null, null, "rx-1", []],
    ["a stored announced id", "rx-2", null, "rx-2", []],
    ["a stored id not announced adds it as not listening", "rx-9", "Den", "rx-9", [{ value: "rx-9", text: "Den (not listening)" }]],
    ["not listening without a label shows the id", "rx-9", null, "rx-9", [{ value: "rx-9", text: "rx-9 (not listening)" }]],
  ])("%s", (_name, id, label, value, extra) => {
    const choice = destinationReceiverChoice(sender({ target_hostname: "desk", target_endpoint_id: id, target_endpoint_label: label }), devices, en);
    expect(choice.kind).toBe("select");
    if (choice.kind !== "select") return;
    expect(choice.value).toBe(value);
    expect(choice.options).toEqual([{ value: "rx-1", text: "Speakers" }, { value: "rx-2", text: "rx-2" }, ...extra]);
  });

  test("a device whose receivers all left still offers the stored one", () => {
    const choice = destinationReceiverChoice(sender({ target_hostname: "attic", target_endpoint_id: "rx-5" }), devices, pt);
    expect(choice).toMatchObject({ kind: "select", value: "rx-5", options: [{ value: "rx-5", text: "rx-5 (não está ouvindo)" }] });
  });

  test("choosing an announced receiver sets id and label; the not-listening entry changes nothing", () => {
    const s = sender({ target_hostname: "desk", target_endpoint_id: "rx-9" });
    expect(receiverChoicePatch("rx-2", s, devices)).toEqual({ target_endpoint_id: "rx-2", target_endpoint_label: "" });
    expect(receiverChoicePatch("rx-9", s, devices)).toBeNull();
  });
});

describe("badges and summaries", () => {
  test.each([
    [{ running: true, status: "connecting" }, "connecting", "Connecting"],
    [{ running: true, status: "streaming" }, "active", "Streaming"],
    [{ running: false, status: "idle" }, "idle", "Stopped"],
  ] as const)("sender %j", (o, state, text) => {
    expect(senderBadge(sender(o), en)).toEqual({ state, text });
  });

  test.each([
    [{ running: true, inbound_sessions: 2 }, "active", "2 streams"],
    [{ running: true, inbound_sessions: 1 }, "active", "1 stream"],
    [{ running: true, inbound_sessions: 0 }, "active", "Listening"],
    [{ running: false, inbound_sessions: 3 }, "idle", "Stopped"],
  ] as const)("receiver %j", (o, state, text) => {
    expect(receiverBadge(receiverInfo(o), en)).toEqual({ state, text });
  });

  test.each([
    [{ auto_start: true, channels: "stereo", use_manual_ip: true }, "Starts with Quorbel · Stereo · Manual IP"],
    [{ auto_start: false, channels: "auto", use_manual_ip: false }, "Manual start · Automatic channels"],
    [{ auto_start: false, channels: "mono", use_manual_ip: false }, "Manual start · Mono"],
  ] as const)("sender summary %j", (o, text) => {
    expect(senderSummary(sender(o), en)).toBe(text);
  });

  test.each([
    [true, true, true, "Starts with Quorbel · Virtual mic active"],
    [false, true, false, "Manual start · No virtual mic"],
    [false, false, true, "Manual start"],
  ])("receiver summary auto=%s supported=%s active=%s", (auto, supported, active, text) => {
    expect(receiverSummary(receiverInfo({ auto_start: auto }), supported, active, en)).toBe(text);
  });
});

describe("small rules", () => {
  const list = [audio("default", "Default"), audio("pulse:x", "X")];
  test.each([
    ["pulse:x", list, "pulse:x"],
    [null, list, "default"],
    ["", list, "default"],
    [null, [], ""],
  ] as const)("selected device %j", (stored, devices, value) => {
    expect(selectedDevice(stored, [...devices])).toBe(value);
  });

  test("an inbound stream names the device it comes from, else its address", () => {
    const devices = [device("desk", "10.0.0.2")];
    expect(inboundFrom("10.0.0.2", "Mic", devices, en)).toBe("desk · Mic");
    expect(inboundFrom("10.0.0.8", null, devices, en)).toBe("10.0.0.8 · unknown sender");
  });
});
