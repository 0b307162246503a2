// The window at its narrowest (420 px, down to 401 px for the app bar) in both languages, and
// on a touch screen: nothing the user needs is cut off, pushed out of the window or covered,
// and every touch target is at least 44 px high. With QUORBEL_UI_SHOTS set, the Portuguese
// 420x420 screens are also saved there as pictures.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { advance, browserForFile, canvasNode, loadPaused, settle, waitFor } from "./support/browser.mjs";
import { ControllerBackend, openTrackpadAsUser } from "./support/controller.mjs";
import { FakeBackend } from "./support/fake-backend.mjs";

const theBrowser = browserForFile();
const SMALLEST = { width: 420, height: 420 };
const LANGUAGES = [
  { storage: "en", done: "Done", same: "Same code", different: "Different" },
  { storage: "pt-BR", done: "Concluir", same: "Mesmo código", different: "Diferente" },
];
const PT = LANGUAGES[1];

async function shoot(page, name) {
  const dir = process.env.QUORBEL_UI_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

const boxOf = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});
const within = (inner, outer, slack = 0.5) =>
  inner.x >= outer.x - slack && inner.y >= outer.y - slack && inner.right <= outer.right + slack && inner.bottom <= outer.bottom + slack;
const overlap = (a, b) => a.x < b.right - 0.5 && b.x < a.right - 0.5 && a.y < b.bottom - 0.5 && b.y < a.bottom - 0.5;

// The page scrolls neither way, and every element the selector finds lies inside `container`
// (the window when null; across only, for a container whose body scrolls), shows its whole
// text (or ends it in an ellipsis where its style says so) and overlaps none of the others.
async function laidOut(page, selector, container = null, { acrossOnly = false } = {}) {
  return page.evaluate(
    ({ selector, container, acrossOnly }) => {
      const rect = (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, right: r.right, bottom: r.bottom };
      };
      const problems = [];
      const doc = document.documentElement;
      if (doc.scrollWidth > doc.clientWidth) problems.push(`the page scrolls sideways: ${doc.scrollWidth} > ${doc.clientWidth}`);
      const outer = container ? rect(document.querySelector(container)) : { x: 0, y: 0, right: innerWidth, bottom: innerHeight };
      const items = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
      if (items.length === 0) problems.push(`nothing matches ${selector}`);
      const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${(el.textContent ?? "").trim().slice(0, 40)}"`;
      // What a scrolling ancestor shows of an element: content scrolled out of sight is
      // no overlap.
      const shownPart = (el, r) => {
        for (let p = el.parentElement; p; p = p.parentElement) {
          if (!/(auto|scroll)/.test(getComputedStyle(p).overflowY)) continue;
          const c = rect(p);
          return { x: r.x, right: r.right, y: Math.max(r.y, c.y), bottom: Math.min(r.bottom, c.bottom) };
        }
        return r;
      };
      const boxes = items.map((el) => ({ el, r: rect(el), shown: shownPart(el, rect(el)) }));
      for (const { el, r } of boxes) {
        const across = r.x < outer.x - 0.5 || r.right > outer.right + 0.5;
        const down = r.y < outer.y - 0.5 || r.bottom > outer.bottom + 0.5;
        if (across || (down && !acrossOnly)) {
          problems.push(`${name(el)} at ${JSON.stringify(r)} leaves ${JSON.stringify(outer)}`);
        }
        const style = getComputedStyle(el);
        if (el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== "ellipsis" && style.overflowX !== "auto") {
          problems.push(`${name(el)} cuts its content: ${el.scrollWidth} > ${el.clientWidth}`);
        }
      }
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const a = boxes[i], b = boxes[j];
          if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
          const p = a.shown, q = b.shown;
          if (p.bottom <= p.y || q.bottom <= q.y) continue;
          if (p.x < q.right - 0.5 && q.x < p.right - 0.5 && p.y < q.bottom - 0.5 && q.y < p.bottom - 0.5) {
            problems.push(`${name(a.el)} overlaps ${name(b.el)}`);
          }
        }
      }
      return problems;
    },
    { selector, container, acrossOnly },
  );
}

