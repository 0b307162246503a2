// The on-screen trackpad: a full-window overlay that drives the engaged target with this
// device's pointer or touch screen, a few keys with latching modifiers, and a hidden text
// field the system keyboard types into.
import { Fragment, useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent, type PointerEvent } from "react";
import { swallowRestOfDoubleClick } from "../widgets/clicks";
import { useLayer } from "../widgets/Dialog";
import type { InputStatus } from "../backend/records";
import { useMessages } from "../messages";
import { inputStore } from "../stores/input";
import { useStore } from "../stores/store";
import { GestureEngine } from "./gesture";
import { activeAfterRequests, engage, leaveTrackpad, markPicked, trackpadStore, useTrackpadRequest } from "./open";
import { BUTTON_LEFT, BUTTON_MIDDLE, BUTTON_RIGHT, KEY, LATCHABLE, Output, bridgeSink, type CommandSink } from "./output";
import { TextFieldModel } from "./textField";

const LATCH_NAMES: Record<number, string> = { [KEY.ctrl]: "Ctrl", [KEY.alt]: "Alt", [KEY.shift]: "Shift", [KEY.super]: "Super" };

/** The App's trackpad slot: the overlay while it is open and an input status is present. */
export function TrackpadSlot({ sink = bridgeSink }: { sink?: CommandSink }) {
  const request = useTrackpadRequest();
  const status = useStore(inputStore, (s) => s.status);
  if (!request.open || !status) return null;
  return <TrackpadOverlay key={request.opening} status={status} targetId={request.targetId} sink={sink} />;
}

function connectedTargets(status: InputStatus) {
  const connected = new Set(status.controller.targets.filter((t) => t.state === "connected").map((t) => t.id));
  return status.settings.targets.filter((t) => connected.has(t.id));
}

// A click on a control must not take the focus from the text field: the system keyboard
// would close, and a latch pressed before a letter would need the keyboard opened again.
const keepFocus = (e: MouseEvent) => e.preventDefault();

interface OverlayProps {
  status: InputStatus;
  targetId: string | undefined;
  sink: CommandSink;
}

