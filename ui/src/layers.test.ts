// @vitest-environment node
// The floor plan of ui/src: which folder may import which. Every import of every source
// file is read and checked against the table below; a break names the file and the line.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

type Rule = {
  // Folders whose code this folder may import.
  imports: string[];
  // Folders it may import types from only (`import type`, or every member marked `type`).
  types?: string[];
  // No React, no component, no style sheet: nothing but plain TypeScript (tests may use vitest).
  plain?: boolean;
};

// Lowest first. A folder may always import itself; the files at the top of ui/src (main.tsx
// composes the page) may import anything.
const LAYERS: Record<string, Rule> = {
  // The command client: the bridge to the native side, the commands and their records.
  backend: { imports: [], plain: true },
  // The texts; a language change is told to the backend.
  messages: { imports: ["backend"] },
  // The pure view model: plain functions of the records' values, shared by the canvas and the
  // dialogs. It never calls the backend, so it may only name the records' types.
  model: { imports: ["messages"], types: ["backend"], plain: true },
  // The state of the page, polled from the backend; also the hooks that read it as model inputs.
  stores: { imports: ["backend", "messages", "model"] },
  // Reusable widgets and the shared look; the toast reads the stores' errors.
  widgets: { imports: ["messages", "stores"] },
  trackpad: { imports: ["backend", "messages", "stores", "widgets"] },
  // The canvas and the dialogs never import each other: the page hands the canvas its dialog.
  canvas: { imports: ["backend", "messages", "model", "stores", "widgets"] },
  dialogs: { imports: ["backend", "messages", "model", "stores", "widgets", "trackpad"] },
  // The page's frame: the app bar and the slots the page fills.
  frame: { imports: ["messages", "stores", "widgets"] },
};

const SRC = dirname(fileURLToPath(import.meta.url));
const CLAUSE = String.raw`(?:[\w$]+\s*,\s*)?(?:\{[^}]*\}|\*(?:\s+as\s+[\w$]+)?|[\w$]+)`;
const STATEMENT = new RegExp(
  String.raw`^[ \t]*(?:import|export)\s+(type\s+)?(${CLAUSE})\s*from\s*["']([^"']+)["']` +
    String.raw`|^[ \t]*import\s*["']([^"']+)["']` +
    String.raw`|\bimport\(\s*["']([^"']+)["']\s*\)`,
  "gm",
);

interface Import {
  line: number;
  spec: string;
  typeOnly: boolean;
}

