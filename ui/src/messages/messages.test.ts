import { describe, expect, test, vi } from "vitest";
import { en } from "./en";
import { pt, ptDirection } from "./pt";
import { resolveLanguage } from "./index";

type Leaf = { path: string; value: unknown };

function leaves(node: unknown, prefix = ""): Leaf[] {
  if (typeof node === "string" || typeof node === "function") return [{ path: prefix, value: node }];
  return Object.entries(node as Record<string, unknown>).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
}

describe("message tables", () => {
  const enLeaves = leaves(en);
  const ptLeaves = leaves(pt);

  test("both tables hold the same 289 keys in the same order, in 19 groups", () => {
    expect(enLeaves).toHaveLength(289);
    expect(ptLeaves.map((l) => l.path)).toEqual(enLeaves.map((l) => l.path));
    expect(Object.keys(en)).toEqual([
      "common", "app", "errors", "keys", "hotkey", "volume", "addMenu", "canvas", "node", "link", "status",
      "actions", "setup", "thisDevice", "device", "sender", "receiver", "pairing", "trackpad",
    ]);
    expect(Object.keys(pt)).toEqual(Object.keys(en));
    const sizes = Object.fromEntries(Object.entries(en).map(([k, v]) => [k, leaves(v).length]));
    expect(sizes).toEqual({
      common: 36, app: 4, errors: 8, keys: 6, hotkey: 4, volume: 1, addMenu: 4, canvas: 21, node: 11, link: 8,
      status: 15, actions: 17, setup: 7, thisDevice: 38, device: 28, sender: 30, receiver: 23, pairing: 6, trackpad: 22,
    });
  });

  test("every entry gives a text, with the same kind in both tables", () => {
    for (const [i, leaf] of enLeaves.entries()) {
      const other = ptLeaves[i];
      expect(typeof other.value, leaf.path).toBe(typeof leaf.value);
      for (const value of [leaf.value, other.value]) {
        const text = typeof value === "function" ? value(...Array(value.length).fill(2)) : value;
        expect(typeof text, leaf.path).toBe("string");
        expect(text.length, leaf.path).toBeGreaterThan(0);
        expect(text, leaf.path).not.toMatch(/undefined|NaN|\[object/);
      }
    }
  });

  test.each([
    [en.common.streams, 1, "1 stream"],
    [en.common.streams, 0, "0 streams"],
    [en.common.streams, 2, "2 streams"],
    [pt.common.streams, 1, "1 transmissão"],
    [pt.common.streams, 3, "3 transmissões"],
    [en.app.online, 1, "1 device online"],
    [en.app.online, 0, "0 devices online"],
    [pt.app.online, 1, "1 dispositivo online"],
    [pt.app.online, 2, "2 dispositivos online"],
    [en.node.moreSteps, 1, "1 more step in this device's settings"],
    [en.node.moreSteps, 2, "2 more steps in this device's settings"],
    [pt.node.moreSteps, 1, "Mais 1 etapa nas configurações deste dispositivo"],
    [pt.node.moreSteps, 0, "Mais 0 etapas nas configurações deste dispositivo"],
  ])("plural %#", (fn, count, text) => {
    expect(fn(count)).toBe(text);
  });

  test("texts with arguments and errors read as given", () => {
    expect(en.errors.invalidIp("1.2.3.256")).toBe('"1.2.3.256" isn\'t a valid IPv4 or IPv6 address.');
    expect(pt.errors.invalidIp("x")).toBe('"x" não é um endereço IPv4 ou IPv6 válido.');
    expect(en.errors.noAutoStartTarget(en.errors.aSender)).toBe(
      "A sender starts automatically, but has no device and receiver to send to.",
    );
    expect(pt.errors.codesDiffered("desk")).toBe(
      "desk foi removido: os códigos não coincidem, então outro dispositivo pode ter respondido no lugar dele.",
    );
    expect(en.keys.names[57]).toBe("Space");
    expect(pt.keys.unknown(99)).toBe("Tecla 99");
  });

  test.each([
    ["up", "para cima"],
    ["down", "para baixo"],
    ["left", "para a esquerda"],
    ["right", "para a direita"],
    ["sideways", "sideways"],
  ])("Portuguese direction %s", (word, text) => {
    expect(ptDirection(word)).toBe(text);
    expect(pt.canvas.aria.nodeMoved(word, 1, 2)).toBe(`Nó selecionado movido ${text}. Nova posição, x: 1, y: 2`);
  });
});

describe("language resolution", () => {
  test.each([
    ["system", "pt-PT", "pt-BR"],
    ["system", "PT-br", "pt-BR"],
    ["system", "pt", "pt-BR"],
    ["system", "en-US", "en"],
    ["system", "", "en"],
    ["system", "es-PT", "en"],
    ["en", "pt-BR", "en"],
    ["pt-BR", "en-US", "pt-BR"],
  ] as const)("choice %s with browser %j gives %s", (choice, tag, want) => {
    expect(resolveLanguage(choice, tag)).toBe(want);
  });
});

describe("stored choice", () => {
  test.each([
    ["en", "en"],
    ["pt-BR", "pt-BR"],
    ["system", "system"],
    ["pt", "system"],
    ["EN", "system"],
    [null, "system"],
  ])("%j reads as %s", async (stored, want) => {
    const { readChoice } = await import("./index");
    if (stored === null) localStorage.removeItem("language");
    else localStorage.setItem("language", stored);
    expect(readChoice()).toBe(want);
  });

  test("an unreadable storage reads as system", async () => {
    const { readChoice } = await import("./index");
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readChoice()).toBe("system");
    spy.mockRestore();
  });
});
