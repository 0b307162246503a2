import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { forgetPlatformInfoForTests } from "../backend/platform";
import type { NetworkDevice, SenderInfo, StreamInfo } from "../backend/records";
import { en } from "../messages/en";
import { appSettingsStore, loadSettings, patchSettings } from "./appSettings";
import { networkStore, pollNetwork } from "./network";
import { startPage, stopPage } from "./startup";
import { applyStreamInfo, setStreamError, streamStore, toggleSender } from "./stream";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let log: { command: string; args: Record<string, unknown> }[];

beforeEach(() => {
  log = [];
  handlers = {};
  window.quorbel = {
    call: (command: string, args: Record<string, unknown> = {}) => {
      log.push({ command, args });
      const h = handlers[command];
      if (!h) return Promise.resolve(null);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
});
afterEach(() => {
  delete window.quorbel;
  setStreamError(null);
});

const sender = (o: Partial<SenderInfo>): SenderInfo => ({
  id: "tx-00000001", label: "Mic", target_ip: null, target_hostname: null, target_endpoint_id: "rx-1",
  target_endpoint_label: null, input_device_id: null, channels: "auto", use_manual_ip: true, auto_start: false,
  volume: 1, running: false, status: "idle", last_error: null, ...o,
});
const info = (senders: SenderInfo[]): StreamInfo => ({
  senders, receivers: [], inbound_sessions: 0, latency_ms: 0,
  any_sender_running: senders.some((s) => s.running), any_receiver_running: false,
});

describe("toggle sender", () => {
  test.each([
    ["a part above 255", "10.0.0.256", '"10.0.0.256" isn\'t a valid IPv4 or IPv6 address.', null],
    ["blanks around it are trimmed", "  10.0.0.2 ", null, "10.0.0.2"],
    ["no address", "   ", "Choose a device to send to, or enter its IP address.", null],
  ])("%s", async (_name, ip, error, started) => {
    const s = sender({ target_ip: ip });
    handlers.get_stream_info = () => info([s]);
    applyStreamInfo(info([s]));
    await toggleSender(s.id);
    expect(streamStore.get().error).toBe(error);
    const start = log.find((c) => c.command === "start_sender");
    expect(start?.args.targetIp ?? null).toBe(started);
    expect(log.at(-1)?.command).toBe("get_stream_info");
    expect(streamStore.get().loading[s.id]).toBeUndefined();
  });

  test("without a destination it asks for a receiver", async () => {
    const s = sender({ target_ip: "10.0.0.2", target_endpoint_id: " " });
    handlers.get_stream_info = () => info([s]);
    applyStreamInfo(info([s]));
    await toggleSender(s.id);
    expect(streamStore.get().error).toBe("Choose a receiver on the other device (start one there first).");
  });
});

describe("change suppression", () => {
  test("the same stream information twice notifies once", () => {
    const listener = vi.fn();
    applyStreamInfo(info([sender({ label: "fresh" })]));
    const unsubscribe = streamStore.subscribe(listener);
    applyStreamInfo(info([sender({ label: "fresh" })]));
    expect(listener).not.toHaveBeenCalled();
    applyStreamInfo(info([sender({ label: "changed" })]));
    expect(listener).toHaveBeenCalledTimes(1);
    unsubscribe();
  });

  test("a discovered device whose last_seen alone moves is no change", async () => {
    const device = (last_seen: number, hostname = "desk"): NetworkDevice => ({
      ip: "10.0.0.1", hostname, last_seen, receivers: [], input: null,
    });
    handlers.get_network_devices = () => [device(1)];
    handlers.get_this_device = () => device(1, "me");
    await pollNetwork();
    const first = networkStore.get();
    handlers.get_network_devices = () => [device(2)];
    handlers.get_this_device = () => device(5, "me");
    await pollNetwork();
    expect(networkStore.get()).toBe(first);
    handlers.get_network_devices = () => [device(3, "desk2")];
    await pollNetwork();
    expect(networkStore.get().devices[0].hostname).toBe("desk2");
  });
});

describe("settings are never written before they were read", () => {
  test("a save before get_settings answered, and after it failed, writes nothing", async () => {
    await patchSettings({ canvas_layout: { self: { x: 1, y: 2 } } });
    handlers.get_settings = () => {
      throw "Failed to read settings: invalid UTF-8";
    };
    await loadSettings();
    expect(appSettingsStore.get().error).toBe("Failed to read settings: invalid UTF-8");
    expect(appSettingsStore.get().loaded).toBe(true);
    await patchSettings({ senders: [] });
    expect(log.filter((c) => c.command === "save_settings")).toHaveLength(0);
  });
});

describe("a saved position past a double's range", () => {
  test("the node loses only its position, and the next save carries none of it", async () => {
    handlers.get_settings = () => JSON.parse(
      '{"senders":[],"receivers":[],"canvas_layout":{"a":{"x":1e+309,"y":2.0},"b":{"x":1.0,"y":-1e+309},"c":{"x":3.0,"y":4.0}}}',
    );
    await loadSettings();
    expect(appSettingsStore.get().settings.canvas_layout).toEqual({ c: { x: 3, y: 4 } });
    await patchSettings({ senders: [] });
    const saves = log.filter((c) => c.command === "save_settings");
    expect(saves).toHaveLength(1);
    expect(JSON.stringify(saves[0].args.settings)).toBe('{"senders":[],"receivers":[],"canvas_layout":{"c":{"x":3,"y":4}}}');
  });
});

describe("input actions", () => {
  test("every action is followed by one status poll; a failure goes to the stream store's error", async () => {
    const { setActive, confirmTarget, inputStore } = await import("./input");
    handlers.input_set_active = () => {
      throw "That device is not connected";
    };
    await setActive("kvm-1");
    expect(log.map((c) => c.command)).toEqual(["input_set_active", "get_input_status"]);
    expect(streamStore.get().error).toBe("That device is not connected");
    expect(inputStore.get().status).toBeNull();

    log = [];
    setStreamError(null);
    await confirmTarget("kvm-gone", 123456, false);
    expect(log.map((c) => c.command)).toEqual(["input_confirm_target", "get_input_status"]);
    expect(log[0].args).toEqual({ target: "kvm-gone", code: 123456, matches: false });
    expect(streamStore.get().error).toBe(
      "Removed That device: the codes didn't match, so another device may have answered in its place.",
    );
  });

  test("a confirmation pressed again while the first is on its way sends nothing; after it, it may", async () => {
    const { confirmTarget } = await import("./input");
    const answers: (() => void)[] = [];
    handlers.input_confirm_target = () => new Promise<null>((resolve) => answers.push(() => resolve(null)));
    const confirms = () => log.filter((c) => c.command === "input_confirm_target").map((c) => c.args.target);
    const first = confirmTarget("kvm-1", 42, true);
    await confirmTarget("kvm-1", 42, true);
    await confirmTarget("kvm-1", 42, false);
    expect(confirms()).toEqual(["kvm-1"]);
    answers.shift()!();
    await first;
    // Another target's confirmation is its own; the first target may be confirmed again.
    const later = [confirmTarget("kvm-2", 7, true), confirmTarget("kvm-1", 42, true)];
    await vi.waitFor(() => expect(confirms()).toEqual(["kvm-1", "kvm-2", "kvm-1"]));
    for (const answer of answers.splice(0)) answer();
    await Promise.all(later);
  });
});

describe("sender errors", () => {
  test("a repeated last_error shows once; starting the sender again shows it again", async () => {
    const failing = sender({ id: "tx-00000009", label: "", target_ip: "10.0.0.2", last_error: "Handshake failed" });
    applyStreamInfo(info([failing]));
    const seq = streamStore.get().errorSeq;
    expect(streamStore.get().error).toBe("Sender: Handshake failed");
    for (let i = 0; i < 10; i++) applyStreamInfo(info([failing]));
    expect(streamStore.get().errorSeq).toBe(seq);
    handlers.get_stream_info = () => info([failing]);
    await toggleSender(failing.id);
    expect(log.some((c) => c.command === "start_sender")).toBe(true);
    expect(streamStore.get().errorSeq).toBe(seq + 1);
    expect(streamStore.get().error).toBe("Sender: Handshake failed");
  });
});

describe("start at login", () => {
  test("a failed switch shows its error and reads the flag once more", async () => {
    const { setStartAtLogin } = await import("./appSettings");
    handlers["plugin:autostart|enable"] = () => {
      throw "Permission denied";
    };
    handlers["plugin:autostart|is_enabled"] = () => false;
    await setStartAtLogin(true);
    expect(log.map((c) => c.command)).toEqual(["plugin:autostart|enable", "plugin:autostart|is_enabled"]);
    expect(appSettingsStore.get().error).toBe("Permission denied");
    expect(appSettingsStore.get().startAtLogin).toBe(false);
  });
});

describe("input settings patch", () => {
  test("nothing without a status; else shown at once, sent whole, then one status poll", async () => {
    const { inputStore, patchInputSettings, pollInputStatus } = await import("./input");
    handlers.get_input_status = () => {
      throw "Keyboard/mouse sharing is unavailable on this device";
    };
    await pollInputStatus();
    log = [];
    await patchInputSettings({ pointer_speed: 2 });
    expect(log).toEqual([]);

    const status = {
      fingerprint: "F", device_name: "me", clipboard_error: null, setup: { can_capture: true, can_uinput: true, can_install: true },
      controller: { enabled: false, capture_backend: null, capture_error: null, active: null, targets: [] },
      receiver: { enabled: false, listening: false, listen_error: null, backend: null, backend_error: null, backend_starting: false, hosts: [], pending: [] },
      settings: {
        host_enabled: false, receive_enabled: false, targets: [], local_hotkey: [29, 56, 1], cycle_hotkey: [],
        trusted_hosts: [{ fingerprint: "AB", name: "desk" }], pointer_speed: 1, share_clipboard: true, portal_restore_token: "tok",
      },
    };
    handlers.get_input_status = () => status;
    await pollInputStatus();
    log = [];
    let seenDuringCall: number | undefined;
    handlers.set_input_settings = (args) => {
      seenDuringCall = inputStore.get().status?.settings.pointer_speed;
      return { ...status, settings: { ...(args.settings as typeof status.settings), pointer_speed: 1.5 } };
    };
    await patchInputSettings({ pointer_speed: 2 });
    expect(seenDuringCall).toBe(2);
    expect(log.map((c) => c.command)).toEqual(["set_input_settings", "get_input_status"]);
    expect(log[0].args.settings).toEqual({ ...status.settings, pointer_speed: 2 });
    expect(inputStore.get().status?.settings.pointer_speed).toBe(1);
  });
});

describe("no tray on this desktop", () => {
  test.each([
    [false, en.errors.noTray],
    [true, null],
    [undefined, null],
  ])("tray_visible %s", async (visible, shown) => {
    forgetPlatformInfoForTests();
    handlers.get_platform_info = () => ({ platform: "linux", supports_virtual_mic: false, tray_visible: visible });
    handlers.get_stream_info = () => info([]);
    handlers.sync_stream_configs = () => info([]);
    startPage();
    await vi.waitFor(() => expect(log.some((c) => c.command === "get_platform_info")).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    stopPage();
    expect(streamStore.get().error).toBe(shown);
  });
});
