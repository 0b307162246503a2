import { describe, expect, test } from "vitest";
import { en } from "../messages/en";
import { device, inputs, receiver, sender } from "./fixtures";
import {
  columnPanLimits,
  dragStopLayout,
  placeNodes,
  rearrangedLayout,
  stackColumn,
  usableLayout,
  type PlacementState,
  type ShownNode,
} from "./layout";
import { buildModel, type ModelInputs, type SetupItem } from "./model";

const setupItem: SetupItem = { key: "listen", role: "target", blocking: true, message: "x", action: null };
const oneRowDevice = device({ hostname: "peer", receivers: [{ id: "rx-a", label: "A" }] });
const nothingShown: PlacementState = { shown: new Map(), dragging: new Set(), justRearranged: false };

function place(o: Partial<ModelInputs>, state: Partial<PlacementState> = {}) {
  const positions = placeNodes(buildModel(inputs(o), en), { ...nothingShown, ...state });
  return Object.fromEntries([...positions].map(([id, p]) => [id, [p.x, p.y]]));
}

const shown = (entries: [string, number, number, number | null][]) =>
  new Map<string, ShownNode>(
    entries.map(([id, x, y, h]) => [id, { position: { x, y }, measured: h === null ? null : { width: 248, height: h } }]),
  );

describe("layout figures", () => {
  test.each([
    ["this device and one device with one row", { devices: [oneRowDevice] }, {}, { self: [0, -160], "device:peer": [418, -78] }],
    [
      "two senders then one receiver after the group gap; the device centres on the column ending at 554",
      { senders: [sender({ id: "tx-1" }), sender({ id: "tx-2" })], receivers: [receiver({ id: "rx-1" })], devices: [device()] },
      {},
      { self: [0, -160], "tx-1": [0, 0], "tx-2": [0, 182], "rx-1": [0, 400], "device:peer": [418, (-160 + 554) / 2 - 75] },
    ],
    [
      "two devices stack with 40 between them around the middle",
      { devices: [device({ hostname: "a", ip: "1" }), device({ hostname: "b", ip: "2", receivers: [{ id: "r1", label: "" }, { id: "r2", label: "" }] })] },
      {},
      { self: [0, -160], "device:a": [418, -3 - (150 + 40 + 184) / 2], "device:b": [418, -3 - (150 + 40 + 184) / 2 + 190] },
    ],
    ["a non-empty set-up list makes this device taller", { setup: [setupItem] }, {}, { self: [0, -290] }],
    [
      "a new sender pushed below the shown receiver",
      { senders: [sender({ id: "tx-1" })], receivers: [receiver({ id: "rx-1" })] },
      { shown: shown([["self", 0, -160, 116], ["rx-1", 0, 0, 154]]) },
      { self: [0, -160], "tx-1": [0, 178], "rx-1": [0, 0] },
    ],
    [
      "this device without a saved place follows its default when the set-up list appears",
      { setup: [setupItem] },
      { shown: shown([["self", 0, -160, 116]]) },
      { self: [0, -290] },
    ],
    [
      "this device being dragged stays where it is",
      { setup: [setupItem] },
      { shown: shown([["self", 5, -160, 116]]), dragging: new Set(["self"]) },
      { self: [5, -160] },
    ],
    [
      "this device with a saved place stays there",
      { setup: [setupItem], layout: { self: { x: 7, y: -500 } } },
      { shown: shown([["self", 7, -500, 116]]) },
      { self: [7, -500] },
    ],
    [
      "saved positions win over defaults and count as occupied",
      { senders: [sender({ id: "tx-1" }), sender({ id: "tx-2" })], layout: { "tx-1": { x: 0, y: 182 } } },
      {},
      { self: [0, -160], "tx-1": [0, 182], "tx-2": [0, 182 + 154 + 24] },
    ],
    [
      "discovered devices without a saved place stack with their measured heights",
      { devices: [device({ hostname: "a", ip: "1" }), device({ hostname: "b", ip: "2" }), device({ hostname: "c", ip: "3" })], layout: { "device:c": { x: 900, y: 9 } } },
      { shown: shown([["device:a", 418, 0, 300], ["device:b", 418, 190, 150], ["device:c", 900, 9, 150]]) },
      { self: [0, -160], "device:a": [418, -3 - (3 * 150 + 2 * 40) / 2], "device:b": [418, -3 - (3 * 150 + 2 * 40) / 2 + 340], "device:c": [900, 9] },
    ],
    [
      "nodes drawn before the saved layout was read go to their saved places",
      { senders: [sender({ id: "tx-1" })], layout: { self: { x: 7, y: -500 }, "tx-1": { x: 50, y: 60 } } },
      { shown: shown([["self", 0, -160, 116], ["tx-1", 0, 0, 154]]), layoutJustRead: true },
      { self: [7, -500], "tx-1": [50, 60] },
    ],
    [
      "after that a shown node keeps its place",
      { senders: [sender({ id: "tx-1" })], layout: { "tx-1": { x: 50, y: 60 } } },
      { shown: shown([["self", 0, -160, 116], ["tx-1", 0, 0, 154]]) },
      { self: [0, -160], "tx-1": [0, 0] },
    ],
    [
      "right after a re-arrange the defaults are taken as they are",
      { senders: [sender({ id: "tx-1" })], receivers: [receiver({ id: "rx-1" })] },
      { shown: shown([["self", 50, 50, 116], ["rx-1", 0, 0, 154]]), justRearranged: true },
      { self: [0, -160], "tx-1": [0, 0], "rx-1": [0, 218] },
    ],
  ] as [string, Partial<ModelInputs>, Partial<PlacementState>, Record<string, number[]>][])("%s", (_name, o, state, expected) => {
    expect(place(o, state)).toEqual(expected);
  });

  test("a push stops after 100 moves", () => {
    const receivers = Array.from({ length: 120 }, (_, i) => receiver({ id: `rx-${i}` }));
    const entries = receivers.map((r, i): [string, number, number, number] => [r.id, 0, i * 100, 80]);
    const positions = place({ receivers, senders: [sender({ id: "tx-new" })] }, { shown: shown(entries) });
    // Each push lands 24 below the rectangle it hit: 100 pushes end on the 100th rectangle.
    expect(positions["tx-new"]).toEqual([0, 99 * 100 + 80 + 24]);
  });
});

