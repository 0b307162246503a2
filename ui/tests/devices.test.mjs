// The remote-device dialog, the pairing-request dialog and this device's settings in
// headless Chromium against the fake backend, driven by scripted input statuses.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, openBrowser, openPage, settle, waitFor } from "./support/browser.mjs";
import { FakeBackend, make } from "./support/fake-backend.mjs";

let browser;
before(async () => {
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
});

const T0 = new Date("2026-01-01T00:00:00Z").getTime();
const FP_B = "0123456789abcdef";

// The fake backend, with the input commands acting on its status as the real one does.
class InputBackend extends FakeBackend {
  constructor() {
    super();
    const s = this.inputStatus;
    s.fingerprint = "fedcba9876543210";
    s.settings = { ...s.settings, host_enabled: true, receive_enabled: true, targets: [], trusted_hosts: [] };
    s.controller = { ...s.controller, active: null, targets: [], capture_error: null, capture_backend: null };
    s.receiver = { ...s.receiver, hosts: [], pending: [], listen_error: null, backend_error: null, backend_starting: false };
    s.clipboard_error = null;
    s.setup = { ...s.setup, can_capture: true, can_uinput: true, can_install: true };
  }
  request(id, name, code = 42, fingerprint = FP_B) {
    return make(this.records.input_status.receiver.pending[0] ?? { id, name, fingerprint, code }, { id, name, fingerprint, code });
  }
  target(id, name, ip, extra = {}) {
    return { id, name, ip, fingerprint: null, hotkey: [], confirmed: true, ...extra };
  }
  link(target, state, extra = {}) {
    return { id: target.id, name: target.name, ip: target.ip, state, pairing_code: null, needs_confirmation: false, error: null, ...extra };
  }
  answer(command, a) {
    const s = this.inputStatus;
    switch (command) {
      case "input_decide_pairing":
        s.receiver.pending = s.receiver.pending.filter((r) => r.id !== a.requestId);
        return null;
      case "input_set_active":
        s.controller.active = a.target;
        return null;
      case "input_confirm_target":
        if (!a.matches) s.settings.targets = s.settings.targets.filter((t) => t.id !== a.target);
        s.controller.targets = s.controller.targets.filter((t) => t.id !== a.target || a.matches);
        return null;
      case "input_forget_host":
        s.settings.trusted_hosts = s.settings.trusted_hosts.filter((h) => h.fingerprint !== a.fingerprint);
        return null;
      default:
        return super.answer(command, a);
    }
  }
}

async function load(backend, options = {}) {
  const opened = await openPage(browser, { backend, locale: "en-US", ...options });
  await opened.page.clock.pauseAt(T0 + 1000);
  await opened.page.goto(browser.server.url);
  await opened.page.locator(".appbar").waitFor();
  await settle(opened.page, backend);
  return opened;
}

// One input poll (every 1000 ms) and its reply.
const poll = (page, backend) => advance(page, backend, 1000);

const dialog = (page, name) => page.getByRole("dialog", { name });
const decisions = (backend) => backend.calls("input_decide_pairing").map((c) => c.args);

async function openNode(page, backend, nodeId) {
  const node = page.locator(`.react-flow__node[data-id="${nodeId}"]`);
  await node.waitFor({ timeout: 5000 });
  await node.click();
  await settle(page, backend);
}

