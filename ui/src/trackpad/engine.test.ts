import { beforeEach, describe, expect, test } from "vitest";
import { GestureEngine, type FrameScheduler } from "./gesture";
import { Output, type Command } from "./output";
import { diffByCodePoints, TextFieldModel, ZERO_WIDTH_SPACE } from "./textField";
import { usKey } from "./usLayout";

class Frames implements FrameScheduler {
  private next = 1;
  pending = new Map<number, () => void>();
  request(callback: () => void): number {
    const id = this.next++;
    this.pending.set(id, callback);
    return id;
  }
  cancel(handle: number): void {
    this.pending.delete(handle);
  }
  run(): void {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const callback of due) callback();
  }
}

let sent: Command[];
let pulses: number;
let clock: number;
let frames: Frames;
let output: Output;
let engine: GestureEngine;

beforeEach(() => {
  sent = [];
  pulses = 0;
  clock = 1000;
  frames = new Frames();
  output = new Output((c) => sent.push(c), () => pulses++);
  engine = new GestureEngine(output, () => clock, frames);
});

const button = (code: number, pressed: boolean): Command => ({ kind: "button", code, pressed });
const key = (code: number, pressed: boolean): Command => ({ kind: "key", code, pressed });
const click = (code: number) => [button(code, true), button(code, false)];
const tap = (code: number) => [key(code, true), key(code, false)];

/** One finger: down, moves by the steps, each `stepMs` apart, then up. */
function stroke(id: number, steps: [number, number][], totalMs: number) {
  let x = 100;
  let y = 100;
  engine.down(id, x, y);
  for (const [dx, dy] of steps) {
    clock += totalMs / (steps.length + 1);
    x += dx;
    y += dy;
    engine.move(id, x, y);
  }
  clock += totalMs / (steps.length + 1);
  engine.up(id);
}

