// The on-screen trackpad in Chromium against the fake backend, on the page's paused clock:
// real multi-touch sequences through the DevTools touch input, one flush per animation frame,
// Done, the pick on open and typing through the hidden field (insertText and an input-method
// composition).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, browserForFile, loadPaused, settle, waitFor } from "./support/browser.mjs";
import { ControllerBackend, openTrackpadAsUser } from "./support/controller.mjs";

const browser = browserForFile();

async function load(backend, options = {}) {
  const opened = await loadPaused(browser(), { backend, locale: "en-US", ...options });
  const cdp = await opened.page.context().newCDPSession(opened.page);
  await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 5 });
  return { ...opened, cdp };
}

// The pointer events the surface receives, for checking that each finger has its own id and
// for waiting until a touch sequence has reached the page.
async function watchSurface(page) {
  await page.evaluate(() => {
    window.__pointers = [];
    const surface = document.querySelector('[data-testid="trackpad-surface"]');
    for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel"]) {
      surface.addEventListener(type, (e) => window.__pointers.push({ type, id: e.pointerId, kind: e.pointerType, x: e.clientX, y: e.clientY }));
    }
  });
}
const pointers = (page) => page.evaluate(() => window.__pointers);

const trackpad = (page) => page.getByRole("dialog", { name: "Trackpad" });

async function surfaceBox(page) {
  const box = await page.getByTestId("trackpad-surface").boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

// One touch sequence step: `points` are the fingers down after it ([] lifts them all).
async function touch(cdp, type, points) {
  await cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points.map(([id, x, y]) => ({ id, x, y })) });
}

async function waitForPointerEvents(page, count) {
  await waitFor(async () => (await pointers(page)).length >= count, `${count} pointer events on the surface`);
}

// The trackpad opened for "desk", which is engaged, with the surface watched.
async function openSurface() {
  const backend = new ControllerBackend({ active: "kvm-0000000a" });
  const { page, cdp } = await load(backend);
  await openTrackpadAsUser(page, backend, { device: "desk" });
  await watchSurface(page);
  const { x, y } = await surfaceBox(page);
  return { backend, page, cdp, x, y, from: backend.log.length };
}

const button = (code, pressed) => ({ command: "input_send_button", code, pressed });
const click = (code) => [button(code, true), button(code, false)];

