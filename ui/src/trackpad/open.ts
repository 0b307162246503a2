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
}

export const trackpadStore = new Store<TrackpadRequest>({ open: false, targetId: undefined, opening: 0 });

/** Opens the trackpad overlay, engaging `targetId` once it is connected when one is given. */
export function openTrackpad(targetId?: string): void {
  trackpadStore.set({ open: true, targetId, opening: trackpadStore.get().opening + 1 });
}

export function closeTrackpad(): void {
  trackpadStore.set({ open: false, targetId: undefined });
}

export function useTrackpadRequest(): TrackpadRequest {
  return useStore(trackpadStore, (s) => s);
}
