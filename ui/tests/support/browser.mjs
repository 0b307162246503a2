// Chromium under playwright-core with the project's flags, a fresh profile per launch,
// the build served as the shell serves it and the fake backend behind the bridge.
import { mkdtempSync, rmSync } from "node:fs";
import { after, before } from "node:test";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FakeBackend } from "./fake-backend.mjs";
import { serve } from "./serve.mjs";

export const CHROMIUM = "/usr/bin/chromium";
const FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// contextOptions go to the browser context (a touch screen: { hasTouch: true, isMobile: true }).
export async function openBrowser(contextOptions = {}) {
  const { chromium } = await import("playwright-core");
  const profile = mkdtempSync(join(tmpdir(), "quorbel-ui-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    ignoreDefaultArgs: ["--headless=new"],
    ...contextOptions,
  });
  const server = await serve(process.env.QUORBEL_UI_DIST);
  return {
    context,
    server,
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const CLOCK_START = Date.parse("2026-01-01T00:00:00Z");

// One browser for all the suites of a test file (of one suite, when called inside it): opened
// before the first test, closed after the last. Returns a function that gives it.
export function browserForFile(contextOptions) {
  let browser;
  before(async () => {
    browser = await openBrowser(contextOptions);
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// The page loaded on its clock paused one second after the start, with the first answers in.
export async function loadPaused(browser, options = {}) {
  const opened = await openPage(browser, options);
  await opened.page.clock.pauseAt(CLOCK_START + 1000);
  await opened.page.goto(browser.server.url);
  await opened.page.locator(".appbar").waitFor();
  await settle(opened.page, opened.backend);
  return opened;
}

// A page with the fake backend and a paused clock; failures on the console are collected.
export async function openPage(browser, { backend = new FakeBackend(), locale, viewport, storage = null, clock = true } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const consoleErrors = [];
  const consoleLines = [];
  page.on("console", (m) => {
    consoleLines.push({ type: m.type(), text: m.text() });
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  await backend.install(page);
  await page.addInitScript(
    ({ locale, storage }) => {
      if (locale !== undefined) Object.defineProperty(navigator, "language", { get: () => locale });
      if (!sessionStorage.getItem("__seeded")) {
        sessionStorage.setItem("__seeded", "1");
        if (storage === null) localStorage.removeItem("language");
        else localStorage.setItem("language", storage);
      }
      window.__csp = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective));
      window.__mutations = 0;
    },
    { locale, storage },
  );
  if (clock) await page.clock.install({ time: new Date(CLOCK_START) });
  return { page, backend, consoleErrors, consoleLines };
}

// Lets replies already sent reach the page: the backend has none in flight and one more
// round trip has passed after them.
export async function settle(page, backend) {
  for (let i = 0; i < 200; i++) {
    if (backend.inflight === 0) break;
    await new Promise((r) => setTimeout(r, 5));
  }
  await page.evaluate(() => 0);
  await page.evaluate(() => 0);
}

// Advances the page's clock in steps, letting replies arrive between them.
export async function advance(page, backend, ms, step = 100) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await settle(page, backend);
  }
}

export async function waitFor(predicate, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A canvas node by its model id ("self", a sender id, "device:" and a host name): the canvas
// library knows the nodes by opaque ids, the node's own element carries the model id.
export function canvasNode(page, id) {
  return page.locator(".react-flow__node").filter({ has: page.locator(`[data-node-id="${cssString(id)}"]`) });
}

// A connection handle of a canvas node by its model handle id ("out", "rx:" and a receiver id).
export function canvasHandle(page, nodeId, handleId) {
  return canvasNode(page, nodeId).locator(`.react-flow__handle[data-handle="${cssString(handleId)}"]`);
}

const cssString = (text) => text.replace(/["\\]/g, "\\$&");

// An element's box in the window's coordinates, with its right and bottom edges.
export const boxOf = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  });

export const overlap = (a, b) => a.x < b.right - 0.5 && b.x < a.right - 0.5 && a.y < b.bottom - 0.5 && b.y < a.bottom - 0.5;

// Whether a click at the element's centre reaches it rather than something drawn over it.
export const hitAtCentre = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return top !== null && (top === el || el.contains(top));
  });

// What has the keyboard focus, described for an assertion: inside which dialog, and the element.
export const focusIn = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const layer = el?.closest('[role="dialog"]');
    return {
      dialog: layer ? layer.getAttribute("aria-label") ?? document.getElementById(layer.getAttribute("aria-labelledby"))?.textContent ?? "" : null,
      what: el ? `${el.tagName.toLowerCase()} ${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40)}` : null,
    };
  });
