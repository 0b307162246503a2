// The dialog of one remote device, opened from its canvas node (the node id is the key of
// `canvas_layout`). It gathers everything between this device and that one: controlling it
// from here, letting it control this device, the audio between the two, and its identity.
import { useMemo, useState } from "react";
import { MousePointer2 } from "lucide-react";
import { deviceNeeds } from "../model/content";
import { deviceViews, isConnectingLink, newInputTarget, type DeviceView, type ModelInputs } from "../model/model";
import { useCanvasInputs, usePlatformInfo } from "../stores/useCanvasModel";
import { Badge } from "../widgets/Badge";
import { Dialog } from "../widgets/Dialog";
import type { InputStatus, PlatformInfo, SenderInfo } from "../backend/records";
import { SwitchRow } from "../widgets/SwitchRow";
import { useMessages, type Messages } from "../messages";
import { confirmTarget, forgetHost, inputStore, patchInputSettings, releaseControl, setActive } from "../stores/input";
import { deviceOfSender } from "../model/lookups";
import { openTrackpad } from "../trackpad/open";
import { fingerprintText, linkText, pairingCodeText } from "./forms";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { hotkeyText } from "./hotkeys";

export interface DeviceDialogProps {
  nodeId: string;
  onClose: () => void;
}

function useDeviceView(inputs: ModelInputs, nodeId: string): DeviceView | null {
  const t = useMessages();
  return useMemo(
    () => deviceViews(inputs.devices, inputs.senders, inputs.receivers, inputs.input, t).find((v) => v.nodeId === nodeId) ?? null,
    [inputs, t, nodeId],
  );
}

function DeviceBadge({ view, status, t }: { view: DeviceView; status: InputStatus | null; t: Messages }) {
  if (view.controlling) return <Badge state="active" text={t.common.controlling} />;
  if (view.host?.controlling) return <Badge state="active" text={t.common.controllingThisDevice} />;
  if (view.target && status?.settings.host_enabled) {
    return <Badge state={isConnectingLink(view.link?.state) ? "connecting" : "idle"} text={linkText(view.link, t)} />;
  }
  return null;
}

function ControlSection({
  view,
  status,
  platform,
  inputs,
}: {
  view: DeviceView;
  status: InputStatus;
  platform: PlatformInfo;
  inputs: ModelInputs;
}) {
  const t = useMessages();
  const { device, target, link } = view;
  const name = device.hostname;
  const settings = status.settings;
  const on = target !== null && settings.host_enabled;
  const connected = link?.state === "connected";

  const switchUse = async (wanted: boolean) => {
    if (wanted) {
      const targets = settings.targets;
      await patchInputSettings(
        target
          ? { host_enabled: true }
          : {
              host_enabled: true,
              targets: [...targets, newInputTarget(name, device.ip, device.input?.fingerprint ?? null, targets)],
            },
      );
      return;
    }
    if (!target) return;
    // Control leaves the device before its target goes, so nothing is left held there.
    if (view.controlling) await setActive(null);
    const now = inputStore.get().status?.settings ?? settings;
    await patchInputSettings({ targets: now.targets.filter((x) => x.id !== target.id) });
  };

  const setHotkey = (hotkey: number[]) => {
    if (!target) return;
    void patchInputSettings({ targets: settings.targets.map((x) => (x.id === target.id ? { ...x, hotkey } : x)) });
  };

  return (
    <section className="section" data-section="control">
      <h3>{t.device.controlFromHere(name)}</h3>
      {on && (
        <div className="button-row">
          <button
            type="button"
            className="button primary"
            disabled={!connected}
            onClick={() => void setActive(view.controlling ? null : target.id)}
          >
            <MousePointer2 size={16} aria-hidden="true" />
            {view.controlling ? t.device.release : t.device.controlNow}
            {platform.input_capture && target.hotkey.length > 0 && (
              <kbd className="keycap">{hotkeyText(target.hotkey, t)}</kbd>
            )}
          </button>
          <button type="button" className="button" disabled={!connected} onClick={() => openTrackpad(target.id)}>
            {t.device.onScreenTrackpad}
          </button>
        </div>
      )}
      {device.input === null && target === null ? (
        <p className="hint">{t.device.turnOnThere(name)}</p>
      ) : (
        <SwitchRow label={t.device.useKeyboardAndMouse(name)} checked={on} onChange={(v) => void switchUse(v)} />
      )}
      {deviceNeeds(view, inputs, t).map((need, i) => (
        <div key={i} className={need.blocking ? "notice warning" : "notice"} data-need>
          <span className="message">{need.message}</span>
        </div>
      ))}
      {on && link?.needs_confirmation && link.pairing_code !== null ? (
        <div className="notice warning" data-confirm>
          <span className="message">
            {t.device.showsCodeBefore(name)}
            <strong className="mono">{pairingCodeText(link.pairing_code)}</strong>
            {t.device.showsCodeAfter} {t.common.nothingSharedUntilChecked}
            {link.state === "confirm_code" && " " + t.device.codeIsInSettings}
          </span>
          <div className="button-row">
            <button type="button" className="button primary" onClick={() => void confirmTarget(link.id, link.pairing_code!, true)}>
              {t.common.sameCode}
            </button>
            <button type="button" className="button" onClick={() => void confirmTarget(link.id, link.pairing_code!, false)}>
              {t.common.differentCode}
            </button>
          </div>
        </div>
      ) : (
        on &&
        link?.state === "awaiting_approval" &&
        link.pairing_code !== null && (
          <p className="hint" data-awaiting>
            {t.common.confirmCode} <strong className="mono">{pairingCodeText(link.pairing_code)}</strong>{" "}
            {t.common.onDevice(name)}.
          </p>
        )
      )}
      {on && link?.error != null && link.state !== "connected" && <p className="hint" data-link-error>{link.error}</p>}
      {on && platform.input_capture && (
        <div className="row">
          <span className="label">{t.device.switchTo(name)}</span>
          <HotkeyRecorder value={target.hotkey} label={t.device.hotkeyFor(name)} clearable onChange={setHotkey} />
        </div>
      )}
    </section>
  );
}

