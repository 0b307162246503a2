// Media conditions the canvas and the dialogs follow while the page runs. One query list per
// condition is kept: every edge asks on every draw.
import { useSyncExternalStore } from "react";

const lists = new Map<string, MediaQueryList | null>();

function list(query: string): MediaQueryList | null {
  if (!lists.has(query)) lists.set(query, typeof window.matchMedia === "function" ? window.matchMedia(query) : null);
  return lists.get(query)!;
}

function useMedia(query: string): boolean {
  return useSyncExternalStore(
    (listener) => {
      const l = list(query);
      l?.addEventListener("change", listener);
      return () => l?.removeEventListener("change", listener);
    },
    () => list(query)?.matches ?? false,
  );
}

// Touch screens get the single-column canvas.
export const useCoarsePointer = () => useMedia("(pointer: coarse)");
export const useReducedMotion = () => useMedia("(prefers-reduced-motion: reduce)");
export const useNarrow = () => useMedia("(max-width: 560px)");
