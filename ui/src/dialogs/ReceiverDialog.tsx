// The dialog of one local receiver, opened from its canvas node; it also carries the
// virtual microphone. Like the sender dialog it draws from the stream store on every
// change and sends each change as the whole configuration.
import { useEffect, useState, type ReactNode } from "react";
import { Badge } from "../widgets/Badge";
import { Dialog } from "../widgets/Dialog";
import { SwitchRow } from "../widgets/SwitchRow";
import { busyProps } from "../widgets/busy";
import { getPlatformInfo } from "../backend/platform";
import type { ReceiverConfig, ReceiverInfo } from "../backend/records";
import { useMessages } from "../messages";
import { deviceListStore } from "../stores/deviceLists";
import { networkStore } from "../stores/network";
import { useStore } from "../stores/store";
import { previewReceiverVolume, removeReceiver, streamStore, updateReceiver } from "../stores/stream";
import { createVirtualMic, setVirtualMicAsDefault, virtualMicStore } from "../stores/virtualMic";
import { Advanced, DetailRow, Field, NameField, RemoveFooter, Section, Select, VolumeField, useCloseWhenGone } from "./parts";
import {
  deviceDisplayLabel,
  inboundFrom,
  patchedReceiver,
  receiverBadge,
  receiverSummary,
  selectedDevice,
  sharesOutput,
} from "../model/streams";

export interface ReceiverDialogProps {
  receiverId: string;
  onClose: () => void;
}

export function ReceiverDialog({ receiverId, onClose }: ReceiverDialogProps) {
  const receiver = useStore(streamStore, (s) => s.receivers.find((x) => x.id === receiverId));
  useCloseWhenGone(receiver !== undefined, onClose);
  if (!receiver) return null;
  return <ReceiverDialogBody receiver={receiver} onClose={onClose} />;
}

// Whether the platform offers the virtual microphone; false until the shared answer comes.
function useSupportsVirtualMic(): boolean {
  const [supported, setSupported] = useState(false);
  useEffect(() => {
    let live = true;
    getPlatformInfo().then(
      (info) => live && setSupported(info.supports_virtual_mic),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return supported;
}

// A command of the virtual microphone: disabled outright while the receiver runs; while a
// command is under way it is busy (presses ignored, the focus kept). Create and Set as
// default input stand in the same place, so the one turns into the other under the focus.
function MicButton({
  busy,
  disabled,
  onPress,
  children,
}: {
  busy: boolean;
  disabled: boolean;
  onPress: () => Promise<unknown> | void;
  children: ReactNode;
}) {
  return (
    <button type="button" className="button" disabled={disabled} {...busyProps(busy)} onClick={() => busy || void onPress()}>
      {children}
    </button>
  );
}

function ReceiverDialogBody({ receiver, onClose }: { receiver: ReceiverInfo; onClose: () => void }) {
  const t = useMessages();
  const receivers = useStore(streamStore, (s) => s.receivers);
  const devices = useStore(networkStore, (s) => s.devices);
  const thisDevice = useStore(networkStore, (s) => s.thisDevice);
  const playback = useStore(deviceListStore, (s) => s.playback);
  const mic = useStore(virtualMicStore, (s) => s);
  const supportsVirtualMic = useSupportsVirtualMic();
  const [advancedOpen, setAdvancedOpen] = useState(false);

  const change = (patch: Partial<ReceiverConfig>) => void updateReceiver(patchedReceiver(receiver, patch));
  const running = receiver.running;
  const label = receiver.label || t.common.receiver;
  const badge = receiverBadge(receiver, t);
  const micActive = mic.status?.is_active === true;

  return (
    <Dialog
      title={label}
      onClose={onClose}
      badge={<Badge state={badge.state} text={badge.text} />}
      footer={
        <RemoveFooter
          running={running}
          removeText={t.receiver.remove}
          onRemove={() => void removeReceiver(receiver.id)}
          onDone={onClose}
        />
      }
    >
      {running && <p className="stream-hint">{t.receiver.stopToChange}</p>}

      <NameField label={receiver.label} placeholder={t.receiver.namePlaceholder} onCommit={(label) => change({ label })} />

      <Field label={t.receiver.output}>
        {(id) => (
          <>
            <Select
              id={id}
              value={selectedDevice(receiver.output_device_id, playback)}
              options={playback.map((d) => ({ value: d.id, text: deviceDisplayLabel(d, mic) }))}
              disabled={running}
              onChange={(value) => change({ output_device_id: value === "" ? null : value })}
            />
            {sharesOutput(receiver, receivers) && <div className="field-hint">{t.receiver.sharedOutput}</div>}
          </>
        )}
      </Field>

      <VolumeField
        label={label}
        volume={receiver.volume}
        onPreview={(volume) => void previewReceiverVolume(receiver.id, volume)}
        onCommit={(volume) => change({ volume })}
      />

      <Advanced
        open={advancedOpen}
        onToggle={() => setAdvancedOpen((o) => !o)}
        label={t.common.advanced}
        summary={receiverSummary(receiver, supportsVirtualMic, micActive, t)}
      >
        <Section title={t.common.startup}>
          <SwitchRow
            label={t.common.startAutomatically}
            checked={receiver.auto_start}
            onChange={(auto_start) => change({ auto_start })}
          />
        </Section>
        <Section title={t.common.status}>
          <dl>
            <DetailRow label={t.common.receiverId} mono>
              {receiver.id}
            </DetailRow>
            {thisDevice?.ip && (
              <DetailRow label={t.receiver.yourIp} mono>
                {thisDevice.ip}
              </DetailRow>
            )}
            {running && (
              <DetailRow label={t.receiver.inboundStreams}>
                {receiver.inbound_sessions > 0 ? receiver.inbound_sessions : t.common.waitingForSenders}
              </DetailRow>
            )}
            {running &&
              receiver.inbound_streams.map((stream, i) => (
                <DetailRow key={`${stream.peer_ip}/${stream.sender_id ?? ""}/${i}`} label={t.receiver.from}>
                  {inboundFrom(stream.peer_ip, stream.sender_label, devices, t)}
                </DetailRow>
              ))}
            {running && receiver.latency_ms > 0 && (
              <DetailRow label={t.receiver.jitterBuffer}>{receiver.latency_ms + " ms"}</DetailRow>
            )}
          </dl>
        </Section>
        {supportsVirtualMic && (
          <Section title={t.receiver.virtualMic}>
            <dl>
              <DetailRow label={t.common.status}>{micActive ? t.receiver.active : t.receiver.inactive}</DetailRow>
            </dl>
            {micActive && mic.status ? (
              <>
                <p className="section-hint">
                  {t.receiver.virtualMicUsableBefore}
                  <strong>{mic.status.display_name}</strong>
                  {t.receiver.virtualMicUsableAfter}
                </p>
                {mic.status.is_default ? (
                  <p className="section-hint">{t.receiver.isDefaultInput}</p>
                ) : (
                  <MicButton busy={mic.busy} disabled={running} onPress={setVirtualMicAsDefault}>
                    {t.receiver.setDefaultInput}
                  </MicButton>
                )}
              </>
            ) : (
              <>
                <p className="section-hint">{t.receiver.createVirtualMicHint}</p>
                <MicButton busy={mic.busy} disabled={running} onPress={createVirtualMic}>
                  {mic.busy ? t.receiver.working : t.receiver.createVirtualMic}
                </MicButton>
              </>
            )}
          </Section>
        )}
      </Advanced>
    </Dialog>
  );
}
