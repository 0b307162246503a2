import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { InputStatus, LinkState } from "../backend/records";
import { inputStore, pollInputStatus } from "../stores/input";
import { CONTROL_REQUEST_BOUND_MS, closeTrackpad, openTrackpad } from "./open";
import { TrackpadSlot } from "./TrackpadOverlay";

type Call = { command: string; args: Record<string, unknown> };
let log: Call[];
let status: InputStatus;
// The answers a test holds back, oldest first; what is left is answered after the test, so
// no request is still on its way when the next test starts.
let held: (() => void)[] = [];

function makeStatus(targets: [string, string, LinkState][], active: string | null): InputStatus {
  return {
    fingerprint: "F", device_name: "me", clipboard_error: null, setup: { can_capture: true, can_uinput: true, can_install: true },
    controller: {
      enabled: true, capture_backend: "evdev", capture_error: null, active,
      targets: targets.map(([id, name, state]) => ({
        id, name, ip: "10.0.0.2", state, pairing_code: null, needs_confirmation: false, error: null,
      })),
    },
    receiver: { enabled: false, listening: false, listen_error: null, backend: null, backend_error: null, backend_starting: false, hosts: [], pending: [] },
    settings: {
      host_enabled: true, receive_enabled: false,
      targets: targets.map(([id, name]) => ({ id, name, ip: "10.0.0.2", fingerprint: null, hotkey: [], confirmed: true })),
      local_hotkey: [29, 56, 1], cycle_hotkey: [], trusted_hosts: [], pointer_speed: 1, share_clipboard: false, portal_restore_token: null,
    },
  };
}

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  log = [];
  status = makeStatus([], null);
  window.quorbel = {
    call: (command: string, args: Record<string, unknown> = {}) => {
      log.push({ command, args });
      if (command === "get_input_status") return Promise.resolve(structuredClone(status));
      if (command === "input_set_active") status.controller.active = (args.target as string | null) ?? null;
      return Promise.resolve(null);
    },
  };
});
afterEach(async () => {
  vi.useRealTimers();
  while (held.length > 0) await act(async () => held.shift()!());
  act(() => closeTrackpad());
  // A failed poll clears the status and its change memo, so the next test starts without one.
  window.quorbel = { call: () => Promise.reject("gone") };
  await pollInputStatus();
  delete window.quorbel;
  expect(inputStore.get().status).toBeNull();
  vi.restoreAllMocks();
});

async function poll() {
  await act(async () => {
    await pollInputStatus();
  });
}
const commands = (name: string) => log.filter((c) => c.command === name).map((c) => c.args);

