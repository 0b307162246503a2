// The remote-device dialog, the pairing-request dialog and this device's settings in
// headless Chromium against the fake backend, driven by scripted input statuses; how they
// look with disabled buttons and long host names.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, boxOf, browserForFile, canvasNode, loadPaused, settle, waitFor } from "./support/browser.mjs";
import { FakeBackend, make } from "./support/fake-backend.mjs";
import { openThisDevice } from "./support/screens.mjs";

const browserOf = browserForFile();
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

const WIDE = { width: 1200, height: 800 };
const NARROW = { width: 400, height: 800 };

const load = (backend, options = {}) => loadPaused(browserOf(), { backend, locale: "en-US", viewport: WIDE, ...options });

// One input poll (every 1000 ms) and its reply.
const poll = (page, backend) => advance(page, backend, 1000);

const dialog = (page, name) => page.getByRole("dialog", { name });
const decisions = (backend) => backend.calls("input_decide_pairing").map((c) => c.args);

async function openNode(page, backend, nodeId) {
  const node = canvasNode(page, nodeId);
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

  test("selecting the code with the release on the backdrop declines nothing; a click on the backdrop declines", async () => {
    const backend = new InputBackend();
    backend.inputStatus.receiver.pending = [backend.request(7, "peer-b", 42)];
    const { page } = await load(backend);
    const request = dialog(page, "Allow remote control?");
    await request.waitFor();
    const code = await page.locator(".pairing-code").boundingBox();
    const sheet = await request.boundingBox();
    await page.mouse.move(code.x + 4, code.y + code.height / 2);
    await page.mouse.down();
    await page.mouse.move(code.x + code.width / 2, code.y + code.height / 2, { steps: 4 });
    await page.mouse.move(sheet.x + sheet.width / 2, sheet.y - 20, { steps: 4 });
    await page.mouse.up();
    await advance(page, backend, 1000);
    assert.deepEqual(decisions(backend), []);
    assert.equal(await request.count(), 1, "the request stays");
    await page.mouse.click(sheet.x + sheet.width / 2, sheet.y - 20);
    await settle(page, backend);
    assert.deepEqual(decisions(backend), [{ requestId: 7, approve: false }]);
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

// --- the remote-device dialog -------------------------------------------------------------

function peer(backend, { input = true, receivers } = {}) {
  const d = backend.device("peer-b", "192.168.1.20", receivers);
  d.input = input ? { fingerprint: FP_B, needs: [] } : null;
  return d;
}

async function openDevice(page, backend, nodeId = "device:peer-b") {
  await advance(page, backend, 1200);
  await openNode(page, backend, nodeId);
  const d = dialog(page, "peer-b");
  await d.waitFor();
  return d;
}

const section = (d, name) => d.locator(`[data-section="${name}"]`);
const texts = async (locator) => (await locator.count()) === 0 ? null : (await locator.textContent()).replace(/\s+/g, " ").trim();

describe("device dialog", () => {
  const T = (backend, extra = {}) => backend.target("kvm-0000000b", "peer-b", "192.168.1.20", { fingerprint: FP_B, hotkey: [29, 56, 3], ...extra });
  const cases = [
    {
      name: "no target yet: the use switch off, connect from there, an unused receiver, details",
      script: () => {},
      want: {
        badge: null,
        control: ["Control peer-b from here", "Use this keyboard and mouse on peer-b"],
        controlNot: ["Control now", "On-screen trackpad"],
        letControl: ["On peer-b, click this device on its canvas to connect."],
        audio: ["Speakers · unused"],
        details: ["IP address", "192.168.1.20", "Device id", "0123-4567-89ab-cdef"],
        switchOn: false,
      },
    },
    {
      name: "no input announced and no target: only the turn-on-there hint, no device id",
      input: false,
      receivers: [],
      script: () => {},
      want: {
        control: ["To control peer-b with this keyboard and mouse, open Quorbel on peer-b and turn on"],
        controlNot: ["Use this keyboard"],
        audio: ["No receivers listening on peer-b."],
        detailsNot: ["Device id"],
        switchOn: null,
      },
    },
    {
      name: "code to check: the question, the code, both buttons, the settings sentence",
      script: (b) => {
        const t = T(b);
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "confirm_code", { pairing_code: 42, needs_confirmation: true })];
      },
      want: {
        badge: "Check the code",
        control: [
          "Does peer-b show code 000 042? Nothing is shared with it until you check. If it didn't ask, the code is next to this device under “Allowed devices” in its settings.",
          "Same code", "Different",
        ],
        controlNot: ["Confirm code"],
        disabled: ["Control now", "On-screen trackpad"],
        switchOn: true,
      },
    },
    {
      name: "awaiting approval: the code to confirm on the other device",
      script: (b) => {
        const t = T(b);
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "awaiting_approval", { pairing_code: 7 })];
      },
      want: { badge: "Waiting for approval", control: ["Confirm code 000 007 on peer-b."], controlNot: ["Same code"], switchOn: true },
    },
    {
      name: "controlling: release with the hotkey cap, trackpad usable",
      script: (b) => {
        const t = T(b);
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "connected")];
        b.inputStatus.controller.active = t.id;
      },
      want: { badge: "Controlling", control: ["Release", "Switch to peer-b with"], enabled: ["Release", "On-screen trackpad"], switchOn: true },
    },
    {
      name: "a link error shows while not connected",
      script: (b) => {
        const t = T(b);
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "disconnected", { error: "Connection refused" })];
      },
      want: { badge: "Can't connect", control: ["Connection refused"], disabled: ["Control now"], switchOn: true },
    },
    {
      name: "controlling is off: no buttons, the switch off, no badge",
      script: (b) => {
        const t = T(b);
        b.inputStatus.settings.host_enabled = false;
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "connected")];
      },
      want: { badge: null, controlNot: ["Control now", "Switch to"], switchOn: false },
    },
    {
      name: "its host controls this device: take back, the controlling row",
      script: (b) => {
        b.inputStatus.settings.trusted_hosts = [{ fingerprint: FP_B, name: "peer-b" }];
        b.inputStatus.receiver.hosts = [{ name: "peer-b", fingerprint: FP_B, controlling: true, code: 5 }];
      },
      want: { badge: "Controlling this device", letControl: ["Take back control", "peer-b is controlling this device", "Revoke access…"] },
    },
    {
      name: "allowed and connected",
      script: (b) => {
        b.inputStatus.settings.trusted_hosts = [{ fingerprint: FP_B, name: "peer-b" }];
        b.inputStatus.receiver.hosts = [{ name: "peer-b", fingerprint: FP_B, controlling: false, code: 5 }];
      },
      want: { letControl: ["Allowed · connected"], letControlNot: ["Take back control"] },
    },
    {
      name: "receiving off with a trusted entry: turn back on",
      script: (b) => {
        b.inputStatus.settings.receive_enabled = false;
        b.inputStatus.settings.trusted_hosts = [{ fingerprint: FP_B, name: "peer-b" }];
      },
      want: { letControl: ["Turn remote control back on", "This lets devices you approve control this one."] },
    },
    {
      name: "receiving off, never allowed",
      script: (b) => {
        b.inputStatus.settings.receive_enabled = false;
      },
      want: { letControl: ["Allow peer-b to control this device"], letControlNot: ["Turn remote control back on"] },
    },
    {
      name: "a platform that can't control others: no control section",
      script: (b) => {
        b.platform = { ...b.platform, input_host: false, input_capture: false };
      },
      want: { controlAbsent: true, letControl: ["Let peer-b control this device"] },
    },
  ];

  test("sections follow the scripted statuses", async () => {
    for (const c of cases) {
      const backend = new InputBackend();
      backend.networkDevices = [peer(backend, { input: c.input ?? true, receivers: c.receivers })];
      c.script(backend);
      const { page } = await load(backend);
      const d = await openDevice(page, backend);
      const w = c.want;
      const label = c.name;
      if ("badge" in w) assert.equal(await texts(d.locator(".header .badge")), w.badge, label);
      const control = await texts(section(d, "control"));
      if (w.controlAbsent) assert.equal(control, null, label);
      for (const s of w.control ?? []) assert.ok(control?.includes(s), `${label}: control has "${s}" in ${control}`);
      for (const s of w.controlNot ?? []) assert.ok(!control?.includes(s), `${label}: control lacks "${s}"`);
      const let_ = await texts(section(d, "let-control"));
      for (const s of w.letControl ?? []) assert.ok(let_?.includes(s), `${label}: let-control has "${s}" in ${let_}`);
      for (const s of w.letControlNot ?? []) assert.ok(!let_?.includes(s), `${label}: let-control lacks "${s}"`);
      const audio = await texts(section(d, "audio"));
      for (const s of w.audio ?? []) assert.ok(audio?.includes(s), `${label}: audio has "${s}" in ${audio}`);
      const details = await texts(section(d, "details"));
      for (const s of w.details ?? []) assert.ok(details?.includes(s), `${label}: details has "${s}"`);
      for (const s of w.detailsNot ?? []) assert.ok(!details?.includes(s), `${label}: details lacks "${s}"`);
      for (const name of w.disabled ?? []) assert.ok(await section(d, "control").getByRole("button", { name }).isDisabled(), `${label}: ${name} disabled`);
      for (const name of w.enabled ?? []) assert.ok(await section(d, "control").getByRole("button", { name }).isEnabled(), `${label}: ${name} enabled`);
      if (w.switchOn !== undefined) {
        const sw = section(d, "control").getByRole("switch");
        if (w.switchOn === null) assert.equal(await sw.count(), 0, label);
        else assert.equal(await sw.isChecked(), w.switchOn, label);
      }
      await page.close();
    }
  });

  test("the use switch off while controlling releases first, then removes only that target", async () => {
    const backend = new InputBackend();
    backend.networkDevices = [peer(backend)];
    const mine = T(backend);
    const other = backend.target("kvm-0000000c", "other", "192.168.1.30", { hotkey: [29, 56, 4] });
    backend.inputStatus.settings.targets = [mine, other];
    backend.inputStatus.settings.cycle_hotkey = [29, 56, 15];
    backend.inputStatus.controller.targets = [backend.link(mine, "connected")];
    backend.inputStatus.controller.active = mine.id;
    const { page } = await load(backend);
    const d = await openDevice(page, backend);
    backend.hold("input_set_active");
    await section(d, "control").getByRole("switch").click();
    await settle(page, backend);
    assert.deepEqual(backend.calls("input_set_active").map((c) => c.args), [{ target: null }]);
    assert.equal(backend.calls("set_input_settings").length, 0, "the patch waits for the release");
    backend.release("input_set_active");
    await waitFor(async () => backend.calls("set_input_settings").length === 1, "the patch");
    const sent = backend.calls("set_input_settings")[0].args.settings;
    assert.deepEqual(sent.targets, [other]);
    assert.deepEqual(sent.cycle_hotkey, [29, 56, 15]);
    assert.equal(sent.host_enabled, true);
    await page.close();
  });

  test("the use switch on adds a new target for the device", async () => {
    const backend = new InputBackend();
    backend.networkDevices = [peer(backend)];
    backend.inputStatus.settings.host_enabled = false;
    const { page } = await load(backend);
    const d = await openDevice(page, backend);
    await section(d, "control").getByRole("switch").click();
    await waitFor(async () => backend.calls("set_input_settings").length === 1, "the patch");
    const sent = backend.calls("set_input_settings")[0].args.settings;
    assert.equal(sent.host_enabled, true);
    assert.equal(sent.targets.length, 1);
    const [t] = sent.targets;
    assert.match(t.id, /^kvm-[0-9a-f]{8}$/);
    assert.deepEqual({ ...t, id: null }, { id: null, name: "peer-b", ip: "192.168.1.20", fingerprint: FP_B, hotkey: [29, 56, 3], confirmed: false });
    await page.close();
  });

  test("Different removes the target and names it in the toast; a nameless one is \"That device\"", async () => {
    for (const [name, shown] of [["peer-b", "peer-b"], ["", "That device"]]) {
      const backend = new InputBackend();
      backend.networkDevices = [peer(backend)];
      const t = T(backend, { name });
      backend.inputStatus.settings.targets = [t];
      backend.inputStatus.controller.targets = [backend.link(t, "confirm_code", { pairing_code: 42, needs_confirmation: true })];
      const { page } = await load(backend);
      const d = await openDevice(page, backend);
      await section(d, "control").getByRole("button", { name: "Different" }).click();
      await settle(page, backend);
      assert.deepEqual(backend.calls("input_confirm_target").map((c) => c.args), [{ target: t.id, code: 42, matches: false }]);
      await waitFor(async () => (await page.locator(".toast").count()) === 1, "toast");
      assert.equal(
        (await page.locator(".toast .message").textContent()),
        `Removed ${shown}: the codes didn't match, so another device may have answered in its place.`,
      );
      await page.close();
    }
  });

  test("revoke asks first: Keep keeps, Revoke forgets by fingerprint", async () => {
    const backend = new InputBackend();
    backend.networkDevices = [peer(backend)];
    backend.inputStatus.settings.trusted_hosts = [{ fingerprint: FP_B, name: "peer-b" }];
    const { page } = await load(backend);
    const d = await openDevice(page, backend);
    const s = section(d, "let-control");
    await s.getByRole("button", { name: "Revoke access…" }).click();
    await s.getByRole("button", { name: "Keep" }).click();
    assert.equal(await s.getByRole("button", { name: "Revoke", exact: true }).count(), 0);
    await s.getByRole("button", { name: "Revoke access…" }).click();
    await s.getByRole("button", { name: "Revoke", exact: true }).click();
    await settle(page, backend);
    assert.deepEqual(backend.calls("input_forget_host").map((c) => c.args), [{ fingerprint: FP_B }]);
    await waitFor(async () => (await texts(s))?.includes("On peer-b, click this device"), "no trusted row after the poll");
    await page.close();
  });

  test("over an open device dialog, Escape declines and closes only the pairing dialog", async () => {
    const backend = new InputBackend();
    backend.networkDevices = [peer(backend)];
    const { page } = await load(backend);
    const d = await openDevice(page, backend);
    backend.inputStatus.receiver.pending = [backend.request(4, "peer-b")];
    await poll(page, backend);
    await dialog(page, "Allow remote control?").waitFor();
    await page.keyboard.press("Escape");
    await settle(page, backend);
    assert.deepEqual(decisions(backend), [{ requestId: 4, approve: false }]);
    await waitFor(async () => (await dialog(page, "Allow remote control?").count()) === 0, "pairing closed");
    assert.equal(await d.count(), 1, "the device dialog stays");
    await page.close();
  });
});

