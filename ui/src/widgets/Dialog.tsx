// The frame of every dialog. Open dialogs (and the trackpad overlay) form a stack: Escape
// acts only in the one on top; closing gives focus back to the element that had it when
// the dialog opened.
import { useEffect, useId, useRef, type PointerEvent, type ReactNode } from "react";
import { ChevronLeft, X } from "lucide-react";
import { useMessages } from "../messages";

const stack: symbol[] = [];

export function dialogStackDepth(): number {
  return stack.length;
}

/**
 * Joins the stack while mounted; `onEscape` gets the Escape presses (and, with `back`, the
 * other keys that mean going back) made while this layer is on top.
 */
export function useEscapeLayer(onEscape: () => void, { back = false }: { back?: boolean } = {}): void {
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;
  useEffect(() => {
    const me = Symbol("layer");
    stack.push(me);
    const onKey = (e: KeyboardEvent) => {
      const wanted = e.key === "Escape" || (back && (e.key === "BrowserBack" || e.key === "GoBack"));
      if (!wanted || stack[stack.length - 1] !== me) return;
      e.preventDefault();
      escapeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const at = stack.indexOf(me);
      if (at >= 0) stack.splice(at, 1);
    };
  }, [back]);
}

export interface DialogProps {
  title: ReactNode;
  onClose: () => void;
  onBack?: () => void;
  badge?: ReactNode;
  footer?: ReactNode;
  nav?: ReactNode;
  navLabel?: string;
  children?: ReactNode;
}

export function Dialog({ title, onClose, onBack, badge, footer, nav, navLabel, children }: DialogProps) {
  const t = useMessages();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // A press that began inside the dialog (selecting its text) and ended on the backdrop is
  // no click on the backdrop.
  const pressedOnBackdrop = useRef(false);

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
  useEscapeLayer(() => closeRef.current());

  const onBackdropPress = (e: PointerEvent<HTMLDivElement>) => {
    pressedOnBackdrop.current = e.target === e.currentTarget;
  };
  return (
    <div
      className="backdrop"
      onPointerDown={onBackdropPress}
      onClick={(e) => {
        const fromBackdrop = pressedOnBackdrop.current && e.target === e.currentTarget;
        pressedOnBackdrop.current = false;
        if (fromBackdrop) closeRef.current();
      }}
    >
      <div
        ref={panel}
        className={nav ? "dialog with-nav" : "dialog"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="grab" aria-hidden="true" />
        <div className="header">
          {onBack && (
            <button type="button" className="icon-button" aria-label={t.common.back} title={t.common.back} onClick={onBack}>
              <ChevronLeft size={18} />
            </button>
          )}
          <h2 id={titleId}>{title}</h2>
          {badge}
          <button
            type="button"
            className="icon-button close"
            aria-label={t.common.close}
            title={t.common.close}
            onClick={() => closeRef.current()}
          >
            <X size={18} />
          </button>
        </div>
        {nav ? (
          <div className="columns">
            <nav aria-label={navLabel}>{nav}</nav>
            <div className="body">{children}</div>
          </div>
        ) : (
          <div className="body">{children}</div>
        )}
        {footer && <div className="footer">{footer}</div>}
      </div>
    </div>
  );
}
