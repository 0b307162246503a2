// How pairing codes and device fingerprints are written on screen. Both sides of a pairing
// show the same forms, so the user compares like with like.

// Codes and link words are written as the canvas nodes write them.
export { linkText, pairingCodeText } from "../model/content";

// Groups of four characters from the left, joined by "-"; the last group may be shorter.
export function fingerprintText(fingerprint: string): string {
  const groups: string[] = [];
  for (let i = 0; i < fingerprint.length; i += 4) groups.push(fingerprint.slice(i, i + 4));
  return groups.join("-");
}

