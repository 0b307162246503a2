// This device's settings, opened from its canvas node or a set-up notice: the language,
// start at login and the privacy policy (General), controlling other devices (Host),
// being controlled (Target) and clipboard sharing. Every control patches its one field.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { ChevronRight, Clipboard, Keyboard, MousePointer2, Settings } from "lucide-react";
import type { SetupItem } from "../model/model";
import { newInputTarget } from "../model/model";
import { useNarrow } from "../widgets/media";
import { usePlatformInfo, useSetupList } from "../stores/useCanvasModel";
import { Dialog, firstTabbable } from "../widgets/Dialog";
import type { InputStatus, PlatformInfo } from "../backend/records";
import { PointerSpeedSlider } from "../widgets/sliders";
import { SwitchRow } from "../widgets/SwitchRow";
import { changeLanguage, currentChoice, useMessages, type LanguageChoice, type Messages } from "../messages";
import { appSettingsStore, setStartAtLogin } from "../stores/appSettings";
import { forgetHost, inputStore, patchInputSettings, setActive } from "../stores/input";
import { isValidIp } from "../model/lookups";
import { networkStore } from "../stores/network";
import { useStore } from "../stores/store";
import { openTrackpad } from "../trackpad/open";
import { fingerprintText, linkText, pairingCodeText } from "./forms";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { hotkeyText } from "./hotkeys";
import { openPrivacyPolicy } from "./PrivacyPolicyDialog";
import { SetupNotice } from "./SetupNotice";

export interface ThisDeviceDialogProps {
  onClose: () => void;
}

export type PageId = "general" | "host" | "target" | "clipboard";

interface PageInfo {
  id: PageId;
  nav: string;
  title: string;
  icon: ReactNode;
  // null: the page has no status dot.
  dot: boolean | null;
}

export function shownPages(status: InputStatus | null, platform: PlatformInfo | null, t: Messages): PageInfo[] {
  const pages: PageInfo[] = [
    { id: "general", nav: t.thisDevice.general, title: t.thisDevice.general, icon: <Settings size={18} />, dot: null },
  ];
  if (!status || !platform) return pages;
  const s = status.settings;
  if (platform.input_host) {
    pages.push({
      id: "host",
      nav: t.thisDevice.controlOthersNav,
      title: t.thisDevice.controlOthersPage,
      icon: <MousePointer2 size={18} />,
      dot: s.host_enabled,
    });
  }
  if (platform.input_receive) {
    pages.push({
      id: "target",
      nav: t.thisDevice.beControlled,
      title: t.thisDevice.beControlled,
      icon: <Keyboard size={18} />,
      dot: s.receive_enabled,
    });
  }
  if (platform.input_host || platform.input_receive) {
    pages.push({
      id: "clipboard",
      nav: t.thisDevice.clipboard,
      title: t.thisDevice.clipboard,
      icon: <Clipboard size={18} />,
      dot: (s.host_enabled || s.receive_enabled) && s.share_clipboard,
    });
  }
  return pages;
}

// The last page picked in any of these dialogs during this page load.
let rememberedPage: PageId = "general";

export function forgetRememberedPageForTests(): void {
  rememberedPage = "general";
}

function Dot({ on }: { on: boolean | null }) {
  if (on === null) return null;
  return <span className={on ? "status-dot on" : "status-dot"} aria-hidden="true" />;
}

// A saved or allowed device: its dot, name, state and Remove.
function PeerRow(props: {
  data: Record<string, string>;
  on: boolean;
  name: string;
  state: string | null;
  onRemove: () => void;
}) {
  const t = useMessages();
  return (
    <div className="row" {...props.data}>
      <span className={props.on ? "status-dot on" : "status-dot"} aria-hidden="true" />
      <span className="label">{props.name}</span>
      {props.state !== null && <span className="value">{props.state}</span>}
      <button type="button" className="button" onClick={props.onRemove}>
        {t.common.remove}
      </button>
    </div>
  );
}

function Identity({ status }: { status: InputStatus | null }) {
  const t = useMessages();
  const ip = useStore(networkStore, (s) => s.thisDevice?.ip ?? null);
  return (
    <div className="identity">
      {ip !== null && (
        <div className="row">
          <span className="label">{t.common.ipAddress}</span>
          <span className="value mono">{ip}</span>
        </div>
      )}
      {status && (
        <div className="row">
          <span className="label">{t.common.deviceId}</span>
          <span className="value mono">{fingerprintText(status.fingerprint)}</span>
        </div>
      )}
    </div>
  );
}