describe("gesture engine", () => {
  test.each([
    ["150 ms moving 5 px clicks", [[3, 4]] as [number, number][], 150, true],
    ["150 ms without moving clicks", [], 150, true],
    ["220 ms still counts as a tap", [], 220, true],
    ["230 ms is too long for a tap", [], 230, false],
    ["150 ms moving 9 px only moves", [[9, 0]] as [number, number][], 150, false],
    ["8 px in steps is still a tap", [[4, 0], [0, 4]] as [number, number][], 100, true],
  ])("one finger: %s", (_name, steps, ms, clicks) => {
    stroke(1, steps, ms);
    frames.run();
    const clicksSent = sent.filter((c) => c.kind === "button");
    expect(clicksSent).toEqual(clicks ? click(272) : []);
    expect(pulses).toBe(clicks ? 1 : 0);
    expect(sent.some((c) => c.kind === "motion")).toBe(steps.length > 0);
  });

  test.each([
    ["two fingers give the right button", 2, 273, 16],
    ["three fingers give the middle button", 3, 274, 24],
  ])("%s", (_name, fingers, code, allowedTravel) => {
    for (let id = 1; id <= fingers; id++) engine.down(id, 10 * id, 10);
    // Travel shared among the fingers up to the allowance still counts as a tap.
    for (let id = 1; id <= fingers; id++) engine.move(id, 10 * id + allowedTravel / fingers, 10);
    clock += 200;
    for (let id = 1; id <= fingers; id++) engine.up(id);
    frames.run();
    expect(sent.filter((c) => c.kind === "button")).toEqual(click(code));
  });

  test("two fingers moving more than 16 px in all do not click", () => {
    engine.down(1, 0, 0);
    engine.down(2, 50, 0);
    engine.move(1, 0, 9);
    engine.move(2, 50, 9);
    clock += 100;
    engine.up(1);
    engine.up(2);
    expect(sent.filter((c) => c.kind === "button")).toEqual([]);
  });

  test("a tap then a touch within 300 ms that moves past 8 px drags, and the next touch does not", () => {
    stroke(1, [], 100);
    expect(sent).toEqual(click(272));
    sent.length = 0;
    clock += 250;
    engine.down(2, 100, 100);
    engine.move(2, 105, 100);
    expect(sent).toEqual([]);
    engine.move(2, 110, 100);
    expect(sent).toEqual([button(272, true)]);
    frames.run();
    expect(sent[1]?.kind).toBe("motion");
    clock += 50;
    engine.up(2);
    expect(sent.at(-1)).toEqual(button(272, false));

    sent.length = 0;
    clock += 50;
    stroke(3, [[10, 0]], 100);
    frames.run();
    expect(sent.filter((c) => c.kind === "button")).toEqual([]);
  });

  test("a touch later than 300 ms after a tap does not drag", () => {
    stroke(1, [], 100);
    sent.length = 0;
    clock += 300;
    stroke(2, [[10, 0], [10, 0]], 100);
    expect(sent.filter((c) => c.kind === "button")).toEqual([]);
  });

  test("a double tap without movement gives two left clicks", () => {
    stroke(1, [], 80);
    clock += 100;
    stroke(2, [], 80);
    expect(sent).toEqual([...click(272), ...click(272)]);
  });

  test("a cancelled pointer ends a drag with the button released", () => {
    stroke(1, [], 100);
    clock += 100;
    engine.down(2, 0, 0);
    engine.move(2, 20, 0);
    expect(sent.at(-1)).toEqual(button(272, true));
    engine.up(2);
    expect(sent.at(-1)).toEqual(button(272, false));
  });

  test.each([
    [20, 72],
    [40, 168],
    [-20, -72],
    [5, 9],
  ])("a %i px step moves the target by %f", (step, units) => {
    engine.down(1, 0, 0);
    engine.move(1, step, 0);
    frames.run();
    expect(sent).toHaveLength(1);
    const motion = sent[0] as Extract<Command, { kind: "motion" }>;
    expect(motion.kind).toBe("motion");
    expect(motion.dx).toBeCloseTo(units, 9);
    expect(motion.dy).toBe(0);
  });

  test("two fingers scroll by 15 per finger event: down as moved, right reversed", () => {
    engine.down(1, 0, 0);
    engine.down(2, 50, 0);
    engine.move(1, 0, 10);
    frames.run();
    engine.move(2, 60, 0);
    frames.run();
    expect(sent).toEqual([
      { kind: "scroll", dx: 0, dy: 15 },
      { kind: "scroll", dx: -15, dy: 0 },
    ]);
  });

  test("three fingers move nothing", () => {
    for (const id of [1, 2, 3]) engine.down(id, 0, 0);
    engine.move(1, 30, 30);
    frames.run();
    expect(sent).toEqual([]);
  });

  test("all movement of one frame goes out as one motion and one scroll", () => {
    engine.down(1, 0, 0);
    for (let i = 1; i <= 100; i++) engine.move(1, i, 0);
    engine.down(2, 0, 0);
    for (let i = 1; i <= 100; i++) engine.move(2, 0, i);
    expect(frames.pending.size).toBe(1);
    frames.run();
    expect(sent.map((c) => c.kind)).toEqual(["motion", "scroll"]);
    expect((sent[0] as { dx: number }).dx).toBeCloseTo(100 * 1.2 * 1.1, 9);
    expect((sent[1] as { dy: number }).dy).toBeCloseTo(150, 9);
  });

  test("closing drops a flush still waiting for its frame", () => {
    engine.down(1, 0, 0);
    engine.move(1, 10, 0);
    engine.close();
    frames.run();
    expect(sent).toEqual([]);
  });

  test("closing during a drag lets go of the left button", () => {
    engine.down(1, 0, 0);
    engine.up(1);
    sent.length = 0;
    clock += 100;
    engine.down(1, 0, 0);
    engine.move(1, 20, 0);
    engine.close();
    frames.run();
    expect(sent).toEqual([
      { kind: "button", code: 272, pressed: true },
      { kind: "button", code: 272, pressed: false },
    ]);
  });

  test("moves of a pointer that was never down are ignored", () => {
    engine.move(7, 50, 50);
    engine.up(7);
    frames.run();
    expect(sent).toEqual([]);
  });
});

describe("US layout", () => {
  test.each([
    ["a", 30, false], ["A", 30, true], ["q", 16, false], ["M", 50, true], ["1", 2, false], ["0", 11, false],
    ["!", 2, true], [")", 11, true], ["@", 3, true], ["-", 12, false], ["_", 12, true], ["=", 13, false],
    ["+", 13, true], ["[", 26, false], ["{", 26, true], ["]", 27, false], ["}", 27, true], [";", 39, false],
    [":", 39, true], ["'", 40, false], ['"', 40, true], ["`", 41, false], ["~", 41, true], ["\\", 43, false],
    ["|", 43, true], [",", 51, false], ["<", 51, true], [".", 52, false], [">", 52, true], ["/", 53, false],
    ["?", 53, true], [" ", 57, false], ["^", 7, true], ["*", 9, true],
  ])("%j is key %i, shift %s", (character, code, shift) => {
    expect(usKey(character)).toEqual({ code, shift });
  });

  test.each(["é", "ç", "€", "😀", "\t", "ß"])("%j has no key", (character) => {
    expect(usKey(character)).toBeNull();
  });
});

