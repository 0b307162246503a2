// The screen, top to bottom and front to back: the app bar (with the notice that settings
// are not being kept, while that holds), the device canvas, then the overlays in their fixed
// order (trackpad, privacy policy, pairing request) and the toast.
import type { ReactNode } from "react";
import { AppBar } from "./AppBar";
import { SettingsNotice } from "./SettingsNotice";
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
      <SettingsNotice />
      <main className="canvas-area">{canvas}</main>
      {trackpad}
      {privacyPolicy}
      {pairingRequest}
      <Toast />
    </div>
  );
}
