// The main screen: this device, its senders and receivers and every discovered device on a
// pannable, zoomable canvas. Positions come from the layout rules; a drag stop or a
// re-arrange is stored through the settings patch, which refuses to write until the
// settings have been read.
import "@xyflow/react/dist/style.css";
import "./canvas.css";
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ComponentType,
  type FocusEvent,
  type KeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import {
  Background,
  BackgroundVariant,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  applyNodeChanges,
  useNodesInitialized,
  useReactFlow,
  type Connection,
  type NodeChange,
} from "@xyflow/react";
import { LayoutGrid, Settings } from "lucide-react";
import { useMessages, type Messages } from "../messages";
import { appSettingsStore, patchSettings } from "../stores/appSettings";
import { useStore } from "../stores/store";
import { networkStore } from "../stores/network";
import { addReceiver, addSender, streamStore } from "../stores/stream";
import { AddMenu } from "./AddMenu";
import {
  connectSender,
  dialogOfNode,
  dialogStillShown,
  isValidConnection,
  runNodeAction,
} from "./actions";
import { deviceContent, receiverContent, selfContent, senderContent, type NodeContent } from "../model/content";
import { EDGE_TYPES, type CanvasEdge } from "./edges";
import { flowHandleIds, flowNodeIds, modelConnection } from "./flowIds";
import {
  COLUMN_VIEW,
  NODE_WIDTH,
  REARRANGE_FIT_DELAY_MS,
  REARRANGE_FIT_DURATION_MS,
  columnPanLimits,
  dragStopLayout,
  placeNodes,
  rearrangedLayout,
  stackColumn,
  type ShownNode,
  type Size,
} from "../model/layout";
import { swallowRestOfDoubleClick } from "../widgets/clicks";
import { useCoarsePointer } from "../widgets/media";
import type { CanvasModel, ModelNode, OpenDialog } from "../model/model";
import { CanvasContext, NODE_TYPES, type CanvasContextValue, type CanvasNode } from "./nodes";
import { useCanvasModel } from "../stores/useCanvasModel";

export const MIN_ZOOM = 0.3;
export const MAX_ZOOM = 1.75;
export const CONNECTION_RADIUS = 36;
export const FIT_OPTIONS = { padding: 0.15, maxZoom: 1 };
// Room kept between the toolbar's bottom and the first node when the view is fitted.
const TOOLBAR_CLEARANCE = 8;

/**
 * The fit rule with the toolbar's band kept free: the toolbar floats over the top of the
 * canvas, and a fitted view must put no node (a title, its menu, an action) under it.
 */
export function fitClearOf(toolbarBottom: number, height: number) {
  // The canvas library's own margin per side for a fraction p of the bounds: (h - h/(1+p)) / 2.
  const margin = (height - height / (1 + FIT_OPTIONS.padding)) / 2;
  const top = Math.ceil(Math.max(margin, toolbarBottom + TOOLBAR_CLEARANCE));
  return { ...FIT_OPTIONS, padding: { top: `${top}px` as const, bottom: FIT_OPTIONS.padding, x: FIT_OPTIONS.padding } };
}

export function ariaLabels(t: Messages) {
  const a = t.canvas.aria;
  return {
    "node.a11yDescription.default": a.nodeDescription,
    "node.a11yDescription.keyboardDisabled": a.nodeDescriptionMovable,
    "node.a11yDescription.ariaLiveMessage": ({ direction, x, y }: { direction: string; x: number; y: number }) =>
      a.nodeMoved(direction, x, y),
    "edge.a11yDescription.default": a.edgeDescription,
    "controls.ariaLabel": a.controlPanel,
    "controls.zoomIn.ariaLabel": a.zoomIn,
    "controls.zoomOut.ariaLabel": a.zoomOut,
    "controls.fitView.ariaLabel": a.fitView,
    "handle.ariaLabel": a.handle,
  };
}

export function nodeContents(model: CanvasModel, t: Messages): Map<string, NodeContent> {
  const contents = new Map<string, NodeContent>();
  for (const node of model.nodes) {
    if (node.kind === "self") contents.set(node.id, selfContent(model.inputs, model.views, t));
    else if (node.kind === "sender") contents.set(node.id, senderContent(node.sender, model.inputs, t));
    else if (node.kind === "receiver") contents.set(node.id, receiverContent(node.receiver, model.inputs, t));
    else if (node.kind === "device") contents.set(node.id, deviceContent(node.view, model.inputs, t));
  }
  return contents;
}

