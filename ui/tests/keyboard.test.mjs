// The page by keyboard alone, in headless Chromium against the fake backend: the privacy
// policy scrolls, the focus never falls to the page (a busy Start, the narrow settings' list
// and pages, a dismissed toast), the trackpad's hidden text field is no Tab stop, a focused
// node or control of the zoomed-in canvas is brought into view, the hotkey recorder says how
// to leave it and lets Tab go, and the toast stays while it is hovered or focused.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, browserForFile, canvasNode, loadPaused, settle, waitFor } from "./support/browser.mjs";
import { ControllerBackend, openTrackpadAsUser } from "./support/controller.mjs";
import { FakeBackend } from "./support/fake-backend.mjs";

const theBrowser = browserForFile();
const WIDE = { viewport: { width: 960, height: 640 }, storage: "en" };
const NARROW = { viewport: { width: 420, height: 420 }, storage: "pt-BR" };
const TEXTS = {
  en: { privacy: "Privacy policy", done: "Done", back: "Back" },
  "pt-BR": { privacy: "Política de privacidade", done: "Concluir", back: "Voltar" },
};

async function load(options = {}) {
  const opened = await loadPaused(theBrowser(), { ...WIDE, ...options });
  await opened.page.locator(".react-flow__node").first().waitFor();
  await advance(opened.page, opened.backend, 1200);
  return opened;
}

// What has the focus, for an assertion: the element's tag and name, and whether it is the
// page's body.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return `${el.tagName.toLowerCase()} ${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 50)}`;
  });

// This device's settings, opened from the toolbar's first button by keyboard.
async function openThisDevice(page, backend) {
  await page.locator(".canvas-toolbar button").first().focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog").last();
  await dialog.waitFor();
  await settle(page, backend);
  return dialog;
}

describe("privacy policy", () => {
  for (const layout of [WIDE, NARROW]) {
    const t = TEXTS[layout.storage];
    test(`Tab reaches the text and the keys scroll it to its end, ${layout.viewport.width}x${layout.viewport.height} ${layout.storage}`, async () => {
      const { page, backend } = await load(layout);
      const settings = await openThisDevice(page, backend);
      if (layout === NARROW) {
        await settings.getByRole("button", { name: /^Geral/ }).focus();
        await page.keyboard.press("Enter");
      }
      await settings.getByRole("button", { name: t.privacy }).focus();
      await page.keyboard.press("Enter");
      const policy = page.getByRole("dialog", { name: t.privacy });
      await policy.waitFor();
      const scroller = policy.locator(".policy").locator("xpath=..");
      const extent = await scroller.evaluate((el) => ({ height: el.scrollHeight, shown: el.clientHeight }));
      assert.ok(extent.height > extent.shown + 100, `the text scrolls: ${JSON.stringify(extent)}`);

      // Tab goes round the dialog's stops; one of them holds the text.
      const stops = [];
      let onText = false;
      for (let i = 0; i < 6 && !onText; i++) {
        await page.keyboard.press("Tab");
        stops.push(await focused(page));
        onText = await scroller.evaluate((el) => el === document.activeElement || el.contains(document.activeElement));
      }
      assert.ok(onText, `Tab never reached the text: ${stops.join(" | ")}`);
      for (let i = 0; i < 40; i++) await page.keyboard.press("PageDown");
      await waitFor(
        () => scroller.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2),
        "the text scrolled to its end",
      );
      await page.keyboard.press("Home");
      await waitFor(() => scroller.evaluate((el) => el.scrollTop === 0), "Home back at the top");
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
      await waitFor(() => scroller.evaluate((el) => el.scrollTop > 0), "the arrows scroll");

      // From the text, Tab and Shift+Tab reach Done and come back: nothing holds the focus.
      await page.keyboard.press("Tab");
      const after = await focused(page);
      await page.keyboard.press("Shift+Tab");
      assert.ok(await scroller.evaluate((el) => el === document.activeElement), "Shift+Tab back on the text");
      assert.ok(after.startsWith("button"), `Tab from the text: ${after}`);
      await page.close();
    });
  }
});

