// Hotkeys are lists of Linux input event codes: the input core matches them against the keys it
// captures. The web view gives keyboard events with a layout-independent `code`; this file turns
// those into Linux codes through one fixed table, orders a chord the one way it is stored and
// shown, and names its keys.
import type { Messages } from "../messages";

function buildCodeTable(): ReadonlyMap<string, number> {
  const table = new Map<string, number>([
    ["Escape", 1], ["Minus", 12], ["Equal", 13], ["Backspace", 14], ["Tab", 15],
    ["BracketLeft", 26], ["BracketRight", 27], ["Enter", 28], ["ControlLeft", 29],
    ["Semicolon", 39], ["Quote", 40], ["Backquote", 41], ["ShiftLeft", 42], ["Backslash", 43],
    ["Comma", 51], ["Period", 52], ["Slash", 53], ["ShiftRight", 54], ["NumpadMultiply", 55],
    ["AltLeft", 56], ["Space", 57], ["CapsLock", 58], ["NumLock", 69], ["ScrollLock", 70],
    ["Numpad7", 71], ["Numpad8", 72], ["Numpad9", 73], ["NumpadSubtract", 74],
    ["Numpad4", 75], ["Numpad5", 76], ["Numpad6", 77], ["NumpadAdd", 78],
    ["Numpad1", 79], ["Numpad2", 80], ["Numpad3", 81], ["Numpad0", 82], ["NumpadDecimal", 83],
    ["IntlBackslash", 86], ["F11", 87], ["F12", 88], ["IntlRo", 89], ["NumpadEnter", 96],
    ["ControlRight", 97], ["NumpadDivide", 98], ["PrintScreen", 99], ["AltRight", 100],
    ["Home", 102], ["ArrowUp", 103], ["PageUp", 104], ["ArrowLeft", 105], ["ArrowRight", 106],
    ["End", 107], ["ArrowDown", 108], ["PageDown", 109], ["Insert", 110], ["Delete", 111],
    ["Pause", 119], ["MetaLeft", 125], ["OSLeft", 125], ["MetaRight", 126], ["OSRight", 126],
    ["ContextMenu", 127],
  ]);
  "1234567890".split("").forEach((digit, i) => table.set("Digit" + digit, 2 + i));
  const rows: [string, number][] = [["qwertyuiop", 16], ["asdfghjkl", 30], ["zxcvbnm", 44]];
  for (const [row, first] of rows) {
    row.split("").forEach((letter, i) => table.set("Key" + letter.toUpperCase(), first + i));
  }
  for (let n = 1; n <= 10; n++) table.set("F" + n, 58 + n);
  return table;
}

/** Keyboard event `code` value to Linux key code. */
export const KEY_CODES: ReadonlyMap<string, number> = buildCodeTable();

/** The Linux code of a keyboard event `code` value, or null when it has none. */
export function linuxCode(code: string): number | null {
  return KEY_CODES.get(code) ?? null;
}

function buildNameTable(): ReadonlyMap<number, string> {
  const names = new Map<number, string>([
    [1, "Esc"], [12, "-"], [13, "="], [14, "Backspace"], [15, "Tab"], [26, "["], [27, "]"],
    [28, "Enter"], [29, "Ctrl"], [39, ";"], [40, "'"], [41, "`"], [42, "Shift"], [43, "\\"],
    [51, ","], [52, "."], [53, "/"], [56, "Alt"], [58, "Caps Lock"], [100, "AltGr"],
    [102, "Home"], [103, "↑"], [104, "Page Up"], [105, "←"], [106, "→"], [107, "End"],
    [108, "↓"], [109, "Page Down"], [110, "Insert"], [111, "Delete"], [119, "Pause"],
    [125, "Super"], [127, "Menu"], [87, "F11"], [88, "F12"],
  ]);
  "1234567890".split("").forEach((digit, i) => names.set(2 + i, digit));
  const rows: [string, number][] = [["QWERTYUIOP", 16], ["ASDFGHJKL", 30], ["ZXCVBNM", 44]];
  for (const [row, first] of rows) row.split("").forEach((letter, i) => names.set(first + i, letter));
  for (let n = 1; n <= 10; n++) names.set(58 + n, "F" + n);
  const keypad: [number, string][] = [
    [71, "7"], [72, "8"], [73, "9"], [75, "4"], [76, "5"], [77, "6"], [79, "1"], [80, "2"], [81, "3"], [82, "0"],
  ];
  for (const [code, digit] of keypad) names.set(code, "Num " + digit);
  return names;
}