function LetControlSection({ view, status }: { view: DeviceView; status: InputStatus }) {
  const t = useMessages();
  const [confirming, setConfirming] = useState(false);
  const name = view.device.hostname;
  const { host, trusted } = view;
  const receiving = status.settings.receive_enabled;
  let body;
  if (trusted && receiving) {
    const label = host?.controlling ? t.device.isControlling(name) : host ? t.device.allowedConnected : t.device.allowed;
    body = (
      <>
        <div className="row" data-trusted>
          <span className="label">{label}</span>
          <button type="button" className="button" onClick={() => setConfirming(true)}>
            {t.device.revokeAccess}
          </button>
        </div>
        {confirming && (
          <div className="button-row" data-revoke>
            <button
              type="button"
              className="button danger"
              onClick={() => {
                setConfirming(false);
                void forgetHost(trusted.fingerprint);
              }}
            >
              {t.device.revoke}
            </button>
            <button type="button" className="button" onClick={() => setConfirming(false)}>
              {t.device.keep}
            </button>
          </div>
        )}
      </>
    );
  } else if (receiving) {
    body = <p className="hint">{t.device.connectFromThere(name)}</p>;
  } else {
    body = (
      <>
        <button type="button" className="button" onClick={() => void patchInputSettings({ receive_enabled: true })}>
          {trusted ? t.device.turnBackOn : t.device.allow(name)}
        </button>
        <p className="hint">{t.device.allowHint(name)}</p>
      </>
    );
  }
  return (
    <section className="section" data-section="let-control">
      <h3>{t.device.letControl(name)}</h3>
      {host?.controlling && (
        <button type="button" className="button" onClick={() => void releaseControl()}>
          {t.device.takeBackControl}
        </button>
      )}
      {body}
    </section>
  );
}

function AudioSection({ view, senders }: { view: DeviceView; senders: SenderInfo[] }) {
  const t = useMessages();
  const { device, senderRows } = view;
  const name = device.hostname;
  return (
    <section className="section" data-section="audio">
      <h3>{t.device.audioWith(name)}</h3>
      {device.receivers.length === 0 && senderRows.length === 0 ? (
        <p className="hint">{t.device.noReceivers(name)}</p>
      ) : (
        <>
          {device.receivers.map((r) => {
            const aimed = senders.filter((s) => s.target_endpoint_id === r.id && deviceOfSender(s, [device]) !== null);
            const receiverLabel = r.label || r.id;
            const label =
              aimed.length > 0
                ? aimed.map((s) => s.label || t.common.sender).join(", ") + " → " + receiverLabel
                : t.device.unusedReceiver(receiverLabel);
            return (
              <div key={r.id} className="row">
                <span className="label">{label}</span>
                {aimed.some((s) => s.running) && <span className="value">{t.common.streaming}</span>}
              </div>
            );
          })}
          {senderRows.map((row) => (
            <div key={row.key} className="row">
              <span className="label">{t.device.playingHere(row.label, row.receivers.join(", "))}</span>
              <span className="value">{t.device.playing}</span>
            </div>
          ))}
        </>
      )}
    </section>
  );
}

export function DeviceDialog({ nodeId, onClose }: DeviceDialogProps) {
  const t = useMessages();
  const inputs = useCanvasInputs(false);
  const view = useDeviceView(inputs, nodeId);
  const status = inputs.input;
  const senders = inputs.senders;
  const platform = usePlatformInfo();
  if (!view) return null;
  const { device } = view;
  return (
    <Dialog
      title={device.hostname}
      onClose={onClose}
      badge={<DeviceBadge view={view} status={status} t={t} />}
      footer={
        <button type="button" className="button primary" onClick={onClose}>
          {t.common.done}
        </button>
      }
    >
      {status && platform?.input_host && <ControlSection view={view} status={status} platform={platform} inputs={inputs} />}
      {status && platform?.input_receive && <LetControlSection view={view} status={status} />}
      <AudioSection view={view} senders={senders} />
      <section className="section" data-section="details">
        <h3>{t.common.details}</h3>
        <div className="row">
          <span className="label">{t.common.ipAddress}</span>
          <span className="value mono">{device.ip}</span>
        </div>
        {device.input && (
          <div className="row">
            <span className="label">{t.common.deviceId}</span>
            <span className="value mono">{fingerprintText(device.input.fingerprint)}</span>
          </div>
        )}
      </section>
    </Dialog>
  );
}
