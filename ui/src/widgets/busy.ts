// A button whose command is under way looks and is announced as disabled, but keeps the
// keyboard focus: a `disabled` button drops the focus to the page, and the user pressing
// it by keyboard would have to find the way back. Its click handler ignores presses while
// busy.
export function busyProps(busy: boolean): { "aria-disabled"?: true } {
  return busy ? { "aria-disabled": true } : {};
}