// --- how the dialogs look ----------------------------------------------------------------

// A 63-character host name, the longest a DNS label may be, with no place to break.
const LONG_NAME = "livingroommediaserver0123456789abcdefghijklmnopqrstuvwxyz012345";

// Every box inside the dialog lies inside it across, nothing in it scrolls sideways, and the
// page does not either.
const sideways = (d) =>
  d.evaluate((dialog) => {
    const problems = [];
    const outer = dialog.getBoundingClientRect();
    if (document.documentElement.scrollWidth > document.documentElement.clientWidth) problems.push("the page scrolls sideways");
    for (const el of dialog.querySelectorAll("*")) {
      if (el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.x < outer.x - 0.5 || r.right > outer.right + 0.5) problems.push(`${el.tagName.toLowerCase()}.${el.getAttribute("class")} "${(el.textContent ?? "").slice(0, 30)}" leaves the dialog`);
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible") problems.push(`${el.tagName.toLowerCase()}.${el.getAttribute("class")} scrolls sideways`);
    }
    return problems;
  });

describe("dialog looks", () => {
  const looks = (locator) => locator.evaluate((el) => ({ opacity: Number(getComputedStyle(el).opacity), cursor: getComputedStyle(el).cursor }));
  const cases = [
    {
      name: "device dialog while the link is not connected: Control now and On-screen trackpad",
      script: (b) => {
        const t = b.target("kvm-0000000b", "peer-b", "192.168.1.20", { fingerprint: FP_B });
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "connecting")];
        b.networkDevices = [peer(b)];
      },
      open: (page, b) => openDevice(page, b),
      disabled: (d) => [d.getByRole("button", { name: "Control now" }), d.getByRole("button", { name: "On-screen trackpad" })],
    },
    {
      name: "this device: Add with an empty field, and the trackpad with no target connected",
      script: (b) => {
        const t = b.target("kvm-0000000b", "peer-b", "192.168.1.20");
        b.inputStatus.settings.targets = [t];
        b.inputStatus.controller.targets = [b.link(t, "connecting")];
      },
      open: async (page, b) => {
        const d = await openThisDevice(page, b);
        await d.locator("nav").getByRole("button", { name: "Control others" }).click();
        return d;
      },
      disabled: (d) => [d.getByRole("button", { name: "Add", exact: true }), d.getByRole("button", { name: "Use on-screen trackpad" })],
    },
    {
      name: "pairing request while the answer is on its way: Allow and Decline",
      script: (b) => {
        b.inputStatus.receiver.pending = [b.request(3, "peer-b")];
      },
      open: async (page, b) => {
        const d = dialog(page, "Allow remote control?");
        await d.waitFor();
        b.hold("input_decide_pairing");
        await d.getByRole("button", { name: "Allow" }).click();
        await waitFor(async () => d.getByRole("button", { name: "Allow" }).isDisabled(), "the answer under way");
        return d;
      },
      disabled: (d) => [d.getByRole("button", { name: "Allow" }), d.getByRole("button", { name: "Decline" })],
      enabled: (d) => d.getByRole("button", { name: "Close" }),
    },
  ];

  test("a disabled button looks disabled: dimmed, with no pointer cursor, unlike an enabled one", async () => {
    for (const c of cases) {
      const backend = new InputBackend();
      c.script(backend);
      const { page } = await load(backend);
      const d = await c.open(page, backend);
      for (const button of c.disabled(d)) {
        const name = `${c.name}: ${await button.textContent()}`;
        assert.ok(await button.isDisabled(), `${name} is disabled`);
        const look = await looks(button);
        assert.ok(look.opacity <= 0.6 && look.cursor !== "pointer", `${name} looks ${JSON.stringify(look)}`);
      }
      const enabled = c.enabled ? c.enabled(d) : d.getByRole("button", { name: "Done" });
      assert.deepEqual(await looks(enabled), { opacity: 1, cursor: "pointer" }, `${c.name}: an enabled button`);
      backend.release("input_decide_pairing");
      await page.close();
    }
  });

  const widths = [
    { viewport: { width: 960, height: 640 }, storage: "en", close: true },
    { viewport: { width: 420, height: 420 }, storage: "pt-BR", close: false },
  ];
  test("a 63-character host name wraps: the device dialog's badge and close button stay in view", async () => {
    for (const w of widths) {
      const backend = new InputBackend();
      const d0 = backend.device(LONG_NAME, "192.168.1.20", [{ id: "rx-0000d001", label: "Speakers" }]);
      d0.input = { fingerprint: FP_B, needs: [] };
      backend.networkDevices = [d0];
      const t = backend.target("kvm-0000000b", LONG_NAME, "192.168.1.20", { fingerprint: FP_B });
      backend.inputStatus.settings.targets = [t];
      backend.inputStatus.controller.targets = [backend.link(t, "connected")];
      const { page } = await load(backend, { viewport: w.viewport, storage: w.storage });
      await advance(page, backend, 1200);
      await openNode(page, backend, `device:${LONG_NAME}`);
      const d = dialog(page, LONG_NAME);
      await d.waitFor();
      const label = `${w.viewport.width} px`;
      const panel = await boxOf(d);
      const view = { x: Math.max(0, panel.x), right: Math.min(w.viewport.width, panel.right) };
      const parts = [d.locator(".header .badge"), d.locator(".header h2"), ...(w.close ? [d.getByRole("button", { name: "Close" })] : [])];
      for (const part of parts) {
        const box = await boxOf(part);
        assert.ok(box.width > 0 && box.x >= view.x && box.right <= view.right, `${label}: ${await part.textContent()} at ${JSON.stringify(box)}`);
      }
      assert.equal(await d.locator(".header h2").textContent(), LONG_NAME, "the whole name");
      assert.deepEqual(await sideways(d), [], label);
      await page.close();
    }
  });

  test("a 63-character name in \"Allow remote control?\" shows whole", async () => {
    for (const w of widths) {
      const backend = new InputBackend();
      backend.inputStatus.receiver.pending = [backend.request(3, LONG_NAME)];
      const { page } = await load(backend, { viewport: w.viewport, storage: w.storage });
      const d = page.getByRole("dialog");
      await d.waitFor();
      const name = d.locator(".pairing-request strong");
      assert.equal(await name.textContent(), LONG_NAME);
      const body = await boxOf(d.locator(".body"));
      const lines = await name.evaluate((el) => [...el.getClientRects()].map((r) => ({ x: r.x, right: r.right })));
      for (const line of lines) assert.ok(line.x >= body.x && line.right <= body.right, `${w.viewport.width} px: ${JSON.stringify(line)} inside ${JSON.stringify(body)}`);
      assert.deepEqual(await sideways(d), [], `${w.viewport.width} px`);
      await page.close();
    }
  });
});

