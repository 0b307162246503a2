// The volume and pointer-speed sliders: the moved value is kept locally and committed once
// when the pointer or key is released or the slider loses focus, if it differs from the
// value the slider was given.
import { type ReactNode, useEffect, useRef, useState } from "react";
import { Volume2, VolumeX } from "lucide-react";

function useCommittedSlider(given: number, onCommit: (value: number) => void) {
  const [local, setLocal] = useState(given);
  const moving = useRef(false);
  const state = useRef({ local, given, onCommit });
  state.current = { local, given, onCommit };

  useEffect(() => {
    if (!moving.current) setLocal(given);
  }, [given]);

  const move = (value: number) => {
    moving.current = true;
    state.current.local = value;
    setLocal(value);
  };
  const release = () => {
    if (!moving.current) return;
    moving.current = false;
    const { local: value, given: start, onCommit: fn } = state.current;
    if (value !== start) fn(value);
  };
  return { local, move, release };
}

// A range input whose moved value is committed on release, its text shown beside it and
// an optional icon before it.
interface CommittedRangeProps {
  label: string;
  given: number;
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  // The value as the slider keeps it, from the input's text.
  read: (text: string) => number;
  show: (value: number) => string;
  onMove?: (value: number) => void;
  onCommit: (value: number) => void;
  icon?: (value: number) => ReactNode;
}

function CommittedRange(props: CommittedRangeProps) {
  const { label, given, min, max, step, disabled, read, show, onMove, onCommit, icon } = props;
  const { local, move, release } = useCommittedSlider(given, onCommit);
  const text = show(local);
  return (
    <div className="slider">
      {icon?.(local)}
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={local}
        aria-label={label}
        aria-valuetext={text}
        disabled={disabled}
        onChange={(e) => {
          const v = read(e.currentTarget.value);
          move(v);
          onMove?.(v);
        }}
        onPointerUp={release}
        onKeyUp={release}
        onBlur={release}
      />
      <output>{text}</output>
    </div>
  );
}

export interface VolumeSliderProps {
  label: string;
  volume: number;
  disabled?: boolean;
  onPreview: (volume: number) => void;
  onCommit: (volume: number) => void;
}

export function VolumeSlider({ label, volume, disabled, onPreview, onCommit }: VolumeSliderProps) {
  return (
    <CommittedRange
      label={label}
      given={Math.round(volume * 100)}
      min={0}
      max={150}
      step={1}
      disabled={disabled}
      read={Number}
      show={(v) => `${v}%`}
      onMove={(v) => onPreview(v / 100)}
      onCommit={(v) => onCommit(v / 100)}
      icon={(v) => (v === 0 ? <VolumeX size={18} aria-hidden="true" /> : <Volume2 size={18} aria-hidden="true" />)}
    />
  );
}

export interface PointerSpeedSliderProps {
  label: string;
  speed: number;
  disabled?: boolean;
  onCommit: (speed: number) => void;
}

export function PointerSpeedSlider({ label, speed, disabled, onCommit }: PointerSpeedSliderProps) {
  return (
    <CommittedRange
      label={label}
      given={speed}
      min={0.25}
      max={3}
      step={0.05}
      disabled={disabled}
      read={(text) => Math.round(Number(text) * 100) / 100}
      show={(v) => `${v.toFixed(2)}×`}
      onCommit={onCommit}
    />
  );
}
