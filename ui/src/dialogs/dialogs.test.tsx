// The two stream dialogs drawn with the real stores over a scripted command bridge.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { device as baseDevice, platform, receiver as baseReceiver, sender as baseSender } from "../model/fixtures";
import { forgetPlatformInfoForTests } from "../backend/platform";
import type { AudioDevice, NetworkDevice, ReceiverInfo, SenderInfo, StreamInfo, VirtualMicStatus } from "../backend/records";
import { Toast } from "../widgets/Toast";
import { appSettingsStore } from "../stores/appSettings";
import { deviceListStore } from "../stores/deviceLists";
import { networkStore } from "../stores/network";
import { applyStreamInfo, setStreamError, streamStore } from "../stores/stream";
import { virtualMicStore } from "../stores/virtualMic";
import { ReceiverDialog } from "./ReceiverDialog";
import { SenderDialog } from "./SenderDialog";

type Call = { command: string; args: Record<string, unknown> };
let log: Call[];
let handlers: Record<string, (args: Record<string, unknown>) => unknown>;
let supportsVirtualMic: boolean;

const SENDER_KEYS = [
  "id", "label", "target_ip", "target_hostname", "target_endpoint_id", "target_endpoint_label",
  "input_device_id", "channels", "use_manual_ip", "auto_start", "volume",
];

const sender = (o: Partial<SenderInfo> = {}) =>
  baseSender({
    id: "tx-0000000a", label: "Desk mic", target_ip: "10.0.0.2", target_hostname: "desk",
    target_endpoint_id: "rx-00000001", target_endpoint_label: "Speakers", ...o,
  });
const receiver = (o: Partial<ReceiverInfo> = {}) => baseReceiver({ id: "rx-0000000a", ...o });
const device = (hostname: string, ip: string, receivers = [{ id: "rx-00000001", label: "Speakers" }]): NetworkDevice =>
  baseDevice({ hostname, ip, receivers, last_seen: 1 });
const audio = (id: string, name: string, is_loopback = false): AudioDevice => ({ id, name, is_loopback });
const info = (senders: SenderInfo[], receivers: ReceiverInfo[] = []): StreamInfo => ({
  senders, receivers, inbound_sessions: 0, latency_ms: 0,
  any_sender_running: senders.some((s) => s.running), any_receiver_running: receivers.some((r) => r.running),
});
const mic = (o: Partial<VirtualMicStatus> = {}): VirtualMicStatus => ({
  is_active: false, sink_name: null, source_name: null, display_name: "Quorbel Virtual Microphone", is_default: false, ...o,
});

function show(senders: SenderInfo[], receivers: ReceiverInfo[] = []) {
  act(() => {
    applyStreamInfo(info([], []));
    applyStreamInfo(info(senders, receivers));
  });
}