function importsOf(text: string): Import[] {
  const found: Import[] = [];
  for (const m of text.matchAll(STATEMENT)) {
    const line = text.slice(0, m.index ?? 0).split("\n").length;
    if (m[3] !== undefined) {
      const clause = m[2];
      const members = clause.startsWith("{") ? clause.slice(1, -1).split(",").map((s) => s.trim()).filter(Boolean) : [];
      const typeOnly = m[1] !== undefined || (members.length > 0 && members.every((s) => s.startsWith("type ")));
      found.push({ line, spec: m[3], typeOnly });
    } else {
      found.push({ line, spec: (m[4] ?? m[5])!, typeOnly: false });
    }
  }
  return found;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

// The folder a file, or an import of a folder's index, belongs to; "." for the top files.
const folderOf = (path: string) => {
  const parts = relative(SRC, path).split(sep);
  return parts.length > 1 || existsSync(join(path, "index.ts")) ? parts[0] : ".";
};

function breaks(file: string, text: string): string[] {
  const from = folderOf(file);
  const name = relative(SRC, file);
  if (from === ".") return [];
  const rule = LAYERS[from];
  if (!rule) return [`${name}: the folder ${from}/ has no row in the layer table`];
  const test = /\.(test|bench)\.tsx?$/.test(file);
  const out: string[] = [];
  if (rule.plain && file.endsWith(".tsx")) out.push(`${name}: ${from}/ holds plain TypeScript, no components`);
  for (const { line, spec, typeOnly } of importsOf(text)) {
    const at = `${name}:${line}: ${from}/ imports "${spec}"`;
    if (!spec.startsWith(".")) {
      if (rule.plain && !(test && spec === "vitest")) out.push(`${at}, but takes no package`);
      continue;
    }
    if (spec.endsWith(".css") && rule.plain) {
      out.push(`${at}, but takes no style sheet`);
      continue;
    }
    const to = folderOf(resolve(dirname(file), spec));
    if (to === from) continue;
    if (rule.imports.includes(to)) continue;
    if (typeOnly && rule.types?.includes(to)) continue;
    const may = rule.types?.includes(to) ? " (types only)" : "";
    out.push(`${at}, and may not import ${to === "." ? "the page's top files" : to + "/"}${may}`);
  }
  return out;
}

describe("layers of ui/src", () => {
  test("the table has no cycle", () => {
    const done = new Set<string>();
    const visit = (layer: string, path: string[]) => {
      expect(path, `cycle ${[...path, layer].join(" -> ")}`).not.toContain(layer);
      if (done.has(layer)) return;
      const rule = LAYERS[layer];
      expect(rule, `${path.at(-1)} names the folder ${layer}, which has no row`).toBeDefined();
      for (const next of [...rule.imports, ...(rule.types ?? [])]) visit(next, [...path, layer]);
      done.add(layer);
    };
    for (const layer of Object.keys(LAYERS)) visit(layer, []);
  });

  test("every import of every source file keeps to the table", () => {
    const files = sources(SRC);
    expect(files).toContain(join(SRC, "main.tsx"));
    const found = files.flatMap((file) => breaks(file, readFileSync(file, "utf8")));
    expect(found).toEqual([]);
  });

  // The reader itself, on the statement forms the sources use.
  test.each([
    ['import { a, b } from "../model/model";', [{ line: 1, spec: "../model/model", typeOnly: false }]],
    ['import type { A } from "../backend/records";', [{ line: 1, spec: "../backend/records", typeOnly: true }]],
    ['import { type A, type B } from "../backend/records";', [{ line: 1, spec: "../backend/records", typeOnly: true }]],
    ['import { type A, b } from "../backend/records";', [{ line: 1, spec: "../backend/records", typeOnly: false }]],
    ['// x\nimport {\n  a,\n  b,\n} from "./x";', [{ line: 2, spec: "./x", typeOnly: false }]],
    ['import * as cmd from "../backend/commands";', [{ line: 1, spec: "../backend/commands", typeOnly: false }]],
    ['import React, { useState } from "react";', [{ line: 1, spec: "react", typeOnly: false }]],
    ['export { a } from "../model/content";\nexport type { B } from "./b";', [
      { line: 1, spec: "../model/content", typeOnly: false },
      { line: 2, spec: "./b", typeOnly: true },
    ]],
    ['import "./look.css";', [{ line: 1, spec: "./look.css", typeOnly: false }]],
    ['const m = await import("../messages");', [{ line: 1, spec: "../messages", typeOnly: false }]],
    ['export const a = 1;\nexport function f() {}', []],
  ] as [string, Import[]][])("reads %j", (text, want) => {
    expect(importsOf(text)).toEqual(want);
  });

  test.each([
    ["model/x.ts", 'import { call } from "../backend/bridge";', 'model/x.ts:1: model/ imports "../backend/bridge", and may not import backend/ (types only)'],
    ["model/x.ts", 'import { useState } from "react";', 'model/x.ts:1: model/ imports "react", but takes no package'],
    ["canvas/x.tsx", 'import { SenderDialog } from "../dialogs/SenderDialog";', 'canvas/x.tsx:1: canvas/ imports "../dialogs/SenderDialog", and may not import dialogs/'],
    ["dialogs/x.tsx", 'import { nodeContents } from "../canvas/DeviceCanvas";', 'dialogs/x.tsx:1: dialogs/ imports "../canvas/DeviceCanvas", and may not import canvas/'],
    ["widgets/x.tsx", 'import type { CanvasModel } from "../model/model";', 'widgets/x.tsx:1: widgets/ imports "../model/model", and may not import model/'],
    ["backend/x.ts", 'import { Badge } from "../widgets/Badge";', 'backend/x.ts:1: backend/ imports "../widgets/Badge", and may not import widgets/'],
    ["views/x.ts", "", "views/x.ts: the folder views/ has no row in the layer table"],
  ])("%s: %j is a break", (file, text, want) => {
    expect(breaks(join(SRC, file), text)).toEqual([want]);
  });

  test("model/ and backend/ hold no component", () => {
    expect(breaks(join(SRC, "model/View.tsx"), "")).toEqual(["model/View.tsx: model/ holds plain TypeScript, no components"]);
    expect(breaks(join(SRC, "model/model.test.ts"), 'import { test } from "vitest";')).toEqual([]);
  });
});