/** Names that do not change with the language. */
export const KEY_NAMES: ReadonlyMap<number, string> = buildNameTable();

/** The eight modifier codes, in the order a chord shows them. */
export const MODIFIER_ORDER: readonly number[] = [29, 97, 56, 100, 42, 54, 125, 126];
export const MODIFIERS: ReadonlySet<number> = new Set(MODIFIER_ORDER);

export function isModifier(code: number): boolean {
  return MODIFIERS.has(code);
}

/** Each code once, modifiers first in their fixed order, then the rest ascending. */
export function canonicalOrder(codes: Iterable<number>): number[] {
  const unique = new Set(codes);
  const mods = MODIFIER_ORDER.filter((m) => unique.has(m));
  const rest = [...unique].filter((c) => !MODIFIERS.has(c)).sort((a, b) => a - b);
  return [...mods, ...rest];
}

export function keyName(code: number, t: Messages): string {
  return t.keys.names[code] ?? KEY_NAMES.get(code) ?? t.keys.unknown(code);
}

export function hotkeyText(codes: readonly number[], t: Messages): string {
  if (codes.length === 0) return t.keys.none;
  return canonicalOrder(codes)
    .map((code) => keyName(code, t))
    .join(" + ");
}

/** The modifier flags of a key event and the left code each one implies. */
const FLAG_CODES: { flag: "ctrlKey" | "altKey" | "shiftKey" | "metaKey"; left: number; right: number }[] = [
  { flag: "ctrlKey", left: 29, right: 97 },
  { flag: "altKey", left: 56, right: 100 },
  { flag: "shiftKey", left: 42, right: 54 },
  { flag: "metaKey", left: 125, right: 126 },
];

export interface KeyEventLike {
  code: string;
  repeat?: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

/** What the recorder holds while recording. */
export interface RecordingState {
  held: ReadonlySet<number>;
  chord: ReadonlySet<number>;
}

export const EMPTY_RECORDING: RecordingState = { held: new Set(), chord: new Set() };

/**
 * A key press while recording. Keys with no Linux code and auto-repeats change nothing. A
 * modifier flag set on the event while neither of its keys was seen adds the left key: the
 * web view may have missed that key's press (it was held when recording began).
 */
export function recordPress(state: RecordingState, e: KeyEventLike): RecordingState {
  const code = linuxCode(e.code);
  if (code === null || e.repeat) return state;
  const held = new Set(state.held).add(code);
  const chord = new Set(state.chord).add(code);
  for (const { flag, left, right } of FLAG_CODES) {
    if (e[flag] && !chord.has(left) && !chord.has(right)) chord.add(left);
  }
  return { held, chord };
}

/**
 * Escape pressed while no other key is held and no modifier flag is set cancels recording:
 * a user pressing Esc to get out must not end up with Escape as the hotkey. Escape with a
 * modifier is recorded as usual.
 */
export function cancelsRecording(state: RecordingState, e: KeyEventLike): boolean {
  return (
    e.code === "Escape" &&
    state.held.size === 0 &&
    !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey
  );
}

const SHIFTS: ReadonlySet<number> = new Set([42, 54]);

/**
 * Tab or Shift+Tab leaves the recorder as it leaves any control, without a change, and the
 * key goes on to move the focus: a keyboard user is never held in the chip. Tab with Ctrl,
 * Alt or Super is recorded as usual.
 */
export function leavesRecording(state: RecordingState, e: KeyEventLike): boolean {
  if (e.code !== "Tab" || e.ctrlKey || e.altKey || e.metaKey) return false;
  return [...state.held, ...state.chord].every((c) => SHIFTS.has(c));
}

export type ReleaseOutcome =
  | { kind: "wait"; state: RecordingState }
  | { kind: "done"; value: number[] };

/**
 * A key release while recording. The chord is complete once nothing is held; a chord of
 * modifiers alone is dropped and recording goes on.
 */
export function recordRelease(state: RecordingState, e: KeyEventLike): ReleaseOutcome {
  const code = linuxCode(e.code);
  const held = new Set(state.held);
  if (code !== null) held.delete(code);
  if (held.size > 0) return { kind: "wait", state: { held, chord: state.chord } };
  if ([...state.chord].some((c) => !MODIFIERS.has(c))) return { kind: "done", value: canonicalOrder(state.chord) };
  return { kind: "wait", state: { held, chord: new Set() } };
}
