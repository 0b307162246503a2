// Edges: own edges are right-angled and dotted; edges whose two ends are both on the right
// (the touch-screen column) bow out to the right by a kind's own amount; the rest are smooth
// curves. Active edges glow through a wide faint stroke under the line (a blur filter costs
// a repaint of every edge per frame) and carry three running dots unless the user asked for
// reduced motion. The dots are one dashed stroke whose period is a third of the path: moving
// the dashes by one period every 0.6 s runs each dot along the path in 1.8 s, 0.6 s after the
// one before, at the cost of one animated property per edge.
import { useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { getBezierPath, getSmoothStepPath, Position, type Edge, type EdgeProps } from "@xyflow/react";
import type { EdgeKind, StreamState } from "../model/model";
import { useReducedMotion } from "../widgets/media";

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
      {state === "active" && kind !== "own" && <path className="canvas-edge-glow" d={d} fill="none" />}
      <path className="canvas-edge-path" d={d} fill="none" />
      {dots && <RunningDots d={d} />}
    </g>
  );
}

function RunningDots({ d }: { d: string }) {
  const path = useRef<SVGPathElement>(null);
  const [length, setLength] = useState(0);
  useLayoutEffect(() => {
    const el = path.current;
    if (el && typeof el.getTotalLength === "function") setLength(el.getTotalLength());
  }, [d]);
  const period = length / 3;
  const style = {
    "--dot-period": `${period}px`,
    strokeDasharray: `0.001 ${Math.max(period - 0.001, 0.001)}`,
    animationDuration: `${DOT_STAGGER_S}s`,
  } as CSSProperties;
  return <path ref={path} className="canvas-edge-dots" d={d} fill="none" style={length > 0 ? style : { opacity: 0 }} />;
}

export const EDGE_TYPES = { canvas: CanvasEdgeView };
