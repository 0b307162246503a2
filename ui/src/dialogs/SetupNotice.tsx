// One item of this device's set-up list as a notice, with its grant or retry button. A
// grant waits for the system's password prompt, so its button is disabled meanwhile (and
// keeps the focus).
import type { SetupItem } from "../model/model";
import { useMessages } from "../messages";
import { inputStore, installSetup, retryBackends } from "../stores/input";
import { useStore } from "../stores/store";
import { busyProps } from "../widgets/busy";

export function SetupNotice({ item }: { item: SetupItem }) {
  const t = useMessages();
  const busy = useStore(inputStore, (s) => s.busy);
  return (
    <div className={item.blocking ? "notice warning" : "notice"} data-setup={item.key}>
      <span className="message">{item.message}</span>
      {item.action === "grant" && (
        <button type="button" className="button" {...busyProps(busy)} onClick={() => busy || void installSetup()}>
          {busy ? t.common.waitingForPassword : t.setup.grant}
        </button>
      )}
      {item.action === "retry" && (
        <button type="button" className="button" onClick={() => void retryBackends()}>
          {t.setup.retry}
        </button>
      )}
    </div>
  );
}
