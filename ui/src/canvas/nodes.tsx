// The canvas's nodes: one frame (icon, title, status, one action, menu, loading veil) and
// the contents of each kind. Buttons and sliders inside a node carry the canvas's no-drag
// and no-pan classes and keep their clicks to themselves, so using them neither moves the
// node nor opens its dialog.
import { createContext, useContext, type ReactNode, type MouseEvent } from "react";
import { Handle, Position, type Node, type NodeProps } from "@xyflow/react";
import { flowHandleIds } from "./flowIds";
import { busyProps } from "../widgets/busy";
import {
  ArrowDown,
  ArrowUp,
  Ellipsis,
  Keyboard,
  LoaderCircle,
  Monitor,
  MousePointer2,
  Play,
  Settings,
  Smartphone,
  Square,
  Undo2,
} from "lucide-react";
import { Badge } from "../widgets/Badge";
import { swallowRestOfDoubleClick } from "../widgets/clicks";
import { VolumeSlider } from "../widgets/sliders";
import type { Messages } from "../messages";
import { confirmTarget, installSetup, retryBackends } from "../stores/input";
import {
  previewReceiverVolume,
  previewSenderVolume,
  updateReceiver,
  updateSender,
} from "../stores/stream";
import { receiverConfig, senderConfig } from "../model/projections";
import type { ActionIcon, NodeAction, NodeContent } from "../model/content";
import { devicePairing } from "../model/content";
import type { OpenDialog } from "../model/model";
import { RX_HANDLE, TX_HANDLE, type ModelInputs, type ModelNode } from "../model/model";

export interface CanvasContextValue {
  t: Messages;
  inputs: ModelInputs;
  column: boolean;
  open: (d: OpenDialog) => void;
  act: (action: NodeAction, node: ModelNode) => void;
}

export const CanvasContext = createContext<CanvasContextValue | null>(null);
const useCanvas = () => useContext(CanvasContext)!;

export type CanvasNodeData = { node: ModelNode; content: NodeContent | null };
export type CanvasNode = Node<CanvasNodeData>;

export const NO_DRAG = "nodrag nopan";
const stop = (e: MouseEvent) => e.stopPropagation();
// A node's buttons act on the first click of a series only: by the second click of a double
// click the action may already have changed the button (Start become Stop) or gone.
const firstClickOnly = (e: MouseEvent) => e.detail <= 1;

const ACTION_ICONS: Record<ActionIcon, ReactNode> = {
  play: <Play size={14} aria-hidden="true" />,
  stop: <Square size={14} aria-hidden="true" />,
  gear: <Settings size={14} aria-hidden="true" />,
  pointer: <MousePointer2 size={14} aria-hidden="true" />,
  return: <Undo2 size={14} aria-hidden="true" />,
};

// Named by its visible words (what voice control users say); the hint is its tooltip and
// its description.
function ActionButton({ action, node, disabled }: { action: NodeAction; node: ModelNode; disabled: boolean }) {
  const { act } = useCanvas();
  return (
    <button
      type="button"
      className={`node-action ${NO_DRAG}`}
      title={action.hint}
      {...busyProps(disabled)}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        if (disabled || !firstClickOnly(e)) return;
        // Some actions open the node's dialog: the rest of the double click is not for it.
        swallowRestOfDoubleClick();
        act(action, node);
      }}
    >
      {ACTION_ICONS[action.icon]}
      <span>{action.label}</span>
    </button>
  );
}

function NodeFrame({
  node,
  content,
  kind,
  icon,
  loading,
  children,
}: {
  node: ModelNode;
  content: NodeContent;
  kind: string;
  icon: ReactNode;
  loading: boolean;
  children?: ReactNode;
}) {
  const { t, open } = useCanvas();
  const classes = ["canvas-node", kind, content.state];
  if (content.needsSetup && content.state !== "active") classes.push("needs-setup");
  const openMine = () => {
    if (node.kind === "self") open({ kind: "self" });
    else if (node.kind === "sender" || node.kind === "receiver") open({ kind: node.kind, id: node.id });
    else if (node.kind === "device") open({ kind: "device", nodeId: node.id });
  };
  return (
    <div className={classes.join(" ")} title={t.node.openSettings} data-node-id={node.id}>
      <div className="node-head">
        <span className="node-icon">{icon}</span>
        <div className="node-titles">
          <div className="node-title">{content.title}</div>
          {content.subtitle !== "" && (
            <div className="node-subtitle" title={content.subtitle}>
              {content.subtitle}
            </div>
          )}
        </div>
        <button
          type="button"
          className={`icon-button node-menu ${NO_DRAG}`}
          aria-label={t.node.configure(content.title)}
          title={t.node.configure(content.title)}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            if (!firstClickOnly(e)) return;
            swallowRestOfDoubleClick();
            openMine();
          }}
        >
          <Ellipsis size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="node-status">
        <Badge state={content.state} text={content.status} />
        {content.action && <ActionButton action={content.action} node={node} disabled={loading} />}
      </div>
      {children}
      {loading && (
        // The busy node keeps the clicks on it: the second click of a double click on its
        // action lands here and must not open the node's dialog.
        <div className="node-loading" aria-hidden="true" onClick={stop}>
          <LoaderCircle size={22} className="spin" />
        </div>
      )}
    </div>
  );
}

