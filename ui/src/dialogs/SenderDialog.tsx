// The dialog of one local sender, opened from its canvas node. It keeps no copy of the
// configuration: every draw reads the stream store, and every change sends the whole
// configuration with the changed fields at once.
import { useState } from "react";
import { LoaderCircle } from "lucide-react";
import { Badge } from "../widgets/Badge";
import { CommitField } from "../widgets/CommitField";
import { Dialog } from "../widgets/Dialog";
import { SwitchRow } from "../widgets/SwitchRow";
import type { SenderConfig, SenderInfo } from "../backend/records";
import { useMessages } from "../messages";
import { deviceListStore } from "../stores/deviceLists";
import { isValidIp, deviceOfSender } from "../model/lookups";
import { networkStore } from "../stores/network";
import { useStore } from "../stores/store";
import { previewSenderVolume, removeSender, streamStore, updateSender } from "../stores/stream";
import { Advanced, DetailRow, Field, InfoBox, NameField, RemoveFooter, Section, Select, VolumeField, useCloseWhenGone } from "./parts";
import {
  destinationDeviceChoice,
  destinationReceiverChoice,
  deviceChoicePatch,
  deviceDisplayLabel,
  patchedSender,
  receiverChoicePatch,
  selectedDevice,
  senderBadge,
  senderSummary,
  trimmedOrNull,
} from "../model/streams";

export interface SenderDialogProps {
  senderId: string;
  onClose: () => void;
}

export function SenderDialog({ senderId, onClose }: SenderDialogProps) {
  const sender = useStore(streamStore, (s) => s.senders.find((x) => x.id === senderId));
  useCloseWhenGone(sender !== undefined, onClose);
  if (!sender) return null;
  return <SenderDialogBody sender={sender} onClose={onClose} />;
}

function SenderDialogBody({ sender, onClose }: { sender: SenderInfo; onClose: () => void }) {
  const t = useMessages();
  const devices = useStore(networkStore, (s) => s.devices);
  const capture = useStore(deviceListStore, (s) => s.capture);
  const [advancedOpen, setAdvancedOpen] = useState(false);

  const change = (patch: Partial<SenderConfig>) => void updateSender(patchedSender(sender, patch));
  const locked = sender.running;
  const label = sender.label || t.common.sender;
  const badge = senderBadge(sender, t);
  const found = deviceOfSender(sender, devices);
  const targetIp = found?.ip ?? sender.target_ip;

  return (
    <Dialog
      title={label}
      onClose={onClose}
      badge={<Badge state={badge.state} text={badge.text} />}
      footer={
        <RemoveFooter
          running={sender.running}
          removeText={t.sender.remove}
          onRemove={() => void removeSender(sender.id)}
          onDone={onClose}
        />
      }
    >
      {locked && <p className="stream-hint">{t.sender.stopToChange}</p>}

      <NameField
        label={sender.label}
        placeholder={t.sender.namePlaceholder}
        disabled={locked}
        onCommit={(label) => change({ label })}
      />

      <Field label={t.sender.source}>
        {(id) => (
          <Select
            id={id}
            value={selectedDevice(sender.input_device_id, capture)}
            options={capture.map((d) => ({ value: d.id, text: deviceDisplayLabel(d) }))}
            disabled={locked}
            onChange={(value) => change({ input_device_id: value === "" ? null : value })}
          />
        )}
      </Field>

      <Field label={t.sender.destinationDevice}>
        {(id) => <DestinationDevice id={id} sender={sender} locked={locked} change={change} />}
      </Field>

      <Field label={t.sender.destinationReceiver}>
        {(id) => <DestinationReceiver id={id} sender={sender} locked={locked} change={change} />}
      </Field>

      <VolumeField
        label={label}
        volume={sender.volume}
        onPreview={(volume) => void previewSenderVolume(sender.id, volume)}
        onCommit={(volume) => change({ volume })}
      />

      <Advanced
        open={advancedOpen}
        onToggle={() => setAdvancedOpen((o) => !o)}
        label={t.common.advanced}
        summary={senderSummary(sender, t)}
      >
        <Section title={t.common.startup}>
          <SwitchRow
            label={t.common.startAutomatically}
            checked={sender.auto_start}
            onChange={(auto_start) => change({ auto_start })}
          />
        </Section>
        <Section title={t.sender.audio}>
          <Field label={t.sender.channels}>
            {(id) => (
              <Select
                id={id}
                value={sender.channels}
                options={[
                  { value: "auto", text: t.sender.channelsAuto },
                  { value: "stereo", text: t.sender.stereo },
                  { value: "mono", text: t.sender.mono },
                ]}
                disabled={locked}
                onChange={(value) => change({ channels: value as SenderConfig["channels"] })}
              />
            )}
          </Field>
        </Section>
        <Section title={t.sender.connection}>
          <SwitchRow
            label={t.sender.manualIpToggle}
            checked={sender.use_manual_ip}
            disabled={locked}
            onChange={(on) => change(on ? { use_manual_ip: true, target_hostname: null } : { use_manual_ip: false })}
          />
        </Section>
        <Section title={t.common.details}>
          <dl>
            <DetailRow label={t.sender.id} mono>
              {sender.id}
            </DetailRow>
            <DetailRow label={t.common.status}>{t.sender.state[sender.running ? sender.status : "idle"]}</DetailRow>
            {targetIp && (
              <DetailRow label={t.sender.targetIp} mono>
                {targetIp}
              </DetailRow>
            )}
            {sender.target_endpoint_id && (
              <DetailRow label={t.common.receiverId} mono>
                {sender.target_endpoint_id}
              </DetailRow>
            )}
          </dl>
          {sender.last_error && <p className="field-hint error">{t.sender.lastError(sender.last_error)}</p>}
        </Section>
      </Advanced>
    </Dialog>
  );
}

