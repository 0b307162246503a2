// Edges: own edges are right-angled and dotted; edges whose two ends are both on the right
// (the touch-screen column) bow out to the right by a kind's own amount; the rest are smooth
// curves. Active edges carry three running dots unless the user asked for reduced motion.
import { getBezierPath, getSmoothStepPath, Position, type Edge, type EdgeProps } from "@xyflow/react";
import type { EdgeKind, StreamState } from "./model";
import { useReducedMotion } from "./media";

export type CanvasEdgeData = { kind: EdgeKind; state: StreamState };
export type CanvasEdge = Edge<CanvasEdgeData>;

export const BOW: Record<EdgeKind, number> = { own: 0, control: 24, send: 36, receive: 46 };
export const DOT_RUN_S = 1.8;
export const DOT_STAGGER_S = 0.6;

export function rightRightPath(sx: number, sy: number, tx: number, ty: number, c: number): string {
  return `M ${sx},${sy} C ${sx + c},${sy} ${tx + c},${ty} ${tx},${ty}`;
}

export function edgePath(
  kind: EdgeKind,
  p: { sourceX: number; sourceY: number; targetX: number; targetY: number; sourcePosition: Position; targetPosition: Position },
): string {
  if (kind === "own") {
    return getSmoothStepPath({ ...p, borderRadius: 10, offset: 20 })[0];
  }
  if (p.sourcePosition === Position.Right && p.targetPosition === Position.Right) {
    return rightRightPath(p.sourceX, p.sourceY, p.targetX, p.targetY, BOW[kind]);
  }
  return getBezierPath(p)[0];
}

export function CanvasEdgeView({ id, data, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition }: EdgeProps<CanvasEdge>) {
  const reduced = useReducedMotion();
  const kind = data?.kind ?? "own";
  const state = data?.state ?? "idle";
  const d = edgePath(kind, { sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition });
  const dots = state === "active" && kind !== "own" && !reduced;
  return (
    <g className={`canvas-edge ${kind} ${state}`} data-edge-id={id}>
      <path className="canvas-edge-path" d={d} fill="none" />
      {dots &&
        [0, 1, 2].map((i) => (
          <circle key={i} r={3.5} className="canvas-edge-dot">
            <animateMotion dur={`${DOT_RUN_S}s`} begin={`${i * DOT_STAGGER_S}s`} repeatCount="indefinite" path={d} />
          </circle>
        ))}
    </g>
  );
}

export const EDGE_TYPES = { canvas: CanvasEdgeView };
