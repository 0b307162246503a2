// The page in headless Chromium against the fake backend: what it fetches, its language,
// the app bar's pill, the narrow-window rules, the error toast, the layers (dialogs and the
// trackpad: focus, inertness, the toast inside them) and the notice that settings are not kept.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { advance, boxOf, canvasNode, focusIn, hitAtCentre, openBrowser, openPage, overlap, settle, waitFor } from "./support/browser.mjs";
import { ControllerBackend, openDeviceDialog, openTrackpadAsUser } from "./support/controller.mjs";
import { FakeBackend } from "./support/fake-backend.mjs";

let browser;
before(async () => {
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
});

const T0 = new Date("2026-01-01T00:00:00Z").getTime();

async function load(options = {}) {
  const opened = await openPage(browser, options);
  await opened.page.clock.pauseAt(T0 + 1000);
  await opened.page.goto(browser.server.url);
  await opened.page.locator(".appbar").waitFor();
  await settle(opened.page, opened.backend);
  return opened;
}

describe("page", () => {
  test("fetches only the built files, logs no error and breaks no content rule", async () => {
    browser.server.requests.length = 0;
    const { page, consoleErrors } = await load();
    await page.evaluate(() => document.fonts.ready.then(() => 0));
    const built = new Set(["/", ...readdirSync(`${process.env.QUORBEL_UI_DIST}/assets`).map((f) => `/assets/${f}`)]);
    assert.equal(built.size, 5);
    for (const path of browser.server.requests) assert.ok(built.has(path), `unexpected request ${path}`);
    // The page preloads the Latin file of each family and draws in both.
    const fonts = browser.server.requests.filter((p) => p.endsWith(".woff2")).map((p) => p.replace(/-[A-Za-z0-9_-]{8}\.woff2$/, ""));
    assert.deepEqual([...new Set(fonts)].sort(), ["/assets/inter-latin-wght-normal", "/assets/inter-tight-latin-wght-normal"]);
    const faces = await page.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.status}`).sort());
    assert.deepEqual(faces, ["Inter Tight Variable loaded", "Inter Variable loaded"]);
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(consoleErrors, []);
    assert.equal(await page.title(), "Quorbel");
    await page.close();
  });

  test("language: lang and the first set_language follow the stored choice and the browser locale", async () => {
    const cases = [
      { storage: null, locale: "pt-PT", want: "pt-BR" },
      { storage: null, locale: "PT-br", want: "pt-BR" },
      { storage: null, locale: "en-US", want: "en" },
      { storage: null, locale: "", want: "en" },
      { storage: "system", locale: "pt-BR", want: "pt-BR" },
      { storage: "garbage", locale: "pt", want: "pt-BR" },
      { storage: "en", locale: "pt-BR", want: "en" },
      { storage: "pt-BR", locale: "en-US", want: "pt-BR" },
    ];
    for (const c of cases) {
      const backend = new FakeBackend();
      const { page } = await load({ backend, storage: c.storage, locale: c.locale });
      const label = JSON.stringify(c);
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.want, label);
      assert.equal(backend.log[0].command, "set_language", label);
      assert.deepEqual(backend.log[0].args, { language: c.want }, label);
      const tagline = await page.locator(".tagline").textContent();
      assert.equal(
        tagline,
        c.want === "en" ? "Share audio, keyboard and mouse between devices" : "Compartilhe áudio, teclado e mouse entre dispositivos",
        label,
      );
      await page.close();
    }
  });
});

describe("app bar", () => {
  test("the pill counts discovered devices and shows this device's IP", async () => {
    const backend = new FakeBackend();
    backend.thisDevice = null;
    const { page } = await load({ backend, locale: "en-US" });
    const pill = page.locator(".pill");
    assert.equal(await pill.textContent(), "Scanning for devices…");
    assert.equal(await page.locator(".pill .dot.online").count(), 0);
    backend.thisDevice = backend.device("this-host", "192.168.1.10", []);
    await advance(page, backend, 1000);
    assert.equal(await pill.textContent(), "Scanning for devices…· 192.168.1.10");
    backend.networkDevices = [backend.device("desk", "192.168.1.20")];
    await advance(page, backend, 1000);
    assert.equal(await pill.textContent(), "1 device online· 192.168.1.10");
    assert.equal(await page.locator(".pill .dot.online").count(), 1);
    backend.networkDevices.push(backend.device("laptop", "192.168.1.21"));
    await advance(page, backend, 1000);
    assert.equal(await pill.textContent(), "2 devices online· 192.168.1.10");
    assert.equal(await pill.getAttribute("aria-live"), "polite");
    await page.close();
  });

  test("narrow windows hide the tagline at 560 px and the IP at 400 px", async () => {
    // Above 400 px the address shows where it fits whole ("whole": shown uncut, or hidden).
    const cases = [
      { width: 561, tagline: true, ip: true },
      { width: 560, tagline: false, ip: true },
      { width: 401, tagline: false, ip: "whole" },
      { width: 400, tagline: false, ip: false },
    ];
    for (const c of cases) {
      const { page } = await load({ viewport: { width: c.width, height: 700 } });
      assert.equal(await page.locator(".tagline").isVisible(), c.tagline, `tagline at ${c.width}`);
      const ip = page.locator(".pill .ip");
      if (c.ip === "whole") {
        const cut = await ip.evaluate((el) => el.getClientRects().length > 0 && el.scrollWidth > el.clientWidth);
        assert.equal(cut, false, `ip at ${c.width} is not cut`);
      } else {
        assert.equal(await ip.isVisible(), c.ip, `ip at ${c.width}`);
      }
      await page.close();
    }
  });
});

describe("toast", () => {
  test("a scripted failure shows at the bottom, at the top on narrow windows, and closes after 10 s", async () => {
    for (const c of [{ width: 900, top: false }, { width: 500, top: true }]) {
      const backend = new FakeBackend();
      backend.fail("get_settings", "Failed to read settings: bad bytes");
      const { page } = await load({ backend, viewport: { width: c.width, height: 700 } });
      const toast = page.getByRole("alert");
      await waitFor(() => toast.isVisible(), "the toast");
      assert.equal(await toast.textContent(), "Failed to read settings: bad bytes");
      const box = await toast.boundingBox();
      assert.equal(box.y < 350, c.top, `toast position at ${c.width}: ${box.y}`);
      await advance(page, backend, 9900, 900);
      assert.equal(await toast.isVisible(), true);
      await advance(page, backend, 200);
      assert.equal(await toast.count(), 0);
      await page.close();
    }
  });

  test("takes the window less 32 px, at most 560 px, centred; a short message only its own width", async () => {
    const long = "Failed to read settings: " + "the file holds bytes that are not JSON, ".repeat(6);
    const cases = [
      { width: 960, message: long, want: 560 },
      { width: 600, message: long, want: 560 },
      { width: 560, message: long, want: 528 },
      { width: 420, message: long, want: 388 },
      { width: 420, message: "Boom", atMost: 200 },
    ];
    for (const c of cases) {
      const backend = new FakeBackend();
      backend.fail("get_settings", c.message);
      const { page } = await load({ backend, viewport: { width: c.width, height: 640 } });
      const toast = page.getByRole("alert");
      await waitFor(() => toast.isVisible(), "the toast");
      const box = await boxOf(toast);
      const label = `${c.width} px, ${c.message.length} characters: ${JSON.stringify(box)}`;
      if (c.want !== undefined) assert.ok(Math.abs(box.width - c.want) < 1, label);
      else assert.ok(box.width <= c.atMost, label);
      assert.ok(Math.abs(box.x - (c.width - box.right)) < 1, `centred: ${label}`);
      await page.close();
    }
  });

  test("a failed poll only reaches the console", async () => {
    const backend = new FakeBackend();
    backend.fail("get_stream_info", "boom");
    backend.fail("get_network_devices", "net down");
    const { page, consoleErrors } = await load({ backend });
    assert.equal(await page.getByRole("alert").count(), 0);
    assert.ok(consoleErrors.includes("Failed to get stream status: boom"), consoleErrors.join("\n"));
    assert.ok(consoleErrors.includes("Failed to get network devices: net down"), consoleErrors.join("\n"));
    await page.close();
  });
});

// --- layers: the dialogs and the trackpad --------------------------------------------------

const TX = "tx-0000aa01";
function senderBackend(backend = new FakeBackend()) {
  backend.networkDevices = [backend.device("desk", "10.0.0.2"), ...backend.networkDevices];
  backend.settings = {
    senders: [backend.senderConfig({ id: TX, label: "Desk mic", target_hostname: "desk", target_ip: "10.0.0.2", target_endpoint_id: "rx-0000d001", target_endpoint_label: "Speakers" })],
    receivers: [],
    canvas_layout: {},
  };
  return backend;
}

async function openSender(page, backend) {
  await advance(page, backend, 1200);
  await canvasNode(page, TX).locator(".node-title").click();
  const dialog = page.getByRole("dialog", { name: "Desk mic" });
  await dialog.waitFor();
  await settle(page, backend);
  return dialog;
}

// Presses the key `times` times and gives what had the focus after each press.
async function pressing(page, key, times) {
  const seen = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    seen.push(await focusIn(page));
  }
  return seen;
}

const inert = (page, selector) => page.evaluate((s) => document.querySelector(s)?.closest("[inert]") != null, selector);

describe("layers", () => {
  test("Tab and Shift+Tab cycle inside the open dialog, the page beneath is inert, and closing gives focus back", async () => {
    const backend = senderBackend();
    const { page } = await load({ backend, viewport: { width: 960, height: 640 } });
    const dialog = await openSender(page, backend);
    assert.equal((await focusIn(page)).dialog, "Desk mic", "the dialog takes the focus");
    for (const key of ["Tab", "Shift+Tab"]) {
      const seen = await pressing(page, key, 30);
      const outside = seen.filter((f) => f.dialog !== "Desk mic");
      assert.deepEqual(outside, [], `${key} left the dialog`);
      const kinds = new Set(seen.map((f) => f.what));
      assert.ok(kinds.size > 3 && kinds.size < 30, `${key} went round the dialog's controls: ${[...kinds].join(" | ")}`);
    }
    for (const selector of [".device-canvas", ".appbar"]) assert.equal(await inert(page, selector), true, `${selector} inert`);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await dialog.count()) === 0, "the dialog closed");
    assert.equal(await inert(page, ".device-canvas"), false, "the canvas usable again");
    const back = await page.evaluate(() => document.activeElement?.querySelector("[data-node-id]")?.getAttribute("data-node-id") ?? null);
    assert.equal(back, TX, "focus back on the node that opened the dialog");
    await page.close();
  });

  test("a dialog opened over another holds the focus until it closes, then the one below has it again", async () => {
    const { page, backend } = await load({ viewport: { width: 960, height: 640 } });
    await advance(page, backend, 1200);
    await canvasNode(page, "self").locator(".node-title").click();
    const settings = page.getByRole("dialog").last();
    await settings.waitFor();
    await settings.locator("nav").getByRole("button", { name: "General" }).click();
    const opener = settings.getByRole("button", { name: "Privacy policy" });
    await opener.click();
    const policy = page.getByRole("dialog", { name: "Privacy policy" });
    await policy.waitFor();
    const seen = await pressing(page, "Tab", 8);
    assert.deepEqual(seen.filter((f) => f.dialog !== "Privacy policy"), [], "Tab stays in the dialog on top");
    assert.equal(await inert(page, '[role="dialog"]'), true, "the settings below are inert");
    await page.keyboard.press("Escape");
    await waitFor(async () => (await policy.count()) === 0, "the policy closed");
    assert.equal(await opener.evaluate((el) => el === document.activeElement), true, "focus back on Privacy policy");
    const after = await pressing(page, "Shift+Tab", 12);
    assert.ok(after.every((f) => f.dialog !== null && f.dialog !== "Privacy policy"), JSON.stringify(after));
    await page.close();
  });

  test("the trackpad takes the focus when it opens, keeps Tab inside it, and gives the focus back when it closes", async () => {
    const backend = new ControllerBackend({ active: "kvm-0000000a" });
    const { page } = await load({ backend, viewport: { width: 960, height: 640 } });
    const device = await openDeviceDialog(page, backend, "desk");
    const opener = device.getByRole("button", { name: "On-screen trackpad" });
    await opener.click();
    const trackpad = page.getByRole("dialog", { name: "Trackpad" });
    await trackpad.waitFor();
    await settle(page, backend);
    assert.equal((await focusIn(page)).dialog, "Trackpad", "the overlay has the focus");
    for (const key of ["Tab", "Shift+Tab"]) {
      const seen = await pressing(page, key, 25);
      assert.deepEqual(seen.filter((f) => f.dialog !== "Trackpad"), [], `${key} left the trackpad`);
    }
    assert.equal(await inert(page, ".canvas-area"), true, "the canvas and the device dialog beneath are inert");
    await trackpad.getByRole("button", { name: "Done" }).click();
    await waitFor(async () => (await trackpad.count()) === 0, "the trackpad closed");
    await waitFor(() => opener.evaluate((el) => el === document.activeElement), "focus back on On-screen trackpad");
    await page.close();
  });

  // An error that arrives while a layer is open: a sender's new last_error, long enough to
  // wrap. The toast must leave every control of the layer visible and clickable.
  const LONG_ERROR = "Connection refused by 10.0.0.2: the receiver on that device is not listening any more";
  function reportError(backend) {
    if (backend.senders.length === 0) backend.senders = [backend.senderInfo({ id: "tx-0000ee01", label: "Mic" })];
    for (const s of backend.senders) s.last_error = LONG_ERROR;
  }
  const senderDialogControls = (remove, done) => async (page) => {
    const d = page.getByRole("dialog", { name: "Desk mic" });
    return [d.getByRole("heading", { name: "Desk mic" }), d.getByRole("button", { name: remove }), d.getByRole("button", { name: done })];
  };
  const trackpadControls = async (page) => {
    const bar = page.locator(".trackpad-bar");
    return [...(await bar.getByRole("button").all()), bar.getByRole("combobox")];
  };
  const openSenderLayer = async (page, backend) => {
    await openSender(page, backend);
  };
  const openTrackpadLayer = async (page, backend) => {
    await openTrackpadAsUser(page, backend, { device: "desk" });
    await advance(page, backend, 1000);
  };
  const toastCases = [
    { name: "sender dialog, 960x640, English", viewport: { width: 960, height: 640 }, storage: "en", backend: () => senderBackend(), open: openSenderLayer, controls: senderDialogControls("Remove sender", "Done") },
    { name: "sender dialog, 420x420, Portuguese", viewport: { width: 420, height: 420 }, storage: "pt-BR", backend: () => senderBackend(), open: openSenderLayer, controls: senderDialogControls("Remover transmissor", "Concluir") },
    { name: "trackpad, 960x640, English", viewport: { width: 960, height: 640 }, storage: "en", backend: () => new ControllerBackend({ active: "kvm-0000000a" }), open: openTrackpadLayer, controls: trackpadControls },
    { name: "trackpad, 420x420, Portuguese", viewport: { width: 420, height: 420 }, storage: "pt-BR", backend: () => new ControllerBackend({ active: "kvm-0000000a" }), open: openTrackpadLayer, controls: trackpadControls },
  ];
  test("an error toast leaves every control of the open layer in view and clickable", async () => {
    for (const c of toastCases) {
      const backend = c.backend();
      const { page } = await load({ backend, viewport: c.viewport, storage: c.storage });
      await c.open(page, backend);
      reportError(backend);
      await advance(page, backend, 1000);
      const toast = page.getByRole("alert");
      await waitFor(() => toast.isVisible(), `${c.name}: the toast`);
      assert.match(await toast.textContent(), /not listening any more/, c.name);
      const box = await boxOf(toast);
      const controls = await c.controls(page);
      assert.ok(controls.length >= 3, `${c.name}: controls found`);
      for (const control of controls) {
        const what = `${c.name}: ${(await control.textContent()) || (await control.getAttribute("aria-label"))}`;
        const at = await boxOf(control);
        assert.ok(!overlap(box, at), `${what} at ${JSON.stringify(at)} under the toast at ${JSON.stringify(box)}`);
        assert.ok(await hitAtCentre(control), `${what} takes its clicks`);
      }
      await page.close();
    }
  });
});

