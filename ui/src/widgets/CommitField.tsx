// A text field that commits its pending text on Enter, on leaving it and when it goes
// away, and only when the text differs from the committed value.
import { useEffect, useRef, useState, type InputHTMLAttributes } from "react";

export interface CommitFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange"> {
  value: string;
  onCommit: (value: string) => void;
}

export function CommitField({ value, onCommit, ...rest }: CommitFieldProps) {
  const [pending, setPending] = useState<string | null>(null);
  const latest = useRef({ pending, value, onCommit });
  latest.current = { pending, value, onCommit };

  const commit = () => {
    const { pending: text, value: committed, onCommit: fn } = latest.current;
    latest.current.pending = null;
    setPending(null);
    if (text !== null && text !== committed) fn(text);
  };

  useEffect(
    () => () => {
      const { pending: text, value: committed, onCommit: fn } = latest.current;
      if (text !== null && text !== committed) fn(text);
    },
    [],
  );

  return (
    <input
      className="field"
      {...rest}
      value={pending ?? value}
      onChange={(e) => setPending(e.currentTarget.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
    />
  );
}