describe("gestures through real touches", () => {
  test("taps, a drag and a scroll give their commands in order, each finger with its own pointer id", async () => {
    const { backend, page, cdp, x, y, from } = await openSurface();
    let events = 0;

    // One-finger tap.
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, (events += 2));
    await advance(page, backend, 400, 50);

    // Two-finger tap.
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchStart", [[1, x, y], [2, x + 40, y]]);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, (events += 4));
    await advance(page, backend, 400, 50);

    // Three-finger tap.
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchStart", [[1, x, y], [2, x + 40, y]]);
    await touch(cdp, "touchStart", [[1, x, y], [2, x + 40, y], [3, x + 80, y]]);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, (events += 6));
    await advance(page, backend, 400, 50);

    // Tap, then within 300 ms a touch that moves 20 px: a left-button drag.
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, (events += 2));
    await page.clock.runFor(100);
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchMove", [[1, x + 20, y]]);
    await waitForPointerEvents(page, (events += 2));
    await advance(page, backend, 50, 25);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, (events += 1));
    await advance(page, backend, 400, 50);

    // Two fingers moving down 10 px.
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchStart", [[1, x, y], [2, x + 40, y]]);
    await touch(cdp, "touchMove", [[1, x, y + 10], [2, x + 40, y + 10]]);
    await waitForPointerEvents(page, (events += 4));
    await advance(page, backend, 50, 25);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, (events += 2));
    await advance(page, backend, 400, 50);

    const seen = await pointers(page);
    assert.ok(seen.every((p) => p.kind === "touch"), "the surface saw touch pointers");
    const twoFingerDowns = seen.filter((p) => p.type === "pointerdown").slice(1, 3).map((p) => p.id);
    assert.equal(new Set(twoFingerDowns).size, 2, `two fingers, two pointer ids: ${twoFingerDowns}`);
    const threeFingerDowns = seen.filter((p) => p.type === "pointerdown").slice(3, 6).map((p) => p.id);
    assert.equal(new Set(threeFingerDowns).size, 3, `three fingers, three pointer ids: ${threeFingerDowns}`);

    const sent = backend.sent(from);
    const motion = sent.filter((c) => c.command === "input_send_motion");
    const scroll = sent.filter((c) => c.command === "input_send_scroll");
    assert.deepEqual(
      sent.map((c) => (c.command === "input_send_button" ? c : c.command)),
      [
        ...click(272), ...click(273), ...click(274),
        ...click(272), button(272, true), "input_send_motion", button(272, false),
        "input_send_scroll",
      ],
    );
    // 20 px in one step: 20 × 1.2 × 3.
    assert.equal(motion.length, 1);
    assert.ok(Math.abs(motion[0].dx - 72) < 1e-3 && motion[0].dy === 0, JSON.stringify(motion[0]));
    // Two fingers 10 px down each: 15 per finger event, nothing sideways.
    assert.equal(scroll.length, 1);
    assert.equal(scroll[0].dx, 0);
    assert.ok(Math.abs(scroll[0].dy - 30) < 1e-3, JSON.stringify(scroll[0]));
    await page.close();
  });

  test("200 moves in one frame go out as one motion and one scroll", async () => {
    const { backend, page, cdp, x, y, from } = await openSurface();
    await touch(cdp, "touchStart", [[1, x, y]]);
    for (let i = 1; i <= 100; i++) await touch(cdp, "touchMove", [[1, x + (i % 2), y + i]]);
    await touch(cdp, "touchStart", [[1, x + 0, y + 100], [2, x + 40, y + 100]]);
    for (let i = 1; i <= 100; i++) await touch(cdp, "touchMove", [[1, x, y + 100 + i], [2, x + 40, y + 100 + i]]);
    // The page has seen the last position before the frame runs.
    await waitFor(async () => (await pointers(page)).some((p) => p.y === y + 200), "the last move on the surface");
    assert.deepEqual(backend.sent(from), [], "nothing is sent before the frame");
    await advance(page, backend, 17, 17);
    const sent = backend.sent(from);
    assert.deepEqual(sent.map((c) => c.command), ["input_send_motion", "input_send_scroll"]);
    assert.ok(sent[1].dy > 0, "the scroll follows the fingers down");
    await touch(cdp, "touchEnd", []);
    await advance(page, backend, 100, 50);
    assert.deepEqual(backend.sent(from).length, 2, "lifting the fingers after the frame sends nothing more");
    await page.close();
  });
});

