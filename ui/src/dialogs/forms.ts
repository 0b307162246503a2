// How pairing codes and device fingerprints are written on screen. Both sides of a pairing
// show the same forms, so the user compares like with like.
import type { LinkState, TargetStatus } from "../frame/records";
import type { Messages } from "../messages";

// Six digits with a blank after the third; a larger number keeps every digit.
export function pairingCodeText(code: number): string {
  const digits = String(Math.trunc(Math.abs(code))).padStart(6, "0");
  return digits.slice(0, 3) + " " + digits.slice(3);
}

// Groups of four characters from the left, joined by "-"; the last group may be shorter.
export function fingerprintText(fingerprint: string): string {
  const groups: string[] = [];
  for (let i = 0; i < fingerprint.length; i += 4) groups.push(fingerprint.slice(i, i + 4));
  return groups.join("-");
}

// The words for the state of a keyboard-and-mouse link; a state without words of its own
// reads as "can't connect" when the link reports an error, else "offline".

const LINK_KEYS: Partial<Record<LinkState, keyof Messages["link"]>> = {
  connected: "connected",
  awaiting_approval: "awaitingApproval",
  confirm_code: "confirmCode",
  connecting: "connecting",
  rejected: "rejected",
  key_mismatch: "keyMismatch",
};

export function linkText(link: Pick<TargetStatus, "state" | "error"> | null, t: Messages): string {
  const key = link ? LINK_KEYS[link.state] : undefined;
  if (key) return t.link[key];
  return link?.error != null ? t.link.cantConnect : t.link.offline;
}

export const isConnectingState = (state: LinkState | undefined) =>
  state === "connecting" || state === "awaiting_approval" || state === "confirm_code";
