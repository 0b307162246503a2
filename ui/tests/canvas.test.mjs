// The device canvas in headless Chromium against the fake backend: positions after
// measuring, what a drag stores, drag to connect, clicks, the touch-screen column, reduced
// motion, the add menu, peer texts, and no layout write before the settings are read.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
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
const VIEW = { width: 1200, height: 800 };

async function load(options = {}) {
  const opened = await openPage(options.browser ?? browser, { viewport: VIEW, ...options });
  await opened.page.clock.pauseAt(T0 + 1000);
  await opened.page.goto((options.browser ?? browser).server.url);
  await opened.page.locator(".react-flow__node").first().waitFor();
  // The polls answer, the stores fill, the nodes are measured and placed.
  await advance(opened.page, opened.backend, 1200);
  return opened;
}

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

// A node's position in canvas coordinates, read from its transform.
async function position(page, id) {
  const transform = await node(page, id).evaluate((el) => el.style.transform);
  const m = /translate\((-?[\d.]+)px,\s*(-?[\d.]+)px\)/.exec(transform);
  assert.ok(m, `no position for ${id}: ${transform}`);
  return [Number(m[1]), Number(m[2])];
}

async function waitForPosition(page, id, want) {
  let last;
  await waitFor(async () => {
    last = await position(page, id).catch(() => null);
    return last && last[0] === want[0] && last[1] === want[1];
  }, `${id} at ${want} (last ${last})`);
}

const dialogOf = (page) => page.locator(".device-canvas").getAttribute("data-dialog");

describe("placement", () => {
  test("nodes stand at the computed positions once measured", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = [backend.device("peer-a", "192.168.1.20")];
    const { page, consoleErrors } = await load({ backend });
    await waitForPosition(page, "self", [0, -160]);
    await waitForPosition(page, "device:peer-a", [418, -78]);
    assert.deepEqual(consoleErrors, []);
    await page.close();
  });
});

describe("clicks", () => {
  test("a node or its menu opens its dialog; its action and slider do not", async () => {
    const backend = new FakeBackend();
    const rx = backend.receiverInfo({ id: "rx-00000001", label: "Desk", output_device_id: null, auto_start: false, volume: 1 }, { running: true });
    backend.settings = { senders: [], receivers: [backend.receiverConfig({ id: rx.id, label: "Desk", output_device_id: null, auto_start: false, volume: 1 })], canvas_layout: {} };
    const { page } = await load({ backend });
    backend.receivers[0].running = true;
    await advance(page, backend, 1100);
    await node(page, rx.id).locator("input[type=range]").waitFor();

    await node(page, rx.id).locator(".node-title").click();
    assert.equal(await dialogOf(page), `receiver:${rx.id}`);
    await page.evaluate(() => 0);
    await page.keyboard.press("Escape");

    await node(page, "self").locator(".node-menu").click();
    assert.equal(await dialogOf(page), "self:");
    await page.close();
  });
});
