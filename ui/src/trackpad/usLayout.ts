// A character's key on a US keyboard. Used only while modifiers are latched: Ctrl+C must reach
// the target as the C key with Ctrl held, not as a typed "c", so the character is turned back
// into the key that gives it.
export interface UsKey {
  code: number;
  shift: boolean;
}

const ROWS: [string, number][] = [["1234567890", 2], ["qwertyuiop", 16], ["asdfghjkl", 30], ["zxcvbnm", 44]];

const UNSHIFTED = new Map<string, number>([
  ["-", 12], ["=", 13], ["[", 26], ["]", 27], [";", 39], ["'", 40], ["`", 41], ["\\", 43],
  [",", 51], [".", 52], ["/", 53], [" ", 57],
]);

// Each shifted symbol and the unshifted character on the same key.
const SHIFTED = new Map<string, string>([
  ["!", "1"], ["@", "2"], ["#", "3"], ["$", "4"], ["%", "5"], ["^", "6"], ["&", "7"], ["*", "8"], ["(", "9"],
  [")", "0"], ["_", "-"], ["+", "="], ["{", "["], ["}", "]"], [":", ";"], ['"', "'"], ["~", "`"], ["|", "\\"],
  ["<", ","], [">", "."], ["?", "/"],
]);

function rowKey(character: string): number | null {
  for (const [row, first] of ROWS) {
    const at = row.indexOf(character);
    if (at >= 0 && character.length === 1) return first + at;
  }
  return null;
}

export function usKey(character: string): UsKey | null {
  const lower = character.toLowerCase();
  const inRow = rowKey(lower);
  if (inRow !== null) return { code: inRow, shift: character !== lower };
  const plain = UNSHIFTED.get(character);
  if (plain !== undefined) return { code: plain, shift: false };
  const base = SHIFTED.get(character);
  if (base !== undefined) {
    const code = rowKey(base) ?? UNSHIFTED.get(base);
    if (code !== undefined && code !== null) return { code, shift: true };
  }
  return null;
}
