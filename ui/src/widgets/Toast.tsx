// One message at a time: the stream store's error, else the virtual microphone's, else the
// app settings'. It closes itself 10 000 ms after a message is shown, except while the
// pointer is over it or the focus in it: the time starts again from the full 10 000 ms when
// both have left, so whoever is reading it or about to dismiss it keeps it. While a dialog or
// the trackpad is open it is drawn inside that layer, beside its controls rather than over
// them.
import { useEffect, useRef, useState, type FocusEvent } from "react";
import { createPortal } from "react-dom";
import { AlertCircle, X } from "lucide-react";
import { useMessages } from "../messages";
import { appSettingsStore } from "../stores/appSettings";
import { setStreamError, streamStore } from "../stores/stream";
import { useStore } from "../stores/store";
import { virtualMicStore } from "../stores/virtualMic";
import { useTopToastSlot } from "./Dialog";

export const TOAST_MS = 10_000;

export function dismissErrors(): void {
  setStreamError(null);
  if (virtualMicStore.get().error !== null) virtualMicStore.set({ error: null });
  if (appSettingsStore.get().error !== null) appSettingsStore.set({ error: null });
}

export function Toast() {
  const t = useMessages();
  const stream = useStore(streamStore, (s) => s.error);
  const mic = useStore(virtualMicStore, (s) => s.error);
  const app = useStore(appSettingsStore, (s) => s.error);
  // The same stream error set again restarts the time.
  const seq = useStore(streamStore, (s) => s.errorSeq);
  const message = stream ?? mic ?? app;
  const shown = stream !== null ? seq : -1;
  const slot = useTopToastSlot();
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  // Where the focus came from when it entered the toast: it goes back there when the toast
  // is dismissed from the keyboard, rather than to the page.
  const cameFrom = useRef<HTMLElement | null>(null);
  const held = hovered || focused;

  useEffect(() => {
    if (message === null || held) return;
    const id = setTimeout(dismissErrors, TOAST_MS);
    return () => clearTimeout(id);
  }, [message, shown, held]);

  // A toast that goes away, or is drawn afresh in another layer, has neither the pointer
  // nor the focus in it any more.
  useEffect(() => {
    if (message !== null) return;
    setHovered(false);
    setFocused(false);
  }, [message]);
  useEffect(() => {
    setHovered(false);
    setFocused(false);
  }, [slot]);

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    if (!focused && e.relatedTarget instanceof HTMLElement && !e.currentTarget.contains(e.relatedTarget)) {
      cameFrom.current = e.relatedTarget;
    }
    setFocused(true);
  };
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setFocused(false);
  };
  const dismiss = () => {
    const back = focused ? cameFrom.current : null;
    cameFrom.current = null;
    dismissErrors();
    if (back?.isConnected && !back.closest("[inert]")) back.focus();
  };

  if (message === null) return null;
  const toast = (
    <div
      className={slot ? "toast in-layer" : "toast"}
      role="alert"
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      <AlertCircle size={18} color="var(--danger)" aria-hidden="true" />
      <span className="message">{message}</span>
      <button type="button" className="icon-button" aria-label={t.common.dismiss} title={t.common.dismiss} onClick={dismiss}>
        <X size={16} />
      </button>
    </div>
  );
  return slot ? createPortal(toast, slot) : toast;
}
