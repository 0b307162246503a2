// Whether the page's motions may run: not while the window is hidden, nor once it has been
// out of focus for a while. The answer is the root element's `data-motion` ("run" or
// "rest"), which look.css follows; going back to "run" starts every motion afresh.
export const UNFOCUSED_REST_MS = 10_000;

export function startMotion(win: Window = window): () => void {
  const doc = win.document;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const set = (state: "run" | "rest") => {
    if (doc.documentElement.dataset.motion !== state) doc.documentElement.dataset.motion = state;
  };
  const cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const onVisibility = () => {
    cancel();
    set(doc.visibilityState === "hidden" ? "rest" : "run");
  };
  const onFocus = () => {
    cancel();
    if (doc.visibilityState !== "hidden") set("run");
  };
  const onBlur = () => {
    cancel();
    timer = setTimeout(() => set("rest"), UNFOCUSED_REST_MS);
  };
  onVisibility();
  doc.addEventListener("visibilitychange", onVisibility);
  win.addEventListener("focus", onFocus);
  win.addEventListener("blur", onBlur);
  return () => {
    cancel();
    doc.removeEventListener("visibilitychange", onVisibility);
    win.removeEventListener("focus", onFocus);
    win.removeEventListener("blur", onBlur);
  };
}
