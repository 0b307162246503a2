// Where the canvas's nodes go: the default layout, the placement of nodes that appear while
// the user has arranged others, the single column of touch screens, and what a drag stop or
// a re-arrange stores as `canvas_layout`.
import type { CanvasPosition } from "../backend/records";
import { DEVICE_PREFIX, SELF_ID, type CanvasModel, type ModelNode } from "./model";

export const NODE_WIDTH = 248;
export const REMOTE_X = NODE_WIDTH + 170;
export const STREAM_HEIGHT = 154;
export const STREAM_PITCH = STREAM_HEIGHT + 28;
export const GROUP_GAP = 36;
export const SELF_HEIGHT = 116;
export const SELF_SETUP_EXTRA = 130;
export const SELF_GAP = 44;
export const DEVICE_HEIGHT = 116;
export const DEVICE_ROW_HEIGHT = 34;
export const DEVICE_GAP = 40;
export const COLLISION_GAP = 24;
export const SECTION_HEIGHT = 22;
export const COLUMN_SECTION_GAP = 8;
export const COLUMN_NODE_GAP = 10;
export const MAX_PUSHES = 100;
export const COLUMN_MIN_WIDTH = 240;
export const COLUMN_MARGIN = 60;
export const COLUMN_VIEW = { x: 16, y: 80, zoom: 1 } as const;

export interface Size {
  width: number;
  height: number;
}

export interface Rect extends CanvasPosition, Size {}

export type Positions = Map<string, CanvasPosition>;

export function estimatedHeight(node: ModelNode, model: CanvasModel): number {
  switch (node.kind) {
    case "self":
      return SELF_HEIGHT + (model.inputs.setup.length > 0 ? SELF_SETUP_EXTRA : 0);
    case "sender":
    case "receiver":
      return STREAM_HEIGHT;
    case "device":
      return DEVICE_HEIGHT + DEVICE_ROW_HEIGHT * Math.max(1, node.view.receiverRows.length + node.view.senderRows.length);
    case "section":
      return SECTION_HEIGHT;
  }
}

// Saved coordinates beyond this are no place a user dragged a node to (the backend reads and
// writes up to 3.4e38): such an entry counts as unsaved.
export const MAX_SAVED_COORDINATE = 100_000;

const usable = (p: CanvasPosition | undefined): p is CanvasPosition =>
  !!p &&
  Number.isFinite(p.x) && Number.isFinite(p.y) &&
  Math.abs(p.x) <= MAX_SAVED_COORDINATE && Math.abs(p.y) <= MAX_SAVED_COORDINATE;

/** The saved layout without the entries the canvas cannot show. */
export function usableLayout(saved: Record<string, CanvasPosition>): Record<string, CanvasPosition> {
  return Object.fromEntries(Object.entries(saved).filter(([, p]) => usable(p)));
}

/**
 * `measuredHeight` gives a device node's measured height where known: the stack of
 * discovered devices starts where the estimates centre it, and each device then sits below
 * the one before by that one's real height, so a device grown by an alert pushes the next
 * one down instead of covering it.
 */
export function defaultPositions(
  model: CanvasModel,
  measuredHeight: (id: string) => number | undefined = () => undefined,
): Positions {
  const positions: Positions = new Map();
  const senders = model.nodes.filter((n) => n.kind === "sender");
  const receivers = model.nodes.filter((n) => n.kind === "receiver");
  const devices = model.nodes.filter((n) => n.kind === "device");
  let lastTop: number | null = null;
  senders.forEach((n, i) => {
    lastTop = i * STREAM_PITCH;
    positions.set(n.id, { x: 0, y: lastTop });
  });
  const receiverBase = senders.length * STREAM_PITCH + (senders.length > 0 && receivers.length > 0 ? GROUP_GAP : 0);
  receivers.forEach((n, i) => {
    lastTop = receiverBase + i * STREAM_PITCH;
    positions.set(n.id, { x: 0, y: lastTop });
  });
  const bottom = lastTop === null ? STREAM_HEIGHT : lastTop + STREAM_HEIGHT;
  const self = model.nodes.find((n) => n.kind === "self");
  const selfTop = -((self ? estimatedHeight(self, model) : SELF_HEIGHT) + SELF_GAP);
  if (self) positions.set(self.id, { x: 0, y: selfTop });
  const heights = devices.map((n) => estimatedHeight(n, model));
  const stack = heights.reduce((a, h) => a + h, 0) + DEVICE_GAP * Math.max(0, devices.length - 1);
  let y = (selfTop + bottom) / 2 - stack / 2;
  devices.forEach((n, i) => {
    positions.set(n.id, { x: REMOTE_X, y });
    y += (measuredHeight(n.id) ?? heights[i]!) + DEVICE_GAP;
  });
  return positions;
}

// A node as it stands on the canvas now.
export interface ShownNode {
  position: CanvasPosition;
  measured: Size | null;
}

export interface PlacementState {
  shown: Map<string, ShownNode>;
  dragging: ReadonlySet<string>;
  justRearranged: boolean;
  /**
   * The saved layout has just been read: nodes drawn before it arrived (at their defaults)
   * go to their saved positions.
   */
  layoutJustRead?: boolean;
}

