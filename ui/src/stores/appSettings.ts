// The saved stream set-up and canvas layout, and the start-at-login flag.
import { displayText } from "../backend/bridge";
import * as cmd from "../backend/commands";
import { getPlatformInfo } from "../backend/platform";
import type { AppSettings, CanvasPosition } from "../backend/records";
import { Store } from "./store";

export interface AppSettingsState {
  settings: AppSettings;
  loaded: boolean;
  error: string | null;
  startAtLogin: boolean;
  // True once get_settings has answered. Until then nothing may write settings.json: the
  // empty defaults would replace what the user saved.
  read: boolean;
  // Why get_settings failed; kept after the toast has gone, as long as nothing is saved.
  readError: string | null;
}

export const appSettingsStore = new Store<AppSettingsState>({
  settings: { senders: [], receivers: [], canvas_layout: {} },
  loaded: false,
  error: null,
  startAtLogin: false,
  read: false,
  readError: null,
});

// A position edited by hand past a double's range arrives as an infinity, which JSON
// cannot carry back (it goes out as null, and the backend refuses every save that holds
// it): such a node goes to its default place instead.
function placeable(layout: Record<string, CanvasPosition> | undefined): Record<string, CanvasPosition> {
  return Object.fromEntries(
    Object.entries(layout ?? {}).filter(([, p]) => Number.isFinite(p.x) && Number.isFinite(p.y)),
  );
}

export async function loadSettings(): Promise<void> {
  const settingsRequest = cmd.getSettings();
  const platformRequest = getPlatformInfo();
  try {
    const settings = await settingsRequest;
    appSettingsStore.set({ settings: { ...settings, canvas_layout: placeable(settings.canvas_layout) }, read: true });
    let startAtLogin = false;
    const platform = await platformRequest.catch(() => null);
    if (platform?.is_desktop) startAtLogin = (await cmd.autostartIsEnabled()) === true;
    appSettingsStore.set({ startAtLogin });
  } catch (e) {
    const text = displayText(e);
    appSettingsStore.set(appSettingsStore.get().read ? { error: text } : { error: text, readError: text });
  } finally {
    appSettingsStore.set({ loaded: true });
  }
}

export async function saveSettings(settings: AppSettings): Promise<void> {
  if (!appSettingsStore.get().read) return;
  appSettingsStore.set({ error: null, settings });
  try {
    await cmd.saveSettings(settings);
  } catch (e) {
    appSettingsStore.set({ error: displayText(e) });
  }
}

export function patchSettings(patch: Partial<AppSettings>): Promise<void> {
  return saveSettings({ ...appSettingsStore.get().settings, ...patch });
}

export async function setStartAtLogin(on: boolean): Promise<void> {
  appSettingsStore.set({ error: null });
  try {
    await (on ? cmd.autostartEnable() : cmd.autostartDisable());
    appSettingsStore.set({ startAtLogin: (await cmd.autostartIsEnabled()) === true });
  } catch (e) {
    appSettingsStore.set({ error: displayText(e) });
    try {
      appSettingsStore.set({ startAtLogin: (await cmd.autostartIsEnabled()) === true });
    } catch {
      // The flag keeps its last known value.
    }
  }
}
