import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { Dialog } from "../widgets/Dialog";
import { TABLES } from "../messages";
import { HotkeyRecorder } from "./HotkeyRecorder";
import {
  KEY_CODES,
  canonicalOrder,
  hotkeyText,
  keyName,
  leavesRecording,
  linuxCode,
  recordPress,
  recordRelease,
  EMPTY_RECORDING,
  type KeyEventLike,
  type RecordingState,
} from "./hotkeys";

const en = TABLES.en;
const pt = TABLES["pt-BR"];

// Every event code with a Linux code, written out independently of the table's construction.
const EXPECTED_CODES: [string, number][] = [
  ["Escape", 1], ["Digit1", 2], ["Digit2", 3], ["Digit3", 4], ["Digit4", 5], ["Digit5", 6], ["Digit6", 7],
  ["Digit7", 8], ["Digit8", 9], ["Digit9", 10], ["Digit0", 11], ["Minus", 12], ["Equal", 13], ["Backspace", 14],
  ["Tab", 15], ["KeyQ", 16], ["KeyW", 17], ["KeyE", 18], ["KeyR", 19], ["KeyT", 20], ["KeyY", 21], ["KeyU", 22],
  ["KeyI", 23], ["KeyO", 24], ["KeyP", 25], ["BracketLeft", 26], ["BracketRight", 27], ["Enter", 28],
  ["ControlLeft", 29], ["KeyA", 30], ["KeyS", 31], ["KeyD", 32], ["KeyF", 33], ["KeyG", 34], ["KeyH", 35],
  ["KeyJ", 36], ["KeyK", 37], ["KeyL", 38], ["Semicolon", 39], ["Quote", 40], ["Backquote", 41],
  ["ShiftLeft", 42], ["Backslash", 43], ["KeyZ", 44], ["KeyX", 45], ["KeyC", 46], ["KeyV", 47], ["KeyB", 48],
  ["KeyN", 49], ["KeyM", 50], ["Comma", 51], ["Period", 52], ["Slash", 53], ["ShiftRight", 54],
  ["NumpadMultiply", 55], ["AltLeft", 56], ["Space", 57], ["CapsLock", 58], ["F1", 59], ["F2", 60], ["F3", 61],
  ["F4", 62], ["F5", 63], ["F6", 64], ["F7", 65], ["F8", 66], ["F9", 67], ["F10", 68], ["NumLock", 69],
  ["ScrollLock", 70], ["Numpad7", 71], ["Numpad8", 72], ["Numpad9", 73], ["NumpadSubtract", 74],
  ["Numpad4", 75], ["Numpad5", 76], ["Numpad6", 77], ["NumpadAdd", 78], ["Numpad1", 79], ["Numpad2", 80],
  ["Numpad3", 81], ["Numpad0", 82], ["NumpadDecimal", 83], ["IntlBackslash", 86], ["F11", 87], ["F12", 88],
  ["IntlRo", 89], ["NumpadEnter", 96], ["ControlRight", 97], ["NumpadDivide", 98], ["PrintScreen", 99],
  ["AltRight", 100], ["Home", 102], ["ArrowUp", 103], ["PageUp", 104], ["ArrowLeft", 105], ["ArrowRight", 106],
  ["End", 107], ["ArrowDown", 108], ["PageDown", 109], ["Insert", 110], ["Delete", 111], ["Pause", 119],
  ["MetaLeft", 125], ["OSLeft", 125], ["MetaRight", 126], ["OSRight", 126], ["ContextMenu", 127],
];

describe("key code table", () => {
  test.each(EXPECTED_CODES)("%s is %i", (code, linux) => {
    expect(linuxCode(code)).toBe(linux);
  });

  test("holds exactly the listed values", () => {
    expect(new Map(EXPECTED_CODES)).toEqual(new Map(KEY_CODES));
  });

  test.each(["AudioVolumeUp", "MediaPlayPause", "F13", "Fn", "Lang1", "NumpadEqual", "keya", "Digit", ""])(
    "%j has no Linux code",
    (code) => expect(linuxCode(code)).toBeNull(),
  );
});