// The button is whole inside the window and a click at its centre reaches it.
async function reachable(page, button) {
  const box = await boxOf(button);
  const inside = within(box, { x: 0, y: 0, right: page.viewportSize().width, bottom: page.viewportSize().height });
  const hit = await button.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return top !== null && (top === el || el.contains(top));
  });
  return { inside, hit, box };
}

// After a resize the page is laid out once before the app bar's resize observer takes back
// or gives up the address, which happens before that frame is drawn: a read in between can
// see that first layout. Reads until `good` holds (or a bounded wait ends) and gives the
// last reading, for the caller to assert.
async function settledReading(read, good) {
  let last;
  try {
    await waitFor(async () => good((last = await read())), "a settled app bar", 2000);
  } catch {
    // The caller's assertion reports the last reading.
  }
  return last;
}

// The trackpad opened from a discovered device's dialog, in the page's language.
async function openTrackpad(page, backend, device = "desk") {
  await openTrackpadAsUser(page, backend, { device });
  await advance(page, backend, 1000);
  return page.getByRole("dialog", { name: "Trackpad" });
}

describe("trackpad", () => {
  for (const language of LANGUAGES) {
    test(`${language.storage}: the bar keeps Done whole and reachable from 420 px up`, async () => {
      const backend = new ControllerBackend({ active: "kvm-0000000a" });
      const { page } = await loadPaused(theBrowser(), { backend, storage: language.storage, viewport: SMALLEST });
      const trackpad = await openTrackpad(page, backend);
      const done = trackpad.getByRole("button", { name: language.done, exact: true });
      for (const width of [420, 440, 480, 515, 560, 700]) {
        await page.setViewportSize({ width, height: 420 });
        const { inside, hit, box } = await reachable(page, done);
        assert.ok(inside && hit, `${width} px: Done at ${JSON.stringify(box)} inside ${inside}, reached ${hit}`);
        assert.deepEqual(await laidOut(page, ".trackpad-bar > *:not(.spacer), .trackpad-bar select"), [], `${width} px`);
      }
      await page.setViewportSize(SMALLEST);
      if (language === PT) await shoot(page, "trackpad-420-pt");
      // Not controlling: the pill's label and the longer first option.
      await trackpad.locator(".trackpad-bar select").selectOption("");
      await advance(page, backend, 1000);
      assert.ok(Object.values(await reachable(page, done)).every(Boolean), "Done reachable while not controlling");
      assert.deepEqual(await laidOut(page, ".trackpad-bar > *:not(.spacer), .trackpad-bar select"), [], "not controlling");
      if (language === PT) await shoot(page, "trackpad-420-pt-not-controlling");
      await done.click();
      await waitFor(async () => (await trackpad.count()) === 0, "the trackpad closed by Done");
      assert.equal(backend.inputStatus.controller.active, null);
      await page.close();
    });
  }
});

describe("app bar", () => {
  test("between 401 and 480 px (and beside the tagline) the pill stays inside the window in both languages", async () => {
    for (const language of LANGUAGES) {
      const backend = new FakeBackend();
      backend.networkDevices = ["a", "b", "c"].map((h, i) => backend.device(`peer-${h}`, `192.168.1.${21 + i}`));
      backend.thisDevice = { ...backend.thisDevice, ip: "192.168.100.200" };
      const { page } = await loadPaused(theBrowser(), { backend, storage: language.storage, viewport: { width: 480, height: 420 } });
      await advance(page, backend, 1000);
      const widths = [...Array.from({ length: 14 }, (_, i) => 401 + 6 * i), 480, 561, 640];
      for (const width of widths) {
        await page.setViewportSize({ width, height: 420 });
        const problems = await settledReading(() => laidOut(page, ".appbar > *:not(.spacer), .appbar .pill > *"), (p) => p.length === 0);
        assert.deepEqual(problems, [], `${language.storage} at ${width} px`);
      }
      await page.close();
    }
  });
});

