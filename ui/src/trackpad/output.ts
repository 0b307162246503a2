// What the trackpad sends to the engaged target, and the three ways it sends keys and buttons.
// Every command goes out at once, in order, without waiting for the answer before the next:
// a slow answer must not hold back the following events, and a failure is not shown (the
// next status poll tells what became of the link).
import * as cmd from "../backend/commands";

export type Command =
  | { kind: "motion"; dx: number; dy: number }
  | { kind: "button"; code: number; pressed: boolean }
  | { kind: "scroll"; dx: number; dy: number }
  | { kind: "key"; code: number; pressed: boolean }
  | { kind: "text"; text: string };

export type CommandSink = (command: Command) => void;

export const BUTTON_LEFT = 272;
export const BUTTON_RIGHT = 273;
export const BUTTON_MIDDLE = 274;

export const KEY = {
  esc: 1,
  tab: 15,
  enter: 28,
  backspace: 14,
  ctrl: 29,
  shift: 42,
  alt: 56,
  up: 103,
  left: 105,
  right: 106,
  down: 108,
  del: 111,
  super: 125,
} as const;

/** The latchable modifiers, in the order the key grid shows them. */
export const LATCHABLE: readonly number[] = [KEY.ctrl, KEY.alt, KEY.shift, KEY.super];

const HAPTIC_MS = 8;

/** A short pulse on every click and key tap, where the web view can vibrate. */
export function haptic(): void {
  if (typeof navigator !== "undefined" && typeof navigator.vibrate === "function") {
    try {
      navigator.vibrate(HAPTIC_MS);
    } catch {
      // A web view that refuses vibration simply gives no pulse.
    }
  }
}

function ignore(failure: unknown): void {
  console.debug("On-screen input not delivered:", failure);
}

const SENDERS: { [K in Command["kind"]]: (c: Extract<Command, { kind: K }>) => Promise<unknown> } = {
  motion: (c) => cmd.inputSendMotion(c.dx, c.dy),
  button: (c) => cmd.inputSendButton(c.code, c.pressed),
  scroll: (c) => cmd.inputSendScroll(c.dx, c.dy),
  key: (c) => cmd.inputSendKey(c.code, c.pressed),
  text: (c) => cmd.inputSendText(c.text),
};

/** Sends each command through the command bridge. */
export const bridgeSink: CommandSink = (c) => {
  const send = SENDERS[c.kind] as (c: Command) => Promise<unknown>;
  send(c).catch(ignore);
};

/**
 * Clicks, key taps and chords, with the latched modifiers. A latch applies to the next chord
 * and then lets go, so Ctrl latched and then Esc gives Ctrl+Esc once.
 */
export class Output {
  private latched: number[] = [];
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly sink: CommandSink,
    private readonly pulse: () => void = haptic,
  ) {}

  send(command: Command): void {
    this.sink(command);
  }

  click(button: number): void {
    this.pulse();
    this.sink({ kind: "button", code: button, pressed: true });
    this.sink({ kind: "button", code: button, pressed: false });
  }

  keyTap(code: number): void {
    this.pulse();
    this.sink({ kind: "key", code, pressed: true });
    this.sink({ kind: "key", code, pressed: false });
  }

  chord(code: number, shift = false): void {
    const mods = [...this.latched];
    if (shift && !mods.includes(KEY.shift)) mods.push(KEY.shift);
    for (const m of mods) this.sink({ kind: "key", code: m, pressed: true });
    this.keyTap(code);
    for (const m of [...mods].reverse()) this.sink({ kind: "key", code: m, pressed: false });
    this.setLatched([]);
  }

  latches(): readonly number[] {
    return this.latched;
  }

  hasLatches(): boolean {
    return this.latched.length > 0;
  }

  toggleLatch(code: number): void {
    this.setLatched(this.latched.includes(code) ? this.latched.filter((m) => m !== code) : [...this.latched, code]);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private setLatched(next: number[]): void {
    if (next.length === 0 && this.latched.length === 0) return;
    this.latched = next;
    for (const listener of [...this.listeners]) listener();
  }
}