describe("text field", () => {
  let field: TextFieldModel;
  let content: string;
  beforeEach(() => {
    field = new TextFieldModel(output);
    content = field.reset();
  });

  /** What the field reports after an edit, with a reset applied the way the overlay applies it. */
  function edit(next: string): string | null {
    const reset = field.input(next);
    content = reset ?? next;
    return reset;
  }

  test("Ctrl latched: c gives Ctrl+C and lets go; C adds Shift after Ctrl", () => {
    output.toggleLatch(29);
    edit(content + "c");
    expect(sent).toEqual([key(29, true), ...tap(46), key(29, false)]);
    expect(output.latches()).toEqual([]);
    sent.length = 0;
    output.toggleLatch(29);
    edit(content + "C");
    expect(sent).toEqual([key(29, true), key(42, true), ...tap(46), key(42, false), key(29, false)]);
  });

  test("Shift latched and a capital does not press Shift twice", () => {
    output.toggleLatch(42);
    edit(content + "A");
    expect(sent).toEqual([key(42, true), ...tap(30), key(42, false)]);
  });

  test("é is typed as text without a latch and sends nothing with Ctrl latched", () => {
    edit(content + "é");
    expect(sent).toEqual([{ kind: "text", text: "é" }]);
    sent.length = 0;
    output.toggleLatch(29);
    edit(content + "é");
    expect(sent).toEqual([]);
  });

  test("a 100-character paste is typed, then the field is reset", () => {
    const paste = "abcdefghij".repeat(10);
    expect(edit(content + paste)).toBe(ZERO_WIDTH_SPACE);
    expect(sent).toEqual(paste.split("").map((text) => ({ kind: "text", text })));
    sent.length = 0;
    edit(content + "z");
    expect(sent).toEqual([{ kind: "text", text: "z" }]);
  });

  test.each([
    ["line feed", "ab\ncd"],
    ["carriage return and line feed", "ab\r\ncd"],
    ["carriage return", "ab\rcd"],
  ])("a %s gives one Enter at the break and a reset", (_name, paste) => {
    expect(edit(content + paste)).toBe(ZERO_WIDTH_SPACE);
    expect(sent).toEqual([
      { kind: "text", text: "a" },
      { kind: "text", text: "b" },
      ...tap(28),
      { kind: "text", text: "c" },
      { kind: "text", text: "d" },
    ]);
  });

  test("Enter uses a latched modifier once", () => {
    output.toggleLatch(56);
    edit(content + "\n");
    expect(sent).toEqual([key(56, true), ...tap(28), key(56, false)]);
    expect(output.latches()).toEqual([]);
  });

  test("deleting the lone zero-width space gives one Backspace and a reset", () => {
    expect(edit("")).toBe(ZERO_WIDTH_SPACE);
    expect(sent).toEqual(tap(14));
  });

  test("an emoji replaced by another gives one Backspace and the new emoji", () => {
    edit(content + "😀");
    sent.length = 0;
    edit(ZERO_WIDTH_SPACE + "😎");
    expect(sent).toEqual([...tap(14), { kind: "text", text: "😎" }]);
  });

  test.each([
    ["same start", "ab", "ac", 1, "c"],
    ["emoji sharing a surrogate", "x😀", "x😎", 1, "😎"],
    ["astral after astral", "😀😀", "😀", 1, ""],
    ["zero-width spaces dropped", "\u200B", "\u200Ba\u200Bb", 0, "ab"],
    ["all new", "abc", "xyz", 3, "xyz"],
  ])("diff: %s", (_name, before, after, backspaces, typed) => {
    expect(diffByCodePoints(before, after)).toEqual({ backspaces, typed });
  });

  test("a composition is typed as it changes and the field is reset only after it ends", () => {
    const base = content;
    field.compositionStart();
    expect(edit(base + "k")).toBeNull();
    expect(edit(base + "ka")).toBeNull();
    expect(edit(base + "か")).toBeNull();
    expect(sent).toEqual([
      { kind: "text", text: "k" },
      { kind: "text", text: "a" },
      ...tap(14),
      ...tap(14),
      { kind: "text", text: "か" },
    ]);
    // A long composition is not cut short by the length limit.
    sent.length = 0;
    expect(edit(base + "か" + "x".repeat(70))).toBeNull();
    expect(sent).toHaveLength(70);
    sent.length = 0;
    expect(field.compositionEnd(base + "か" + "x".repeat(70))).toBe(ZERO_WIDTH_SPACE);
    expect(sent).toEqual([]);
  });

  test("a composition ending on an empty field resets it", () => {
    field.compositionStart();
    edit("");
    expect(sent).toEqual(tap(14));
    expect(field.compositionEnd("")).toBe(ZERO_WIDTH_SPACE);
  });
});
