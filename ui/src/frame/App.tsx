// The screen, top to bottom and front to back: the app bar, the device canvas, then the
// overlays in their fixed order (trackpad, privacy policy, pairing request) and the toast.
import type { ReactNode } from "react";
import { AppBar } from "./AppBar";
import { Toast } from "../widgets/Toast";

export interface AppSlots {
  canvas?: ReactNode;
  trackpad?: ReactNode;
  privacyPolicy?: ReactNode;
  pairingRequest?: ReactNode;
}

export function App({ canvas, trackpad, privacyPolicy, pairingRequest }: AppSlots) {
  return (
    <div className="app">
      <AppBar />
      <main className="canvas-area">{canvas}</main>
      {trackpad}
      {privacyPolicy}
      {pairingRequest}
      <Toast />
    </div>
  );
}