describe("key names and shown text", () => {
  test.each([
    [[100, 63], "AltGr + F5"],
    [[99], "Key 99"],
    [[], "None"],
    [[20, 56, 29], "Ctrl + Alt + T"],
    [[126, 125, 54, 42, 100, 56, 97, 29], "Ctrl + Right Ctrl + Alt + AltGr + Shift + Right Shift + Super + Right Super"],
    [[57, 28, 1, 14], "Esc + Backspace + Enter + Space"],
    [[41, 43, 40], "' + ` + \\"],
    [[71, 82, 55, 87, 88], "Key 55 + Num 7 + Num 0 + F11 + F12"],
    [[103, 105, 106, 108, 127, 58], "Caps Lock + ↑ + ← + → + ↓ + Menu"],
  ])("%j is shown as %j", (codes, text) => {
    expect(hotkeyText(codes, en)).toBe(text);
  });

  test.each([
    [54, "Right Shift", "Shift direito"],
    [57, "Space", "Espaço"],
    [97, "Right Ctrl", "Ctrl direito"],
    [126, "Right Super", "Super direito"],
    [99, "Key 99", "Tecla 99"],
    [29, "Ctrl", "Ctrl"],
  ])("%i is %j in English and %j in Portuguese", (code, english, portuguese) => {
    expect(keyName(code, en)).toBe(english);
    expect(keyName(code, pt)).toBe(portuguese);
  });

  test("canonical order keeps each code once, modifiers first in their fixed order", () => {
    expect(canonicalOrder([30, 126, 20, 42, 29, 30, 97])).toEqual([29, 97, 42, 126, 20, 30]);
  });
});

function press(state = EMPTY_RECORDING, e: KeyEventLike) {
  return recordPress(state, e);
}

describe("recording rules", () => {
  test("Ctrl+Alt+T pressed and released gives 29, 56, 20", () => {
    let s = press(undefined, { code: "ControlLeft", ctrlKey: true });
    s = press(s, { code: "AltLeft", ctrlKey: true, altKey: true });
    s = press(s, { code: "KeyT", ctrlKey: true, altKey: true });
    let out = recordRelease(s, { code: "KeyT" });
    expect(out.kind).toBe("wait");
    if (out.kind === "wait") out = recordRelease(out.state, { code: "AltLeft" });
    expect(out.kind).toBe("wait");
    if (out.kind === "wait") out = recordRelease(out.state, { code: "ControlLeft" });
    expect(out).toEqual({ kind: "done", value: [29, 56, 20] });
  });

  test("Right Ctrl with the Ctrl flag does not add Left Ctrl", () => {
    const s = press(undefined, { code: "ControlRight", ctrlKey: true });
    expect([...s.chord]).toEqual([97]);
  });

  test("a letter carrying the Meta flag records Left Super with it", () => {
    const s = press(undefined, { code: "KeyL", metaKey: true });
    expect(canonicalOrder(s.chord)).toEqual([125, 38]);
    expect(recordRelease(s, { code: "KeyL" })).toEqual({ kind: "done", value: [125, 38] });
  });

  test("modifiers alone are dropped and recording goes on", () => {
    const s = press(undefined, { code: "ShiftLeft", shiftKey: true });
    const out = recordRelease(s, { code: "ShiftLeft" });
    expect(out.kind).toBe("wait");
    if (out.kind === "wait") expect(out.state.chord.size).toBe(0);
  });

  // Tab or Shift+Tab leaves the recorder as it leaves any control; with another modifier, or
  // after another key, it is part of the chord.
  test.each([
    ["Tab alone", [], { code: "Tab" }, true],
    ["Shift+Tab", [{ code: "ShiftLeft", shiftKey: true }], { code: "Tab", shiftKey: true }, true],
    ["Right Shift+Tab", [{ code: "ShiftRight", shiftKey: true }], { code: "Tab", shiftKey: true }, true],
    ["Ctrl+Tab", [{ code: "ControlLeft", ctrlKey: true }], { code: "Tab", ctrlKey: true }, false],
    ["Alt+Shift+Tab", [{ code: "AltLeft", altKey: true }, { code: "ShiftLeft", altKey: true, shiftKey: true }], { code: "Tab", altKey: true, shiftKey: true }, false],
    ["Super+Tab", [], { code: "Tab", metaKey: true }, false],
    ["A held, then Tab", [{ code: "KeyA" }], { code: "Tab" }, false],
    ["Escape", [], { code: "Escape" }, false],
  ] as [string, KeyEventLike[], KeyEventLike, boolean][])("%s", (_name, before, e, leaves) => {
    let s: RecordingState = EMPTY_RECORDING;
    for (const k of before) s = recordPress(s, k);
    expect(leavesRecording(s, e)).toBe(leaves);
  });

  test("auto-repeats and keys without a code change nothing", () => {
    const s = press(undefined, { code: "KeyA" });
    expect(press(s, { code: "KeyA", repeat: true, shiftKey: true })).toBe(s);
    expect(press(s, { code: "AudioVolumeUp", ctrlKey: true })).toBe(s);
  });
});

