// One message at a time: the stream store's error, else the virtual microphone's, else the
// app settings'. It closes itself 10 000 ms after a message is shown. While a dialog or the
// trackpad is open it is drawn inside that layer, beside its controls rather than over them.
import { useEffect } from "react";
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

  useEffect(() => {
    if (message === null) return;
    const id = setTimeout(dismissErrors, TOAST_MS);
    return () => clearTimeout(id);
  }, [message, shown]);

  if (message === null) return null;
  const toast = (
    <div className={slot ? "toast in-layer" : "toast"} role="alert">
      <AlertCircle size={18} color="var(--danger)" aria-hidden="true" />
      <span className="message">{message}</span>
      <button type="button" className="icon-button" aria-label={t.common.dismiss} title={t.common.dismiss} onClick={dismissErrors}>
        <X size={16} />
      </button>
    </div>
  );
  return slot ? createPortal(toast, slot) : toast;
}
