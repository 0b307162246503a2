import { describe, expect, test } from "vitest";
import { fingerprintText, pairingCodeText } from "./forms";

describe("display forms", () => {
  test.each([
    [42, "000 042"],
    [0, "000 000"],
    [123456, "123 456"],
    [999999, "999 999"],
    [1234567, "123 4567"],
  ])("code %d shows as %s", (code, text) => {
    expect(pairingCodeText(code)).toBe(text);
  });

  test.each([
    ["0123456789abcdef", "0123-4567-89ab-cdef"],
    ["abcde", "abcd-e"],
    ["abcd", "abcd"],
    ["", ""],
  ])("fingerprint %j shows as %j", (fingerprint, text) => {
    expect(fingerprintText(fingerprint)).toBe(text);
  });
});
