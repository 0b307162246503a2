// Whether the on-screen trackpad is open, and with which target. The device dialog opens it
// with its device's target id; the this-device settings open it without one. Each opening
// gets a new number, so the overlay starts fresh (gestures, latches, text field, the pick on
// open) every time it is opened.
import { setActive } from "../stores/input";
import { Store, useStore } from "../stores/store";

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
  trackpadStore.set({ open: true, targetId, opening: trackpadStore.get().opening + 1, picked: false });
}

export function markPicked(): void {
  trackpadStore.set({ picked: true });
}

export function closeTrackpad(): void {
  trackpadStore.set({ open: false, targetId: undefined });
}

// Leaving never waits on the backend: the overlay covers the whole window, and a slow or
// silent backend must not keep the user in it. Control is given back in the background, one
// release at a time; a press while one is on its way asks for nothing more, unless a target
// was engaged after that release went out (it would otherwise stay engaged).
let releasing = false;
let engagedMeanwhile = false;
let releaseAgain = false;

/** Engages `target` (null releases), from the overlay's pick and its select. */
export function engage(target: string | null): Promise<void> {
  if (releasing && target !== null) engagedMeanwhile = true;
  return setActive(target);
}

function releaseInBackground(): void {
  if (releasing) {
    if (engagedMeanwhile) releaseAgain = true;
    return;
  }
  releasing = true;
  engagedMeanwhile = false;
  // A failure reaches the toast through the input store, as every input action's does.
  void setActive(null).finally(() => {
    releasing = false;
    if (!releaseAgain) return;
    releaseAgain = false;
    releaseInBackground();
  });
}

/** Done, Escape and Back: the overlay closes at once and control is released behind it. */
export function leaveTrackpad(): void {
  closeTrackpad();
  releaseInBackground();
}

export function useTrackpadRequest(): TrackpadRequest {
  return useStore(trackpadStore, (s) => s);
}
