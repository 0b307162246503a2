// One recompute of the canvas for a large set-up: the model, the node contents and the
// placement of every node around the ones already shown.
import { bench, describe } from "vitest";
import { en } from "../messages/en";
import { inputs } from "../model/fixtures";
import { placeNodes, type ShownNode } from "../model/layout";
import { buildModel } from "../model/model";
import { nodeContents } from "./DeviceCanvas";
import { scaleSet } from "../model/scale";

const set = scaleSet();
const modelInputs = inputs({ ...set });
const first = buildModel(modelInputs, en);
const placed = placeNodes(first, { shown: new Map(), dragging: new Set(), justRearranged: false });
const shown = new Map<string, ShownNode>([...placed].map(([id, position]) => [id, { position, measured: { width: 248, height: 160 } }]));

describe("canvas recompute, 50 devices × 3 rows, 20 senders, 20 receivers", () => {
  bench("model", () => {
    buildModel({ ...modelInputs }, en);
  });
  bench("model + contents + placement (all shown)", () => {
    const model = buildModel({ ...modelInputs }, en);
    nodeContents(model, en);
    placeNodes(model, { shown, dragging: new Set(), justRearranged: false });
  });
  bench("model + placement of every node from nothing", () => {
    const model = buildModel({ ...modelInputs }, en);
    placeNodes(model, { shown: new Map(), dragging: new Set(), justRearranged: false });
  });
});
