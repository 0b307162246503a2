// The platform information is asked once per page load: every user shares the one
// pending or finished answer. A failed request is forgotten so the next user asks again.
import { displayText } from "./bridge";
import { getPlatformInfoCommand } from "./commands";
import type { PlatformInfo } from "./records";

let shared: Promise<PlatformInfo> | null = null;

export function getPlatformInfo(): Promise<PlatformInfo> {
  if (!shared) {
    const request = getPlatformInfoCommand();
    shared = request;
    request.catch((e) => {
      if (shared === request) shared = null;
      console.error("Failed to get platform info:", displayText(e));
    });
  }
  return shared;
}

export function forgetPlatformInfoForTests(): void {
  shared = null;
}
