// The input service's status and every input action; each action is followed by one
// fresh status, so a refused optimistic change is replaced by the backend's settings.
import { displayText } from "../backend/bridge";
import * as cmd from "../backend/commands";
import type { InputSettings, InputStatus } from "../backend/records";
import { messages } from "../messages";
import { setStreamError } from "./stream";
import { JsonMemo, Store, Timers } from "./store";

export interface InputState {
  status: InputStatus | null;
  busy: boolean;
}

export const inputStore = new Store<InputState>({ status: null, busy: false });
const memo = new JsonMemo();
const timers = new Timers();

function setStatus(status: InputStatus | null): void {
  if (memo.changed(status)) inputStore.set({ status });
}

export async function pollInputStatus(): Promise<void> {
  try {
    setStatus(await cmd.getInputStatus());
  } catch (e) {
    setStatus(null);
    console.debug("Input status unavailable:", displayText(e));
  }
}

export function startInputPoll(): void {
  timers.poll(1000, pollInputStatus);
}

export function stopInputPoll(): void {
  timers.clear();
}

async function inputAction(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (e) {
    setStreamError(displayText(e));
  }
  await pollInputStatus();
}

export function patchInputSettings(patch: Partial<InputSettings>): Promise<void> {
  const status = inputStore.get().status;
  if (!status) return Promise.resolve();
  const settings = { ...status.settings, ...patch };
  setStatus({ ...status, settings });
  return inputAction(async () => setStatus(await cmd.setInputSettings(settings)));
}

export const setActive = (target: string | null) => inputAction(() => cmd.inputSetActive(target));
export const releaseControl = () => inputAction(() => cmd.inputReleaseControl());
export const decidePairing = (requestId: number, approve: boolean) =>
  inputAction(() => cmd.inputDecidePairing(requestId, approve));
export const forgetHost = (fingerprint: string) => inputAction(() => cmd.inputForgetHost(fingerprint));
export const retryBackends = () => inputAction(() => cmd.inputRetryBackends());

// One confirmation per target at a time: a second press (a double click on "Same code", in
// the node or the dialog) while the first answer is on its way sends nothing.
const confirming = new Set<string>();

export async function confirmTarget(target: string, code: number, matches: boolean): Promise<void> {
  if (confirming.has(target)) return;
  confirming.add(target);
  try {
    await sendConfirmation(target, code, matches);
  } finally {
    confirming.delete(target);
  }
}

function sendConfirmation(target: string, code: number, matches: boolean): Promise<void> {
  const t = messages();
  const name =
    inputStore.get().status?.settings.targets.find((x) => x.id === target)?.name || t.errors.thatDevice;
  return inputAction(async () => {
    await cmd.inputConfirmTarget(target, code, matches);
    if (!matches) setStreamError(messages().errors.codesDiffered(name));
  });
}

export async function installSetup(): Promise<void> {
  inputStore.set({ busy: true });
  try {
    await inputAction(() => cmd.inputSetupInstall());
  } finally {
    inputStore.set({ busy: false });
  }
}