const LANGUAGES: { value: LanguageChoice; label: (t: Messages) => string }[] = [
  { value: "system", label: (t) => t.thisDevice.systemLanguage },
  { value: "en", label: () => "English" },
  { value: "pt-BR", label: () => "Português (Brasil)" },
];

function GeneralPage({ platform }: { platform: PlatformInfo | null }) {
  const t = useMessages();
  const startAtLogin = useStore(appSettingsStore, (s) => s.startAtLogin);
  return (
    <div className="page" data-page="general">
      <label className="field-row">
        <span className="label">{t.thisDevice.language}</span>
        <select
          className="field"
          value={currentChoice()}
          onChange={(e) => changeLanguage(e.currentTarget.value as LanguageChoice)}
        >
          {LANGUAGES.map((l) => (
            // Each language's own name is spoken in that language.
            <option key={l.value} value={l.value} lang={l.value === "system" ? undefined : l.value}>
              {l.label(t)}
            </option>
          ))}
        </select>
      </label>
      {platform?.is_desktop !== false && (
        <SwitchRow
          label={t.thisDevice.startOnLogin}
          hint={t.thisDevice.startOnLoginHint}
          checked={startAtLogin}
          onChange={(on) => void setStartAtLogin(on)}
        />
      )}
      <button type="button" className="list-row" onClick={openPrivacyPolicy}>
        <span className="label">{t.thisDevice.privacyPolicy}</span>
        <ChevronRight size={18} aria-hidden="true" />
      </button>
    </div>
  );
}

function Notices({ items, role }: { items: SetupItem[]; role: SetupItem["role"] }) {
  return (
    <>
      {items
        .filter((i) => i.role === role)
        .map((i) => (
          <SetupNotice key={i.key} item={i} />
        ))}
    </>
  );
}

function TrackpadButton({ status, wide }: { status: InputStatus; wide: boolean }) {
  const t = useMessages();
  const connected = status.controller.targets.some((x) => x.state === "connected");
  return (
    <button
      type="button"
      className={wide ? "button primary" : "button primary full"}
      disabled={!connected}
      onClick={() => openTrackpad()}
    >
      {t.thisDevice.useTrackpad}
    </button>
  );
}

