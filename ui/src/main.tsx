import "@fontsource-variable/inter";
import "@fontsource-variable/inter-tight";
import "./frame/look.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./frame/App";
import { PairingSlot } from "./dialogs/PairingDialog";
import { PrivacyPolicySlot } from "./dialogs/PrivacyPolicyDialog";
import { initLanguage } from "./messages";
import { startPage, stopPage } from "./stores/startup";

// The language is told to the backend before the first draw.
initLanguage();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App privacyPolicy={<PrivacyPolicySlot />} pairingRequest={<PairingSlot />} />
  </StrictMode>,
);
startPage();
window.addEventListener("pagehide", stopPage);