function TrackpadOverlay({ status, targetId, sink }: OverlayProps) {
  const t = useMessages();
  const connected = connectedTargets(status);
  const activeId = status.controller.active;
  const active = status.settings.targets.find((x) => x.id === activeId) ?? null;
  const linkState = (id: string | null) => status.controller.targets.find((x) => x.id === id)?.state;
  // Only a connected target is driven: while its link is down nothing is sent, and the
  // surface says so; the same target is driven again once it reconnects.
  const driving = active !== null && linkState(activeId) === "connected";
  const [waitingFor, setWaitingFor] = useState<string | null>(null);
  const drivingRef = useRef(driving);
  drivingRef.current = driving;
  const output = useMemo(() => new Output((c) => drivingRef.current && sink(c)), [sink]);
  const engine = useMemo(() => new GestureEngine(output, () => performance.now()), [output]);
  const textModel = useMemo(() => new TextFieldModel(output), [output]);
  const latched = useSyncExternalStore(
    (l) => output.subscribe(l),
    () => output.latches(),
  );
  const [buttonsShown, setButtonsShown] = useState(false);
  const [keyboardShown, setKeyboardShown] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const toastSlot = useRef<HTMLDivElement>(null);

  useEffect(() => () => engine.close(), [engine]);
  // A gesture under way when the link went down does not carry on when it comes back.
  useEffect(() => {
    if (!driving) engine.close();
  }, [driving, engine]);

  // The pick on open: looked at once, and again whenever the number of connected targets
  // changes, until a target has been picked; a given target is picked once it connects.
  const connectedCount = connected.length;
  useEffect(() => {
    if (trackpadStore.get().picked) return;
    // What is engaged once a release or engage still on its way has landed, not the status.
    const willBeActive = activeAfterRequests(activeId);
    const pick = targetId !== undefined ? connected.find((x) => x.id === targetId) : willBeActive === null ? connected[0] : undefined;
    if (!pick) return;
    markPicked();
    if (pick.id !== willBeActive) void engage(pick.id);
    // Only the count is watched: a poll with the same targets must not pick again.
  }, [connectedCount]);

  // The target whose link went down while it was driven. The backend may keep it engaged
  // (it is driven again as soon as the link is back) or hand control back here when the link
  // is lost: then it is engaged again once it reconnects, unless the user picks another way.
  const previousActive = useRef(activeId);
  const reengaging = useRef(false);
  // "nothing" picked in the select: a link lost meanwhile is no reason to engage again.
  const released = useRef(false);
  useEffect(() => {
    const previous = previousActive.current;
    previousActive.current = activeId;
    if (activeId !== null) {
      const up = linkState(activeId) === "connected";
      if (up) released.current = false;
      setWaitingFor(up || released.current ? null : activeId);
    } else if (previous !== null && linkState(previous) !== "connected") {
      setWaitingFor(released.current ? null : previous);
    } else if (waitingFor !== null && linkState(waitingFor) === "connected" && !reengaging.current) {
      const id = waitingFor;
      reengaging.current = true;
      void engage(id).finally(() => {
        reengaging.current = false;
        if (inputStore.get().status?.controller.active !== id) setWaitingFor((w) => (w === id ? null : w));
      });
    }
  }, [status, waitingFor]);
  const shown = active ?? status.settings.targets.find((x) => x.id === waitingFor) ?? null;
  const choose = (id: string) => {
    released.current = id === "";
    setWaitingFor(null);
    void engage(id === "" ? null : id);
  };

  // The target being waited for stays listed, so the select still names it.
  const choices = status.settings.targets.filter((x) => x.id === shown?.id || connected.some((c) => c.id === x.id));

  const resetField = (value: string) => {
    const el = field.current;
    if (!el) return;
    el.value = value;
    el.setSelectionRange(value.length, value.length);
  };

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    resetField(textModel.reset());
    const onInput = () => {
      const reset = textModel.input(el.value);
      if (reset !== null) resetField(reset);
    };
    const onStart = () => textModel.compositionStart();
    const onEnd = () => {
      const reset = textModel.compositionEnd(el.value);
      if (reset !== null) resetField(reset);
    };
    el.addEventListener("input", onInput);
    el.addEventListener("compositionstart", onStart);
    el.addEventListener("compositionend", onEnd);
    return () => {
      el.removeEventListener("input", onInput);
      el.removeEventListener("compositionstart", onStart);
      el.removeEventListener("compositionend", onEnd);
    };
  }, [textModel]);

  const toggleKeyboard = () => {
    const el = field.current;
    if (!el) return;
    if (keyboardShown) {
      el.blur();
      return;
    }
    resetField(textModel.reset());
    setKeyboardShown(true);
    el.focus();
  };

  // The overlay covers the whole window: Escape and a Back key leave it as Done does. It takes
  // the focus when it opens and keeps Tab inside it.
  useLayer(root, leaveTrackpad, { back: true, toastSlot });
  const done = (e: MouseEvent) => {
    if (e.detail > 0) swallowRestOfDoubleClick();
    leaveTrackpad();
  };

  const pointer = (e: PointerEvent<HTMLDivElement>, what: "down" | "move" | "up") => {
    if (what === "down") {
      if (!drivingRef.current) return;
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // A pointer that is already gone cannot be captured; its events still arrive here.
      }
      engine.down(e.pointerId, e.clientX, e.clientY);
    } else if (what === "move") {
      engine.move(e.pointerId, e.clientX, e.clientY);
    } else {
      engine.up(e.pointerId);
    }
  };

  const keyButton = (label: string, code: number, name?: string) => (
    <button type="button" className="key" aria-label={name} onMouseDown={keepFocus} onClick={() => output.chord(code)}>
      {label}
    </button>
  );
  const latchButton = (code: number) => (
    <button
      type="button"
      className={latched.includes(code) ? "key latch latched" : "key latch"}
      aria-pressed={latched.includes(code)}
      onMouseDown={keepFocus}
      onClick={() => output.toggleLatch(code)}
    >
      {LATCH_NAMES[code]}
    </button>
  );

  return (
    <div ref={root} className="trackpad" role="dialog" aria-modal="true" aria-label={t.trackpad.title} tabIndex={-1}>
      <div className="trackpad-bar">
        <div className="pill target-pill">
          <span className={driving ? "dot online" : shown ? "dot waiting" : "dot"} />
          {!shown && <span>{t.trackpad.notControlling}</span>}
          {/* Named by text in view, not only for screen readers: voice control says what it sees. */}
          <label className="target-choice">
            <span className="target-choice-label">{t.trackpad.deviceToControl}</span>
            <select value={shown ? shown.id : ""} onChange={(e) => choose(e.currentTarget.value)}>
              <option value="">{active ? t.trackpad.nothing : t.trackpad.pickDevice}</option>
              {choices.map((x) => (
                <option key={x.id} value={x.id}>
                  {x.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <span className="spacer" />
        <button
          type="button"
          className={buttonsShown ? "button toggled" : "button"}
          aria-pressed={buttonsShown}
          title={t.trackpad.showButtons}
          onMouseDown={keepFocus}
          onClick={() => setButtonsShown((v) => !v)}
        >
          {t.trackpad.buttons}
        </button>
        <button type="button" className="button primary" title={t.trackpad.doneHint} onClick={done}>
          {t.common.done}
        </button>
      </div>
      <div className="layer-toast" ref={toastSlot} />
      <div className="trackpad-main">
        <div
          className={driving ? "trackpad-surface" : "trackpad-surface dimmed"}
          data-testid="trackpad-surface"
          onContextMenu={(e) => e.preventDefault()}
          onPointerDown={(e) => pointer(e, "down")}
          onPointerMove={(e) => pointer(e, "move")}
          onPointerUp={(e) => pointer(e, "up")}
          onPointerCancel={(e) => pointer(e, "up")}
        >
          {latched.length > 0 && (
            <div className="mods-held">{t.trackpad.modsHeld(latched.map((m) => LATCH_NAMES[m]).join(" + "))}</div>
          )}
          <div className={shown && !driving ? "surface-hint waiting" : "surface-hint"}>
            {driving ? t.trackpad.gestures : shown ? t.trackpad.targetNotConnected(shown.name) : t.trackpad.pickDeviceToControl}
          </div>
        </div>
        <div className="trackpad-controls">
          {buttonsShown && (
            <div className="mouse-buttons">
              {(
                [
                  [t.trackpad.left, BUTTON_LEFT],
                  [t.trackpad.middle, BUTTON_MIDDLE],
                  [t.trackpad.right, BUTTON_RIGHT],
                ] as const
              ).map(([label, code]) => (
                <button key={code} type="button" className="key" onMouseDown={keepFocus} onClick={() => output.click(code)}>
                  {label}
                </button>
              ))}
            </div>
          )}
          <div className="key-grid">
            {keyButton("Esc", KEY.esc)}
            {keyButton("Tab", KEY.tab)}
            {LATCHABLE.map((code) => (
              <Fragment key={code}>{latchButton(code)}</Fragment>
            ))}
            {keyButton("←", KEY.left, t.trackpad.leftArrow)}
            {keyButton("↑", KEY.up, t.trackpad.upArrow)}
            {keyButton("↓", KEY.down, t.trackpad.downArrow)}
            {keyButton("→", KEY.right, t.trackpad.rightArrow)}
            {keyButton("Del", KEY.del)}
            <button
              type="button"
              className={keyboardShown ? "key wide toggled" : "key wide"}
              aria-pressed={keyboardShown}
              onMouseDown={keepFocus}
              onClick={toggleKeyboard}
            >
              {t.trackpad.keyboard}
            </button>
          </div>
          <p className="trackpad-note">{t.trackpad.doneNote}</p>
        </div>
      </div>
      {/* What is typed here goes to the other device with nothing on this screen to show it:
          Tab never lands on it. Only the Keyboard button, which looks pressed meanwhile, gives
          it the focus; leaving it closes the keyboard. */}
      <textarea
        ref={field}
        className="trackpad-field"
        tabIndex={keyboardShown ? 0 : -1}
        aria-label={t.trackpad.typeField}
        autoCapitalize="off"
        autoComplete="off"
        autoCorrect="off"
        spellCheck={false}
        onBlur={() => setKeyboardShown(false)}
      />
    </div>
  );
}
