import "./fonts.css";
import "./widgets/look.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./frame/App";
import { DeviceCanvas } from "./canvas/DeviceCanvas";
import { NodeDialog } from "./dialogs/NodeDialog";
import { PairingSlot } from "./dialogs/PairingDialog";
import { PrivacyPolicySlot } from "./dialogs/PrivacyPolicyDialog";
import { startMotion } from "./widgets/motion";
import { initLanguage } from "./messages";
import { startPage, stopPage } from "./stores/startup";
import { TrackpadSlot } from "./trackpad/TrackpadOverlay";

// The language is told to the backend before the first draw.
initLanguage();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App
      canvas={<DeviceCanvas dialog={NodeDialog} />}
      trackpad={<TrackpadSlot />}
      privacyPolicy={<PrivacyPolicySlot />}
      pairingRequest={<PairingSlot />}
    />
  </StrictMode>,
);
startMotion();
startPage();
window.addEventListener("pagehide", stopPage);
