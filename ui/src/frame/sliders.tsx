// The volume and pointer-speed sliders: the moved value is kept locally and committed once
// when the pointer or key is released or the slider loses focus, if it differs from the
// value the slider was given.
import { useEffect, useRef, useState } from "react";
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

export interface VolumeSliderProps {
  label: string;
  volume: number;
  disabled?: boolean;
  onPreview: (volume: number) => void;
  onCommit: (volume: number) => void;
}

export function VolumeSlider({ label, volume, disabled, onPreview, onCommit }: VolumeSliderProps) {
  const given = Math.round(volume * 100);
  const { local, move, release } = useCommittedSlider(given, (v) => onCommit(v / 100));
  const text = `${local}%`;
  return (
    <div className="slider">
      {local === 0 ? <VolumeX size={18} aria-hidden="true" /> : <Volume2 size={18} aria-hidden="true" />}
      <input
        type="range"
        min={0}
        max={150}
        step={1}
        value={local}
        aria-label={label}
        aria-valuetext={text}
        disabled={disabled}
        onChange={(e) => {
          const v = Number(e.currentTarget.value);
          move(v);
          onPreview(v / 100);
        }}
        onPointerUp={release}
        onKeyUp={release}
        onBlur={release}
      />
      <output>{text}</output>
    </div>
  );
}

export interface PointerSpeedSliderProps {
  label: string;
  speed: number;
  disabled?: boolean;
  onCommit: (speed: number) => void;
}

export function PointerSpeedSlider({ label, speed, disabled, onCommit }: PointerSpeedSliderProps) {
  const { local, move, release } = useCommittedSlider(speed, onCommit);
  const text = `${local.toFixed(2)}×`;
  return (
    <div className="slider">
      <input
        type="range"
        min={0.25}
        max={3}
        step={0.05}
        value={local}
        aria-label={label}
        aria-valuetext={text}
        disabled={disabled}
        onChange={(e) => move(Math.round(Number(e.currentTarget.value) * 100) / 100)}
        onPointerUp={release}
        onKeyUp={release}
        onBlur={release}
      />
      <output>{text}</output>
    </div>
  );
}