function HostPage({
  status,
  platform,
  setup,
  narrow,
}: {
  status: InputStatus;
  platform: PlatformInfo;
  setup: SetupItem[];
  narrow: boolean;
}) {
  const t = useMessages();
  const [address, setAddress] = useState("");
  const addressId = useId();
  const s = status.settings;
  const c = status.controller;
  const trimmed = address.trim();
  const already = s.targets.some((x) => x.ip === trimmed);
  const canAdd = isValidIp(address) && !already;
  const add = () => {
    if (!canAdd) return;
    void patchInputSettings({ targets: [...s.targets, newInputTarget(trimmed, trimmed, null, s.targets)] });
    setAddress("");
  };
  const remove = async (id: string) => {
    if (c.active === id) await setActive(null);
    const now = inputStore.get().status?.settings ?? s;
    await patchInputSettings({ targets: now.targets.filter((x) => x.id !== id) });
  };
  return (
    <div className="page" data-page="host">
      <SwitchRow
        label={t.thisDevice.controlOthers}
        hint={t.thisDevice.controlOthersHint}
        checked={s.host_enabled}
        onChange={(on) => void patchInputSettings({ host_enabled: on })}
      />
      {s.host_enabled && (
        <>
          <Notices items={setup} role="host" />
          {platform.input_capture && (
            <section className="section" data-section="shortcuts">
              <h3>{t.thisDevice.shortcuts}</h3>
              <div className="row">
                <span className="label">{t.thisDevice.backToThisDevice}</span>
                <HotkeyRecorder
                  value={s.local_hotkey}
                  label={t.thisDevice.returnHotkey}
                  rowText={t.thisDevice.backToThisDevice}
                  onChange={(v) => {
                    if (v.length > 0) void patchInputSettings({ local_hotkey: v });
                  }}
                />
              </div>
              <div className="row">
                <span className="label">{t.thisDevice.nextDevice}</span>
                <HotkeyRecorder
                  value={s.cycle_hotkey}
                  label={t.thisDevice.cycleHotkey}
                  rowText={t.thisDevice.nextDevice}
                  clearable
                  onChange={(v) => void patchInputSettings({ cycle_hotkey: v })}
                />
              </div>
              <div className="row">
                <span className="label">{t.thisDevice.pointerSpeed}</span>
                <PointerSpeedSlider
                  label={t.thisDevice.pointerSpeed}
                  speed={s.pointer_speed}
                  onCommit={(v) => void patchInputSettings({ pointer_speed: v })}
                />
              </div>
              {c.capture_backend !== null && (
                <p className="hint">{t.thisDevice.capturing(c.capture_backend, hotkeyText(s.local_hotkey, t))}</p>
              )}
            </section>
          )}
        </>
      )}
      <section className="section" data-section="saved">
        <h3>{t.thisDevice.savedDevices}</h3>
        {s.targets.length === 0 ? (
          <p className="hint">{t.thisDevice.noSavedDevices}</p>
        ) : (
          s.targets.map((target) => {
            const link = c.targets.find((x) => x.id === target.id) ?? null;
            return (
              <PeerRow
                key={target.id}
                data={{ "data-target": target.id }}
                on={link?.state === "connected"}
                name={target.name}
                state={c.active === target.id ? t.thisDevice.targetBeingControlled : linkText(link, t)}
                onRemove={() => void remove(target.id)}
              />
            );
          })
        )}
        {/* A label that stays in view: a placeholder would go as soon as something is typed. */}
        <label className="add-by-ip-label" htmlFor={addressId}>
          {t.thisDevice.addByIp}
        </label>
        <div className="row add-by-ip">
          <input
            id={addressId}
            className="field"
            value={address}
            onChange={(e) => setAddress(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") add();
            }}
          />
          <button type="button" className="button" disabled={!canAdd} onClick={add}>
            {t.common.add}
          </button>
        </div>
        {already && trimmed !== "" && <p className="hint">{t.thisDevice.alreadyAdded}</p>}
      </section>
      {narrow && s.host_enabled && <TrackpadButton status={status} wide={false} />}
    </div>
  );
}

function TargetPage({ status, setup }: { status: InputStatus; setup: SetupItem[] }) {
  const t = useMessages();
  const s = status.settings;
  const r = status.receiver;
  return (
    <div className="page" data-page="target">
      <SwitchRow
        label={t.thisDevice.allowControl}
        hint={t.thisDevice.allowControlHint}
        checked={s.receive_enabled}
        onChange={(on) => void patchInputSettings({ receive_enabled: on })}
      />
      {s.receive_enabled && (
        <>
          <Notices items={setup} role="target" />
          {r.backend !== null && (
            <div className="row">
              <span className="label">{t.thisDevice.inputMethod}</span>
              <span className="value">{r.backend}</span>
            </div>
          )}
        </>
      )}
      <section className={s.receive_enabled ? "section" : "section dimmed"} data-section="allowed">
        <h3>{t.thisDevice.allowedDevices}</h3>
        {s.trusted_hosts.length === 0 ? (
          <p className="hint">{t.thisDevice.noAllowedDevices}</p>
        ) : (
          s.trusted_hosts.map((h) => {
            const host = r.hosts.find((x) => x.fingerprint === h.fingerprint) ?? null;
            return (
              <PeerRow
                key={h.fingerprint}
                data={{ "data-host": h.fingerprint }}
                on={host !== null}
                name={h.name}
                state={
                  host &&
                  (host.controlling ? t.thisDevice.hostControlling : t.thisDevice.hostConnected) +
                    " · " +
                    t.thisDevice.hostCode(pairingCodeText(host.code))
                }
                onRemove={() => void forgetHost(h.fingerprint)}
              />
            );
          })
        )}
      </section>
    </div>
  );
}

function ClipboardPage({ status }: { status: InputStatus }) {
  const t = useMessages();
  const s = status.settings;
  const linked = s.host_enabled || s.receive_enabled;
  return (
    <div className="page" data-page="clipboard">
      <SwitchRow
        label={t.thisDevice.shareClipboardTitle}
        hint={t.thisDevice.shareClipboard}
        checked={s.share_clipboard}
        disabled={!linked}
        onChange={(on) => void patchInputSettings({ share_clipboard: on })}
      />
      {linked && s.share_clipboard && (
        <>
          {status.clipboard_error !== null && (
            <div className="notice warning">
              <span className="message">{status.clipboard_error}</span>
            </div>
          )}
          <p className="hint">{t.thisDevice.clipboardHint}</p>
        </>
      )}
      {!linked && <p className="hint">{t.thisDevice.clipboardNeedsControl}</p>}
    </div>
  );
}