function Alert({ title, titleHint, blocking, children }: { title: string; titleHint?: string; blocking: boolean; children?: ReactNode }) {
  return (
    <div className={`node-alert${blocking ? " blocking" : ""}`}>
      <div className="node-alert-title" title={titleHint}>
        {title}
      </div>
      {children}
    </div>
  );
}

const hidden = "canvas-handle hidden";
// A device's keyboard-and-mouse link meets it level with its head (padding plus half the icon).
const HEAD_LEVEL = { top: 28 };

// A volume slider inside a node: moving it neither drags the node nor opens its dialog.
function NodeSlider(props: Parameters<typeof VolumeSlider>[0]) {
  return (
    <div className={`node-slider ${NO_DRAG}`} onClick={stop} onPointerDown={(e) => e.stopPropagation()}>
      <VolumeSlider {...props} />
    </div>
  );
}

// ---------------------------------------------------------------------------------------

export function SelfNode({ data }: NodeProps<CanvasNode>) {
  const { t, inputs } = useCanvas();
  const content = data.content!;
  const alert = content.alert;
  const busy = inputs.installBusy;
  return (
    <NodeFrame node={data.node} content={content} kind="self-node" icon={<Monitor size={18} aria-hidden="true" />} loading={false}>
      {alert && (
        <Alert title={alert.title} titleHint={alert.fix ? alert.message : undefined} blocking={alert.blocking}>
          {!alert.fix && <div className="node-alert-message">{alert.message}</div>}
          {alert.fix && (
            <button
              type="button"
              className={`button node-alert-button ${NO_DRAG}`}
              {...busyProps(alert.fix === "grant" && busy)}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={(e) => {
                e.stopPropagation();
                if (alert.fix === "grant" && busy) return;
                void (alert.fix === "grant" ? installSetup() : retryBackends());
              }}
            >
              {alert.fix === "grant" ? (busy ? t.common.waitingForPassword : t.setup.grant) : t.setup.retry}
            </button>
          )}
          {alert.moreSteps > 0 && <div className="node-alert-more">{t.node.moreSteps(alert.moreSteps)}</div>}
        </Alert>
      )}
      <Handle type="source" position={Position.Left} id={flowHandleIds.of("own")} data-handle="own" className={hidden} isConnectable={false} />
      <Handle type="source" position={Position.Right} id={flowHandleIds.of("ctl-out")} data-handle="ctl-out" className={hidden} isConnectable={false} />
      <Handle type="target" position={Position.Right} id={flowHandleIds.of("ctl-in")} data-handle="ctl-in" className={hidden} isConnectable={false} />
    </NodeFrame>
  );
}

export function SenderNode({ data }: NodeProps<CanvasNode>) {
  const { t, inputs } = useCanvas();
  const node = data.node;
  if (node.kind !== "sender") return null;
  const sender = node.sender;
  const content = data.content!;
  return (
    <NodeFrame node={node} content={content} kind="sender-node" icon={<ArrowUp size={18} aria-hidden="true" />} loading={!!inputs.loading[sender.id]}>
      {content.state === "active" && (
        <NodeSlider
          label={t.volume.label(content.title)}
          volume={sender.volume}
          onPreview={(v) => void previewSenderVolume(sender.id, v)}
          onCommit={(v) => void updateSender({ ...senderConfig(sender), volume: v })}
        />
      )}
      <Handle type="target" position={Position.Left} id={flowHandleIds.of("own")} data-handle="own" className={hidden} isConnectable={false} />
      <Handle
        type="source"
        position={Position.Right}
        id={flowHandleIds.of("out")} data-handle="out"
        className="canvas-handle out"
        title={t.node.dragToReceiver}
        isConnectable={!sender.running}
        isConnectableStart={!sender.running}
        isConnectableEnd={false}
      />
    </NodeFrame>
  );
}

