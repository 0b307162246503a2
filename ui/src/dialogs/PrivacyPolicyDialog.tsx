// The privacy-policy dialog, drawn in the App's privacy-policy slot above every other
// dialog and opened from the General page of this device's settings.
import { Fragment } from "react";
import { Dialog } from "../widgets/Dialog";
import { currentLanguage, useMessages } from "../messages";
import { Store, useStore } from "../stores/store";
import { parsePolicy, type Span } from "./privacy";
import { POLICY_TEXT } from "./privacyText";

const openStore = new Store<{ open: boolean }>({ open: false });

export function openPrivacyPolicy(): void {
  openStore.set({ open: true });
}

export function closePrivacyPolicy(): void {
  openStore.set({ open: false });
}

function Spans({ spans }: { spans: Span[] }) {
  return (
    <>
      {spans.map((s, i) => (s.bold ? <strong key={i}>{s.text}</strong> : <Fragment key={i}>{s.text}</Fragment>))}
    </>
  );
}

export function PrivacyPolicyDialog({ onClose }: { onClose: () => void }) {
  const t = useMessages();
  const policy = parsePolicy(POLICY_TEXT[currentLanguage()]);
  return (
    <Dialog
      title={policy.title}
      onClose={onClose}
      footer={
        <button type="button" className="button primary" onClick={onClose}>
          {t.common.done}
        </button>
      }
    >
      <div className="policy">
        {policy.blocks.map((b, i) => {
          if (b.kind === "heading") return <h3 key={i}>{b.text}</h3>;
          if (b.kind === "list") {
            return (
              <ul key={i}>
                {b.items.map((item, j) => (
                  <li key={j}>
                    <Spans spans={item} />
                  </li>
                ))}
              </ul>
            );
          }
          return (
            <p key={i}>
              <Spans spans={b.spans} />
            </p>
          );
        })}
      </div>
    </Dialog>
  );
}

export function PrivacyPolicySlot() {
  const open = useStore(openStore, (s) => s.open);
  return open ? <PrivacyPolicyDialog onClose={closePrivacyPolicy} /> : null;
}