describe("opening and closing", () => {
  // Each way out, with the backend holding its answer to the release.
  const LEAVE = [
    { how: "Done", leave: (page) => trackpad(page).getByRole("button", { name: "Done" }).click() },
    { how: "a double click on Done", leave: (page) => trackpad(page).getByRole("button", { name: "Done" }).dblclick() },
    { how: "Escape", leave: (page) => page.keyboard.press("Escape") },
    {
      how: "a Back key",
      leave: async (page, cdp) => {
        for (const type of ["rawKeyDown", "keyUp"]) {
          await cdp.send("Input.dispatchKeyEvent", { type, key: "BrowserBack", code: "BrowserBack", windowsVirtualKeyCode: 166 });
        }
      },
    },
  ];
  for (const { how, leave } of LEAVE) {
    test(`${how} closes at once while the backend is silent; one release goes out, then a status poll`, async () => {
      const backend = new ControllerBackend({ active: "kvm-0000000a" });
      const { page, cdp } = await load(backend);
      await openTrackpadAsUser(page, backend, { device: "desk" });
      backend.hold("input_set_active");
      await leave(page, cdp);
      await waitFor(async () => (await trackpad(page).count()) === 0, "the overlay closed");
      assert.equal(await page.getByRole("dialog", { name: "desk" }).count(), 1, "the device dialog below stays open");
      const releases = () => backend.calls("input_set_active").map((c) => c.args);
      assert.deepEqual(releases(), [{ target: null }]);
      await advance(page, backend, 2000);
      assert.deepEqual(releases(), [{ target: null }], "one release while it is unanswered");
      const polls = backend.calls("get_input_status").length;
      backend.release("input_set_active");
      await waitFor(async () => backend.calls("get_input_status").length > polls, "the status poll after the answer");
      assert.equal(backend.inputStatus.controller.active, null);
      assert.deepEqual(releases(), [{ target: null }]);
      await page.close();
    });
  }

  // A slow backend: Done's release is still on its way when the user opens the trackpad for
  // the same device again. Once both answers are in, that device is engaged and driven.
  test("opened again for a device while the backend takes 2 s to answer the release, it ends driving that device", async () => {
    const desk = "kvm-0000000a";
    const backend = new ControllerBackend({ active: desk });
    const { page } = await load(backend);
    await openTrackpadAsUser(page, backend, { device: "desk" });
    backend.delay("input_set_active", 2000);
    // From here the page runs on the real clock, its polls beside the slow answers.
    await page.clock.resume();
    await trackpad(page).getByRole("button", { name: "Done" }).click();
    await waitFor(async () => (await trackpad(page).count()) === 0, "the overlay closed");
    await page.getByRole("dialog", { name: "desk" }).getByRole("button", { name: "On-screen trackpad" }).click();
    await waitFor(async () => (await trackpad(page).count()) === 1, "the trackpad open again");
    const driven = async () =>
      backend.inputStatus.controller.active === desk &&
      (await trackpad(page).locator(".target-pill .dot.online").count()) === 1 &&
      (await trackpad(page).getByRole("combobox", { name: "Device to control" }).inputValue()) === desk;
    // Right after opening, the status still names desk: the release has not landed yet.
    const answered = () => backend.setActiveAnswers === backend.calls("input_set_active").length;
    await waitFor(async () => answered() && (await driven()), "desk engaged and driven once every answer is in", 20000);
    // Long enough for a request still held back to have gone out and been answered.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.deepEqual(backend.calls("input_set_active").map((c) => c.args), [{ target: null }, { target: desk }]);
    assert.ok(await driven(), "desk is still engaged and driven");
    assert.equal(await trackpad(page).getByText("Not controlling").count(), 0);
    await page.close();
  });

  test("a release that fails after the overlay closed shows in the toast", async () => {
    const backend = new ControllerBackend({ active: "kvm-0000000a" });
    const { page } = await load(backend);
    await openTrackpadAsUser(page, backend, { device: "desk" });
    backend.delay("input_set_active", 300);
    backend.fail("input_set_active", "Controller poisoned");
    await trackpad(page).getByRole("button", { name: "Done" }).click();
    await waitFor(async () => (await trackpad(page).count()) === 0, "the overlay closed");
    await waitFor(async () => (await page.getByRole("alert").textContent()) === "Controller poisoned", "the failure in the toast");
    await page.close();
  });

  test("Escape and a Back key leave it as Done does; the dialog below stays open", async () => {
    for (const key of ["Escape", "BrowserBack"]) {
      const backend = new ControllerBackend({ active: "kvm-0000000a" });
      const { page, cdp } = await load(backend);
      await openTrackpadAsUser(page, backend, { device: "desk" });
      const before = backend.calls("input_set_active").length;
      // The Back key as a keyboard or remote sends it (Windows virtual key 166).
      for (const type of ["rawKeyDown", "keyUp"]) {
        await cdp.send("Input.dispatchKeyEvent", { type, key, code: key, windowsVirtualKeyCode: key === "Escape" ? 27 : 166 });
      }
      await waitFor(async () => (await trackpad(page).count()) === 0, `the overlay closed by ${key}`);
      assert.deepEqual(backend.calls("input_set_active").slice(before).map((c) => c.args), [{ target: null }], key);
      assert.equal(await page.getByRole("dialog", { name: "desk" }).count(), 1, `${key}: the device dialog stays`);
      await page.close();
    }
  });

  test("opened for a device it engages that device's target; the choice and its label follow", async () => {
    const backend = new ControllerBackend({ active: "kvm-0000000b" });
    const { page } = await load(backend);
    const from = backend.log.length;
    await openTrackpadAsUser(page, backend, { device: "desk" });
    await waitFor(async () => backend.calls("input_set_active").length > 0, "the pick");
    assert.deepEqual(backend.log.slice(from).filter((c) => c.command === "input_set_active").map((c) => c.args), [
      { target: "kvm-0000000a" },
    ]);
    await advance(page, backend, 1000);
    const select = trackpad(page).getByRole("combobox", { name: "Device to control" });
    assert.equal(await select.inputValue(), "kvm-0000000a");
    assert.deepEqual(await select.locator("option").allTextContents(), ["nothing", "desk", "laptop"]);
    await select.selectOption("");
    await advance(page, backend, 1000);
    assert.equal(backend.inputStatus.controller.active, null);
    assert.equal(await trackpad(page).getByText("Not controlling").count(), 1);
    assert.equal(await trackpad(page).getByText("Pick a device to control").count(), 1);
    // Picking happens once per opening: the later poll does not engage the target again.
    assert.equal(backend.calls("input_set_active").length, 2);
    await page.close();
  });

  test("opened from this device's settings with nothing engaged, it engages the first connected target", async () => {
    const backend = new ControllerBackend({ states: ["connecting", "connected"] });
    const { page } = await load(backend);
    await openTrackpadAsUser(page, backend);
    await waitFor(async () => backend.calls("input_set_active").length > 0, "the pick");
    assert.deepEqual(backend.calls("input_set_active").map((c) => c.args), [{ target: "kvm-0000000b" }]);
    await advance(page, backend, 1000);
    assert.equal(await trackpad(page).getByRole("combobox", { name: "Device to control" }).inputValue(), "kvm-0000000b");
    await page.close();
  });
});

