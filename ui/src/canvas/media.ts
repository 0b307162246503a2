// Media conditions the canvas follows while the page runs.
import { useSyncExternalStore } from "react";

function useMedia(query: string): boolean {
  return useSyncExternalStore(
    (listener) => {
      if (typeof window.matchMedia !== "function") return () => undefined;
      const list = window.matchMedia(query);
      list.addEventListener("change", listener);
      return () => list.removeEventListener("change", listener);
    },
    () => typeof window.matchMedia === "function" && window.matchMedia(query).matches,
  );
}

// Touch screens get the single-column canvas.
export const useCoarsePointer = () => useMedia("(pointer: coarse)");
export const useReducedMotion = () => useMedia("(prefers-reduced-motion: reduce)");
export const useNarrow = () => useMedia("(max-width: 560px)");