// Room kept between something brought into view and the canvas's edge (or the toolbar).
const FOCUS_MARGIN = 12;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * How far to move the view (in window pixels) so that `wanted` lies inside `shown`: nothing
 * when it already does; else the least move, and for a box too large to fit, its top left
 * corner in view.
 */
export function panIntoView(wanted: Box, shown: Box): { dx: number; dy: number } {
  const axis = (lo: number, hi: number, min: number, max: number) => {
    if (lo >= min && hi <= max) return 0;
    if (hi - lo > max - min || lo < min) return min - lo;
    return max - hi;
  };
  return {
    dx: axis(wanted.left, wanted.right, shown.left, shown.right),
    dy: axis(wanted.top, wanted.bottom, shown.top, shown.bottom),
  };
}

// Whether the element shows its focus, as it does when the keyboard gave it (a web view that
// cannot tell says yes).
function focusVisible(el: Element): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return true;
  }
}

// The canvas library knows the nodes by opaque ids; placement and the layout use the model's.
const modelIdOf = (n: CanvasNode): string => n.data.node.id;

const measuredOf = (n: CanvasNode): Size | null =>
  n.measured?.width !== undefined && n.measured.height !== undefined
    ? { width: n.measured.width, height: n.measured.height }
    : null;

function flowNode(
  node: ModelNode,
  content: NodeContent | null,
  position: { x: number; y: number },
  width: number,
  column: boolean,
  previous: CanvasNode | undefined,
  t: Messages,
): CanvasNode {
  const section = node.kind === "section";
  return {
    ...previous,
    id: flowNodeIds.of(node.id),
    type: node.kind,
    position,
    data: { node, content },
    draggable: !column && !section,
    selectable: false,
    connectable: !section,
    focusable: !section,
    deletable: false,
    ariaLabel: content ? t.node.summary(content.title, content.status) : undefined,
    // The library names every node "node" in English; a screen reader is told it in the page's language.
    domAttributes: { "aria-roledescription": t.canvas.aria.nodeRole },
    style: { width },
  };
}

// The dialog shown for the open node. The page passes the dialogs in, so the canvas and the
// dialogs never import each other.
export type NodeDialogView = ComponentType<{ open: OpenDialog; onClose: () => void }>;