describe("app bar address", () => {
  // What the pill shows of this device's address: "none", "whole", or what is wrong with it.
  const shownAddress = (page) =>
    page.locator(".pill").evaluate((pill) => {
      const ip = pill.querySelector(".ip");
      if (!ip || ip.getClientRects().length === 0) return "none";
      const r = ip.getBoundingClientRect();
      const p = pill.getBoundingClientRect();
      if (ip.scrollWidth > ip.clientWidth) return `cut: ${ip.clientWidth} of ${ip.scrollWidth} px`;
      if (r.right > p.right + 0.5 || r.right > innerWidth + 0.5) return `past the pill: ${r.right} > ${Math.min(p.right, innerWidth)}`;
      return "whole";
    });

  const CASES = [
    { devices: 0, ip: "192.168.1.10" },
    { devices: 3, ip: "192.168.100.200" },
    { devices: 1, ip: "fd00:1234:5678:9abc:def0:1234:5678:9abc" },
  ];
  for (const language of LANGUAGES) {
    test(`${language.storage}: an address is shown whole or not at all, from 401 px up`, async () => {
      for (const c of CASES) {
        const backend = new FakeBackend();
        backend.networkDevices = Array.from({ length: c.devices }, (_, i) => backend.device(`peer-${i}`, `192.168.1.${21 + i}`));
        backend.thisDevice = { ...backend.thisDevice, ip: c.ip };
        const { page } = await loadPaused(theBrowser(), { backend, storage: language.storage, viewport: { width: 480, height: 420 } });
        await advance(page, backend, 1000);
        const seen = new Map();
        for (let width = 401; width <= 720; width += 3) {
          await page.setViewportSize({ width, height: 420 });
          const shown = await settledReading(() => shownAddress(page), (x) => x === "none" || x === "whole");
          seen.set(shown, [...(seen.get(shown) ?? []), width]);
          assert.ok(shown === "none" || shown === "whole", `${c.ip} at ${width} px: ${shown}`);
        }
        await page.setViewportSize({ width: 960, height: 640 });
        assert.equal(await settledReading(() => shownAddress(page), (x) => x === "whole"), "whole", `${c.ip} at 960 px`);
        if (c.ip.length <= 15) assert.ok(seen.has("whole"), `${c.ip} shown at some width below 720 px`);
        await page.close();
      }
    });
  }
});

// A device that asks for its pairing code to be checked: an alert with two buttons.
function pairingBackend() {
  const backend = new ControllerBackend();
  const status = backend.inputStatus;
  status.controller.targets[0] = { ...status.controller.targets[0], state: "confirm_code", pairing_code: 42, needs_confirmation: true };
  return backend;
}

