// Pieces both stream dialogs are made of: a labelled field, a select, an information box,
// the advanced toggle and a details list. Every text here is drawn as text.
import { useEffect, useId, type ReactNode } from "react";
import { ChevronRight } from "lucide-react";
import { CommitField } from "../widgets/CommitField";
import { VolumeSlider } from "../widgets/sliders";
import { useMessages } from "../messages";
import { NAME_MAX, committedLabel, type Option } from "../model/streams";
import "./streams.css";

export function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="form-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

export function Select({
  id,
  value,
  options,
  disabled,
  onChange,
}: {
  id: string;
  value: string;
  options: Option[];
  disabled?: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <select id={id} className="field" value={value} disabled={disabled} onChange={(e) => onChange(e.currentTarget.value)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.text}
        </option>
      ))}
    </select>
  );
}

export function InfoBox({ children, id }: { children: ReactNode; id?: string }) {
  return (
    <div className="info-box" id={id}>
      {children}
    </div>
  );
}

export function Advanced({
  open,
  onToggle,
  label,
  summary,
  children,
}: {
  open: boolean;
  onToggle: () => void;
  label: string;
  summary: string;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <div className="advanced">
      <button type="button" className="advanced-toggle" aria-expanded={open} aria-controls={id} onClick={onToggle}>
        <span className="texts">
          <span>{label}</span>
          {!open && <span className="summary">{summary}</span>}
        </span>
        <ChevronRight size={18} className={open ? "chevron open" : "chevron"} aria-hidden="true" />
      </button>
      {open && (
        <div id={id} className="advanced-body">
          {children}
        </div>
      )}
    </div>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="dialog-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function DetailRow({ label, children, mono }: { label: string; children: ReactNode; mono?: boolean }) {
  return (
    <div className="detail-row">
      <dt>{label}</dt>
      <dd className={mono ? "mono" : undefined}>{children}</dd>
    </div>
  );
}

// A dialog whose endpoint left the stream store's list closes by itself.
export function useCloseWhenGone(present: boolean, onClose: () => void): void {
  useEffect(() => {
    if (!present) onClose();
  }, [present, onClose]);
}

// The endpoint's name: trimmed on commit, a blank text keeps the label there was.
export function NameField({
  label,
  placeholder,
  disabled,
  onCommit,
}: {
  label: string;
  placeholder: string;
  disabled?: boolean;
  onCommit: (label: string) => void;
}) {
  const t = useMessages();
  return (
    <Field label={t.common.name}>
      {(id) => (
        <CommitField
          id={id}
          value={label}
          maxLength={NAME_MAX}
          placeholder={placeholder}
          disabled={disabled}
          onCommit={(text) => onCommit(committedLabel(text, label))}
        />
      )}
    </Field>
  );
}

export function VolumeField({
  label,
  volume,
  onPreview,
  onCommit,
}: {
  label: string;
  volume: number;
  onPreview: (volume: number) => void;
  onCommit: (volume: number) => void;
}) {
  const t = useMessages();
  return (
    <div className="form-field">
      <span className="field-label">{t.common.volume}</span>
      <VolumeSlider label={t.volume.label(label)} volume={volume} onPreview={onPreview} onCommit={onCommit} />
    </div>
  );
}

// Remove (the backend stops a running endpoint first) and Done.
export function RemoveFooter({
  running,
  removeText,
  onRemove,
  onDone,
}: {
  running: boolean;
  removeText: string;
  onRemove: () => void;
  onDone: () => void;
}) {
  const t = useMessages();
  return (
    <>
      <button type="button" className="button danger" onClick={onRemove}>
        {running ? t.common.stopAndRemove : removeText}
      </button>
      <button type="button" className="button primary" onClick={onDone}>
        {t.common.done}
      </button>
    </>
  );
}