const widened = (r: Rect, by: number): Rect => ({ x: r.x - by, y: r.y - by, width: r.width + 2 * by, height: r.height + 2 * by });
const overlaps = (a: Rect, b: Rect) =>
  a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y;

// Positions in the free layout for every node of the model.
export function placeNodes(model: CanvasModel, state: PlacementState): Positions {
  const defaults = defaultPositions(model, (id) => state.shown.get(id)?.measured?.height);
  const saved = model.inputs.layout;
  const wanted = (id: string) => saved[id] ?? defaults.get(id) ?? { x: 0, y: 0 };
  const result: Positions = new Map();
  if (state.justRearranged) {
    for (const n of model.nodes) result.set(n.id, wanted(n.id));
    return result;
  }
  const inModel = new Map(model.nodes.map((n) => [n.id, n]));
  const size = (id: string): Size => {
    const measured = state.shown.get(id)?.measured;
    if (measured) return measured;
    const node = inModel.get(id);
    return { width: NODE_WIDTH, height: node ? estimatedHeight(node, model) : STREAM_HEIGHT };
  };
  const occupied: Rect[] = [];
  for (const [id, shown] of state.shown) {
    if (inModel.has(id)) occupied.push({ ...shown.position, ...size(id) });
  }
  for (const id of Object.keys(saved)) {
    if (inModel.has(id) && !state.shown.has(id)) occupied.push({ ...saved[id]!, ...size(id) });
  }
  for (const node of model.nodes) {
    const shown = state.shown.get(node.id);
    const dragged = state.dragging.has(node.id);
    if (shown) {
      // This device and the discovered devices without a saved place follow their defaults
      // (the devices' stack with the measured heights).
      const redefault = (node.id === SELF_ID || node.kind === "device") && !saved[node.id] && !dragged;
      const restored = state.layoutJustRead === true && saved[node.id] !== undefined && !dragged;
      result.set(node.id, redefault || restored ? wanted(node.id) : shown.position);
      continue;
    }
    if (node.kind === "device" && !saved[node.id]) {
      result.set(node.id, wanted(node.id));
      continue;
    }
    if (saved[node.id]) {
      result.set(node.id, saved[node.id]!);
      continue;
    }
    const start = wanted(node.id);
    const rect: Rect = { ...start, ...size(node.id) };
    for (let moves = 0; moves < MAX_PUSHES; moves++) {
      const hit = occupied.find((o) => overlaps(widened(rect, COLLISION_GAP), o));
      if (!hit) break;
      rect.y = hit.y + hit.height + COLLISION_GAP;
    }
    occupied.push(rect);
    result.set(node.id, { x: rect.x, y: rect.y });
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Column layout (coarse pointers)

export const columnWidth = (canvasWidth: number) => Math.max(COLUMN_MIN_WIDTH, Math.round(canvasWidth) - COLUMN_MARGIN);

export interface ColumnLayout {
  positions: Positions;
  width: number;
  bottom: number;
}

export function stackColumn(model: CanvasModel, measured: Map<string, Size>, canvasWidth: number): ColumnLayout {
  const positions: Positions = new Map();
  let y = 0;
  let bottom = 0;
  for (const node of model.nodes) {
    if (node.kind === "section") y += COLUMN_SECTION_GAP;
    positions.set(node.id, { x: 0, y });
    const height = measured.get(node.id)?.height ?? estimatedHeight(node, model);
    bottom = y + height;
    y += height + COLUMN_NODE_GAP;
  }
  return { positions, width: columnWidth(canvasWidth), bottom };
}

// The pan limits of the column: from (-16, -80) to the larger of the column's right edge
// plus a margin and the canvas, and of the stack's bottom plus a margin and the canvas.
export function columnPanLimits(layout: ColumnLayout, canvas: Size): [[number, number], [number, number]] {
  return [
    [-COLUMN_VIEW.x, -COLUMN_VIEW.y],
    [Math.max(layout.width + 44, canvas.width - 16), Math.max(layout.bottom + 24, canvas.height - 80)],
  ];
}

// ---------------------------------------------------------------------------------------
// What is stored

// After a drag: keep saved entries whose node is still shown, and those of devices that
// are momentarily not discovered, then the dragged nodes at whole-number positions.
export function dragStopLayout(
  saved: Record<string, CanvasPosition>,
  modelIds: ReadonlySet<string>,
  dragged: { id: string; position: CanvasPosition }[],
): Record<string, CanvasPosition> {
  const layout: Record<string, CanvasPosition> = {};
  for (const [id, position] of Object.entries(usableLayout(saved))) {
    if (modelIds.has(id) || id.startsWith(DEVICE_PREFIX)) layout[id] = position;
  }
  for (const { id, position } of dragged) {
    layout[id] = { x: Math.round(position.x), y: Math.round(position.y) };
  }
  return layout;
}

export const REARRANGE_FIT_DELAY_MS = 50;
export const REARRANGE_FIT_DURATION_MS = 300;
export const rearrangedLayout = (): Record<string, CanvasPosition> => ({});
