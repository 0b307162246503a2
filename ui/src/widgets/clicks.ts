// A click that opens or closes a layer changes what lies under the pointer: the second click
// of a double click would then land on whatever is there now (a dialog's backdrop, which
// closes the dialog just opened, or a button beneath a layer just closed).

/** Drops the clicks that continue the current click series, for about a second. */
export function swallowRestOfDoubleClick(): void {
  const swallow = (e: MouseEvent) => {
    if (e.detail < 2) return;
    e.preventDefault();
    e.stopPropagation();
  };
  document.addEventListener("click", swallow, true);
  setTimeout(() => document.removeEventListener("click", swallow, true), 1000);
}