export function ThisDeviceDialog({ onClose }: ThisDeviceDialogProps) {
  const t = useMessages();
  const platform = usePlatformInfo();
  const status = useStore(inputStore, (s) => s.status);
  const hostname = useStore(networkStore, (s) => s.thisDevice?.hostname ?? null);
  const setup = useSetupList();
  const narrow = useNarrow();
  const [chosen, setChosen] = useState<PageId | null>(null);
  const pages = shownPages(status, platform, t);
  // On narrow windows the list and the page take each other's place: the focus follows to
  // the page's first control, and Back gives it to the list row that was opened.
  const focusNext = useRef<{ to: "page" | "row"; id: PageId } | null>(null);
  const pick = (id: PageId) => {
    rememberedPage = id;
    focusNext.current = narrow ? { to: "page", id } : null;
    setChosen(id);
  };
  const backToList = () => {
    focusNext.current = chosen ? { to: "row", id: chosen } : null;
    setChosen(null);
  };
  useEffect(() => {
    const next = focusNext.current;
    focusNext.current = null;
    if (!next) return;
    const selector = next.to === "page" ? `[data-page="${next.id}"]` : `[data-page-row="${next.id}"]`;
    const el = document.querySelector<HTMLElement>(selector);
    if (!el) return;
    (next.to === "page" ? firstTabbable(el) : el)?.focus();
  }, [chosen]);
  const find = (id: PageId | null) => pages.find((p) => p.id === id) ?? null;
  const page = narrow ? find(chosen) : (find(chosen) ?? find(rememberedPage) ?? pages[0]!);
  const heading = hostname || t.common.thisDevice;

  let body: ReactNode = null;
  if (page?.id === "general") body = <GeneralPage platform={platform} />;
  else if (page?.id === "host" && status && platform)
    body = <HostPage status={status} platform={platform} setup={setup} narrow={narrow} />;
  else if (page?.id === "target" && status) body = <TargetPage status={status} setup={setup} />;
  else if (page?.id === "clipboard" && status) body = <ClipboardPage status={status} />;
  // Changes are not being saved while input.json cannot be read: say so on every page.
  const settingsError = status?.settings_error ?? null;
  if (body !== null && settingsError !== null) {
    body = (
      <>
        <div className="notice warning" data-notice="settings-error">
          <span className="message">{settingsError}</span>
        </div>
        {body}
      </>
    );
  }

  const trackpadShown = page?.id === "host" && status !== null && status.settings.host_enabled;
  const footer = (
    <>
      {!narrow && trackpadShown && <TrackpadButton status={status} wide />}
      <button type="button" className="button" onClick={onClose}>
        {t.common.done}
      </button>
    </>
  );

  if (narrow) {
    if (!page) {
      return (
        <Dialog title={heading} onClose={onClose} footer={footer}>
          <div className="page-list" role="list">
            {pages.map((p) => (
              <div key={p.id} role="listitem">
                <button type="button" className="list-row" data-page-row={p.id} onClick={() => pick(p.id)}>
                  {p.icon}
                  <span className="label">{p.nav}</span>
                  <Dot on={p.dot} />
                  <ChevronRight size={18} aria-hidden="true" />
                </button>
              </div>
            ))}
          </div>
          <Identity status={status} />
        </Dialog>
      );
    }
    return (
      <Dialog title={page.nav} onClose={onClose} onBack={backToList} footer={footer}>
        {body}
      </Dialog>
    );
  }

  const nav = (
    <>
      <h3 className="nav-heading">{heading}</h3>
      {pages.map((p) => (
        <button
          key={p.id}
          type="button"
          className={p.id === page?.id ? "nav-item current" : "nav-item"}
          aria-current={p.id === page?.id ? "page" : undefined}
          onClick={() => pick(p.id)}
        >
          {p.icon}
          <span className="label">{p.nav}</span>
          <Dot on={p.dot} />
        </button>
      ))}
      <Identity status={status} />
    </>
  );
  return (
    <Dialog title={page?.title} onClose={onClose} footer={footer} nav={nav} navLabel={t.thisDevice.sections}>
      {body}
    </Dialog>
  );
}