describe("pairing request", () => {
  test("two requests: closing the first declines it, the second follows the next poll", async () => {
    const backend = new InputBackend();
    backend.inputStatus.receiver.pending = [backend.request(7, "peer-b", 42), backend.request(8, "peer-c", 1234567, "abcde")];
    const { page } = await load(backend);
    const first = dialog(page, "Allow remote control?");
    await first.waitFor();
    const text = await first.textContent();
    assert.match(text, /peer-b wants to control this device's keyboard and mouse\./);
    assert.match(text, /000 042/);
    assert.match(text, /Device ID 0123-4567-89ab-cdef\./);
    assert.equal(await page.locator(".pairing-code").textContent(), "000 042");

    await page.keyboard.press("Escape");
    await settle(page, backend);
    assert.deepEqual(decisions(backend), [{ requestId: 7, approve: false }]);
    // The decision's own poll brought a status without request 7: the second one shows.
    await waitFor(async () => (await page.locator(".pairing-code").textContent().catch(() => "")) === "123 4567", "second request");
    assert.match(await dialog(page, "Allow remote control?").textContent(), /peer-c wants/);
    assert.match(await dialog(page, "Allow remote control?").textContent(), /Device ID abcd-e\./);

    await dialog(page, "Allow remote control?").getByRole("button", { name: "Close" }).click();
    await settle(page, backend);
    assert.deepEqual(decisions(backend), [{ requestId: 7, approve: false }, { requestId: 8, approve: false }]);
    await waitFor(async () => (await page.getByRole("dialog").count()) === 0, "no dialog");
    await page.close();
  });

  test("the dialog stays until a status without the request arrives; a failed answer can be given again", async () => {
    const backend = new InputBackend();
    backend.inputStatus.receiver.pending = [backend.request(3, "peer-b")];
    backend.fail("input_decide_pairing", "Lock error: poisoned", 1);
    const { page } = await load(backend);
    const d = dialog(page, "Allow remote control?");
    await d.getByRole("button", { name: "Allow" }).click();
    await settle(page, backend);
    await waitFor(async () => (await page.locator(".toast").count()) === 1, "error toast");
    assert.match(await page.locator(".toast").textContent(), /Lock error: poisoned/);
    await poll(page, backend);
    assert.equal(await d.count(), 1, "still pending, still shown");
    await d.getByRole("button", { name: "Allow" }).click();
    await settle(page, backend);
    assert.deepEqual(decisions(backend), [{ requestId: 3, approve: true }, { requestId: 3, approve: true }]);
    await waitFor(async () => (await d.count()) === 0, "dialog gone");
    await page.close();
  });

  test("a backdrop click declines; vanishing with the input status is no answer", async () => {
    const backend = new InputBackend();
    backend.inputStatus.receiver.pending = [backend.request(5, "peer-b")];
    const { page } = await load(backend);
    const d = dialog(page, "Allow remote control?");
    await d.waitFor();
    backend.fail("get_input_status", "Lock error: poisoned");
    await poll(page, backend);
    await waitFor(async () => (await d.count()) === 0, "dialog gone with the status");
    assert.deepEqual(decisions(backend), []);
    backend.clearFailure("get_input_status");
    await poll(page, backend);
    await d.waitFor();
    await page.mouse.click(5, 5);
    await settle(page, backend);
    assert.deepEqual(decisions(backend), [{ requestId: 5, approve: false }]);
    await page.close();
  });

  test("Enter held as it opens approves nothing; focus is on the dialog, not on Allow", async () => {
    const backend = new InputBackend();
    const { page } = await load(backend);
    await page.keyboard.down("Enter");
    backend.inputStatus.receiver.pending = [backend.request(9, "peer-b")];
    await poll(page, backend);
    const d = dialog(page, "Allow remote control?");
    await d.waitFor();
    for (let i = 0; i < 10; i++) await page.keyboard.down("Enter"); // the key's repeats
    await page.keyboard.up("Enter");
    await page.keyboard.press("Space");
    await settle(page, backend);
    assert.deepEqual(decisions(backend), []);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "dialog");
    assert.equal(await d.count(), 1);
    await page.close();
  });

  test("a peer name with markup shows as text", async () => {
    const backend = new InputBackend();
    const evil = '<img src=x onerror="window.__pwned=1"><b>peer</b>';
    backend.inputStatus.receiver.pending = [backend.request(1, evil)];
    const { page } = await load(backend);
    const d = dialog(page, "Allow remote control?");
    await d.waitFor();
    assert.equal(await d.locator("strong").first().textContent(), evil);
    assert.equal(await d.locator("img, b").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    await page.close();
  });
});
