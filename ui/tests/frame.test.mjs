// The page in headless Chromium against the fake backend: what it fetches, its language,
// the app bar's pill, the narrow-window rules and the error toast.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { advance, openBrowser, openPage, settle, waitFor } from "./support/browser.mjs";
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