beforeEach(() => {
  log = [];
  supportsVirtualMic = true;
  handlers = {
    get_platform_info: () => platform({ supports_virtual_mic: supportsVirtualMic }),
    update_sender: ({ config }) => {
      const listed = streamStore.get().senders.find((s) => s.id === (config as SenderInfo).id)!;
      return { ...listed, ...(config as object) };
    },
    update_receiver: ({ config }) => {
      const listed = streamStore.get().receivers.find((r) => r.id === (config as ReceiverInfo).id)!;
      return { ...listed, ...(config as object) };
    },
  };
  window.quorbel = {
    call: (command: string, args: Record<string, unknown> = {}) => {
      log.push({ command, args });
      const h = handlers[command];
      try {
        return Promise.resolve(h ? h(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  forgetPlatformInfoForTests();
  appSettingsStore.set({ read: true, settings: { senders: [], receivers: [], canvas_layout: { self: { x: 1, y: 2 } } } });
  deviceListStore.set({
    capture: [audio("default", "Default"), audio("pulse:usb", "USB Mic"), audio("pulse:mon", "Speakers", true)],
    playback: [audio("default", "Default"), audio("pulse_sink:hdmi", "HDMI"), audio("pulse_sink:quorbel_virtual_mic", "Null Output")],
  });
  networkStore.set({ devices: [device("desk", "10.0.0.2"), device("attic", "10.0.0.3", [])], thisDevice: device("me", "10.0.0.1", []) });
  virtualMicStore.set({ status: mic(), deviceId: null, busy: false, error: null });
});
afterEach(() => {
  delete window.quorbel;
  act(() => setStreamError(null));
});

const calls = (command: string) => log.filter((c) => c.command === command);
const openAdvanced = () => fireEvent.click(screen.getByRole("button", { name: /Advanced/ }));

function renderSender(s: SenderInfo, onClose = vi.fn()) {
  show([s]);
  render(<SenderDialog senderId={s.id} onClose={onClose} />);
  return onClose;
}

describe("sender dialog edits", () => {
  const commit = (label: string, text: string) => {
    const field = screen.getByLabelText(label);
    fireEvent.change(field, { target: { value: text } });
    fireEvent.blur(field);
  };
  const choose = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

  test.each<[string, Partial<SenderInfo>, () => void, Partial<SenderInfo>]>([
    ["a name is trimmed", {}, () => commit("Name", "  Kitchen  "), { label: "Kitchen" }],
    ["a blank name keeps the label", {}, () => commit("Name", "   "), { label: "Desk mic" }],
    ["a source choice", {}, () => choose("Send audio from", "pulse:usb"), { input_device_id: "pulse:usb" }],
    ["a device choice fills four fields", { target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null },
      () => choose("Send to device", "10.0.0.2"),
      { target_ip: "10.0.0.2", target_hostname: "desk", target_endpoint_id: "rx-00000001", target_endpoint_label: "Speakers" }],
    ["the empty device option clears them", {}, () => choose("Send to device", ""),
      { target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null }],
    ["a device without receivers", {}, () => choose("Send to device", "10.0.0.3"),
      { target_ip: "10.0.0.3", target_hostname: "attic", target_endpoint_id: null, target_endpoint_label: null }],
    ["manual IP is trimmed and clears the host name", { use_manual_ip: true }, () => commit("Send to device", " 10.0.0.9 "),
      { target_ip: "10.0.0.9", target_hostname: null }],
    ["an emptied manual IP is null", { use_manual_ip: true }, () => commit("Send to device", "  "),
      { target_ip: null, target_hostname: null }],
    ["a manual receiver id sets id and label", { use_manual_ip: true }, () => commit("Receiver on that device", " rx-12345678 "),
      { target_endpoint_id: "rx-12345678", target_endpoint_label: "rx-12345678" }],
    ["an emptied manual receiver id is null", { use_manual_ip: true }, () => commit("Receiver on that device", ""),
      { target_endpoint_id: null, target_endpoint_label: null }],
    ["manual IP on clears the host name", {}, () => { openAdvanced(); fireEvent.click(screen.getByRole("switch", { name: "Enter IP address manually" })); },
      { use_manual_ip: true, target_hostname: null }],
    ["manual IP off keeps the host name", { use_manual_ip: true }, () => { openAdvanced(); fireEvent.click(screen.getByRole("switch", { name: "Enter IP address manually" })); },
      { use_manual_ip: false }],
    ["channels", {}, () => { openAdvanced(); choose("Channels", "mono"); }, { channels: "mono" }],
    ["auto-start", {}, () => { openAdvanced(); fireEvent.click(screen.getByRole("switch", { name: "Start automatically when Quorbel opens" })); },
      { auto_start: true }],
  ])("%s", async (_name, start, edit, patch) => {
    const s = sender(start);
    renderSender(s);
    edit();
    await waitFor(() => expect(calls("save_settings")).toHaveLength(1));
    const updates = calls("update_sender");
    expect(updates).toHaveLength(1);
    const config = updates[0].args.config as Record<string, unknown>;
    expect(Object.keys(config)).toEqual(SENDER_KEYS);
    const expected = Object.fromEntries(SENDER_KEYS.map((k) => [k, (s as unknown as Record<string, unknown>)[k]]));
    expect(config).toEqual({ ...expected, ...patch });
    const saved = calls("save_settings")[0].args.settings as { senders: unknown[]; canvas_layout: unknown };
    expect(saved.senders).toEqual([config]);
    expect(saved.canvas_layout).toEqual({ self: { x: 1, y: 2 } });
  });

  test("the not-listening entry, chosen again, sends nothing", async () => {
    renderSender(sender({ target_endpoint_id: "rx-99999999", target_endpoint_label: "Den" }));
    const select = screen.getByLabelText("Receiver on that device") as HTMLSelectElement;
    expect(select.value).toBe("rx-99999999");
    expect(within(select).getByRole("option", { name: "Den (not listening)" })).toBeTruthy();
    fireEvent.change(select, { target: { value: "rx-99999999" } });
    fireEvent.change(select, { target: { value: "rx-00000001" } });
    await waitFor(() => expect(calls("save_settings")).toHaveLength(1));
    expect(calls("update_sender")).toHaveLength(1);
    expect(calls("update_sender")[0].args.config).toMatchObject({ target_endpoint_id: "rx-00000001", target_endpoint_label: "Speakers" });
  });
});

describe("sender dialog states", () => {
  test("a device that stopped announcing: offline option, choose a device first; manual IP keeps the address", async () => {
    renderSender(sender({ target_hostname: "gone", target_ip: "10.0.0.77" }));
    const select = screen.getByLabelText("Send to device") as HTMLSelectElement;
    expect(select.value).toBe("");
    expect(select.options[0].text).toBe("gone (offline)");
    expect(screen.getByText("Choose a device first.")).toBeTruthy();
    // The backend's answer makes the dialog follow the switch: the field shows the stored address.
    openAdvanced();
    fireEvent.click(screen.getByRole("switch", { name: "Enter IP address manually" }));
    await waitFor(() => expect((screen.getByLabelText("Send to device") as HTMLInputElement).value).toBe("10.0.0.77"));
    expect(calls("update_sender")[0].args.config).toMatchObject({ use_manual_ip: true, target_hostname: null, target_ip: "10.0.0.77" });
  });

  test("no device discovered and no host name: searching", () => {
    act(() => networkStore.set({ devices: [] }));
    renderSender(sender({ target_hostname: null, target_ip: null }));
    expect(screen.getByText("Searching for devices...")).toBeTruthy();
    expect(screen.getByText("Choose a device first.")).toBeTruthy();
  });

  test("a device without receivers says so by name", () => {
    renderSender(sender({ target_hostname: "attic", target_endpoint_id: null }));
    expect(screen.getByText("No receivers listening on attic yet. Start one there.")).toBeTruthy();
  });

  test.each([
    ["10.0.0.256", true],
    ["desk.local", true],
    ["fe80::1", false],
    ["10.0.0.2", false],
  ])("manual address %s: invalid hint %s", (ip, invalid) => {
    renderSender(sender({ use_manual_ip: true, target_ip: ip }));
    expect(screen.queryByText("That isn't a valid IPv4 or IPv6 address.") !== null).toBe(invalid);
  });

  test("while running, only the volume, the start-up switch and the details are live", () => {
    renderSender(sender({ running: true, status: "streaming", last_error: "Handshake failed" }));
    expect(screen.getByText("Stop the sender to change its source, destination or channels.")).toBeTruthy();
    openAdvanced();
    for (const label of ["Name", "Send audio from", "Send to device", "Receiver on that device", "Channels"]) {
      expect((screen.getByLabelText(label) as HTMLInputElement).disabled, label).toBe(true);
    }
    expect((screen.getByRole("switch", { name: "Enter IP address manually" }) as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole("switch", { name: "Start automatically when Quorbel opens" }) as HTMLInputElement).disabled).toBe(false);
    expect((screen.getByLabelText("Desk mic volume") as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByText("streaming")).toBeTruthy();
    expect(screen.getByText("Last error: Handshake failed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop and remove" })).toBeTruthy();
    expect(screen.getByText("Streaming")).toBeTruthy();
  });

  test("details show the found device's address and the stored receiver id", () => {
    act(() => networkStore.set({ devices: [device("desk", "10.0.0.5")] }));
    renderSender(sender({ target_ip: "10.0.0.2" }));
    openAdvanced();
    expect(screen.getByText("Target IP").nextSibling?.textContent).toBe("10.0.0.5");
    expect(screen.getByText("Receiver id").nextSibling?.textContent).toBe("rx-00000001");
    expect(screen.getByText("idle")).toBeTruthy();
  });

  test("the advanced summary shows while closed; it starts closed each time", () => {
    const s = sender({ auto_start: true, channels: "stereo", use_manual_ip: true });
    show([s]);
    const first = render(<SenderDialog senderId={s.id} onClose={() => {}} />);
    expect(screen.getByText("Starts with Quorbel · Stereo · Manual IP")).toBeTruthy();
    openAdvanced();
    expect(screen.queryByText("Starts with Quorbel · Stereo · Manual IP")).toBeNull();
    first.unmount();
    render(<SenderDialog senderId={s.id} onClose={() => {}} />);
    expect(screen.getByText("Starts with Quorbel · Stereo · Manual IP")).toBeTruthy();
  });

  test("a host name with markup shows as text", () => {
    const hostile = "<img src=x onerror=alert(1)>";
    act(() => networkStore.set({ devices: [device(hostile, "10.0.0.2", [{ id: "rx-00000001", label: "<b>Spk</b>" }])] }));
    renderSender(sender({ target_hostname: hostile, label: "<i>mic</i>" }));
    expect(screen.getByRole("option", { name: hostile })).toBeTruthy();
    expect(screen.getByRole("option", { name: "<b>Spk</b>" })).toBeTruthy();
    expect(screen.getByRole("heading").textContent).toBe("<i>mic</i>");
    expect(document.querySelector("img, b, i")).toBeNull();
  });

  test("remove closes; an endpoint that leaves the list closes it too", async () => {
    const onClose = renderSender(sender());
    fireEvent.click(screen.getByRole("button", { name: "Remove sender" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(calls("remove_sender")[0].args).toEqual({ id: "tx-0000000a" });
    expect(streamStore.get().senders).toEqual([]);
  });

  test("a failed update shows the toast and the dialog follows the next poll", async () => {
    handlers.update_sender = () => {
      throw "Stop the sender before changing its target, input device or channels";
    };
    const s = sender();
    show([s]);
    render(
      <>
        <SenderDialog senderId={s.id} onClose={() => {}} />
        <Toast />
      </>,
    );
    fireEvent.change(screen.getByLabelText("Send audio from"), { target: { value: "pulse:usb" } });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Stop the sender before changing"));
    expect(calls("save_settings")).toHaveLength(0);
    expect((screen.getByLabelText("Send audio from") as HTMLSelectElement).value).toBe("default");
    act(() => applyStreamInfo(info([{ ...s, input_device_id: "pulse:mon", label: "Renamed" }])));
    expect((screen.getByLabelText("Send audio from") as HTMLSelectElement).value).toBe("pulse:mon");
    expect(screen.getByRole("heading").textContent).toBe("Renamed");
  });

  test("capture devices are labelled without the microphone rule; a loopback is marked", () => {
    act(() => virtualMicStore.set({ deviceId: "pulse:usb", status: mic({ is_active: true }) }));
    renderSender(sender());
    const options = [...(screen.getByLabelText("Send audio from") as HTMLSelectElement).options].map((o) => o.text);
    expect(options).toEqual(["Default", "USB Mic", "Speakers (Loopback)"]);
  });
});

describe("receiver dialog", () => {
  function renderReceiver(r: ReceiverInfo, others: ReceiverInfo[] = [], onClose = vi.fn()) {
    show([], [r, ...others]);
    render(<ReceiverDialog receiverId={r.id} onClose={onClose} />);
    return onClose;
  }

  test.each([
    ["none and \"default\"", null, "default", true],
    ["two different outputs", "pulse_sink:hdmi", "default", false],
    ["the same sink", "pulse_sink:hdmi", "pulse_sink:hdmi", true],
  ])("shared hint: %s", (_name, mine, theirs, shared) => {
    renderReceiver(receiver({ output_device_id: mine }), [receiver({ id: "rx-0000000b", label: "Other", output_device_id: theirs })]);
    const hint = "Shared with another receiver. Inbound streams for this output are mixed.";
    expect(screen.queryByText(hint) !== null).toBe(shared);
  });

  test("the virtual microphone's sink shows under its display name and can be chosen", async () => {
    act(() => virtualMicStore.set({ deviceId: "pulse_sink:quorbel_virtual_mic", status: mic({ is_active: true, display_name: "Quorbel Virtual Microphone" }) }));
    renderReceiver(receiver({ output_device_id: "pulse_sink:quorbel_virtual_mic" }));
    const select = screen.getByLabelText("Play audio on") as HTMLSelectElement;
    expect(select.selectedOptions[0].text).toBe("Quorbel Virtual Microphone");
    fireEvent.change(select, { target: { value: "pulse_sink:hdmi" } });
    await waitFor(() => expect(calls("save_settings")).toHaveLength(1));
    expect(calls("update_receiver")[0].args.config).toEqual({
      id: "rx-0000000a", label: "Speakers", output_device_id: "pulse_sink:hdmi", auto_start: false, volume: 1,
    });
  });

  test("while running: hint, output locked, name live, streams listed by device and sender", async () => {
    renderReceiver(
      receiver({
        running: true, inbound_sessions: 2, latency_ms: 40,
        inbound_streams: [
          { peer_ip: "10.0.0.2", sender_id: "tx-1", sender_label: "Mic" },
          { peer_ip: "10.0.0.9", sender_id: null, sender_label: null },
        ],
      }),
    );
    expect(screen.getByText("Stop the receiver to change its output.")).toBeTruthy();
    expect((screen.getByLabelText("Play audio on") as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByLabelText("Name") as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByText("2 streams")).toBeTruthy();
    openAdvanced();
    await screen.findByText("Virtual microphone");
    expect(screen.getByText("desk · Mic")).toBeTruthy();
    expect(screen.getByText("10.0.0.9 · unknown sender")).toBeTruthy();
    expect(screen.getByText("Jitter buffer").nextSibling?.textContent).toBe("40 ms");
    expect(screen.getByText("Your IP").nextSibling?.textContent).toBe("10.0.0.1");
    expect((screen.getByRole("button", { name: "Create virtual microphone" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Stop and remove" })).toBeTruthy();
  });

  test("running without streams: Listening and waiting for senders", () => {
    renderReceiver(receiver({ running: true }));
    openAdvanced();
    expect(screen.getByText("Listening")).toBeTruthy();
    expect(screen.getByText("Waiting for senders")).toBeTruthy();
    expect(screen.queryByText("Jitter buffer")).toBeNull();
  });

  test("create reads Working... while busy, keeping the focus, and then offers set as default", async () => {
    let finish!: (s: VirtualMicStatus) => void;
    handlers.create_virtual_mic = () => new Promise<VirtualMicStatus>((resolve) => (finish = resolve));
    handlers.get_virtual_mic_device_id = () => "pulse_sink:quorbel_virtual_mic";
    renderReceiver(receiver());
    expect(await screen.findByText("Manual start · No virtual mic")).toBeTruthy();
    openAdvanced();
    expect(screen.getByText("Create a virtual microphone so other apps can use the received stream as input.")).toBeTruthy();
    const create = screen.getByRole("button", { name: "Create virtual microphone" });
    create.focus();
    fireEvent.click(create);
    // Busy, it is announced as disabled and ignores presses, but a disabled button would
    // drop the keyboard's focus to the page.
    const working = screen.getByRole("button", { name: "Working..." });
    expect(working.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(working);
    fireEvent.click(working);
    await act(async () => finish(mic({ is_active: true, display_name: "Quorbel Virtual Microphone" })));
    const setDefault = await screen.findByRole("button", { name: "Set as default input" });
    expect(document.activeElement).toBe(setDefault);
    expect(screen.getByText("Quorbel Virtual Microphone", { selector: "strong" }).parentElement?.textContent).toBe(
      "Other apps can use Quorbel Virtual Microphone as an input.",
    );
    expect(screen.getByText("Active")).toBeTruthy();
    handlers.set_virtual_mic_as_default = () => mic({ is_active: true, is_default: true });
    fireEvent.click(setDefault);
    expect(await screen.findByText("This is the system default input.")).toBeTruthy();
    expect(calls("create_virtual_mic")).toHaveLength(1);
    expect(calls("set_virtual_mic_as_default")).toHaveLength(1);
  });

  test("without platform support there is no virtual microphone section or summary", async () => {
    supportsVirtualMic = false;
    renderReceiver(receiver({ auto_start: true }));
    await waitFor(() => expect(calls("get_platform_info")).toHaveLength(1));
    await act(async () => {});
    expect(screen.getByText("Starts with Quorbel")).toBeTruthy();
    openAdvanced();
    expect(screen.queryByText("Virtual microphone")).toBeNull();
  });

  test("remove closes", async () => {
    const onClose = renderReceiver(receiver());
    fireEvent.click(screen.getByRole("button", { name: "Remove receiver" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(calls("remove_receiver")[0].args).toEqual({ id: "rx-0000000a" });
  });

  test("a failed remove keeps the dialog open and shows the toast", async () => {
    handlers.remove_receiver = () => {
      throw "Receiver is not running";
    };
    const r = receiver();
    show([], [r]);
    const onClose = vi.fn();
    render(
      <>
        <ReceiverDialog receiverId={r.id} onClose={onClose} />
        <Toast />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Remove receiver" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Receiver is not running"));
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
