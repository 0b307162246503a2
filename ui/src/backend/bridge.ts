// The one caller of the window's command bridge. The shell defines window.quorbel before
// the page's scripts run; its call resolves with the command's reply or rejects with the
// backend's error text.

export type Args = Record<string, unknown>;

interface Bridge {
  call(command: string, args?: Args): Promise<unknown>;
}

declare global {
  interface Window {
    quorbel?: Bridge;
  }
}

export function call<T>(command: string, args: Args = {}): Promise<T> {
  const bridge = window.quorbel;
  if (!bridge || typeof bridge.call !== "function") {
    return Promise.reject("The command bridge is not available");
  }
  try {
    return Promise.resolve(bridge.call(command, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// What the user sees of a failure: an error object gives its message, any other value its
// text form.
export function displayText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return String(failure);
}