// --- settings that could not be read -------------------------------------------------------

describe("settings not read", () => {
  const cases = [
    { storage: "en", text: "The saved audio setup could not be read, so changes to senders, receivers and the layout won't be kept." },
    { storage: "pt-BR", text: "Não foi possível ler a configuração de áudio salva, então as alterações em transmissores, receptores e no layout não serão mantidas." },
  ];
  for (const c of cases) {
    test(`${c.storage}: a failed get_settings says, for as long as it holds, that changes are not kept`, async () => {
      const backend = new FakeBackend();
      backend.fail("get_settings", "Failed to read settings: bad bytes");
      const { page } = await load({ backend, storage: c.storage, viewport: { width: 960, height: 640 } });
      const notice = page.locator('[data-notice="settings-not-read"]');
      await notice.waitFor({ timeout: 5000 });
      await advance(page, backend, 30_000, 1000);
      assert.equal(await page.getByRole("alert").count(), 0, "the toast has gone");
      assert.equal(await notice.isVisible(), true, "the notice stays");
      assert.equal(await notice.locator(".message").textContent(), c.text);
      assert.equal(await notice.locator(".reason").textContent(), "Failed to read settings: bad bytes");
      assert.equal(backend.calls("save_settings").length, 0, "nothing saved");
      await page.close();
    });
  }

  test("settings that were read show no notice", async () => {
    const { page, backend } = await load();
    await advance(page, backend, 2000);
    assert.equal(await page.locator('[data-notice="settings-not-read"]').count(), 0);
    await page.close();
  });
});
