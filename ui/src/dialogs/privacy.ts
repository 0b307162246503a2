// The privacy policy is kept as plain text with a few marks and drawn as elements, never
// as markup: blocks at blank lines; the first is the title ("# "), "## " starts a
// subheading, "- " a bulleted list; **text** is bold inside paragraphs and items.

export interface Span {
  text: string;
  bold: boolean;
}

export type PolicyBlock =
  | { kind: "heading"; text: string }
  | { kind: "paragraph"; spans: Span[] }
  | { kind: "list"; items: Span[][] };

export interface Policy {
  title: string;
  blocks: PolicyBlock[];
}

// Bold runs between pairs of "**"; an unpaired "**" stays as written.
export function spans(text: string): Span[] {
  const out: Span[] = [];
  let at = 0;
  for (;;) {
    const open = text.indexOf("**", at);
    const close = open < 0 ? -1 : text.indexOf("**", open + 2);
    if (close < 0) {
      if (at < text.length) out.push({ text: text.slice(at), bold: false });
      return out;
    }
    if (open > at) out.push({ text: text.slice(at, open), bold: false });
    if (close > open + 2) out.push({ text: text.slice(open + 2, close), bold: true });
    at = close + 2;
  }
}

export function parsePolicy(text: string): Policy {
  const blocks = text
    .trim()
    .split(/\n\s*\n/)
    .filter((b) => b.trim() !== "");
  const title = (blocks.shift() ?? "").replace(/^#\s*/, "");
  return {
    title,
    blocks: blocks.map((block): PolicyBlock => {
      if (block.startsWith("## ")) return { kind: "heading", text: block.slice(3) };
      if (block.startsWith("- ")) {
        return { kind: "list", items: block.split(/\n(?=- )/).map((item) => spans(item.slice(2))) };
      }
      return { kind: "paragraph", spans: spans(block) };
    }),
  };
}