describe("a target that drops out", () => {
  // A one-finger stroke of 20 px, and the frame that sends it.
  async function stroke(page, backend, cdp, x, y, seen) {
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchMove", [[1, x + 20, y]]);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, seen + 3);
    await advance(page, backend, 50, 25);
    return seen + 3;
  }

  for (const { backendDoes, handsBack } of [
    { backendDoes: "keeps it engaged", handsBack: false },
    { backendDoes: "gives control back here", handsBack: true },
  ]) {
    test(`while the backend ${backendDoes}: dimmed, silent and saying so, then driven again once it reconnects`, async () => {
      const { backend, page, cdp, x, y } = await openSurface();
      const link = backend.inputStatus.controller.targets[0];
      link.state = "connecting";
      if (handsBack) backend.inputStatus.controller.active = null;
      await advance(page, backend, 1000);
      const surface = page.getByTestId("trackpad-surface");
      assert.match(await surface.getAttribute("class"), /dimmed/);
      assert.equal(await surface.locator(".surface-hint").textContent(), "desk is not connected. The trackpad drives it again once it reconnects.");
      assert.equal(await trackpad(page).locator(".target-pill .dot.online").count(), 0, "the dot is not lit");
      const select = trackpad(page).getByRole("combobox", { name: "Device to control" });
      assert.equal(await select.inputValue(), "kvm-0000000a", "the select still names desk");
      let seen = 0;
      const before = backend.log.length;
      seen = await stroke(page, backend, cdp, x, y, seen);
      assert.deepEqual(backend.sent(before), [], "nothing is sent while desk is not connected");

      link.state = "connected";
      await advance(page, backend, 1000);
      if (handsBack) {
        assert.deepEqual(backend.calls("input_set_active").map((c) => c.args), [{ target: "kvm-0000000a" }], "desk engaged again");
        await advance(page, backend, 1000);
      }
      assert.doesNotMatch(await surface.getAttribute("class"), /dimmed/);
      assert.equal(await trackpad(page).locator(".target-pill .dot.online").count(), 1);
      const from = backend.log.length;
      await stroke(page, backend, cdp, x, y, seen);
      assert.deepEqual(backend.sent(from).map((c) => c.command), ["input_send_motion"], "desk is driven again");
      await page.close();
    });
  }

  test("nothing picked while the link is down stays nothing when it comes back", async () => {
    const { backend, page } = await openSurface();
    backend.inputStatus.controller.targets[0].state = "connecting";
    await advance(page, backend, 1000);
    await trackpad(page).getByRole("combobox", { name: "Device to control" }).selectOption("");
    await advance(page, backend, 1000);
    backend.inputStatus.controller.targets[0].state = "connected";
    await advance(page, backend, 2000);
    assert.deepEqual(backend.calls("input_set_active").map((c) => c.args), [{ target: null }]);
    assert.equal(await page.getByTestId("trackpad-surface").locator(".surface-hint").textContent(), "Pick a device to control");
    await page.close();
  });
});