describe("the focus stays where the next step is", () => {
  test("Start pressed by keyboard keeps the focus while it runs and after, as Stop", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = [{ ...backend.device("desk", "192.168.1.20", [{ id: "rx-0000d001", label: "Speakers" }]), input: null }];
    backend.settings = {
      senders: [backend.senderConfig({ id: "tx-00000001", label: "Mic", target_hostname: "desk", target_endpoint_id: "rx-0000d001" })],
      receivers: [],
      canvas_layout: {},
    };
    const { page } = await load({ backend });
    const action = canvasNode(page, "tx-00000001").locator(".node-action");
    await action.focus();
    assert.match(await action.textContent(), /Start/);
    backend.hold("start_sender");
    await page.keyboard.press("Enter");
    await settle(page, backend);
    assert.equal(backend.calls("start_sender").length, 1);
    assert.ok(await action.evaluate((el) => el === document.activeElement), `busy: the focus is on ${await focused(page)}`);
    // Pressed again while busy, it does nothing.
    await page.keyboard.press("Enter");
    await settle(page, backend);
    assert.equal(backend.calls("start_sender").length, 1);
    backend.release("start_sender");
    await advance(page, backend, 1100);
    await waitFor(async () => /Stop/.test(await action.textContent()), "the sender running");
    assert.ok(await action.evaluate((el) => el === document.activeElement), `done: the focus is on ${await focused(page)}`);
    await page.close();
  });

  test("narrow settings: a page picked by keyboard gets the focus on its first control, Back on its row", async () => {
    const { page, backend } = await load({ ...NARROW, backend: new ControllerBackend() });
    const dialog = await openThisDevice(page, backend);
    const rows = dialog.getByRole("listitem").locator("button");
    const count = await rows.count();
    assert.ok(count >= 3, `pages listed: ${count}`);
    for (let i = 0; i < count; i++) {
      const row = rows.nth(i);
      const label = (await row.textContent()).trim();
      await row.focus();
      await page.keyboard.press("Enter");
      await dialog.locator("[data-page]").waitFor();
      const first = await dialog.locator("[data-page]").evaluate((pageEl) => {
        const active = document.activeElement;
        const candidates = [...pageEl.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")].filter(
          (el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0,
        );
        return { inPage: pageEl.contains(active), first: candidates[0] === active, what: active?.outerHTML.slice(0, 80) };
      });
      assert.ok(first.inPage && first.first, `${label}: the focus is on ${first.what}`);
      await dialog.getByRole("button", { name: TEXTS["pt-BR"].back, exact: true }).focus();
      await page.keyboard.press("Enter");
      await waitFor(async () => (await rows.count()) === count, "the list again");
      const back = await focused(page);
      assert.ok(back.startsWith("button") && back.includes(label), `${label}: Back left the focus on ${back}`);
    }
    await page.close();
  });
});

describe("trackpad", () => {
  test("the hidden text field is no Tab stop; the Keyboard button gives it the focus and Tab takes it away", async () => {
    const backend = new ControllerBackend();
    const { page } = await load({ backend });
    await openTrackpadAsUser(page, backend, { device: "desk" });
    const field = page.getByRole("textbox", { name: "Type on the controlled device" });
    const stops = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      if (await field.evaluate((el) => el === document.activeElement)) stops.push(i);
    }
    assert.deepEqual(stops, [], "Tab landed on the hidden text field");
    assert.ok((await focused(page)) !== "body", "Tab kept the focus in the trackpad");

    const keyboard = page.getByRole("dialog", { name: "Trackpad" }).getByRole("button", { name: "Keyboard", exact: true });
    await keyboard.focus();
    await page.keyboard.press("Enter");
    assert.ok(await field.evaluate((el) => el === document.activeElement), "the keyboard is open in the field");
    assert.equal(await keyboard.getAttribute("aria-pressed"), "true");
    await page.keyboard.press("Tab");
    assert.ok(await field.evaluate((el) => el !== document.activeElement), "Tab left the field");
    assert.equal(await keyboard.getAttribute("aria-pressed"), "false");
    await page.close();
  });
});

