// A small external store for useSyncExternalStore: state is replaced, never mutated, so a
// selector that picks a field gives a stable value until that field changes.
import { useSyncExternalStore } from "react";

export class Store<S extends object> {
  private state: S;
  private readonly listeners = new Set<() => void>();

  constructor(initial: S) {
    this.state = initial;
  }

  get = (): S => this.state;

  set(patch: Partial<S>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}

export function useStore<S extends object, T>(store: Store<S>, select: (state: S) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}

// Change suppression: a polled value replaces the stored one only when its JSON text differs.
export class JsonMemo {
  private text: string | undefined;

  changed(value: unknown, replacer?: (key: string, value: unknown) => unknown): boolean {
    const text = JSON.stringify(value, replacer as never);
    if (text === this.text) return false;
    this.text = text;
    return true;
  }
}

/**
 * Wraps a request so that a call made while its previous call is unanswered does nothing: a
 * fixed-period poll then skips a period instead of piling requests on a backend that has
 * stopped answering.
 */
export function oneAtATime(request: () => Promise<unknown>): () => void {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    void request().finally(() => {
      pending = false;
    });
  };
}

// Timers a store owns, all cleared when the page goes away.
export class Timers {
  private readonly ids = new Set<ReturnType<typeof setTimeout>>();
  private readonly intervals = new Set<ReturnType<typeof setInterval>>();

  every(ms: number, fn: () => void): ReturnType<typeof setInterval> {
    const id = setInterval(fn, ms);
    this.intervals.add(id);
    return id;
  }

  /** A poll now and then on a fixed period, with one request of its own in flight at most. */
  poll(ms: number, request: () => Promise<unknown>): ReturnType<typeof setInterval> {
    const tick = oneAtATime(request);
    tick();
    return this.every(ms, tick);
  }

  after(ms: number, fn: () => void): void {
    const id = setTimeout(() => {
      this.ids.delete(id);
      fn();
    }, ms);
    this.ids.add(id);
  }

  cancel(id: ReturnType<typeof setInterval>): void {
    clearInterval(id);
    this.intervals.delete(id);
  }

  clear(): void {
    for (const id of this.ids) clearTimeout(id);
    for (const id of this.intervals) clearInterval(id);
    this.ids.clear();
    this.intervals.clear();
  }
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