interface TargetFieldProps {
  id: string;
  sender: SenderInfo;
  locked: boolean;
  change: (patch: Partial<SenderConfig>) => void;
}

// Addresses and ids are typed as they are: no spelling help, no suggestions.
const manualField = (locked: boolean) => ({ spellCheck: false, autoComplete: "off", disabled: locked });

function DestinationDevice({ id, sender, locked, change }: TargetFieldProps) {
  const t = useMessages();
  const devices = useStore(networkStore, (s) => s.devices);
  if (sender.use_manual_ip) {
    const invalid = sender.target_ip !== null && sender.target_ip !== "" && !isValidIp(sender.target_ip);
    return (
      <>
        <CommitField
          id={id}
          value={sender.target_ip ?? ""}
          placeholder={t.sender.ipPlaceholder}
          inputMode="decimal"
          {...manualField(locked)}
          onCommit={(text) => change({ target_ip: trimmedOrNull(text), target_hostname: null })}
        />
        {invalid && (
          <div className="field-hint error" role="status">
            {t.sender.invalidIp}
          </div>
        )}
      </>
    );
  }
  if (devices.length === 0 && !sender.target_hostname) {
    return (
      <InfoBox id={id}>
        <LoaderCircle size={16} className="turning" aria-hidden="true" />
        {t.sender.searching}
      </InfoBox>
    );
  }
  const choice = destinationDeviceChoice(sender, devices, t);
  return (
    <Select
      id={id}
      value={choice.value}
      options={choice.options}
      disabled={locked}
      onChange={(ip) => change(deviceChoicePatch(ip, devices))}
    />
  );
}

function DestinationReceiver({ id, sender, locked, change }: TargetFieldProps) {
  const t = useMessages();
  const devices = useStore(networkStore, (s) => s.devices);
  if (sender.use_manual_ip) {
    return (
      <CommitField
        id={id}
        value={sender.target_endpoint_id ?? ""}
        placeholder={t.sender.receiverPlaceholder}
        {...manualField(locked)}
        onCommit={(text) => {
          const value = trimmedOrNull(text);
          change({ target_endpoint_id: value, target_endpoint_label: value });
        }}
      />
    );
  }
  const choice = destinationReceiverChoice(sender, devices, t);
  if (choice.kind === "chooseDeviceFirst") return <InfoBox id={id}>{t.sender.chooseDeviceFirst}</InfoBox>;
  if (choice.kind === "none") return <InfoBox id={id}>{t.sender.noReceivers(choice.hostname)}</InfoBox>;
  return (
    <Select
      id={id}
      value={choice.value}
      options={choice.options}
      disabled={locked}
      onChange={(value) => {
        const patch = receiverChoicePatch(value, sender, devices);
        if (patch) change(patch);
      }}
    />
  );
}
