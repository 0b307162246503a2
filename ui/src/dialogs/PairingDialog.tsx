// The request of another device to control this one. It is drawn for the first pending
// request while the input status lists it; every way of closing it declines. Focus goes to
// the dialog itself, not to Allow, so a key still held when it opens approves nothing.
import { useRef, useState } from "react";
import { busyProps } from "../widgets/busy";
import { Dialog } from "../widgets/Dialog";
import type { PairingRequest } from "../backend/records";
import { useMessages } from "../messages";
import { decidePairing, inputStore } from "../stores/input";
import { useStore } from "../stores/store";
import { fingerprintText, pairingCodeText } from "./forms";

export function PairingDialog({ request }: { request: PairingRequest }) {
  const t = useMessages();
  // One answer at a time; after it the dialog stays until a status without the request
  // arrives, and a failed answer can be given again.
  const answering = useRef(false);
  const [busy, setBusy] = useState(false);
  const answer = (approve: boolean) => {
    if (answering.current) return;
    answering.current = true;
    setBusy(true);
    void decidePairing(request.id, approve).finally(() => {
      answering.current = false;
      setBusy(false);
    });
  };
  return (
    <Dialog
      title={t.pairing.title}
      onClose={() => answer(false)}
      footer={
        <>
          <button type="button" className="button" {...busyProps(busy)} onClick={() => answer(false)}>
            {t.pairing.decline}
          </button>
          <button type="button" className="button primary" {...busyProps(busy)} onClick={() => answer(true)}>
            {t.pairing.allow}
          </button>
        </>
      }
    >
      <p className="pairing-request">
        <strong>{request.name}</strong>
        {t.pairing.wantsControl}
      </p>
      <p>{t.pairing.onlyIfSame}</p>
      <div className="pairing-code mono" aria-live="polite">
        {pairingCodeText(request.code)}
      </div>
      <p className="hint">{t.pairing.deviceHint(fingerprintText(request.fingerprint))}</p>
    </Dialog>
  );
}

// Vanishing with the input status (a failed poll) is no answer: the dialog only unmounts.
export function PairingSlot() {
  const request = useStore(inputStore, (s) => s.status?.receiver.pending[0] ?? null);
  return request ? <PairingDialog key={request.id} request={request} /> : null;
}
