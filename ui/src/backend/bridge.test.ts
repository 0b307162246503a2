import { afterEach, describe, expect, test, vi } from "vitest";
import { call, displayText } from "./bridge";
import * as cmd from "./commands";
import { forgetPlatformInfoForTests, getPlatformInfo } from "./platform";

afterEach(() => {
  delete window.quorbel;
  forgetPlatformInfoForTests();
});

describe("command client", () => {
  test("passes the name and an argument object, resolves with the reply, rejects with the error", async () => {
    const bridge = vi.fn((command: string) => (command === "bad" ? Promise.reject("Unknown sender: x") : Promise.resolve(7)));
    window.quorbel = { call: bridge };
    await expect(call("get_stream_info")).resolves.toBe(7);
    expect(bridge).toHaveBeenLastCalledWith("get_stream_info", {});
    await expect(call("bad", { id: "x" })).rejects.toBe("Unknown sender: x");
  });

  test("wrappers use camelCase top-level keys and pass records unchanged", async () => {
    const bridge = vi.fn(() => Promise.resolve(null));
    window.quorbel = { call: bridge };
    await cmd.startSender("tx-1", "10.0.0.2", "rx-1", null);
    await cmd.addReceiver();
    await cmd.inputDecidePairing(7, true);
    await cmd.autostartIsEnabled();
    expect(bridge.mock.calls).toEqual([
      ["start_sender", { id: "tx-1", targetIp: "10.0.0.2", destinationId: "rx-1", deviceId: null }],
      ["add_receiver", { deviceId: null }],
      ["input_decide_pairing", { requestId: 7, approve: true }],
      ["plugin:autostart|is_enabled", {}],
    ]);
  });

  test.each([
    [new Error("boom"), "boom"],
    ["text", "text"],
    [42, "42"],
    [null, "null"],
  ])("display text of %j", (failure, text) => {
    expect(displayText(failure)).toBe(text);
  });

  test("without a bridge every call fails with a text", async () => {
    await expect(call("get_settings")).rejects.toBeTypeOf("string");
  });
});

describe("platform information", () => {
  test("one shared pending answer; a failure is forgotten so the next user asks again", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const bridge = vi.fn(() => (fail ? Promise.reject("Lock error: x") : Promise.resolve({ is_desktop: true })));
    window.quorbel = { call: bridge };
    const a = getPlatformInfo();
    const b = getPlatformInfo();
    expect(a).toBe(b);
    await expect(a).rejects.toBe("Lock error: x");
    expect(errors).toHaveBeenCalledWith("Failed to get platform info:", "Lock error: x");
    fail = false;
    await expect(getPlatformInfo()).resolves.toEqual({ is_desktop: true });
    await getPlatformInfo();
    expect(bridge).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });
});
