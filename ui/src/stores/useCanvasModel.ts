// Reads every store the canvas is computed from and recomputes the model only when one of
// their values, the language or the column flag changes.
import { useEffect, useMemo, useState } from "react";
import { getPlatformInfo } from "../backend/platform";
import type { PlatformInfo } from "../backend/records";
import { useMessages } from "../messages";
import { appSettingsStore } from "./appSettings";
import { deviceListStore } from "./deviceLists";
import { inputStore } from "./input";
import { networkStore } from "./network";
import { useStore } from "./store";
import { streamStore } from "./stream";
import { virtualMicStore } from "./virtualMic";
import { deviceDisplayLabel } from "../model/streams";
import { usableLayout } from "../model/layout";
import { buildModel, listedDevice, setupList, type CanvasModel, type ModelInputs } from "../model/model";

export function usePlatformInfo(): PlatformInfo | null {
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  useEffect(() => {
    let live = true;
    getPlatformInfo()
      .then((p) => live && setPlatform(p))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return platform;
}

export function useCanvasInputs(column: boolean): ModelInputs {
  const t = useMessages();
  const platform = usePlatformInfo();
  const devices = useStore(networkStore, (s) => s.devices);
  const thisDevice = useStore(networkStore, (s) => s.thisDevice);
  const senders = useStore(streamStore, (s) => s.senders);
  const receivers = useStore(streamStore, (s) => s.receivers);
  const loading = useStore(streamStore, (s) => s.loading);
  const input = useStore(inputStore, (s) => s.status);
  const installBusy = useStore(inputStore, (s) => s.busy);
  const layout = useStore(appSettingsStore, (s) => s.settings.canvas_layout);
  const capture = useStore(deviceListStore, (s) => s.capture);
  const playback = useStore(deviceListStore, (s) => s.playback);
  const micId = useStore(virtualMicStore, (s) => s.deviceId);
  const micStatus = useStore(virtualMicStore, (s) => s.status);
  return useMemo(() => {
    const mic = { deviceId: micId, status: micStatus };
    const captureLabel = (id: string | null) => {
      const d = listedDevice(capture, id);
      return d ? deviceDisplayLabel(d, null) : null;
    };
    const playbackLabel = (id: string | null) => {
      const d = listedDevice(playback, id);
      return d ? deviceDisplayLabel(d, mic) : null;
    };
    return {
      thisDevice,
      devices,
      senders,
      receivers,
      input,
      loading,
      layout: usableLayout(layout ?? {}),
      setup: setupList(input, platform, t),
      installBusy,
      inputHost: platform?.input_host ?? false,
      column,
      captureLabel,
      playbackLabel,
    };
  }, [t, platform, devices, thisDevice, senders, receivers, loading, input, installBusy, layout, capture, playback, micId, micStatus, column]);
}

export function useCanvasModel(column: boolean): CanvasModel {
  const t = useMessages();
  const inputs = useCanvasInputs(column);
  return useMemo(() => buildModel(inputs, t), [inputs, t]);
}

// The set-up list of this device, for the screens outside the canvas.
export function useSetupList() {
  const t = useMessages();
  const platform = usePlatformInfo();
  const input = useStore(inputStore, (s) => s.status);
  return useMemo(() => setupList(input, platform, t), [input, platform, t]);
}
