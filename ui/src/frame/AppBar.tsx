import { useLayoutEffect, useRef } from "react";
import { useMessages } from "../messages";
import { networkStore } from "../stores/network";
import { useStore } from "../stores/store";

function Logo() {
  return (
    <svg className="logo" viewBox="0 0 32 32" aria-hidden="true">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="#7c5cff" />
      <circle cx="15" cy="15" r="7" fill="none" stroke="#f5f3ee" strokeWidth="3" />
      <path d="M19 19l6 6" stroke="#f5f3ee" strokeWidth="3" strokeLinecap="round" />
    </svg>
  );
}

export function AppBar() {
  const t = useMessages();
  const count = useStore(networkStore, (s) => s.devices.length);
  const ip = useStore(networkStore, (s) => s.thisDevice?.ip ?? null);
  const bar = useRef<HTMLElement>(null);
  const pill = useRef<HTMLSpanElement>(null);
  const countRef = useRef<HTMLSpanElement>(null);

  // An address is shown whole or not at all: part of one ("192.16…") reads as another
  // address. Shown, the pill keeps its width and the tagline gives way; when even without
  // the tagline the pill would pass the bar's end, the address is hidden and the pill may
  // shrink again. Looked at again whenever the bar or the count changes size, before the
  // frame is drawn.
  useLayoutEffect(() => {
    const el = pill.current;
    const header = bar.current;
    if (!el || !header) return;
    if (ip === null) {
      delete el.dataset.ip;
      return;
    }
    const check = () => {
      el.dataset.ip = "shown";
      const end = header.getBoundingClientRect().right - parseFloat(getComputedStyle(header).paddingRight);
      if (el.getBoundingClientRect().right > end + 0.5) el.dataset.ip = "hidden";
    };
    check();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(check);
    for (const watched of [header, countRef.current]) if (watched) observer.observe(watched);
    return () => observer.disconnect();
  }, [ip]);

  return (
    <header className="appbar" ref={bar}>
      <Logo />
      <h1>Quorbel</h1>
      <span className="tagline">{t.app.tagline}</span>
      <span className="spacer" />
      <span className="pill" role="status" aria-live="polite" ref={pill}>
        <span className={count > 0 ? "dot online" : "dot"} aria-hidden="true" />
        <span className="count" ref={countRef}>{count > 0 ? t.app.online(count) : t.app.scanning}</span>
        {ip !== null && <span className="ip mono">{"· " + ip}</span>}
      </span>
    </header>
  );
}
