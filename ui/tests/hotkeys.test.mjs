// The hotkey recorder in Chromium inside the dialogs that hold one, against the fake backend:
// real key presses are taken from the page while recording, given back when recording stops
// or its dialog closes, Escape alone and a lost window focus stop without a change, and the
// "×" shows only where it may.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, browserForFile, loadPaused, settle, waitFor } from "./support/browser.mjs";
import { ControllerBackend, openDeviceDialog, openThisDeviceHostPage } from "./support/controller.mjs";

const browser = browserForFile();

async function load(backend) {
  const opened = await loadPaused(browser(), { backend, locale: "en-US" });
  // Every key press that reaches the page's own listeners.
  await opened.page.evaluate(() => {
    window.__keys = [];
    document.addEventListener("keydown", (e) => window.__keys.push(e.code));
  });
  return opened;
}

const keysSeen = (page) => page.evaluate(() => window.__keys.splice(0));
// A chip is named by the keys it shows, then what they are for.
const chip = (scope, label) => scope.getByRole("button", { name: new RegExp(`, ${label}\\. `) });
const clearButton = (scope, label) => scope.getByRole("button", { name: `Clear ${label}` });
const recording = async (scope, label) => (await chip(scope, label).getAttribute("aria-pressed")) === "true";
const deskHotkeys = (backend) =>
  backend.calls("set_input_settings").map((c) => c.args.settings.targets.find((t) => t.name === "desk").hotkey);

describe("recording in an open dialog", () => {
  test("Escape alone cancels recording and keeps the hotkey; with a modifier it is recorded; later Escape closes", async () => {
    const backend = new ControllerBackend();
    const { page } = await load(backend);
    const dialog = await openDeviceDialog(page, backend, "desk");
    const label = "Hotkey for desk";
    const before = await chip(dialog, label).getAttribute("aria-label");
    await chip(dialog, label).click();
    assert.equal(await chip(dialog, label).textContent(), "Press keys…");
    await page.keyboard.press("Escape");
    await waitFor(async () => !(await recording(dialog, label)), "recording cancelled");
    await advance(page, backend, 1000);
    assert.deepEqual(deskHotkeys(backend), [], "nothing saved");
    assert.equal(await chip(dialog, label).getAttribute("aria-label"), before);
    assert.equal(await dialog.count(), 1, "the dialog stays");
    assert.deepEqual(await keysSeen(page), [], "the page saw nothing while recording");

    // Escape held with Ctrl is a chord like any other.
    await chip(dialog, label).click();
    await page.keyboard.press("Control+Escape");
    await waitFor(async () => deskHotkeys(backend).length === 1, "the recorded hotkey saved");
    assert.deepEqual(deskHotkeys(backend), [[29, 1]]);
    assert.equal(await dialog.count(), 1, "the dialog stays");
    assert.deepEqual(await keysSeen(page), []);
    await advance(page, backend, 1000);
    assert.equal(await chip(dialog, label).getAttribute("aria-label"), "Ctrl + Esc, Hotkey for desk. Click to change.");

    // Recording has stopped: keys reach the page again, and Escape closes the dialog.
    await page.keyboard.press("KeyB");
    await page.keyboard.press("Escape");
    assert.deepEqual(await keysSeen(page), ["KeyB", "Escape"]);
    await waitFor(async () => (await dialog.count()) === 0, "the dialog closed");
    await page.close();
  });

  test("a chord with modifiers is stored in canonical order; an unknown key is swallowed and ignored", async () => {
    const backend = new ControllerBackend();
    const { page } = await load(backend);
    const dialog = await openDeviceDialog(page, backend, "desk");
    const label = "Hotkey for desk";
    await chip(dialog, label).click();
    await page.keyboard.press("AudioVolumeUp");
    await page.keyboard.down("Alt");
    await page.keyboard.down("Control");
    assert.equal(await chip(dialog, label).textContent(), "Ctrl + Alt");
    await page.keyboard.down("KeyT");
    await page.keyboard.up("KeyT");
    await page.keyboard.up("Control");
    assert.ok(await recording(dialog, label), "recording until every key is up");
    await page.keyboard.up("Alt");
    await waitFor(async () => deskHotkeys(backend).length === 1, "the recorded hotkey saved");
    assert.deepEqual(deskHotkeys(backend), [[29, 56, 20]]);
    assert.deepEqual(await keysSeen(page), []);
    await page.close();
  });

  test("closing the dialog while recording gives the keys back to the page", async () => {
    const backend = new ControllerBackend();
    const { page } = await load(backend);
    const dialog = await openDeviceDialog(page, backend, "desk");
    await chip(dialog, "Hotkey for desk").click();
    // A key held down: the chord is not complete when the dialog closes.
    await page.keyboard.down("KeyA");
    assert.deepEqual(await keysSeen(page), []);
    await dialog.getByRole("button", { name: "Close" }).first().click();
    await waitFor(async () => (await dialog.count()) === 0, "the dialog closed");
    await page.keyboard.up("KeyA");
    await page.keyboard.press("KeyB");
    assert.deepEqual(await keysSeen(page), ["KeyB"]);
    assert.deepEqual(deskHotkeys(backend), [], "nothing was saved");
    await page.close();
  });

  test("losing the window's focus stops recording without a change", async () => {
    const backend = new ControllerBackend();
    const { page } = await load(backend);
    const dialog = await openDeviceDialog(page, backend, "desk");
    const label = "Hotkey for desk";
    await chip(dialog, label).click();
    await page.keyboard.down("KeyQ");
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("blur")));
    await waitFor(async () => !(await recording(dialog, label)), "recording stopped");
    await page.keyboard.up("KeyQ");
    await advance(page, backend, 1000);
    assert.deepEqual(deskHotkeys(backend), []);
    assert.equal(await chip(dialog, label).getAttribute("aria-label"), "None, Hotkey for desk. Click to change.");
    await page.keyboard.press("KeyW");
    assert.deepEqual(await keysSeen(page), ["KeyW"]);
    await page.close();
  });
});

describe("the clear button", () => {
  test("shows for a clearable recorder with a value while not recording, and clears it", async () => {
    const backend = new ControllerBackend();
    const { page } = await load(backend);
    const dialog = await openDeviceDialog(page, backend, "desk");
    const label = "Hotkey for desk";
    assert.equal(await clearButton(dialog, label).count(), 0, "no × on an empty hotkey");
    await chip(dialog, label).click();
    await page.keyboard.press("F9");
    await waitFor(async () => deskHotkeys(backend).length === 1, "the recorded hotkey saved");
    await advance(page, backend, 1000);
    assert.equal(await clearButton(dialog, label).count(), 1, "× with a value");
    await chip(dialog, label).click();
    assert.equal(await clearButton(dialog, label).count(), 0, "no × while recording");
    await chip(dialog, label).click();
    await clearButton(dialog, label).click();
    await waitFor(async () => deskHotkeys(backend).length === 2, "the cleared hotkey saved");
    assert.deepEqual(deskHotkeys(backend)[1], []);
    await page.close();
  });

  test("never shows for the return hotkey, which cannot be cleared", async () => {
    const backend = new ControllerBackend();
    const { page } = await load(backend);
    const dialog = await openThisDeviceHostPage(page, backend);
    // Named by the row it sits in, which reads "Back to this device".
    assert.equal(await chip(dialog, "Back to this device").getAttribute("aria-label"), "Ctrl + Alt + Esc, Back to this device. Click to change.");
    assert.equal(await clearButton(dialog, "Return hotkey").count(), 0);
    await page.close();
  });
});
