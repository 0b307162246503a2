// The frame of every dialog, and the layers it shares with the trackpad overlay. Open layers
// form a stack: Escape acts only in the one on top, Tab and Shift+Tab cycle inside it, the
// rest of the page is inert while it is open, and the error toast is drawn inside it, so no
// message lies over its controls. Closing gives focus back to the element that had it when
// the layer opened.
import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type PointerEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { ChevronLeft, X } from "lucide-react";
import { useMessages } from "../messages";

interface Layer {
  element: RefObject<HTMLElement | null>;
  toastSlot: RefObject<HTMLElement | null> | undefined;
}

const stack: Layer[] = [];
const stackListeners = new Set<() => void>();

export function dialogStackDepth(): number {
  return stack.length;
}

// The elements this stack made inert, so that only those are given back.
const madeInert = new Set<Element>();

// Everything beside the top layer and its ancestors is inert: it takes neither focus nor
// clicks, and screen readers leave it out.
function applyInert(): void {
  for (const el of madeInert) el.removeAttribute("inert");
  madeInert.clear();
  const top = stack[stack.length - 1]?.element.current;
  if (!top || !top.isConnected) return;
  for (let node: Element = top; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      madeInert.add(sibling);
    }
  }
}

function stackChanged(): void {
  applyInert();
  for (const listener of [...stackListeners]) listener();
}

const TABBABLE = "a[href], button, input, select, textarea, [tabindex], [contenteditable]";

function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== "hidden",
  );
}

/** The first control inside `root` that Tab would reach, if any. */
export function firstTabbable(root: HTMLElement): HTMLElement | null {
  return tabbables(root)[0] ?? null;
}

// Tab from the last control goes to the first, Shift+Tab from the first to the last; from
// the layer itself (or from nowhere) the first or the last.
function cycleFocus(root: HTMLElement, e: KeyboardEvent): void {
  const list = tabbables(root);
  if (list.length === 0) {
    e.preventDefault();
    root.focus();
    return;
  }
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && root.contains(active) && active !== root;
  const first = list[0]!;
  const last = list[list.length - 1]!;
  if (!inside || (e.shiftKey ? active === first : active === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

export interface LayerOptions {
  /** Other keys that mean going back (a Back key) also call `onEscape`. */
  back?: boolean;
  /** What takes the focus when the layer opens: the layer's element when not given. */
  focus?: RefObject<HTMLElement | null>;
  /** Where the error toast is drawn while this layer is on top. */
  toastSlot?: RefObject<HTMLElement | null>;
}

/**
 * Makes `element` a layer while mounted; `onEscape` gets the Escape presses (and, with
 * `back`, the other keys that mean going back) made while this layer is on top.
 */
export function useLayer(element: RefObject<HTMLElement | null>, onEscape: () => void, options: LayerOptions = {}): void {
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;
  const { back = false, focus, toastSlot } = options;
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    const me: Layer = { element, toastSlot };
    stack.push(me);
    stackChanged();
    (focus ?? element).current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== me) return;
      if (e.key === "Tab") {
        if (e.defaultPrevented) return;
        const root = element.current;
        if (root) cycleFocus(root, e);
        return;
      }
      const wanted = e.key === "Escape" || (back && (e.key === "BrowserBack" || e.key === "GoBack"));
      if (!wanted) return;
      e.preventDefault();
      escapeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const at = stack.indexOf(me);
      if (at >= 0) stack.splice(at, 1);
      stackChanged();
      // Focus goes back only when it was in this layer (it is on the page's body once the
      // layer is gone): a layer below the top that closes leaves the top's focus alone.
      const active = document.activeElement;
      if (active !== null && active !== document.body && active.isConnected) return;
      if (opener && opener.isConnected && !opener.closest("[inert]")) opener.focus();
      else stack[stack.length - 1]?.element.current?.focus();
    };
  }, [back, element, focus, toastSlot]);
}

/** The element the error toast is drawn into: the top layer's slot, or null for the window. */
export function useTopToastSlot(): HTMLElement | null {
  return useSyncExternalStore(
    (listener) => {
      stackListeners.add(listener);
      return () => stackListeners.delete(listener);
    },
    () => stack[stack.length - 1]?.toastSlot?.current ?? null,
  );
}

// Whether the element scrolls and holds nothing that Tab reaches: looked at after every draw
// and whenever its box changes size (the window, the font).
function useScrollingTextFocusable(ref: RefObject<HTMLElement | null>): boolean {
  const [focusable, setFocusable] = useState(false);
  const check = useRef(() => {});
  check.current = () => {
    const el = ref.current;
    if (!el) return;
    const scrolls = el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1;
    setFocusable(scrolls && tabbables(el).length === 0);
  };
  useLayoutEffect(() => check.current());
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => check.current());
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return focusable;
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
  const backdrop = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const toastSlot = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // A press that began inside the dialog (selecting its text) and ended on the backdrop is
  // no click on the backdrop.
  const pressedOnBackdrop = useRef(false);

  useLayer(backdrop, () => closeRef.current(), { focus: panel, toastSlot });
  const textOnly = useScrollingTextFocusable(body);

  // A body that scrolls with nothing in it to Tab to (a long text) takes the focus itself, so
  // the keys that scroll reach it; some web views make such an area focusable by themselves,
  // others do not.
  const bodyProps = textOnly ? { tabIndex: 0, role: "region", "aria-labelledby": titleId } : {};

  const onBackdropPress = (e: PointerEvent<HTMLDivElement>) => {
    pressedOnBackdrop.current = e.target === e.currentTarget;
  };
  return (
    <div
      ref={backdrop}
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
            <div className="body" ref={body} {...bodyProps}>
              {children}
            </div>
          </div>
        ) : (
          <div className="body" ref={body} {...bodyProps}>
            {children}
          </div>
        )}
        <div className="layer-toast" ref={toastSlot} />
        {footer && <div className="footer">{footer}</div>}
      </div>
    </div>
  );
}
