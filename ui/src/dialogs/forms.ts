// How pairing codes and device fingerprints are written on screen. Both sides of a pairing
// show the same forms, so the user compares like with like.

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
