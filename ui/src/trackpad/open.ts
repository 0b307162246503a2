// Whether the on-screen trackpad is open, and with which target. The device dialog opens it
// with its device's target id; the this-device settings open it without one. Each opening
// gets a new number, so the overlay starts fresh (gestures, latches, text field, the pick on
// open) every time it is opened.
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

export function useTrackpadRequest(): TrackpadRequest {
  return useStore(trackpadStore, (s) => s);
}
