// A chip that records a hotkey from this device's keyboard.
//
// Props:
//   value      the hotkey shown (Linux key codes; any order, shown canonically)
//   label      what the hotkey is for; part of the chip's accessible name and of the "×" button's
//   rowText    optional; the visible text of the row the chip sits in, which the chip's name
//              carries after its keys in place of the label
//   clearable  shows a "×" button that empties the value (only with a non-empty value, not while
//              recording); false by default
//   onChange   receives the new value: the recorded chord in canonical order, or [] from "×"
//   disabled   optional; a disabled chip does not start recording
//
// While recording, every key press and release in the window is taken in the capture phase
// before anything else sees it (no dialog closes), and the listeners go away when recording
// stops or the chip unmounts. Escape pressed alone, and losing the window's focus, stop
// recording without a change; so does Tab (or Shift+Tab), which then moves the focus on as
// usual. A hint under the chip says so while recording.
import { useEffect, useId, useRef, useState } from "react";
import { X } from "lucide-react";
import { useMessages } from "../messages";
import {
  EMPTY_RECORDING,
  cancelsRecording,
  canonicalOrder,
  hotkeyText,
  leavesRecording,
  recordPress,
  recordRelease,
  type RecordingState,
} from "./hotkeys";

export interface HotkeyRecorderProps {
  value: readonly number[];
  label: string;
  rowText?: string;
  clearable?: boolean;
  onChange: (value: number[]) => void;
  disabled?: boolean;
}

export function HotkeyRecorder({ value, label, rowText, clearable = false, onChange, disabled = false }: HotkeyRecorderProps) {
  const t = useMessages();
  const [recording, setRecording] = useState(false);
  const [chord, setChord] = useState<readonly number[]>([]);
  const state = useRef<RecordingState>(EMPTY_RECORDING);
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  const hintId = useId();

  useEffect(() => {
    if (!recording) return;
    state.current = EMPTY_RECORDING;
    setChord([]);
    const swallow = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const onDown = (e: KeyboardEvent) => {
      if (leavesRecording(state.current, e)) {
        state.current = EMPTY_RECORDING;
        setRecording(false);
        return;
      }
      swallow(e);
      if (cancelsRecording(state.current, e)) {
        state.current = EMPTY_RECORDING;
        setRecording(false);
        return;
      }
      state.current = recordPress(state.current, e);
      setChord(canonicalOrder(state.current.chord));
    };
    const onUp = (e: KeyboardEvent) => {
      swallow(e);
      const outcome = recordRelease(state.current, e);
      if (outcome.kind === "wait") {
        state.current = outcome.state;
        setChord(canonicalOrder(outcome.state.chord));
        return;
      }
      state.current = EMPTY_RECORDING;
      setRecording(false);
      changeRef.current(outcome.value);
    };
    const onBlur = () => setRecording(false);
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [recording]);

  const text = hotkeyText(value, t);
  const shown = recording ? (chord.length > 0 ? hotkeyText(chord, t) : t.hotkey.press) : text;
  return (
    <span className="hotkey-recorder">
      <button
        type="button"
        className={recording ? "hotkey-chip mono recording" : "hotkey-chip mono"}
        aria-label={t.hotkey.label(rowText ?? label, shown)}
        aria-pressed={recording}
        aria-describedby={recording ? hintId : undefined}
        disabled={disabled}
        onClick={() => setRecording((r) => !r)}
      >
        {shown}
      </button>
      {clearable && value.length > 0 && !recording && (
        <button
          type="button"
          className="icon-button hotkey-clear"
          aria-label={t.hotkey.clear(label)}
          title={t.hotkey.clear(label)}
          onClick={() => changeRef.current([])}
        >
          <X size={14} />
        </button>
      )}
      {/* Always there, so that what it says when recording starts is announced. */}
      <span className="hotkey-hint" id={hintId} role="status">
        {recording ? t.hotkey.leave : ""}
      </span>
    </span>
  );
}