describe("screens at 420x420 in Portuguese", () => {
  test("the canvas with a pairing alert: the node and its buttons whole, nothing overlapping", async () => {
    const backend = pairingBackend();
    const { page } = await loadPaused(theBrowser(), { backend, storage: PT.storage, viewport: SMALLEST });
    await canvasNode(page, "device:desk").locator(".node-alert-buttons").waitFor();
    await advance(page, backend, 1500);
    const desk = canvasNode(page, "device:desk");
    const area = await boxOf(page.locator(".device-canvas"));
    assert.ok(within(await boxOf(desk), area), `the node with the alert lies inside the canvas: ${JSON.stringify([await boxOf(desk), area])}`);
    for (const name of [PT.same, PT.different]) {
      const { inside, hit } = await reachable(page, desk.getByRole("button", { name }));
      assert.ok(inside && hit, `${name} whole and reachable`);
    }
    assert.deepEqual(await laidOut(page, '.react-flow__node[aria-label^="desk"] .node-alert > *, .react-flow__node[aria-label^="desk"] .node-alert-buttons > *', '.react-flow__node[aria-label^="desk"]'), []);
    await shoot(page, "canvas-pairing-420-pt");
    await page.close();
  });

  test("discovered devices do not overlap when one grows by an alert", async () => {
    const backend = pairingBackend();
    const { page } = await loadPaused(theBrowser(), { backend, storage: PT.storage, viewport: { width: 960, height: 640 } });
    await canvasNode(page, "device:desk").locator(".node-alert-buttons").waitFor();
    await advance(page, backend, 1500);
    const desk = await boxOf(canvasNode(page, "device:desk"));
    const laptop = await boxOf(canvasNode(page, "device:laptop"));
    assert.ok(!overlap(desk, laptop), `desk ${JSON.stringify(desk)} and laptop ${JSON.stringify(laptop)} overlap`);
    await page.close();
  });

  test("the sender dialog: every field and row whole inside the sheet, nothing overlapping", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = [backend.device("peer-a", "192.168.1.20")];
    backend.settings = {
      senders: [backend.senderConfig({ id: "tx-00000001", label: "Microfone da sala", target_hostname: "peer-a", target_ip: "192.168.1.20", target_endpoint_id: "rx-0000d001", target_endpoint_label: "Speakers" })],
      receivers: [],
      canvas_layout: {},
    };
    const { page } = await loadPaused(theBrowser(), { backend, storage: PT.storage, viewport: SMALLEST });
    await advance(page, backend, 1200);
    await canvasNode(page, "tx-00000001").locator(".node-title").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await advance(page, backend, 500);
    const sheet = await boxOf(dialog);
    assert.ok(within(sheet, { x: 0, y: 0, right: 420, bottom: 420 }), `the sheet inside the window: ${JSON.stringify(sheet)}`);
    const parts = [
      ".dialog .header > *", ".dialog .body .form-field > *", ".dialog .body .slider > *", ".dialog .body .switch-row",
      ".dialog .body .advanced-toggle", ".dialog .footer > *",
    ].join(", ");
    assert.deepEqual(await laidOut(page, parts, ".dialog", { acrossOnly: true }), []);
    await shoot(page, "sender-dialog-420-pt");
    await page.close();
  });
});

describe("touch screens", () => {
  const touchBrowser = browserForFile({ hasTouch: true, isMobile: true });

  const heights = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((el) => el.getBoundingClientRect().height));

  test("node actions, alert buttons, sliders and the trackpad's device select are at least 44 px high", async () => {
    const backend = pairingBackend();
    backend.networkDevices.push(backend.device("peer-a", "192.168.1.30"));
    backend.settings = { senders: [backend.senderConfig({ id: "tx-00000001", label: "Mic" })], receivers: [], canvas_layout: {} };
    const { page } = await loadPaused(touchBrowser(), { backend, storage: "en", viewport: { width: 420, height: 800 } });
    assert.equal(await page.evaluate(() => matchMedia("(pointer: coarse)").matches), true);
    await canvasNode(page, "device:desk").locator(".node-alert-buttons").waitFor();
    await advance(page, backend, 1200);
    const seen = {};
    for (const selector of [".node-action", ".node-alert-buttons .button"]) {
      seen[selector] = await heights(page, selector);
    }
    await canvasNode(page, "tx-00000001").locator(".node-title").click();
    await page.getByRole("dialog").waitFor();
    seen.slider = await heights(page, '.dialog input[type="range"]');
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByRole("dialog").count()) === 0, "the sender dialog closed");
    const trackpad = await openTrackpad(page, backend, "laptop");
    seen.select = await heights(page, ".trackpad-bar select");
    assert.ok(await trackpad.count());
    for (const [what, list] of Object.entries(seen)) {
      assert.ok(list.length > 0, `${what} found`);
      for (const h of list) assert.ok(h >= 44 - 0.01, `${what}: ${h} px`);
    }
    await settle(page, backend);
    await page.close();
  });
});
