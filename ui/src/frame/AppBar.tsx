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
  return (
    <header className="appbar">
      <Logo />
      <h1>Quorbel</h1>
      <span className="tagline">{t.app.tagline}</span>
      <span className="spacer" />
      <span className="pill" role="status" aria-live="polite">
        <span className={count > 0 ? "dot online" : "dot"} aria-hidden="true" />
        <span className="count">{count > 0 ? t.app.online(count) : t.app.scanning}</span>
        {ip !== null && <span className="ip mono">{"· " + ip}</span>}
      </span>
    </header>
  );
}