describe("trackpad overlay", () => {
  test("shows only while open and an input status is present", async () => {
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    expect(screen.queryByRole("dialog", { name: "Trackpad" })).toBeNull();
    await poll();
    expect(screen.getByRole("dialog", { name: "Trackpad" })).toBeTruthy();
  });

  test.each([
    ["no target given and none active: the first connected", undefined, null, "b"],
    ["no target given and one active: no change", undefined, "c", null],
    ["the given target when connected", "c", null, "c"],
    ["the given target that is already active: no command", "b", "b", null],
  ])("pick on open: %s", async (_name, given, active, picked) => {
    status = makeStatus([["a", "A", "connecting"], ["b", "B", "connected"], ["c", "C", "connected"]], active);
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad(given));
    await waitFor(() => expect(screen.getByRole("dialog", { name: "Trackpad" })).toBeTruthy());
    await poll();
    expect(commands("input_set_active")).toEqual(picked === null ? [] : [{ target: picked }]);
  });

  test("a given target is picked once it connects, and only once", async () => {
    status = makeStatus([["a", "A", "connecting"], ["b", "B", "connected"]], null);
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad("a"));
    await poll();
    expect(commands("input_set_active")).toEqual([]);
    status.controller.targets[0].state = "connected";
    await poll();
    await waitFor(() => expect(commands("input_set_active")).toEqual([{ target: "a" }]));
    // The user picks nothing; later changes in the number connected pick nothing again.
    fireEvent.change(screen.getByRole("combobox", { name: "Device to control" }), { target: { value: "" } });
    await poll();
    status.controller.targets[1].state = "disconnected";
    await poll();
    status.controller.targets[1].state = "connected";
    await poll();
    expect(commands("input_set_active")).toEqual([{ target: "a" }, { target: null }]);
  });

  test("the overlay hides while the input status is missing; its return is no new opening and picks nothing", async () => {
    status = makeStatus([["b", "B", "connected"]], null);
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    await poll();
    fireEvent.change(screen.getByRole("combobox", { name: "Device to control" }), { target: { value: "" } });
    await poll();
    expect(commands("input_set_active")).toEqual([{ target: "b" }, { target: null }]);

    const call = window.quorbel!.call;
    window.quorbel!.call = () => Promise.reject("Keyboard/mouse sharing is unavailable on this device");
    await poll();
    expect(screen.queryByRole("dialog", { name: "Trackpad" })).toBeNull();
    window.quorbel!.call = call;
    await poll();
    expect(screen.getByRole("dialog", { name: "Trackpad" })).toBeTruthy();
    expect(commands("input_set_active")).toEqual([{ target: "b" }, { target: null }]);

    // A new opening picks again.
    act(() => closeTrackpad());
    act(() => openTrackpad());
    await poll();
    expect(commands("input_set_active")).toEqual([{ target: "b" }, { target: null }, { target: "b" }]);
  });

  test("the device select lists connected targets in settings order with the empty choice first", async () => {
    status = makeStatus([["a", "Alpha", "connected"], ["b", "Beta", "connecting"], ["c", "Gamma", "connected"]], "c");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    const select = screen.getByRole("combobox", { name: "Device to control" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["nothing", "Alpha", "Gamma"]);
    expect(select.value).toBe("c");
    expect(screen.queryByText("Not controlling")).toBeNull();
    expect(screen.getByText(/^One finger moves/)).toBeTruthy();

    fireEvent.change(select, { target: { value: "" } });
    await poll();
    expect(commands("input_set_active")).toEqual([{ target: null }]);
    expect(screen.getByText("Not controlling")).toBeTruthy();
    expect([...select.options].map((o) => o.textContent)[0]).toBe("pick a device");
    expect(screen.getByText("Pick a device to control")).toBeTruthy();
    expect(screen.getByTestId("trackpad-surface").className).toContain("dimmed");
  });

  // input_set_active answers only when told, in the order asked, as the backend does; each
  // answer applies the change first.
  function holdSetActive(): void {
    window.quorbel!.call = (command: string, args: Record<string, unknown> = {}) => {
      log.push({ command, args });
      if (command === "input_set_active") {
        return new Promise((resolve) =>
          held.push(() => {
            status.controller.active = (args.target as string | null) ?? null;
            resolve(null);
          }),
        );
      }
      return Promise.resolve(structuredClone(status));
    };
  }
  const answerNext = () => act(async () => held.shift()!());
  const overlay = () => screen.queryByRole("dialog", { name: "Trackpad" });

  test("Done closes at once; the release goes out behind it, and leaving again asks for nothing more", async () => {
    status = makeStatus([["a", "A", "connected"]], "a");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad("a"));
    holdSetActive();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(overlay()).toBeNull();
    act(() => openTrackpad());
    expect(overlay()).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(overlay()).toBeNull();
    expect(commands("input_set_active")).toEqual([{ target: null }]);
    const polls = commands("get_input_status").length;
    await act(async () => held.shift()!());
    await waitFor(() => expect(commands("get_input_status").length).toBe(polls + 1));
    expect(commands("input_set_active")).toEqual([{ target: null }]);
    expect(held).toEqual([]);
  });

  // Leaving releases in the background, so the user may open, pick and leave again while
  // earlier requests are unanswered: once every answer is in, the last wish holds. Each row
  // starts with the trackpad open on A, A engaged and the backend holding its answers.
  type Step = "done" | "open for A" | "open" | "let go" | "lose" | "bound passes";
  test.each<[string, Step[], (string | null)[], string | null]>([
    ["opened for A before the release is answered", ["done", "open for A"], [null, "a"], "a"],
    ["opened without a target before the release is answered", ["done", "open"], [null, "a"], "a"],
    [
      "opened for A twice, left between, before the first release is answered",
      ["done", "let go", "open for A", "done", "open for A"], [null, "a"], "a",
    ],
    ["opened for A and left before the release is answered", ["done", "let go", "open for A", "done"], [null], null],
    [
      "a release never answered: the next Done goes out after the bound",
      ["done", "lose", "open for A", "done", "bound passes"], [null, null], null,
    ],
    [
      "a release never answered: opened after the bound and left again",
      ["done", "lose", "bound passes", "open for A", "done"], [null, "a", null], null,
    ],
    [
      "a release answered after the bound changes nothing for an opening after it",
      ["done", "bound passes", "open for A"], [null, "a"], "a",
    ],
  ])("the last wish holds: %s", async (_name, steps, calls, active) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    status = makeStatus([["a", "A", "connected"], ["b", "B", "connecting"]], "a");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad("a"));
    await poll();
    holdSetActive();
    for (const step of steps) {
      if (step === "done") fireEvent.click(screen.getByRole("button", { name: "Done" }));
      else if (step === "open for A") act(() => openTrackpad("a"));
      else if (step === "open") act(() => openTrackpad());
      else if (step === "let go") status.controller.active = null;
      else if (step === "lose") held.shift();
      else await act(async () => vi.advanceTimersByTime(CONTROL_REQUEST_BOUND_MS));
      await poll();
    }
    while (held.length > 0) await answerNext();
    await poll();
    expect(status.controller.active).toBe(active);
    const open = steps.filter((s) => s === "done" || s.startsWith("open")).at(-1) !== "done";
    expect(overlay() !== null).toBe(open);
    if (overlay() && active !== null) {
      expect(screen.queryByText("Not controlling")).toBeNull();
      expect((screen.getByRole("combobox", { name: "Device to control" }) as HTMLSelectElement).value).toBe(active);
    }
    expect(commands("input_set_active").map((a) => a.target)).toEqual(calls);
  });

  test("latched modifiers are shown, apply to the next key in latch order and let go", async () => {
    status = makeStatus([["a", "A", "connected"]], "a");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    fireEvent.click(screen.getByRole("button", { name: "Shift" }));
    fireEvent.click(screen.getByRole("button", { name: "Ctrl" }));
    expect(screen.getByText("Shift + Ctrl held for the next key")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Ctrl" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Left arrow" }));
    expect(commands("input_send_key")).toEqual([
      { code: 42, pressed: true }, { code: 29, pressed: true }, { code: 105, pressed: true },
      { code: 105, pressed: false }, { code: 29, pressed: false }, { code: 42, pressed: false },
    ]);
    expect(screen.queryByText(/held for the next key/)).toBeNull();
    expect(screen.getByRole("button", { name: "Ctrl" }).getAttribute("aria-pressed")).toBe("false");
  });

  test("mouse buttons show on demand; the keys send their codes", async () => {
    status = makeStatus([["a", "A", "connected"]], "a");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    expect(screen.queryByRole("button", { name: "Middle" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Buttons" }));
    for (const name of ["Left", "Middle", "Right"]) fireEvent.click(screen.getByRole("button", { name }));
    expect(commands("input_send_button").map((a) => a.code)).toEqual([272, 272, 274, 274, 273, 273]);
    for (const name of ["Esc", "Tab", "Up arrow", "Down arrow", "Right arrow", "Del"]) {
      fireEvent.click(screen.getByRole("button", { name }));
    }
    expect(commands("input_send_key").filter((a) => a.pressed).map((a) => a.code)).toEqual([1, 15, 103, 108, 106, 111]);
  });

  test("every click and key tap pulses for 8 ms where the web view can vibrate; latches do not", async () => {
    const vibrate = vi.fn(() => true);
    Object.defineProperty(navigator, "vibrate", { value: vibrate, configurable: true });
    try {
      status = makeStatus([["a", "A", "connected"]], "a");
      await poll();
      render(<TrackpadSlot />);
      act(() => openTrackpad());
      fireEvent.click(screen.getByRole("button", { name: "Alt" }));
      expect(vibrate).not.toHaveBeenCalled();
      fireEvent.click(screen.getByRole("button", { name: "Tab" }));
      fireEvent.click(screen.getByRole("button", { name: "Buttons" }));
      fireEvent.click(screen.getByRole("button", { name: "Right" }));
      expect(vibrate.mock.calls).toEqual([[8], [8]]);
    } finally {
      delete (navigator as { vibrate?: unknown }).vibrate;
    }
  });

  test("the text field types what changed and resets itself after a line break", async () => {
    status = makeStatus([["a", "A", "connected"]], "a");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    const field = screen.getByRole("textbox", { name: "Type on the controlled device" }) as HTMLTextAreaElement;
    expect(field.value).toBe("\u200B");
    expect(field.getAttribute("autocapitalize")).toBe("off");
    expect(field.getAttribute("spellcheck")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "Keyboard" }));
    expect(document.activeElement).toBe(field);
    fireEvent.input(field, { target: { value: "\u200Bhé" } });
    fireEvent.input(field, { target: { value: "\u200Bhé\n" } });
    expect(commands("input_send_text")).toEqual([{ text: "h" }, { text: "é" }]);
    expect(commands("input_send_key")).toEqual([{ code: 28, pressed: true }, { code: 28, pressed: false }]);
    expect(field.value).toBe("\u200B");
  });

  test("the surface suppresses the context menu", async () => {
    status = makeStatus([["a", "A", "connected"]], "a");
    await poll();
    render(<TrackpadSlot />);
    act(() => openTrackpad());
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    screen.getByTestId("trackpad-surface").dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});
