// While the saved settings could not be read nothing is written over them (the senders,
// receivers and layout then on screen are empty defaults), so every change to them is lost
// when the page goes. This says so for as long as it holds, not only in the passing toast.
import { AlertTriangle } from "lucide-react";
import { useMessages } from "../messages";
import { appSettingsStore } from "../stores/appSettings";
import { useStore } from "../stores/store";

export function SettingsNotice() {
  const t = useMessages();
  const notRead = useStore(appSettingsStore, (s) => s.loaded && !s.read);
  const reason = useStore(appSettingsStore, (s) => s.readError);
  if (!notRead) return null;
  return (
    <div className="settings-notice" role="status" data-notice="settings-not-read">
      <AlertTriangle size={16} color="var(--warning)" aria-hidden="true" />
      <span className="texts">
        <span className="message">{t.app.settingsNotRead}</span>
        {reason !== null && <span className="reason">{reason}</span>}
      </span>
    </div>
  );
}
