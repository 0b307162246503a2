// The hidden text field: the system's on-screen or physical keyboard types into it, and each
// change is turned into what the target must receive. The field always holds at least one
// zero-width space, so a Backspace on an "empty" field still deletes something and is seen.
//
// Changes are compared by code points, never by UTF-16 units: replacing one emoji by another
// shares the first surrogate, and counting units would send one Backspace too many, or a lone
// surrogate that no JSON reader accepts.
import { KEY, type Output } from "./output";
import { usKey } from "./usLayout";

export const ZERO_WIDTH_SPACE = "\u200B";
/** UTF-16 units before the field is emptied again, so it never grows without bound. */
export const TEXT_FIELD_LIMIT = 64;

export interface TextDiff {
  backspaces: number;
  typed: string;
}

export function diffByCodePoints(before: string, after: string): TextDiff {
  const old = Array.from(before);
  const now = Array.from(after);
  let common = 0;
  while (common < old.length && common < now.length && old[common] === now[common]) common++;
  return {
    backspaces: old.length - common,
    typed: now.slice(common).join("").split(ZERO_WIDTH_SPACE).join(""),
  };
}

/** Types a text: line breaks as Enter, characters as text, or as US keys while modifiers are latched. */
export function typeText(text: string, output: Output): void {
  const normalized = text.replace(/\r\n?/g, "\n");
  for (const character of normalized) {
    if (character === "\n") {
      output.chord(KEY.enter);
    } else if (output.hasLatches()) {
      const key = usKey(character);
      if (key) output.chord(key.code, key.shift);
    } else {
      output.send({ kind: "text", text: character });
    }
  }
}

/** The field's remembered content and composition, apart from the DOM element. */
export class TextFieldModel {
  private remembered = ZERO_WIDTH_SPACE;
  private composing = false;

  constructor(private readonly output: Output) {}

  /** The content the field is set to, with the caret after it. */
  reset(): string {
    this.remembered = ZERO_WIDTH_SPACE;
    return this.remembered;
  }

  compositionStart(): void {
    this.composing = true;
  }

  /** Returns the content to put into the field when it must be reset, else null. */
  compositionEnd(content: string): string | null {
    this.composing = false;
    return this.input(content);
  }

  /** Returns the content to put into the field when it must be reset, else null. */
  input(content: string): string | null {
    const { backspaces, typed } = diffByCodePoints(this.remembered, content);
    for (let i = 0; i < backspaces; i++) this.output.keyTap(KEY.backspace);
    if (typed.length > 0) typeText(typed, this.output);
    this.remembered = content;
    if (this.composing) return null;
    if (content.length === 0 || content.length > TEXT_FIELD_LIMIT || /[\r\n]/.test(content)) return this.reset();
    return null;
  }
}
