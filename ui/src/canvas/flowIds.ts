// The canvas library writes node and handle ids unescaped into the selectors it looks
// handles up with, and those ids would otherwise carry peer text (host names, receiver ids):
// one quotation mark in a host name and every pointer move of a drag-to-connect throws. The
// library gets opaque ids; the model ids (the keys of `canvas_layout`) stay in the model.
import type { Connection } from "./actions";

/** A two-way map between model ids and opaque ids, kept for the life of the page. */
export class OpaqueIds {
  private readonly opaque = new Map<string, string>();
  private readonly model = new Map<string, string>();

  constructor(private readonly prefix: string) {}

  of(modelId: string): string {
    let id = this.opaque.get(modelId);
    if (id === undefined) {
      id = this.prefix + (this.opaque.size + 1);
      this.opaque.set(modelId, id);
      this.model.set(id, modelId);
    }
    return id;
  }

  modelOf(id: string | null | undefined): string | null {
    return id == null ? null : (this.model.get(id) ?? null);
  }
}

export const flowNodeIds = new OpaqueIds("n");
export const flowHandleIds = new OpaqueIds("h");

/** A connection the canvas library reports, in model ids. */
export function modelConnection(c: Connection): Connection {
  return {
    source: flowNodeIds.modelOf(c.source),
    sourceHandle: flowHandleIds.modelOf(c.sourceHandle),
    target: flowNodeIds.modelOf(c.target),
    targetHandle: flowHandleIds.modelOf(c.targetHandle),
  };
}