export function ReceiverNode({ data }: NodeProps<CanvasNode>) {
  const { t, inputs } = useCanvas();
  const node = data.node;
  if (node.kind !== "receiver") return null;
  const receiver = node.receiver;
  const content = data.content!;
  return (
    <NodeFrame node={node} content={content} kind="receiver-node" icon={<ArrowDown size={18} aria-hidden="true" />} loading={!!inputs.loading[receiver.id]}>
      {receiver.running && (
        <NodeSlider
          label={t.volume.label(content.title)}
          volume={receiver.volume}
          onPreview={(v) => void previewReceiverVolume(receiver.id, v)}
          onCommit={(v) => void updateReceiver({ ...receiverConfig(receiver), volume: v })}
        />
      )}
      <Handle type="target" position={Position.Left} id={flowHandleIds.of("own")} data-handle="own" className={hidden} isConnectable={false} />
      <Handle type="target" position={Position.Right} id={flowHandleIds.of("in")} data-handle="in" className="canvas-handle in" isConnectable={false} />
    </NodeFrame>
  );
}

export function DeviceNode({ data }: NodeProps<CanvasNode>) {
  const { t, column } = useCanvas();
  const node = data.node;
  if (node.kind !== "device") return null;
  const view = node.view;
  const content = data.content!;
  const side = column ? Position.Right : Position.Left;
  const pairing = devicePairing(view, t);
  const alert = content.alert;
  return (
    <NodeFrame
      node={node}
      content={content}
      kind="device-node"
      icon={view.device.input ? <Keyboard size={18} aria-hidden="true" /> : <Smartphone size={18} aria-hidden="true" />}
      loading={false}
    >
      {pairing.confirm ? (
        <Alert title={pairing.confirm.question} blocking>
          <div className="node-alert-message">{t.common.nothingSharedUntilChecked}</div>
          <div className="node-alert-buttons">
            {[true, false].map((same) => (
              <button
                key={String(same)}
                type="button"
                className={`button ${same ? "primary" : ""} ${NO_DRAG}`}
                onPointerDown={(e) => e.stopPropagation()}
                onClick={(e) => {
                  e.stopPropagation();
                  if (firstClickOnly(e)) void confirmTarget(pairing.confirm!.targetId, pairing.confirm!.code, same);
                }}
              >
                {same ? t.common.sameCode : t.common.differentCode}
              </button>
            ))}
          </div>
        </Alert>
      ) : pairing.awaiting ? (
        <div className="node-note">
          {t.common.confirmCode} <b>{pairing.awaiting.code}</b> {pairing.awaiting.where}
        </div>
      ) : null}
      {alert && !pairing.confirm && (
        <Alert title={alert.title} blocking={alert.blocking}>
          <div className="node-alert-message">{alert.message}</div>
        </Alert>
      )}
      <div className="node-rows">
        {view.receiverRows.map((row) => (
          <div
            key={"rx" + row.id}
            className={`node-row rx use-${row.use ?? "none"}${row.listening ? "" : " not-listening"}`}
            title={row.listening ? undefined : t.node.notListening}
            data-row={RX_HANDLE + row.id}
          >
            <ArrowDown size={14} aria-hidden="true" />
            <span className="row-label">{row.label}</span>
            <Handle
              type="target"
              position={side}
              id={flowHandleIds.of(RX_HANDLE + row.id)} data-handle={RX_HANDLE + row.id}
              className={`canvas-handle row-handle${row.listening ? "" : " closed"}`}
              isConnectable={row.listening}
              isConnectableStart={false}
              isConnectableEnd={row.listening}
            />
          </div>
        ))}
        {view.senderRows.map((row) => (
          <div key={"tx" + row.key} className="node-row tx" data-row={TX_HANDLE + row.key}>
            <ArrowUp size={14} aria-hidden="true" />
            <span className="row-label">{row.label}</span>
            <span className="row-to">{"→ " + row.receivers.join(", ")}</span>
            <Handle type="source" position={side} id={flowHandleIds.of(TX_HANDLE + row.key)} data-handle={TX_HANDLE + row.key} className="canvas-handle row-handle hidden" isConnectable={false} />
          </div>
        ))}
        {view.receiverRows.length + view.senderRows.length === 0 && <div className="node-empty">{t.node.noReceivers}</div>}
      </div>
      <Handle type="target" position={side} id={flowHandleIds.of("ctl-in")} data-handle="ctl-in" className={hidden} style={HEAD_LEVEL} isConnectable={false} />
      <Handle type="source" position={side} id={flowHandleIds.of("ctl-out")} data-handle="ctl-out" className={hidden} style={HEAD_LEVEL} isConnectable={false} />
    </NodeFrame>
  );
}

export function SectionNode({ data }: NodeProps<CanvasNode>) {
  const node = data.node;
  if (node.kind !== "section") return null;
  return (
    <div className="canvas-section" data-node-id={node.id}>
      {node.text}
    </div>
  );
}

export const NODE_TYPES = {
  self: SelfNode,
  sender: SenderNode,
  receiver: ReceiverNode,
  device: DeviceNode,
  section: SectionNode,
};