function Canvas({ dialog: NodeDialog }: { dialog: NodeDialogView }) {
  const t = useMessages();
  const column = useCoarsePointer();
  const model = useCanvasModel(column);
  const flow = useReactFlow();
  const initialized = useNodesInitialized();
  const [nodes, setNodes] = useState<CanvasNode[]>([]);
  const [open, setOpen] = useState<OpenDialog | null>(null);
  const [arrangeSeq, setArrangeSeq] = useState(0);
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  const area = useRef<HTMLDivElement>(null);
  const toolbar = useRef<HTMLDivElement>(null);
  const dragging = useRef(new Set<string>());
  const rearranged = useRef(false);
  const fitted = useRef(false);
  const settingsRead = useStore(appSettingsStore, (s) => s.read);
  const layoutApplied = useRef(false);
  const modelRef = useRef(model);
  modelRef.current = model;

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const contents = useMemo(() => nodeContents(model, t), [model, t]);

  // The column is stacked again whenever a node's measured height changes.
  const restack = useCallback(
    (list: CanvasNode[]): CanvasNode[] => {
      const measured = new Map<string, Size>();
      for (const n of list) {
        const m = measuredOf(n);
        if (m) measured.set(modelIdOf(n), m);
      }
      const stack = stackColumn(modelRef.current, measured, size.width);
      return list.map((n) => {
        const p = stack.positions.get(modelIdOf(n));
        return p && (p.x !== n.position.x || p.y !== n.position.y) ? { ...n, position: p } : n;
      });
    },
    [size.width],
  );

  // The free layout: where every node of the model goes, from the nodes as they stand now.
  const place = useCallback(
    (prev: CanvasNode[], moment: { justRearranged?: boolean; layoutJustRead?: boolean } = {}) => {
      const shown = new Map<string, ShownNode>();
      for (const n of prev) shown.set(modelIdOf(n), { position: n.position, measured: measuredOf(n) });
      return placeNodes(modelRef.current, { shown, dragging: dragging.current, justRearranged: false, ...moment });
    },
    [],
  );

  useEffect(() => {
    const afterRearrange = rearranged.current;
    rearranged.current = false;
    const layoutJustRead = settingsRead && !layoutApplied.current;
    if (settingsRead) layoutApplied.current = true;
    setNodes((prev) => {
      const byId = new Map(prev.map((n) => [modelIdOf(n), n]));
      if (column) {
        const width = stackColumn(model, new Map(), size.width).width;
        const list = model.nodes.map((node) =>
          flowNode(node, contents.get(node.id) ?? null, byId.get(node.id)?.position ?? { x: 0, y: 0 }, width, true, byId.get(node.id), t),
        );
        return restack(list);
      }
      const positions = place(prev, { justRearranged: afterRearrange, layoutJustRead });
      return model.nodes.map((node) =>
        flowNode(node, contents.get(node.id) ?? null, positions.get(node.id)!, NODE_WIDTH, false, byId.get(node.id), t),
      );
    });
  }, [model, contents, column, size.width, arrangeSeq, restack, place, t, settingsRead]);

  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasNode>[]) => {
      const kept = changes.filter((c) => c.type !== "remove" && c.type !== "add" && c.type !== "replace");
      setNodes((prev) => {
        const next = applyNodeChanges(kept, prev);
        if (!kept.some((c) => c.type === "dimensions")) return next;
        if (column) return restack(next);
        // A node's measured height changed: the devices without a saved place stack again.
        const positions = place(next);
        return next.map((n) => {
          const p = positions.get(modelIdOf(n));
          return p && (p.x !== n.position.x || p.y !== n.position.y) ? { ...n, position: p } : n;
        });
      });
    },
    [column, restack, place],
  );

  // Measured at each fit: the toolbar's height follows the pointer kind and the font.
  const fitOptions = useCallback(() => {
    const bar = toolbar.current;
    const el = area.current;
    if (!bar || !el) return FIT_OPTIONS;
    return fitClearOf(bar.getBoundingClientRect().bottom - el.getBoundingClientRect().top, el.clientHeight);
  }, []);
  const controlsFit = useMemo(() => fitOptions(), [fitOptions, size]);

  useEffect(() => {
    if (!initialized || fitted.current) return;
    fitted.current = true;
    if (column) void flow.setViewport({ ...COLUMN_VIEW });
    else void flow.fitView(fitOptions());
  }, [initialized, column, flow, fitOptions]);

  // The first fit frames what stood before the polls answered (often this device alone):
  // once the first network and stream polls are in (with the saved endpoints the one sync
  // hands back, unless the settings could not be read) and their nodes measured, fit once
  // more, unless the user has moved the view meanwhile.
  const networkPolled = useStore(networkStore, (s) => s.ready);
  const streamsPolled = useStore(streamStore, (s) => s.ready);
  const synced = useStore(streamStore, (s) => s.synced);
  const noSync = useStore(appSettingsStore, (s) => s.loaded && !s.read);
  const polled = networkPolled && streamsPolled && (synced || noSync);
  const userMoved = useRef(false);
  const refitted = useRef(false);
  useEffect(() => {
    if (refitted.current || column || !polled) return;
    const ids = new Set(nodes.map(modelIdOf));
    const allDrawn = model.nodes.every((n) => ids.has(n.id)) && nodes.every((n) => measuredOf(n) !== null);
    if (!allDrawn) return;
    refitted.current = true;
    if (!userMoved.current) void flow.fitView(fitOptions());
  }, [polled, nodes, model, column, flow, fitOptions]);
  const onMoveStart = useCallback((event: unknown) => {
    if (event) userMoved.current = true;
  }, []);

  // The dialog of something that left the canvas closes.
  const shownOpen = dialogStillShown(open, model.nodes);
  useEffect(() => {
    if (open && !shownOpen) setOpen(null);
  }, [open, shownOpen]);

  const edges: CanvasEdge[] = useMemo(() => {
    const list = model.edges.map(
      (e): CanvasEdge => ({
        id: e.id,
        source: flowNodeIds.of(e.source),
        sourceHandle: flowHandleIds.of(e.sourceHandle),
        target: flowNodeIds.of(e.target),
        targetHandle: flowHandleIds.of(e.targetHandle),
        type: "canvas",
        data: { kind: e.kind, state: e.state },
        selectable: false,
        focusable: false,
        deletable: false,
        zIndex: e.state === "idle" ? 0 : 1,
        ariaLabel: e.label,
        domAttributes: { "aria-roledescription": t.canvas.aria.edgeRole },
      }),
    );
    return [...list.filter((e) => e.zIndex === 0), ...list.filter((e) => e.zIndex !== 0)];
  }, [model.edges, t]);

  const context: CanvasContextValue = useMemo(
    () => ({
      t,
      inputs: model.inputs,
      column,
      open: setOpen,
      act: (action, node) => void runNodeAction(action.kind, node, modelRef.current.inputs, setOpen),
    }),
    [t, model.inputs, column],
  );

  const rearrange = () => {
    rearranged.current = true;
    void patchSettings({ canvas_layout: rearrangedLayout() });
    setArrangeSeq((n) => n + 1);
    setTimeout(() => void flow.fitView({ ...fitOptions(), duration: REARRANGE_FIT_DURATION_MS }), REARRANGE_FIT_DELAY_MS);
  };

  const panLimits = useMemo(() => {
    if (!column) return undefined;
    let bottom = 0;
    let width = 0;
    for (const n of nodes) {
      bottom = Math.max(bottom, n.position.y + (n.measured?.height ?? 0));
      width = Math.max(width, Number(n.style?.width ?? 0));
    }
    return columnPanLimits({ positions: new Map(), width, bottom }, size);
  }, [column, nodes, size]);

  // Stable props: the canvas copies every changed prop into its store, which would redraw on
  // each pointer move of a drag.
  const aria = useMemo(() => ariaLabels(t), [t]);
  // Only the first click of a series opens: the rest of a double click lands on the dialog's
  // backdrop (and would close it), or on the node again after its action button went away.
  const onNodeClick = useCallback((event: ReactMouseEvent, n: CanvasNode) => {
    if (event.detail > 1) return;
    const d = dialogOfNode(n.data.node);
    if (!d) return;
    swallowRestOfDoubleClick();
    setOpen(d);
  }, []);
  const onNodeDragStart = useCallback((_: unknown, n: CanvasNode, dragged: CanvasNode[]) => {
    for (const x of [n, ...dragged]) dragging.current.add(modelIdOf(x));
  }, []);
  const onNodeDragStop = useCallback((_: unknown, n: CanvasNode, dragged: CanvasNode[]) => {
    dragging.current.clear();
    const list = dragged.length > 0 ? dragged : [n];
    const ids = new Set(modelRef.current.nodes.map((x) => x.id));
    const layout = dragStopLayout(
      appSettingsStore.get().settings.canvas_layout ?? {},
      ids,
      list.map((x) => ({ id: modelIdOf(x), position: x.position })),
    );
    void patchSettings({ canvas_layout: layout });
  }, []);
  const onConnect = useCallback(
    (c: Connection) => void connectSender(modelConnection(c), modelRef.current.inputs, modelRef.current.views),
    [],
  );
  const validConnection = useCallback(
    (c: Connection | CanvasEdge) => isValidConnection(modelConnection(c), modelRef.current.inputs, modelRef.current.views),
    [],
  );
  // The new endpoint's dialog opens once the add has returned it.
  const addSenderAndOpen = () => void addSender().then((x) => x && setOpen({ kind: "sender", id: x.id }));
  const addReceiverAndOpen = () => void addReceiver().then((x) => x && setOpen({ kind: "receiver", id: x.id }));
  const proOptions = useMemo(() => ({ hideAttribution: true }), []);

  // Enter or Space on a focused node opens its settings, as its name says.
  const onCanvasKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if ((e.key !== "Enter" && e.key !== " ") || e.repeat) return;
    const el = e.target as HTMLElement;
    if (!el.classList.contains("react-flow__node")) return;
    const id = flowNodeIds.modelOf(el.getAttribute("data-id"));
    const n = modelRef.current.nodes.find((x) => x.id === id);
    const d = n ? dialogOfNode(n) : null;
    if (!d) return;
    e.preventDefault();
    setOpen(d);
  };

  // What takes the keyboard focus on the canvas (a node, or one of its buttons and sliders) is
  // brought into view: zoomed in, Tab would otherwise walk through nodes off the screen. The
  // whole node when it fits, else the control; the band under the toolbar is not in view. A
  // press of the pointer moves nothing: the view shifting between press and release would
  // take the click away from what was pressed.
  const onCanvasFocus = (e: FocusEvent<HTMLDivElement>) => {
    const el = e.target as HTMLElement;
    const node = el.closest<HTMLElement>(".react-flow__node");
    const canvasEl = area.current;
    if (!node || !canvasEl || !focusVisible(el)) return;
    // The browser has already scrolled the canvas's boxes to show the focused element; the
    // canvas library undoes that a moment later. Undone first, the view is what is measured.
    for (let p = el.parentElement; p && p !== canvasEl.parentElement; p = p.parentElement) {
      if (p.scrollTop !== 0 || p.scrollLeft !== 0) p.scrollTo({ top: 0, left: 0, behavior: "instant" });
    }
    const r = canvasEl.getBoundingClientRect();
    const bar = toolbar.current?.getBoundingClientRect();
    const shown: Box = {
      left: r.left + FOCUS_MARGIN,
      top: Math.max(r.top, bar ? bar.bottom : r.top) + FOCUS_MARGIN,
      right: r.right - FOCUS_MARGIN,
      bottom: r.bottom - FOCUS_MARGIN,
    };
    const whole = node.getBoundingClientRect();
    const fits = whole.width <= shown.right - shown.left && whole.height <= shown.bottom - shown.top;
    const { dx, dy } = panIntoView(fits ? whole : el.getBoundingClientRect(), shown);
    if (dx === 0 && dy === 0) return;
    const view = flow.getViewport();
    void flow.setViewport({ x: view.x + dx, y: view.y + dy, zoom: view.zoom });
  };

  const close = () => setOpen(null);
  return (
    <CanvasContext.Provider value={context}>
      <div
        className={`device-canvas${column ? " column" : ""}`}
        ref={area}
        data-dialog={shownOpen ? shownOpen.kind + ":" + (shownOpen.kind === "self" ? "" : shownOpen.kind === "device" ? shownOpen.nodeId : shownOpen.id) : ""}
        onKeyDown={onCanvasKey}
        onFocus={onCanvasFocus}
      >
        {/* Before the canvas in the page, so Tab reaches the toolbar before the nodes. Its
            buttons are named by the words they show; what they do is their tooltip. */}
        <div className="canvas-toolbar" ref={toolbar}>
          <button
            type="button"
            className="button primary toolbar-button"
            title={t.canvas.configureThisDevice}
            onClick={() => setOpen({ kind: "self" })}
          >
            <Settings size={16} aria-hidden="true" />
            <span>{t.common.thisDevice}</span>
          </button>
          <AddMenu onAddSender={addSenderAndOpen} onAddReceiver={addReceiverAndOpen} />
          {!column && (
            <button
              type="button"
              className="button toolbar-button icon-only"
              title={t.canvas.rearrange}
              aria-label={t.canvas.rearrange}
              onClick={rearrange}
            >
              <LayoutGrid size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        <ReactFlow<CanvasNode, CanvasEdge>
          nodes={nodes}
          edges={edges}
          nodeTypes={NODE_TYPES}
          edgeTypes={EDGE_TYPES}
          onNodesChange={onNodesChange}
          onNodeClick={onNodeClick}
          onNodeDragStart={onNodeDragStart}
          onNodeDragStop={onNodeDragStop}
          onMoveStart={onMoveStart}
          onConnect={onConnect}
          isValidConnection={validConnection}
          connectionRadius={CONNECTION_RADIUS}
          deleteKeyCode={null}
          autoPanOnNodeFocus={false}
          minZoom={column ? 1 : MIN_ZOOM}
          maxZoom={column ? 1 : MAX_ZOOM}
          zoomOnPinch={!column}
          zoomOnScroll={!column}
          panOnScroll={column}
          zoomOnDoubleClick={false}
          nodesDraggable={!column}
          elementsSelectable={false}
          edgesFocusable={false}
          translateExtent={panLimits}
          ariaLabelConfig={aria}
          colorMode="dark"
          proOptions={proOptions}
        >
          <Background variant={BackgroundVariant.Dots} gap={24} size={1} color="rgba(255, 255, 255, 0.07)" />
          {!column && <Controls position="bottom-right" showInteractive={false} fitViewOptions={controlsFit} />}
        </ReactFlow>
      </div>
      {shownOpen && <NodeDialog open={shownOpen} onClose={close} />}
    </CanvasContext.Provider>
  );
}

export function DeviceCanvas({ dialog }: { dialog: NodeDialogView }) {
  return (
    <ReactFlowProvider>
      <Canvas dialog={dialog} />
    </ReactFlowProvider>
  );
}