describe("closing mid-gesture", () => {
  test("a drag cut short by the overlay closing lets go of the left button", async () => {
    const { backend, page, cdp, x, y, from } = await openSurface();
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchEnd", []);
    await waitForPointerEvents(page, 2);
    await page.clock.runFor(100);
    await touch(cdp, "touchStart", [[1, x, y]]);
    await touch(cdp, "touchMove", [[1, x + 20, y]]);
    await waitForPointerEvents(page, 4);
    await advance(page, backend, 50, 25);
    assert.deepEqual(backend.sent(from).filter((c) => c.command === "input_send_button").at(-1), button(272, true));
    // The input status goes away (a failed poll): the overlay with it, the finger still down.
    backend.fail("get_input_status", "Input service unavailable");
    await advance(page, backend, 1000);
    await waitFor(async () => (await trackpad(page).count()) === 0, "the overlay hidden");
    await waitFor(async () => backend.sent(from).filter((c) => c.command === "input_send_button").length === 4, "the release");
    assert.deepEqual(backend.sent(from).filter((c) => c.command === "input_send_button").at(-1), button(272, false));
    await page.close();
  });
});

describe("layout", () => {
  test("the controls sit below the surface, and beside it on a short landscape window", async () => {
    const backend = new ControllerBackend({ active: "kvm-0000000a" });
    const { page } = await load(backend);
    await openTrackpadAsUser(page, backend, { device: "desk" });
    const boxes = async () => ({
      surface: await page.getByTestId("trackpad-surface").boundingBox(),
      controls: await trackpad(page).locator(".trackpad-controls").boundingBox(),
    });
    let { surface, controls } = await boxes();
    assert.ok(controls.y >= surface.y + surface.height, `below: ${JSON.stringify({ surface, controls })}`);
    await page.setViewportSize({ width: 900, height: 480 });
    ({ surface, controls } = await boxes());
    assert.ok(controls.x >= surface.x + surface.width, `beside: ${JSON.stringify({ surface, controls })}`);
    await page.setViewportSize({ width: 900, height: 560 });
    ({ surface, controls } = await boxes());
    assert.ok(controls.y >= surface.y + surface.height, `below again above 520 px: ${JSON.stringify({ surface, controls })}`);
    await page.close();
  });

  test("the device select is named by a label in view", async () => {
    const backend = new ControllerBackend({ active: "kvm-0000000a" });
    const { page } = await load(backend);
    await openTrackpadAsUser(page, backend, { device: "desk" });
    const select = trackpad(page).getByRole("combobox", { name: "Device to control" });
    assert.equal(await select.getAttribute("aria-label"), null);
    const label = select.locator("xpath=ancestor::label");
    assert.ok(await label.getByText("Device to control", { exact: true }).isVisible(), "the label is in view");
    await page.close();
  });
});

describe("typing", () => {
  test("inserted text, a line break and an input-method composition reach the target", async () => {
    const backend = new ControllerBackend({ active: "kvm-0000000a" });
    const { page, cdp } = await load(backend);
    await openTrackpadAsUser(page, backend, { device: "desk" });
    await trackpad(page).getByRole("button", { name: "Keyboard" }).click();
    const field = trackpad(page).getByRole("textbox", { name: "Type on the controlled device" });
    await waitFor(() => field.evaluate((el) => document.activeElement === el), "the field focused");
    const from = backend.log.length;

    await page.keyboard.insertText("hé");
    await page.keyboard.insertText("\n");
    await settle(page, backend);
    assert.equal(await field.inputValue(), "\u200B", "reset after the line break");

    await cdp.send("Input.imeSetComposition", { text: "k", selectionStart: 1, selectionEnd: 1 });
    await cdp.send("Input.imeSetComposition", { text: "ka", selectionStart: 2, selectionEnd: 2 });
    await cdp.send("Input.imeSetComposition", { text: "か", selectionStart: 1, selectionEnd: 1 });
    await settle(page, backend);
    assert.equal(await field.inputValue(), "\u200Bか", "not reset during the composition");
    await cdp.send("Input.insertText", { text: "か" });
    await settle(page, backend);

    // Ctrl latched, then "c": Ctrl+C through the US key table.
    await trackpad(page).getByRole("button", { name: "Ctrl" }).click();
    await page.keyboard.insertText("c");
    await settle(page, backend);

    const sent = backend.sent(from).map((c) => (c.command === "input_send_text" ? c.text : `${c.code}${c.pressed ? "↓" : "↑"}`));
    assert.deepEqual(sent, ["h", "é", "28↓", "28↑", "k", "a", "14↓", "14↑", "14↓", "14↑", "か", "29↓", "46↓", "46↑", "29↑"]);
    assert.equal(await field.inputValue(), "\u200Bかc");
    await page.close();
  });
});