// --- this device's settings ------------------------------------------------------------

const navItems = (d) => d.locator("nav .nav-item .label").allTextContents();

describe("this device", () => {
  test("Português picked in General redraws the open dialog and sends pt-BR; system stores system", async () => {
    const backend = new InputBackend();
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.getByRole("combobox", { name: "Language" }).selectOption("pt-BR");
    await settle(page, backend);
    assert.deepEqual(backend.calls("set_language").at(-1).args, { language: "pt-BR" });
    assert.equal(await page.evaluate(() => localStorage.getItem("language")), "pt-BR");
    await d.getByRole("combobox", { name: "Idioma" }).waitFor();
    assert.deepEqual(await navItems(d), ["Geral", "Controlar outros", "Ser controlado", "Área de transferência"]);
    await d.getByRole("combobox", { name: "Idioma" }).selectOption("system");
    await settle(page, backend);
    assert.equal(await page.evaluate(() => localStorage.getItem("language")), "system");
    assert.deepEqual(backend.calls("set_language").at(-1).args, { language: "en" });
    await d.getByRole("combobox", { name: "Language" }).waitFor();
    await page.close();
  });

  test("pages by platform and status, with their dots", async () => {
    const cases = [
      { host: true, receive: true, status: true, want: ["General", "Control others", "Be controlled", "Clipboard"] },
      { host: true, receive: false, status: true, want: ["General", "Control others", "Clipboard"] },
      { host: false, receive: true, status: true, want: ["General", "Be controlled", "Clipboard"] },
      { host: false, receive: false, status: true, want: ["General"] },
      { host: true, receive: true, status: false, want: ["General"] },
    ];
    for (const c of cases) {
      const backend = new InputBackend();
      backend.platform = { ...backend.platform, input_host: c.host, input_capture: c.host, input_receive: c.receive };
      backend.inputStatus.settings.receive_enabled = false;
      if (!c.status) backend.fail("get_input_status", "Lock error: poisoned");
      const { page } = await load(backend);
      const d = await openThisDevice(page, backend);
      assert.deepEqual(await navItems(d), c.want, JSON.stringify(c));
      if (c.status && c.host && c.receive) {
        // Control others on, Be controlled off, sharing on with one role on.
        const dots = await d.locator("nav .nav-item").evaluateAll((items) =>
          items.map((i) => { const dot = i.querySelector(".status-dot"); return dot ? dot.classList.contains("on") : null; }));
        assert.deepEqual(dots, [null, true, false, true]);
      }
      await page.close();
    }
  });

  test("the remembered page comes back on the next opening; narrow windows list the pages first", async () => {
    const backend = new InputBackend();
    const { page } = await load(backend);
    let d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Be controlled" }).click();
    assert.equal(await d.locator("h2").textContent(), "Be controlled");
    await d.getByRole("button", { name: "Done" }).click();
    d = await openThisDevice(page, backend);
    assert.equal(await d.locator("h2").textContent(), "Be controlled");
    await d.getByRole("button", { name: "Done" }).click();

    await page.setViewportSize(NARROW);
    // At this width this device's node lies outside the window (the canvas keeps its place),
    // where a click reaches it only now and then; the user there opens it from the toolbar.
    d = await openThisDevice(page, backend, { fromToolbar: true });
    assert.equal(await d.locator("h2").textContent(), "this-host");
    assert.deepEqual(await d.locator(".page-list .label").allTextContents(), ["General", "Control others", "Be controlled", "Clipboard"]);
    assert.match(await d.locator(".identity").textContent(), /192\.168\.1\.10.*fedc-ba98-7654-3210/);
    await d.locator(".page-list").getByRole("listitem").filter({ hasText: "Control others" }).click();
    assert.equal(await d.locator("h2").textContent(), "Control others");
    await d.locator(".page").getByRole("button", { name: "Use on-screen trackpad" }).waitFor();
    await d.getByRole("button", { name: "Back", exact: true }).click();
    assert.equal(await d.locator("h2").textContent(), "this-host");
    await page.close();
  });

  test("the dialog with side navigation keeps one height across its pages", async () => {
    for (const viewport of [{ width: 960, height: 640 }, { width: 1200, height: 800 }]) {
      const backend = new InputBackend();
      const { page } = await load(backend, { viewport });
      const d = await openThisDevice(page, backend);
      const seen = [];
      for (const name of ["General", "Control others", "Be controlled", "Clipboard", "General"]) {
        await d.locator("nav").getByRole("button", { name }).click();
        await settle(page, backend);
        const box = await boxOf(d);
        const nav = await boxOf(d.locator("nav").getByRole("button", { name: "Clipboard" }));
        seen.push({ name, top: box.y, height: box.height, navTop: nav.y });
      }
      const first = seen[0];
      for (const s of seen) {
        assert.deepEqual([s.top, s.height, s.navTop], [first.top, first.height, first.navTop], `${viewport.width}x${viewport.height}: ${JSON.stringify(seen)}`);
      }
      await page.close();
    }
  });

  test("on narrow windows the page list is a list of buttons, in both languages", async () => {
    const cases = [
      { storage: "en", pages: ["General", "Control others", "Be controlled", "Clipboard"] },
      { storage: "pt-BR", pages: ["Geral", "Controlar outros", "Ser controlado", "Área de transferência"] },
    ];
    for (const c of cases) {
      const backend = new InputBackend();
      const { page } = await load(backend, { viewport: NARROW, storage: c.storage });
      const d = await openThisDevice(page, backend);
      const list = d.getByRole("list");
      assert.equal(await list.getByRole("listitem").count(), c.pages.length, c.storage);
      for (const [i, name] of c.pages.entries()) {
        const item = list.getByRole("listitem").nth(i);
        assert.equal(await item.getByRole("button", { name, exact: true }).count(), 1, `${c.storage}: "${name}" is announced as a button`);
      }
      await list.getByRole("button", { name: c.pages[1] }).click();
      assert.equal(await d.locator("h2").textContent(), c.pages[1]);
      await page.close();
    }
  });

  test("a saved address keeps Add disabled with the hint; a new one is added and the field emptied", async () => {
    const backend = new InputBackend();
    backend.inputStatus.settings.targets = [backend.target("kvm-00000001", "desk", "192.168.1.20")];
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Control others" }).click();
    const field = d.getByRole("textbox", { name: "Add by IP address" });
    const add = d.getByRole("button", { name: "Add", exact: true });
    for (const [text, enabled, hint] of [
      [" 192.168.1.20 ", false, true],
      ["192.168.1.256", false, false],
      ["", false, false],
      ["192.168.1.21", true, false],
    ]) {
      await field.fill(text);
      assert.equal(await add.isEnabled(), enabled, text);
      assert.equal(await d.getByText("That device is already in the list.").count(), hint ? 1 : 0, text);
    }
    await field.press("Enter");
    await waitFor(async () => backend.calls("set_input_settings").length === 1, "the patch");
    const targets = backend.calls("set_input_settings")[0].args.settings.targets;
    assert.equal(targets.length, 2);
    assert.deepEqual({ ...targets[1], id: null }, { id: null, name: "192.168.1.21", ip: "192.168.1.21", fingerprint: null, hotkey: [29, 56, 3], confirmed: false });
    assert.equal(await field.inputValue(), "");
    await page.close();
  });

  test("Add by IP address stays labelled in view once something is typed; each language option is in its language", async () => {
    const backend = new InputBackend();
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Control others" }).click();
    const field = d.getByRole("textbox", { name: "Add by IP address" });
    await field.fill("192.168.1.30");
    assert.equal(await field.getAttribute("placeholder"), null);
    assert.ok(await d.locator(`label[for="${await field.getAttribute("id")}"]`).getByText("Add by IP address", { exact: true }).isVisible());
    await d.locator("nav").getByRole("button", { name: "General" }).click();
    const options = await d.getByRole("combobox", { name: "Language" }).locator("option").evaluateAll((els) => els.map((o) => [o.value, o.getAttribute("lang")]));
    assert.deepEqual(options, [["system", null], ["en", "en"], ["pt-BR", "pt-BR"]]);
    await page.close();
  });

  test("Remove of the active target releases control first", async () => {
    const backend = new InputBackend();
    const a = backend.target("kvm-00000001", "desk", "192.168.1.20", { hotkey: [29, 56, 3] });
    const b = backend.target("kvm-00000002", "lap", "192.168.1.21", { hotkey: [29, 56, 4] });
    backend.inputStatus.settings.targets = [a, b];
    backend.inputStatus.controller.targets = [backend.link(a, "connected"), backend.link(b, "connecting")];
    backend.inputStatus.controller.active = a.id;
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Control others" }).click();
    const rows = d.locator("[data-section=saved] .row[data-target]");
    assert.deepEqual(await rows.locator(".value").allTextContents(), ["Being controlled", "Connecting…"]);
    await rows.first().getByRole("button", { name: "Remove" }).click();
    await waitFor(async () => backend.calls("set_input_settings").length === 1, "the patch");
    const order = backend.log.map((c) => c.command).filter((c) => c === "input_set_active" || c === "set_input_settings");
    assert.deepEqual(order, ["input_set_active", "set_input_settings"]);
    assert.deepEqual(backend.calls("set_input_settings")[0].args.settings.targets, [b]);
    await page.close();
  });

  test("capture notice: grant text with Retry when the password prompt is missing", async () => {
    const backend = new InputBackend();
    backend.inputStatus.controller.capture_error = "Permission denied";
    backend.inputStatus.setup = { ...backend.inputStatus.setup, can_capture: false, can_install: false };
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Control others" }).click();
    const notice = d.locator("[data-setup=capture]");
    assert.equal(await notice.locator(".message").textContent(), "This desktop needs a one-time permission so Quorbel can read your keyboard and mouse.");
    assert.equal(await notice.getByRole("button", { name: "Grant input access" }).count(), 0);
    await notice.getByRole("button", { name: "Retry" }).click();
    await settle(page, backend);
    assert.equal(backend.calls("input_retry_backends").length, 1);
    await page.close();
  });

  test("a grant waits for the password and is disabled meanwhile", async () => {
    const backend = new InputBackend();
    backend.inputStatus.receiver.backend_error = "uinput: permission denied";
    backend.inputStatus.setup = { ...backend.inputStatus.setup, can_uinput: false, can_install: true };
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Be controlled" }).click();
    backend.hold("input_setup_install");
    await d.locator("[data-setup=input]").getByRole("button", { name: "Grant input access" }).click();
    const waiting = d.locator("[data-setup=input]").getByRole("button", { name: "Waiting for password…" });
    await waiting.waitFor();
    assert.ok(await waiting.isDisabled());
    backend.release("input_setup_install");
    await d.locator("[data-setup=input]").getByRole("button", { name: "Grant input access" }).waitFor();
    await page.close();
  });

  test("the clipboard switch is disabled with both roles off", async () => {
    const backend = new InputBackend();
    backend.inputStatus.settings.host_enabled = false;
    backend.inputStatus.settings.receive_enabled = false;
    const { page } = await load(backend);
    const d = await openThisDevice(page, backend);
    await d.locator("nav").getByRole("button", { name: "Clipboard" }).click();
    assert.ok(await d.getByRole("switch", { name: /Share the clipboard/ }).isDisabled());
    await d.getByText("Works together with remote control. Turn on Control others or Be controlled to use it.").waitFor();
    await page.close();
  });

  test("start at login shows unless the platform is no desktop; the privacy policy opens over the dialog", async () => {
    for (const desktop of [true, false]) {
      const backend = new InputBackend();
      backend.platform = { ...backend.platform, is_desktop: desktop };
      const { page } = await load(backend);
      const d = await openThisDevice(page, backend);
      await d.locator("nav").getByRole("button", { name: "General" }).click();
      assert.equal(await d.getByRole("switch", { name: /Start Quorbel when you log in/ }).count(), desktop ? 1 : 0);
      if (desktop) {
        await d.getByRole("button", { name: "Privacy policy" }).click();
        const policy = dialog(page, "Privacy policy");
        await policy.waitFor();
        assert.ok((await policy.locator("h3").count()) > 0);
        assert.ok((await policy.locator("li strong").count()) > 0);
        await page.keyboard.press("Escape");
        await waitFor(async () => (await policy.count()) === 0, "policy closed");
        assert.equal(await d.count(), 1);
      }
      await page.close();
    }
  });
});