describe("column layout", () => {
  test("stacks this device, sections and nodes with the gaps, measured heights first", () => {
    const model = buildModel(
      inputs({ column: true, senders: [sender({ id: "tx-1" })], receivers: [receiver({ id: "rx-1" })], devices: [device()] }),
      en,
    );
    const measured = new Map([["self", { width: 300, height: 100 }]]);
    const column = stackColumn(model, measured, 359.6);
    const at = Object.fromEntries([...column.positions].map(([id, p]) => [id, [p.x, p.y]]));
    // self 0..100; +10, +8 heading 118..140; +10 sender 150..304; +10, +8 heading 322..344; receiver 354..508;
    // +10, +8 heading 526..548; device 558..708
    expect(at).toEqual({
      self: [0, 0],
      "section:sending": [0, 118],
      "tx-1": [0, 150],
      "section:receiving": [0, 322],
      "rx-1": [0, 354],
      "section:devices": [0, 526],
      "device:peer": [0, 558],
    });
    expect(column.width).toBe(300);
    expect(column.bottom).toBe(708);
    expect(columnPanLimits(column, { width: 360, height: 640 })).toEqual([[-16, -80], [344, 732]]);
    expect(columnPanLimits(column, { width: 360, height: 1000 })).toEqual([[-16, -80], [344, 920]]);
  });

  test.each([
    [200, 240],
    [299.5, 240],
    [400.4, 340],
  ])("canvas width %d gives a node width of %d", (canvas, width) => {
    expect(stackColumn(buildModel(inputs({ column: true }), en), new Map(), canvas).width).toBe(width);
  });
});

describe("what is stored", () => {
  test("a drag stop: whole numbers, removed endpoints dropped, absent devices kept", () => {
    const saved = {
      self: { x: 1, y: 2 },
      "tx-removed": { x: 3, y: 4 },
      "device:away": { x: 5, y: 6 },
      "tx-1": { x: 0, y: 0 },
    };
    const layout = dragStopLayout(saved, new Set(["self", "tx-1", "tx-2"]), [
      { id: "tx-2", position: { x: 10.4, y: -20.6 } },
      { id: "tx-1", position: { x: 0.5, y: 99.49 } },
    ]);
    expect(layout).toEqual({ self: { x: 1, y: 2 }, "device:away": { x: 5, y: 6 }, "tx-1": { x: 1, y: 99 }, "tx-2": { x: 10, y: -21 } });
  });

  test("saved positions that are not finite or absurdly far count as unsaved, in placement and after a drag", () => {
    const saved = {
      self: { x: 3.4e38, y: 3.4e38 },
      "tx-1": { x: Number.NaN, y: 0 },
      "tx-2": { x: 0, y: Number.POSITIVE_INFINITY },
      "tx-3": { x: -100001, y: 0 },
      "tx-4": { x: -100000, y: 100000 },
    };
    expect(usableLayout(saved)).toEqual({ "tx-4": { x: -100000, y: 100000 } });
    const layout = dragStopLayout(saved, new Set(["self", "tx-1", "tx-2", "tx-3", "tx-4"]), [{ id: "tx-1", position: { x: 1, y: 2 } }]);
    expect(layout).toEqual({ "tx-4": { x: -100000, y: 100000 }, "tx-1": { x: 1, y: 2 } });
  });

  test("a re-arrange clears every saved position, devices included", () => {
    expect(rearrangedLayout()).toEqual({});
  });
});
