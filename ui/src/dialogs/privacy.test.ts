import { describe, expect, test } from "vitest";
import { parsePolicy, spans } from "./privacy";
import { POLICY_TEXT } from "./privacyText";

describe("privacy policy blocks", () => {
  test("title, subheading, list and paragraph in order", () => {
    const policy = parsePolicy(
      "#  The title\n\nA **bold** start.\nSame paragraph.\n  \t\n## Heading two\n\n- one\n- two **b**\n  continued\n\n\n\nLast",
    );
    expect(policy.title).toBe("The title");
    expect(policy.blocks).toEqual([
      {
        kind: "paragraph",
        spans: [
          { text: "A ", bold: false },
          { text: "bold", bold: true },
          { text: " start.\nSame paragraph.", bold: false },
        ],
      },
      { kind: "heading", text: "Heading two" },
      {
        kind: "list",
        items: [
          [{ text: "one", bold: false }],
          [
            { text: "two ", bold: false },
            { text: "b", bold: true },
            { text: "\n  continued", bold: false },
          ],
        ],
      },
      { kind: "paragraph", spans: [{ text: "Last", bold: false }] },
    ]);
  });

  test.each([
    ["no marks", [{ text: "no marks", bold: false }]],
    ["**all**", [{ text: "all", bold: true }]],
    ["a **b** c **d**", [
      { text: "a ", bold: false }, { text: "b", bold: true }, { text: " c ", bold: false }, { text: "d", bold: true },
    ]],
    ["odd ** mark", [{ text: "odd ** mark", bold: false }]],
    ["**x** and ** left", [{ text: "x", bold: true }, { text: " and ** left", bold: false }]],
    ["empty ****!", [{ text: "empty ", bold: false }, { text: "!", bold: false }]],
  ])("bold runs in %j", (text, want) => {
    expect(spans(text)).toEqual(want);
  });

  test("markup in the text stays text", () => {
    const policy = parsePolicy("# <b>T</b>\n\n<img src=x onerror=alert(1)>\n\n- <script>x</script>");
    expect(policy.title).toBe("<b>T</b>");
    expect(policy.blocks).toEqual([
      { kind: "paragraph", spans: [{ text: "<img src=x onerror=alert(1)>", bold: false }] },
      { kind: "list", items: [[{ text: "<script>x</script>", bold: false }]] },
    ]);
  });

  test("a hyphen without a blank is a paragraph, a list line without one continues the item", () => {
    expect(parsePolicy("T\n\n-not a list").blocks).toEqual([
      { kind: "paragraph", spans: [{ text: "-not a list", bold: false }] },
    ]);
    expect(parsePolicy("T\n\n- a\n-b").blocks).toEqual([{ kind: "list", items: [[{ text: "a\n-b", bold: false }]] }]);
  });

  test.each(Object.entries(POLICY_TEXT))("the %s policy has a title, headings, lists and only paired marks", (_lang, text) => {
    const policy = parsePolicy(text);
    expect(policy.title.length).toBeGreaterThan(0);
    expect(policy.title.startsWith("#")).toBe(false);
    const kinds = new Set(policy.blocks.map((b) => b.kind));
    expect([...kinds].sort()).toEqual(["heading", "list", "paragraph"]);
    const texts = policy.blocks.flatMap((b) =>
      b.kind === "heading" ? [b.text] : b.kind === "list" ? b.items.flat().map((s) => s.text) : b.spans.map((s) => s.text),
    );
    for (const t of texts) expect(t).not.toContain("**");
  });

  test("both languages have the same structure", () => {
    const shape = (text: string) =>
      parsePolicy(text).blocks.map((b) => (b.kind === "list" ? `list:${b.items.length}` : b.kind));
    expect(shape(POLICY_TEXT["pt-BR"])).toEqual(shape(POLICY_TEXT.en));
  });
});