describe("canvas", () => {
  test("zoomed in, Tab brings every node and node control it reaches into view", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = ["a", "b", "c"].map((h, i) => ({
      ...backend.device(`peer-${h}`, `192.168.1.${21 + i}`, [{ id: `rx-0000d00${i}`, label: "Speakers" }]),
      input: null,
    }));
    backend.settings = {
      senders: [backend.senderConfig({ id: "tx-00000001", label: "Desk mic", target_hostname: "peer-a", target_endpoint_id: "rx-0000d000" })],
      receivers: [backend.receiverConfig({ id: "rx-00000001", label: "Speakers here" })],
      canvas_layout: {},
    };
    const { page } = await load({ backend });
    // Zoomed in as far as the canvas goes, about the middle of the window.
    await page.mouse.move(480, 360);
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -400);
    await settle(page, backend);
    const zoom = await page.locator(".react-flow__viewport").evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).a);
    assert.ok(zoom > 1.5, `zoomed in: ${zoom}`);
    const area = await page.locator(".device-canvas").evaluate((el) => {
      const r = el.getBoundingClientRect();
      const bar = el.querySelector(".canvas-toolbar").getBoundingClientRect();
      return { left: r.left, top: bar.bottom, right: r.right, bottom: r.bottom };
    });
    await page.locator(".canvas-toolbar button").first().focus();
    const outside = [];
    let onCanvas = 0;
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Tab");
      await page.clock.runFor(50);
      const seen = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el?.closest(".react-flow__node")) return null;
        const r = el.getBoundingClientRect();
        return { what: `${el.tagName.toLowerCase()} ${(el.getAttribute("aria-label") ?? el.textContent ?? "").slice(0, 30)}`, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      });
      if (!seen) continue;
      onCanvas++;
      const inside = seen.left >= area.left - 0.5 && seen.right <= area.right + 0.5 && seen.top >= area.top - 0.5 && seen.bottom <= area.bottom + 0.5;
      if (!inside) outside.push(`${seen.what} at ${Math.round(seen.left)},${Math.round(seen.top)}`);
    }
    assert.ok(onCanvas >= 8, `Tab reached ${onCanvas} things on the canvas`);
    assert.deepEqual(outside, [], `focused outside the canvas's view ${JSON.stringify(area)}`);
    await page.close();
  });
});

describe("hotkey recorder", () => {
  test("while recording it says that Esc or Tab leaves; Tab leaves without a change and moves on", async () => {
    for (const layout of [WIDE, NARROW]) {
      const backend = new ControllerBackend();
      const { page } = await load({ ...layout, backend });
      const dialog = await openThisDevice(page, backend);
      const host = layout === NARROW ? dialog.getByRole("listitem").getByRole("button", { name: /^Controlar outros/ }) : dialog.locator("nav").getByRole("button", { name: /^Control others/ });
      await host.focus();
      await page.keyboard.press("Enter");
      await settle(page, backend);
      const chip = dialog.locator(".hotkey-chip").first();
      await chip.focus();
      await page.keyboard.press("Enter");
      assert.equal(await chip.getAttribute("aria-pressed"), "true");
      const want = layout.storage === "en" ? "Esc or Tab leaves without a change." : "Esc ou Tab sai sem alterar nada.";
      const hint = dialog.getByText(want);
      assert.ok(await hint.isVisible(), `${layout.storage}: the hint shows`);
      const described = await chip.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? "");
      assert.equal(described, want, "the chip is described by the hint");
      const saves = backend.calls("set_input_settings").length;
      await page.keyboard.press("Tab");
      await settle(page, backend);
      assert.equal(await chip.getAttribute("aria-pressed"), "false", `${layout.storage}: Tab stopped recording`);
      assert.ok(await chip.evaluate((el) => el !== document.activeElement), `${layout.storage}: Tab moved the focus on`);
      assert.notEqual(await focused(page), "body");
      assert.equal(backend.calls("set_input_settings").length, saves, "nothing was saved");
      assert.equal(await hint.count(), 0, "the hint is gone");
      await page.close();
    }
  });
});

describe("toast", () => {
  async function withToast() {
    const backend = new FakeBackend();
    backend.fail("get_settings", "Failed to read settings: bad bytes");
    const opened = await load({ backend });
    const toast = opened.page.getByRole("alert");
    await waitFor(() => toast.isVisible(), "the toast");
    return { ...opened, toast };
  }

  test("stays while hovered and closes 10 s after the pointer has left", async () => {
    const { page, backend, toast } = await withToast();
    await toast.hover();
    await advance(page, backend, 15_000, 1000);
    assert.ok(await toast.isVisible(), "hovered, it stays");
    await page.mouse.move(5, 300);
    await advance(page, backend, 9000, 1000);
    assert.ok(await toast.isVisible(), "it has its full time again once the pointer left");
    await advance(page, backend, 1200);
    assert.equal(await toast.count(), 0, "then it closes");
    await page.close();
  });

  test("stays while focused; dismissed by keyboard, the focus goes back where it came from", async () => {
    const { page, backend, toast } = await withToast();
    const opener = page.locator(".canvas-toolbar button").first();
    await opener.focus();
    await toast.getByRole("button").focus();
    await advance(page, backend, 15_000, 1000);
    assert.ok(await toast.isVisible(), "focused, it stays");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await toast.count()) === 0, "dismissed");
    assert.ok(await opener.evaluate((el) => el === document.activeElement), `the focus is on ${await focused(page)}`);
    await page.close();
  });
});
