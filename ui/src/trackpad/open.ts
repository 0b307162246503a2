// Whether the on-screen trackpad is open, and with which target. The device dialog opens it
// with its device's target id; the this-device settings open it without one. Each opening
// gets a new number, so the overlay starts fresh (gestures, latches, text field, the pick on
// open) every time it is opened.
import { setActive } from "../stores/input";
import { Store, useStore } from "../stores/store";
import { ControlRequests } from "./control";

export interface TrackpadRequest {
  open: boolean;
  /** The target to engage once it is connected; undefined for none given. */
  targetId: string | undefined;
  /** Grows with every opening. */
  opening: number;
  /**
   * Whether this opening has picked its target. Kept here, not in the overlay: the overlay
   * goes away while the input status is missing, and coming back is no new opening.
   */
  picked: boolean;
}

export const trackpadStore = new Store<TrackpadRequest>({ open: false, targetId: undefined, opening: 0, picked: false });

/** Opens the trackpad overlay, engaging `targetId` once it is connected when one is given. */
export function openTrackpad(targetId?: string): void {
  requests.cancelRelease();
  trackpadStore.set({ open: true, targetId, opening: trackpadStore.get().opening + 1, picked: false });
}

export function markPicked(): void {
  trackpadStore.set({ picked: true });
}

export function closeTrackpad(): void {
  trackpadStore.set({ open: false, targetId: undefined });
}

// Leaving never waits on the backend: the overlay covers the whole window, and a slow or
// silent backend must not keep the user in it. Control is given back in the background, in
// turn with the trackpad's other requests, so what the user asked for last is what holds.
// A failure of any of them reaches the toast through the input store, as every input
// action's does.
//
// The bound: the backend answers this command on its event thread, where it may first wait
// for the input service's lock while another command holds it (a settings change restarting
// the links, the set-up retrying the backends): a slow answer takes a second or two. One
// that has not come in 5 s is taken as lost, and the next request goes out rather than the
// user's later wish staying unsent.
export const CONTROL_REQUEST_BOUND_MS = 5000;
const requests = new ControlRequests(setActive, CONTROL_REQUEST_BOUND_MS);

/** Engages `target` (null releases), from the overlay's pick and its select. */
export function engage(target: string | null): Promise<void> {
  return requests.ask(target);
}

/**
 * The target engaged once the trackpad's requests are answered: the status's `active` can
 * be changed by one that is on its way, so the pick on open reads this instead.
 */
export function activeAfterRequests(statusActive: string | null): string | null {
  const wish = requests.wish();
  return wish === undefined ? statusActive : wish;
}

/** Done, Escape and Back: the overlay closes at once and control is released behind it. */
export function leaveTrackpad(): void {
  closeTrackpad();
  void requests.ask(null);
}

export function useTrackpadRequest(): TrackpadRequest {
  return useStore(trackpadStore, (s) => s);
}