function Harness({ initial = [29, 20], clearable = true, onChange = () => {} }: {
  initial?: number[];
  clearable?: boolean;
  onChange?: (v: number[]) => void;
}) {
  const [value, setValue] = useState<number[]>(initial);
  return (
    <HotkeyRecorder
      value={value}
      label="Return hotkey"
      clearable={clearable}
      onChange={(v) => {
        onChange(v);
        setValue(v);
      }}
    />
  );
}

const chip = () => screen.getByRole("button", { name: /, Return hotkey\. / });

describe("hotkey recorder", () => {
  test("its accessible name starts with what it shows; it records a chord", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    expect(chip().getAttribute("aria-label")).toBe("Ctrl + T, Return hotkey. Click to change.");
    fireEvent.click(chip());
    expect(chip().textContent).toBe("Press keys…");
    expect(chip().getAttribute("aria-label")).toBe("Press keys…, Return hotkey. Click to change.");
    fireEvent.keyDown(window, { code: "ControlLeft", ctrlKey: true });
    fireEvent.keyDown(window, { code: "AltLeft", ctrlKey: true, altKey: true });
    expect(chip().textContent).toBe("Ctrl + Alt");
    fireEvent.keyDown(window, { code: "KeyT", ctrlKey: true, altKey: true });
    fireEvent.keyUp(window, { code: "KeyT" });
    fireEvent.keyUp(window, { code: "AltLeft" });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.keyUp(window, { code: "ControlLeft" });
    expect(onChange).toHaveBeenCalledExactlyOnceWith([29, 56, 20]);
    expect(chip().textContent).toBe("Ctrl + Alt + T");
    expect(chip().getAttribute("aria-pressed")).toBe("false");
  });

  test("in a row of its own text, the name says the row's text after the keys; the × keeps the label", () => {
    render(<HotkeyRecorder value={[29, 15]} label="Cycle hotkey" rowText="Next device" clearable onChange={() => {}} />);
    expect(screen.getByRole("button", { name: "Ctrl + Tab, Next device. Click to change." }).textContent).toBe("Ctrl + Tab");
    expect(screen.getByRole("button", { name: "Clear Cycle hotkey" })).not.toBeNull();
  });

  test("while recording a hint says how to leave; Tab leaves without a change and is not kept from the page", () => {
    const onChange = vi.fn();
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    try {
      render(<Harness onChange={onChange} />);
      expect(screen.getByRole("status").textContent).toBe("");
      fireEvent.click(chip());
      const hint = screen.getByRole("status");
      expect(hint.textContent).toBe("Esc or Tab leaves without a change.");
      expect(chip().getAttribute("aria-describedby")).toBe(hint.id);
      fireEvent.keyDown(document, { code: "Tab", key: "Tab" });
      expect(seen).toHaveBeenCalledTimes(1);
      expect(chip().getAttribute("aria-pressed")).toBe("false");
      expect(screen.getByRole("status").textContent).toBe("");
      fireEvent.keyUp(document, { code: "Tab", key: "Tab" });
      expect(onChange).not.toHaveBeenCalled();
    } finally {
      document.removeEventListener("keydown", seen);
    }
  });

  test("Shift alone keeps recording with an empty chord", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(chip());
    fireEvent.keyDown(window, { code: "ShiftLeft", shiftKey: true });
    expect(chip().textContent).toBe("Shift");
    fireEvent.keyUp(window, { code: "ShiftLeft" });
    expect(chip().textContent).toBe("Press keys…");
    expect(chip().getAttribute("aria-pressed")).toBe("true");
    expect(onChange).not.toHaveBeenCalled();
  });

  test("while recording every key event is kept from the page and no dialog closes; Escape alone cancels", () => {
    const onClose = vi.fn();
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    try {
      render(
        <Dialog title="device" onClose={onClose}>
          <Harness />
        </Dialog>,
      );
      fireEvent.click(chip());
      fireEvent.keyDown(window, { code: "AudioVolumeUp", key: "AudioVolumeUp" });
      fireEvent.keyUp(window, { code: "AudioVolumeUp", key: "AudioVolumeUp" });
      expect(chip().textContent).toBe("Press keys…");
      fireEvent.keyDown(document, { code: "Escape", key: "Escape" });
      fireEvent.keyUp(document, { code: "Escape", key: "Escape" });
      expect(seen).not.toHaveBeenCalled();
      expect(onClose).not.toHaveBeenCalled();
      expect(chip().getAttribute("aria-pressed")).toBe("false");
      expect(chip().getAttribute("aria-label")).toBe("Ctrl + T, Return hotkey. Click to change.");

      // Recording has stopped: keys reach the page again and Escape closes the dialog.
      fireEvent.keyDown(document, { code: "Escape", key: "Escape" });
      expect(seen).toHaveBeenCalledTimes(1);
      expect(onClose).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener("keydown", seen);
    }
  });

  test("unmounting while recording lets keys reach the page again", () => {
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    try {
      const view = render(<Harness />);
      fireEvent.click(chip());
      fireEvent.keyDown(document, { code: "KeyA" });
      expect(seen).not.toHaveBeenCalled();
      view.unmount();
      fireEvent.keyDown(document, { code: "KeyA" });
      expect(seen).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener("keydown", seen);
    }
  });

  test("losing the window's focus stops recording without a change", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(chip());
    fireEvent.keyDown(window, { code: "KeyQ" });
    act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    expect(chip().getAttribute("aria-pressed")).toBe("false");
    expect(chip().textContent).toBe("Ctrl + T");
    fireEvent.keyUp(window, { code: "KeyQ" });
    expect(onChange).not.toHaveBeenCalled();
  });

  test("a second click stops recording without a change", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(chip());
    fireEvent.click(chip());
    expect(chip().getAttribute("aria-pressed")).toBe("false");
    expect(onChange).not.toHaveBeenCalled();
  });

  test.each([
    ["clearable with a value", true, [29, 20], true],
    ["clearable and empty", true, [], false],
    ["not clearable", false, [29, 20], false],
  ])("the clear button: %s", (_name, clearable, initial, shown) => {
    render(<Harness clearable={clearable} initial={initial} />);
    expect(screen.queryByRole("button", { name: "Clear Return hotkey" }) !== null).toBe(shown);
  });

  test("the clear button empties the value and hides while recording", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(chip());
    expect(screen.queryByRole("button", { name: "Clear Return hotkey" })).toBeNull();
    fireEvent.click(chip());
    fireEvent.click(screen.getByRole("button", { name: "Clear Return hotkey" }));
    expect(onChange).toHaveBeenCalledExactlyOnceWith([]);
    expect(chip().textContent).toBe("None");
    expect(screen.queryByRole("button", { name: "Clear Return hotkey" })).toBeNull();
  });
});
