// The device canvas in headless Chromium against the fake backend: positions after
// measuring, what a drag stores, drag to connect, clicks, the touch-screen column, reduced
// motion, the add menu, peer texts, what screen readers are told, and no layout write before
// the settings are read.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, browserForFile, canvasHandle, canvasNode, loadPaused, settle, waitFor } from "./support/browser.mjs";
import { ControllerBackend } from "./support/controller.mjs";
import { FakeBackend } from "./support/fake-backend.mjs";

const theBrowser = browserForFile();
const VIEW = { width: 1200, height: 800 };

async function load(options = {}) {
  const opened = await loadPaused(options.browser ?? theBrowser(), { viewport: VIEW, ...options });
  if (options.reducedMotion) await opened.page.emulateMedia({ reducedMotion: "reduce" });
  await opened.page.locator(".react-flow__node").first().waitFor();
  // The polls answer, the stores fill, the nodes are measured and placed.
  await advance(opened.page, opened.backend, 1200);
  return opened;
}

// A discovered device without an input capability, so its node carries no alert.
function plainDevice(backend, hostname, ip, receivers) {
  return { ...backend.device(hostname, ip, receivers), input: null };
}

function withEndpoints(backend, senders, receivers, layout = {}) {
  backend.settings = {
    senders: senders.map((s) => backend.senderConfig(s)),
    receivers: receivers.map((r) => backend.receiverConfig(r)),
    canvas_layout: layout,
  };
}

const node = canvasNode;
const handle = canvasHandle;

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

async function centre(locator) {
  const box = await locator.boundingBox();
  assert.ok(box, "element has no box");
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(page, from, to, steps = 12) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
  }
  await page.mouse.up();
  // The canvas swallows the click that ends a drag until a zero-delay timer runs; the page's
  // clock is paused, so let it run.
  await page.clock.runFor(20);
}

describe("placement and layout", () => {
  test("nodes stand at the computed positions once measured", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = [backend.device("peer-a", "192.168.1.20")];
    const { page, consoleErrors } = await load({ backend });
    await waitForPosition(page, "self", [0, -160]);
    await waitForPosition(page, "device:peer-a", [418, -78]);
    assert.deepEqual(consoleErrors, []);
    await page.close();
  });

  test("a drag stores whole numbers once, drops a removed sender's entry, keeps an absent device's; re-arrange clears", async () => {
    const backend = new FakeBackend();
    withEndpoints(backend, [{ id: "tx-00000001", label: "Mic" }], [], {
      "tx-removed": { x: 5, y: 5 },
      "device:away": { x: 700, y: 40 },
    });
    const { page } = await load({ backend });
    await waitForPosition(page, "tx-00000001", [0, 0]);
    // A zoom that is not 1, so the dragged position is fractional on the canvas.
    await page.locator(".react-flow__controls-zoomin").click();
    await advance(page, backend, 600);
    const before = backend.calls("save_settings").length;
    const from = await centre(node(page, "tx-00000001").locator(".node-title"));
    await drag(page, from, { x: from.x + 37, y: from.y + 53 });
    await settle(page, backend);
    const saves = backend.calls("save_settings").slice(before);
    assert.equal(saves.length, 1, "one save per drag stop");
    const layout = saves[0].args.settings.canvas_layout;
    assert.deepEqual(Object.keys(layout).sort(), ["device:away", "tx-00000001"]);
    assert.deepEqual(layout["device:away"], { x: 700, y: 40 });
    const moved = layout["tx-00000001"];
    assert.ok(Number.isInteger(moved.x) && Number.isInteger(moved.y), JSON.stringify(moved));
    assert.ok(moved.x > 10 && moved.y > 10, `the node moved: ${JSON.stringify(moved)}`);
    assert.deepEqual(saves[0].args.settings.senders.map((s) => s.id), ["tx-00000001"]);

    await page.getByRole("button", { name: "Rearrange" }).click();
    await settle(page, backend);
    const rearranged = backend.calls("save_settings").slice(before + 1);
    assert.equal(rearranged.length, 1);
    assert.deepEqual(rearranged[0].args.settings.canvas_layout, {});
    await waitForPosition(page, "tx-00000001", [0, 0]);
    await page.close();
  });
});

describe("drag to connect", () => {
  async function setUp() {
    const backend = new FakeBackend();
    backend.networkDevices = [plainDevice(backend, "peer-b", "192.168.1.30", [{ id: "rx-0000b001", label: "Speakers" }])];
    withEndpoints(backend, [
      { id: "tx-00000001", label: "Free" },
      // Aimed at a receiver peer-b no longer announces: a row that is not listening.
      { id: "tx-00000002", label: "Old", target_hostname: "peer-b", target_endpoint_id: "rx-0000b0ff", target_endpoint_label: "Gone" },
      { id: "tx-00000003", label: "Busy", target_ip: "192.168.1.99", use_manual_ip: true, target_endpoint_id: "rx-x" },
    ], []);
    const opened = await load({ backend });
    backend.senders[2].running = true;
    backend.senders[2].status = "streaming";
    await advance(opened.page, backend, 1100);
    await node(opened.page, "tx-00000003").locator(".badge.active").waitFor();
    await handle(opened.page, "device:peer-b", "rx:rx-0000b0ff").waitFor();
    return opened;
  }

  test("a stopped sender dropped near a listening row is aimed at it and not started", async () => {
    const { page, backend } = await setUp();
    const before = backend.log.length;
    const to = await centre(handle(page, "device:peer-b", "rx:rx-0000b001"));
    // Dropped 20 px beside the row's connection point: within the 36 px radius.
    await drag(page, await centre(handle(page, "tx-00000001", "out")), { x: to.x - 20, y: to.y + 6 });
    await settle(page, backend);
    const sent = backend.log.slice(before).map((c) => c.command).filter((c) => c.endsWith("_sender"));
    assert.deepEqual(sent, ["update_sender"]);
    const config = backend.calls("update_sender").at(-1).args.config;
    assert.deepEqual(
      {
        use_manual_ip: config.use_manual_ip,
        target_ip: config.target_ip,
        target_hostname: config.target_hostname,
        target_endpoint_id: config.target_endpoint_id,
        target_endpoint_label: config.target_endpoint_label,
      },
      { use_manual_ip: false, target_ip: "192.168.1.30", target_hostname: "peer-b", target_endpoint_id: "rx-0000b001", target_endpoint_label: "Speakers" },
    );
    assert.equal(config.label, "Free");
    await page.locator('.react-flow__edge[data-id="send:tx-00000001"]').waitFor();
    await page.close();
  });

  test("a row that is not listening, a running sender, or a drop too far away give nothing", async () => {
    const { page, backend } = await setUp();
    const before = backend.log.length;
    const closed = await centre(handle(page, "device:peer-b", "rx:rx-0000b0ff"));
    await drag(page, await centre(handle(page, "tx-00000001", "out")), closed);
    const listening = await centre(handle(page, "device:peer-b", "rx:rx-0000b001"));
    await drag(page, await centre(handle(page, "tx-00000003", "out")), listening);
    await drag(page, await centre(handle(page, "tx-00000001", "out")), { x: listening.x - 120, y: listening.y + 90 });
    await settle(page, backend);
    const sent = backend.log.slice(before).map((c) => c.command).filter((c) => c.endsWith("_sender"));
    assert.deepEqual(sent, []);
    await page.close();
  });
});

describe("peer text in ids", () => {
  test("a host name with a quotation mark still connects by drag, without an error", async () => {
    const backend = new FakeBackend();
    const host = 'pe"er\\b]';
    backend.networkDevices = [plainDevice(backend, host, "192.168.1.30", [{ id: 'rx-"1', label: "Speakers" }])];
    withEndpoints(backend, [{ id: "tx-00000001", label: "Free" }], []);
    const { page, consoleErrors } = await load({ backend });
    const row = handle(page, `device:${host}`, 'rx:rx-"1');
    await row.waitFor();
    await drag(page, await centre(handle(page, "tx-00000001", "out")), await centre(row));
    await settle(page, backend);
    const config = backend.calls("update_sender").at(-1)?.args.config;
    assert.deepEqual(
      config && { target_hostname: config.target_hostname, target_endpoint_id: config.target_endpoint_id },
      { target_hostname: host, target_endpoint_id: 'rx-"1' },
    );
    assert.deepEqual(consoleErrors, []);
    // The layout keeps the model's ids.
    const from = await centre(node(page, `device:${host}`).locator(".node-title"));
    await drag(page, from, { x: from.x + 30, y: from.y + 40 });
    await settle(page, backend);
    assert.deepEqual(Object.keys(backend.calls("save_settings").at(-1).args.settings.canvas_layout), [`device:${host}`]);
    await page.close();
  });
});

describe("screen readers", () => {
  // What the canvas library says by itself, in English, when it is told nothing else.
  const LIBRARY_ENGLISH = new Set([
    "node", "edge", "Control Panel", "Zoom In", "Zoom Out", "Fit View", "Toggle Interactivity", "Mini Map", "Handle",
    "Press enter or space to select a node. Press delete to remove it and escape to cancel.",
    "Press enter or space to select a node. You can then use the arrow keys to move the node around. Press delete to remove it and escape to cancel.",
    "Press enter or space to select an edge. You can then press delete to remove it or escape to cancel.",
  ]);
  const cases = [
    {
      storage: "en", node: "node", edge: "edge", zoomIn: "Zoom In",
      description: "Press Enter or Space to open its settings. Tab goes on to its buttons.", start: "Start", startHint: "Start sending",
    },
    {
      storage: "pt-BR", node: "nó", edge: "ligação", zoomIn: "Aumentar zoom",
      description: "Pressione Enter ou Espaço para abrir as configurações. Tab passa para os botões.", start: "Iniciar", startHint: "Começar a enviar",
    },
  ];
  for (const c of cases) {
    test(`${c.storage}: nodes, edges and the canvas controls are announced in the page's language`, async () => {
      const backend = new FakeBackend();
      backend.networkDevices = [plainDevice(backend, "desk", "192.168.1.30", [{ id: "rx-0000d001", label: "Speakers" }])];
      withEndpoints(backend, [{ id: "tx-00000001", label: "Mic", target_hostname: "desk", target_ip: "192.168.1.30", target_endpoint_id: "rx-0000d001" }], []);
      const { page } = await load({ backend, storage: c.storage });
      const roles = (selector) => page.locator(selector).evaluateAll((els) => [...new Set(els.map((el) => el.getAttribute("aria-roledescription")))]);
      assert.deepEqual(await roles(".react-flow__node"), [c.node]);
      assert.deepEqual(await roles(".react-flow__edge"), [c.edge]);
      assert.equal(await page.locator(".react-flow__controls").getByRole("button", { name: c.zoomIn }).count(), 1);
      const said = await page.locator(".react-flow").evaluate((root) => {
        const texts = [];
        for (const el of root.querySelectorAll("*")) {
          for (const a of ["aria-label", "aria-roledescription", "title"]) if (el.hasAttribute(a)) texts.push(el.getAttribute(a));
        }
        for (const el of root.querySelectorAll('[id^="react-flow__"]')) texts.push(el.textContent);
        return texts;
      });
      const english = said.filter((text) => LIBRARY_ENGLISH.has(text));
      if (c.storage === "en") assert.ok(english.length > 0, "the English texts are the library's own");
      else assert.deepEqual([...new Set(english)], [], "no text of the canvas left in English");

      // A focused node is told what its keys do here: Enter and Space open its settings; no
      // node is selected, moved by the arrows or deleted.
      const described = await node(page, "tx-00000001").evaluate((el) =>
        (el.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
      assert.equal(described, c.description);
      // Its action is named by the words it shows (as voice control says them); the longer hint is its description.
      const start = node(page, "tx-00000001").getByRole("button", { name: c.start, exact: true });
      assert.equal(await start.count(), 1, `the action is named "${c.start}"`);
      assert.equal(await start.getAttribute("title"), c.startHint);
      await page.close();
    });
  }
});

describe("saved layout and the first view", () => {
  test("positions read after the first polls go to the nodes already drawn", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = [plainDevice(backend, "peer-a", "192.168.1.20", [])];
    // A sender the backend already runs (the page was reloaded): the stream poll shows it
    // before the settings are read.
    const mic = { id: "tx-00000001", label: "Mic" };
    backend.senders = [backend.senderInfo(mic)];
    backend.configsApplied = true;
    withEndpoints(backend, [mic], [], {
      self: { x: 40, y: -400 },
      "tx-00000001": { x: -300, y: 50 },
      "device:peer-a": { x: 700, y: 300 },
    });
    backend.hold("get_settings");
    const { page } = await load({ backend });
    await waitForPosition(page, "self", [0, -160]);
    await waitForPosition(page, "tx-00000001", [0, 0]);
    backend.release("get_settings");
    await advance(page, backend, 500);
    await waitForPosition(page, "self", [40, -400]);
    await waitForPosition(page, "tx-00000001", [-300, 50]);
    await waitForPosition(page, "device:peer-a", [700, 300]);
    await page.close();
  });

  test("a saved position that is not usable counts as unsaved", async () => {
    const backend = new FakeBackend();
    withEndpoints(backend, [{ id: "tx-00000001", label: "Mic" }], [], {
      self: { x: 3.4e38, y: 3.4e38 },
      "tx-00000001": { x: -3.4e38, y: 1 },
    });
    const { page } = await load({ backend });
    await waitForPosition(page, "self", [0, -160]);
    await waitForPosition(page, "tx-00000001", [0, 0]);
    const area = await page.locator(".device-canvas").boundingBox();
    const self = await node(page, "self").boundingBox();
    assert.ok(self.x >= area.x && self.y >= area.y && self.x + self.width <= area.x + area.width && self.y + self.height <= area.y + area.height,
      `this device in view: ${JSON.stringify({ self, area })}`);
    await page.close();
  });

  // Devices and streams that arrive with the first polls, after this device was measured.
  async function lateFirstPolls(moveFirst) {
    const backend = new FakeBackend();
    backend.networkDevices = ["a", "b", "c"].map((h, i) => backend.device(`peer-${h}`, `192.168.1.${21 + i}`));
    withEndpoints(backend, [{ id: "tx-00000001", label: "Mic" }, { id: "tx-00000002", label: "Line" }], [{ id: "rx-00000001", label: "Desk" }]);
    backend.hold("get_network_devices");
    backend.hold("get_stream_info");
    const opened = await loadPaused(theBrowser(), { backend, viewport: { width: 960, height: 640 } });
    const { page } = opened;
    await node(page, "self").waitFor();
    await advance(page, backend, 300);
    if (moveFirst) {
      const area = await page.locator(".device-canvas").boundingBox();
      await drag(page, { x: area.x + 80, y: area.y + area.height - 60 }, { x: area.x + 200, y: area.y + area.height - 160 });
    }
    const viewport = () => page.locator(".react-flow__viewport").evaluate((el) => el.style.transform);
    const before = await viewport();
    backend.release("get_network_devices");
    backend.release("get_stream_info");
    await advance(page, backend, 1500);
    await node(page, "device:peer-c").waitFor();
    await advance(page, backend, 500);
    return { ...opened, before, after: await viewport() };
  }

  test("the view is fitted once more after the first network and stream polls", async () => {
    const { page } = await lateFirstPolls(false);
    const area = await page.locator(".device-canvas").boundingBox();
    const inView = (b) => b.x >= area.x - 0.5 && b.y >= area.y - 0.5 && b.x + b.width <= area.x + area.width + 0.5 && b.y + b.height <= area.y + area.height + 0.5;
    for (const id of ["self", "tx-00000001", "tx-00000002", "rx-00000001", "device:peer-a", "device:peer-b", "device:peer-c"]) {
      const box = await node(page, id).boundingBox();
      assert.ok(inView(box), `${id} in view: ${JSON.stringify({ box, area })}`);
    }
    const connects = await page.locator(".node-action", { hasText: "Connect" }).all();
    assert.equal(connects.length, 3);
    for (const connect of connects) assert.ok(inView(await connect.boundingBox()), "a Connect button in view");
    await page.close();
  });

  test("a view the user moved before the polls answered is left alone", async () => {
    const { page, before, after } = await lateFirstPolls(true);
    assert.equal(after, before);
    await page.close();
  });
});

describe("the first view keeps the toolbar's band free", () => {
  for (const viewport of [{ width: 420, height: 420 }, { width: 560, height: 480 }]) {
    for (const storage of ["en", "pt-BR"]) {
      test(`${viewport.width}x${viewport.height}, ${storage}: no node under the toolbar`, async () => {
        // A sender, a receiver and four devices, two of them connected targets: desk and
        // laptop carry "Control" ("Controlar"), the widest action.
        const backend = new ControllerBackend();
        backend.networkDevices.push(backend.device("peer-c", "192.168.1.40"), backend.device("peer-d", "192.168.1.41"));
        withEndpoints(backend, [{ id: "tx-00000001", label: "Mic" }], [{ id: "rx-00000001", label: "Desk" }]);
        const { page } = await loadPaused(theBrowser(), { backend, storage, viewport });
        await node(page, "device:laptop").waitFor();
        await advance(page, backend, 2000);
        const transform = () => page.locator(".react-flow__viewport").evaluate((el) => el.style.transform);
        let last;
        await waitFor(async () => {
          const now = await transform();
          const still = now === last;
          last = now;
          await advance(page, backend, 100);
          return still;
        }, "the view at rest");
        const bar = await page.locator(".canvas-toolbar").boundingBox();
        const under = [];
        for (const el of await page.locator(".react-flow__node").all()) {
          const b = await el.boundingBox();
          if (b.x < bar.x + bar.width && bar.x < b.x + b.width && b.y < bar.y + bar.height && bar.y < b.y + b.height) {
            under.push(`${await el.getAttribute("aria-label")} at ${JSON.stringify(b)}`);
          }
        }
        assert.deepEqual(under, [], `toolbar at ${JSON.stringify(bar)}`);
        assert.equal(await page.locator(".node-action", { hasText: storage === "en" ? "Control" : "Controlar" }).count(), 2);
        await page.close();
      });
    }
  }
});

describe("clicks and keys", () => {
  test("a node or its menu opens its dialog; its action and slider do not; Delete removes nothing", async () => {
    const backend = new FakeBackend();
    withEndpoints(backend, [], [{ id: "rx-00000001", label: "Desk" }]);
    const { page } = await load({ backend });
    backend.receivers[0].running = true;
    await advance(page, backend, 1100);
    const rx = node(page, "rx-00000001");
    await rx.locator("input[type=range]").waitFor();

    await rx.locator("input[type=range]").click();
    await rx.locator("input[type=range]").press("ArrowLeft");
    await settle(page, backend);
    assert.equal(await dialogOf(page), "", "the slider keeps its click");
    assert.ok(backend.calls("update_receiver").length >= 1, "the slider changed the volume");

    const before = backend.calls("stop_receiver").length;
    await rx.locator(".node-action").click();
    await settle(page, backend);
    assert.equal(await dialogOf(page), "", "the action keeps its click");
    assert.equal(backend.calls("stop_receiver").length, before + 1);

    const count = await page.locator(".react-flow__node").count();
    await rx.focus();
    await page.keyboard.press("Delete");
    await page.keyboard.press("Backspace");
    await settle(page, backend);
    assert.equal(await page.locator(".react-flow__node").count(), count);
    assert.equal(backend.calls("remove_receiver").length, 0);

    await rx.locator(".node-title").click();
    assert.equal(await dialogOf(page), "receiver:rx-00000001");
    await page.close();

    // An open dialog covers the canvas: the menu is tried on a fresh page.
    const second = await load({ backend: new FakeBackend() });
    await node(second.page, "self").locator(".node-menu").click();
    assert.equal(await dialogOf(second.page), "self:");
    await second.page.close();
  });

  // A sender aimed at desk's speakers, a receiver, and peer-a, which can be controlled and
  // has no target yet.
  function doubleClickBackend({ pairing = false } = {}) {
    const backend = new FakeBackend();
    backend.networkDevices = [plainDevice(backend, "desk", "192.168.1.20", [{ id: "rx-0000d001", label: "Speakers" }]), backend.device("peer-a", "192.168.1.30")];
    withEndpoints(backend, [{ id: "tx-00000001", label: "Mic", target_hostname: "desk", target_endpoint_id: "rx-0000d001" }], [{ id: "rx-00000001", label: "Desk" }]);
    if (pairing) {
      const link = backend.inputStatus.controller.targets[0];
      Object.assign(link, { state: "confirm_code", pairing_code: 42, needs_confirmation: true });
      backend.inputStatus.settings.host_enabled = true;
      backend.inputStatus.settings.targets[0].ip = "192.168.1.30";
    }
    return backend;
  }
  const DOUBLE_CLICKS = [
    { what: "Start, answered at once", node: "tx-00000001", button: "Start", command: "start_sender" },
    { what: "Start, answered late", node: "tx-00000001", button: "Start", command: "start_sender", held: true },
    { what: "a sender's Stop", node: "tx-00000001", button: "Stop", command: "stop_sender", running: true, held: true },
    { what: "Listen", node: "rx-00000001", button: "Listen", command: "start_receiver", held: true },
    { what: "a receiver's Stop", node: "rx-00000001", button: "Stop", command: "stop_receiver", running: true },
    { what: "Connect", node: "device:peer-a", button: "Connect", command: "set_input_settings" },
    { what: "Same code", node: "device:peer-a", button: "Same code", command: "input_confirm_target", pairing: true },
    { what: "Same code, answered late", node: "device:peer-a", button: "Same code", command: "input_confirm_target", pairing: true, held: true },
  ];
  for (const c of DOUBLE_CLICKS) {
    test(`a double click on ${c.what} runs it once and opens nothing`, async () => {
      const backend = doubleClickBackend(c);
      const { page } = await load({ backend });
      if (c.running) {
        for (const x of [...backend.senders, ...backend.receivers]) x.running = true;
        backend.senders[0].status = "streaming";
        await advance(page, backend, 1100);
      }
      const button = node(page, c.node).locator("button", { hasText: c.button });
      await button.waitFor();
      if (c.held) backend.hold(c.command);
      await button.dblclick();
      await settle(page, backend);
      assert.equal(backend.calls(c.command).length, 1, `${c.command} once`);
      assert.equal(await dialogOf(page), "", "no dialog opened");
      backend.release(c.command);
      await advance(page, backend, 1100);
      assert.equal(backend.calls(c.command).length, 1, `${c.command} still once`);
      assert.equal(await dialogOf(page), "");
      await page.close();
    });
  }

  test("a double click on a node or its menu opens its dialog, which stays open", async () => {
    for (const part of [".node-title", ".node-menu"]) {
      const backend = doubleClickBackend();
      const { page } = await load({ backend });
      await node(page, "rx-00000001").locator(part).dblclick();
      await settle(page, backend);
      assert.equal(await dialogOf(page), "receiver:rx-00000001", part);
      assert.equal(await page.getByRole("dialog").count(), 1, `${part}: the dialog is open`);
      await page.close();
    }
  });

  // What has the focus: a button by its name, a node by its model id.
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      const nodeId = el?.classList.contains("react-flow__node") ? el.querySelector("[data-node-id]")?.getAttribute("data-node-id") : null;
      return nodeId ? `node ${nodeId}` : (el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? el?.tagName);
    });

  test("Tab reaches the toolbar before the nodes", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = ["a", "b", "c", "d"].map((h, i) => plainDevice(backend, `peer-${h}`, `192.168.1.${21 + i}`, []));
    const { page } = await load({ backend });
    const order = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      order.push(await focused(page));
    }
    assert.deepEqual(order.slice(0, 3), ["This device", "Add", "Rearrange"]);
    assert.match(order[3], /^node /);
    await page.close();
  });

  test("Enter or Space on a focused node opens its settings; closing gives the node the focus back", async () => {
    for (const key of ["Enter", " "]) {
      const backend = new FakeBackend();
      backend.networkDevices = [plainDevice(backend, "peer-a", "192.168.1.21", [])];
      withEndpoints(backend, [{ id: "tx-00000001", label: "Mic" }], [{ id: "rx-00000001", label: "Desk" }]);
      const { page } = await load({ backend });
      for (const [id, dialog] of [["self", "self:"], ["tx-00000001", "sender:tx-00000001"], ["rx-00000001", "receiver:rx-00000001"], ["device:peer-a", "device:device:peer-a"]]) {
        await node(page, id).focus();
        await page.keyboard.press(key);
        await waitFor(async () => (await dialogOf(page)) === dialog, `${JSON.stringify(key)} on ${id} opens ${dialog}`);
        await page.getByRole("dialog").waitFor();
        await settle(page, backend);
        await page.keyboard.press("Escape");
        await waitFor(async () => (await dialogOf(page)) === "", `the dialog of ${id} closed`);
        assert.equal(await focused(page), `node ${id}`);
      }
      await page.close();
    }
  });

  test("a host name made of markup shows as text", async () => {
    const backend = new FakeBackend();
    const evil = "<img src=x onerror=alert(1)>";
    backend.networkDevices = [backend.device(evil, "192.168.1.40")];
    let alerted = false;
    const { page } = await load({ backend });
    page.on("dialog", (d) => {
      alerted = true;
      void d.dismiss();
    });
    const id = `device:${evil.toLowerCase()}`;
    await node(page, id).waitFor();
    assert.equal(await node(page, id).locator(".node-title").textContent(), evil);
    assert.equal(await page.locator(".react-flow__node img").count(), 0);
    assert.equal(alerted, false);
    await page.close();
  });
});

describe("add menu", () => {
  const menu = (page) => page.getByRole("menu");

  test("closes on Escape and on a press outside; picking adds and opens the new sender's dialog", async () => {
    const { page, backend } = await load();
    const add = page.getByRole("button", { name: "Add", exact: true });
    await add.click();
    await menu(page).waitFor();
    await page.keyboard.press("Escape");
    await menu(page).waitFor({ state: "detached" });

    await add.click();
    await menu(page).waitFor();
    await page.mouse.click(600, 700);
    await menu(page).waitFor({ state: "detached" });

    await add.click();
    await page.getByRole("menuitem", { name: /Audio sender/ }).click();
    await menu(page).waitFor({ state: "detached" });
    await settle(page, backend);
    assert.equal(backend.calls("add_sender").length, 1);
    const id = backend.senders[0].id;
    await waitFor(async () => (await dialogOf(page)) === `sender:${id}`, "the new sender's dialog");
    await node(page, id).waitFor();
    await page.close();
  });

  test("from the keyboard: opening focuses an item, the arrows, Home and End move, Escape gives the focus back to Add", async () => {
    for (const viewport of [VIEW, { width: 500, height: 760 }]) {
      const { page, backend } = await load({ viewport });
      const add = page.getByRole("button", { name: "Add", exact: true });
      const focusedName = () => page.evaluate(() => document.activeElement?.querySelector(".add-item-name")?.textContent ?? document.activeElement?.textContent?.trim());
      const where = `${viewport.width} px`;
      await add.focus();
      await page.keyboard.press("Enter");
      await menu(page).waitFor();
      const moves = [];
      for (const key of [null, "ArrowDown", "ArrowDown", "ArrowUp", "End", "Home"]) {
        if (key) await page.keyboard.press(key);
        moves.push(await focusedName());
      }
      assert.deepEqual(moves, ["Audio sender", "Audio receiver", "Audio sender", "Audio receiver", "Audio receiver", "Audio sender"], where);
      await page.keyboard.press("Escape");
      await menu(page).waitFor({ state: "detached" });
      assert.equal(await focusedName(), "Add", `${where}: Escape gives the focus back to Add`);

      // Up on Add opens at the last item; Enter picks it, and its dialog gives the focus back to Add.
      await page.keyboard.press("ArrowUp");
      await menu(page).waitFor();
      assert.equal(await focusedName(), "Audio receiver", where);
      await page.keyboard.press("Enter");
      await waitFor(async () => (await dialogOf(page)).startsWith("receiver:"), `${where}: the new receiver's dialog`);
      assert.equal(backend.calls("add_receiver").length, 1);
      await page.getByRole("dialog").waitFor();
      await settle(page, backend);
      await page.keyboard.press("Escape");
      await waitFor(async () => (await dialogOf(page)) === "", `${where}: the dialog closed`);
      assert.equal(await focusedName(), "Add", `${where}: the focus back on Add after the dialog`);
      await page.close();
    }
  });

  test("Tab out of the open menu closes it", async () => {
    const { page } = await load();
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await menu(page).waitFor();
    await page.keyboard.press("Tab");
    await menu(page).waitFor({ state: "detached" });
    await page.close();
  });

  test("narrow windows show a bottom sheet that Cancel and a press on its backdrop close", async () => {
    const { page, backend } = await load({ viewport: { width: 500, height: 760 } });
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator(".add-sheet").waitFor();
    assert.equal(await page.locator(".add-sheet h2").textContent(), "Add");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.locator(".add-sheet").waitFor({ state: "detached" });
    assert.equal(backend.calls("add_sender").length + backend.calls("add_receiver").length, 0);

    // A press on the dimmed backdrop above the sheet is a press outside the menu.
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator(".add-sheet").waitFor();
    await page.mouse.click(250, 150);
    await page.locator(".add-sheet").waitFor({ state: "detached" });
    assert.equal(backend.calls("add_sender").length + backend.calls("add_receiver").length, 0);
    await page.close();
  });
});

describe("motion", () => {
  async function busyCanvas(reducedMotion) {
    const backend = new FakeBackend();
    backend.networkDevices = [backend.device("desk", "192.168.1.20")];
    withEndpoints(backend, [{ id: "tx-00000001", label: "Mic", target_hostname: "desk", target_endpoint_id: "rx-0000d001" }], []);
    const opened = await load({ backend, reducedMotion });
    backend.senders[0].running = true;
    backend.senders[0].status = "streaming";
    await advance(opened.page, backend, 1100);
    await opened.page.locator('.react-flow__edge[data-id="send:tx-00000001"] .canvas-edge.active').waitFor();
    // The sample input status holds a connecting link to "desk": a pulsing node and a dashed edge.
    await opened.page.locator('.react-flow__edge[data-id="ctl:device:desk"] .canvas-edge.connecting').waitFor();
    return opened;
  }

  test("dots, pulses and dashes run after a change", async () => {
    const { page } = await busyCanvas(false);
    assert.ok((await page.evaluate(() => document.getAnimations().length)) > 0);
    assert.equal(await page.locator('.react-flow__edge[data-id="send:tx-00000001"] .canvas-edge-dots').count(), 1);
    assert.ok(await page.evaluate(() => document.getAnimations().some((a) => a.animationName === "dot-run")));
    await page.close();
  });

  const running = (page) =>
    page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName));

  test("every motion ends by itself a few seconds after it started", async () => {
    const { page } = await busyCanvas(false);
    const timings = await page.evaluate(() => document.getAnimations().map((a) => [a.animationName, a.effect.getComputedTiming().endTime]));
    assert.ok(timings.length > 0);
    for (const [name, end] of timings) assert.ok(Number.isFinite(end) && end <= 6500, `${name} ends at ${end} ms`);
    // CSS animations run on the document's own timeline, which the paused page clock does not hold.
    await waitFor(async () => (await running(page)).length === 0, "every motion at rest", 10000);
    await page.close();
  });

  // Each motion that the browser hands to its compositor is a layer of its own, and every such
  // layer among the canvas's nodes makes the browser sort the whole canvas into layers again on
  // every frame of a drag: the motions are drawn with the page.
  test("no motion runs as a layer of its own", async () => {
    const { page } = await busyCanvas(false);
    const names = await running(page);
    for (const want of ["glow-pulse", "pulse", "dot-run", "node-pulse"]) assert.ok(names.includes(want), `${want} in ${names}`);
    const cdp = await page.context().newCDPSession(page);
    let layers = null;
    cdp.on("LayerTree.layerTreeDidChange", (e) => {
      if (e.layers) layers = e.layers;
    });
    await cdp.send("LayerTree.enable");
    await waitFor(() => layers !== null, "the layer tree");
    const reasons = [];
    for (const layer of layers) {
      const { compositingReasonIds } = await cdp.send("LayerTree.compositingReasons", { layerId: layer.layerId });
      reasons.push(...compositingReasonIds);
    }
    assert.deepEqual(reasons.filter((r) => /animation/i.test(r)), []);
    await page.close();
  });

  for (const [name, leave, back] of [
    ["out of focus for ten seconds", async (page) => {
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await page.clock.runFor(9000);
      assert.ok((await running(page)).includes("dot-run"), "motion rests before ten seconds out of focus");
      await page.clock.runFor(1100);
    }, (page) => page.evaluate(() => window.dispatchEvent(new Event("focus")))],
    ["hidden", (page) => page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    }), (page) => page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"));
    })],
  ]) {
    test(`a window ${name} moves nothing, and every motion runs again when it is back`, async () => {
      const { page } = await busyCanvas(false);
      await leave(page);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.motion), "rest");
      assert.deepEqual(await running(page), []);
      await back(page);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.motion), "run");
      const names = await running(page);
      for (const want of ["dot-run", "dash-run", "node-pulse"]) assert.ok(names.includes(want), `${want} in ${names}`);
      await page.close();
    });
  }

  test("reduced motion leaves no animation at all", async () => {
    const { page } = await busyCanvas(true);
    assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
    assert.equal(await page.locator(".canvas-edge-dots").count(), 0);
    await page.close();
  });
});

describe("settings not read", () => {
  for (const [name, prepare] of [
    ["while get_settings is pending", (b) => b.hold("get_settings")],
    ["after get_settings failed", (b) => b.fail("get_settings", "Failed to read settings: bad")],
  ]) {
    test(`${name}, drags, re-arrange and adds send no save_settings`, async () => {
      const backend = new FakeBackend();
      prepare(backend);
      const { page } = await load({ backend });
      const from = await centre(node(page, "self").locator(".node-title"));
      await drag(page, from, { x: from.x + 40, y: from.y + 60 });
      await page.getByRole("button", { name: "Rearrange" }).click();
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByRole("menuitem", { name: /Audio receiver/ }).click();
      await settle(page, backend);
      await advance(page, backend, 300);
      assert.equal(backend.calls("add_receiver").length, 1);
      assert.equal(backend.calls("save_settings").length, 0);
      backend.release("get_settings");
      await page.close();
    });
  }
});

describe("touch screens", () => {
  const touchBrowser = browserForFile({ hasTouch: true, isMobile: true });

  test("one column with headings, handles on the right, no zoom controls or re-arrange", async () => {
    const backend = new FakeBackend();
    backend.networkDevices = [plainDevice(backend, "peer-c", "192.168.1.50", [{ id: "rx-0000c001", label: "Speakers" }])];
    withEndpoints(backend, [{ id: "tx-00000001", label: "Mic" }], [{ id: "rx-00000001", label: "Desk" }]);
    const { page } = await load({ backend, browser: touchBrowser(), viewport: { width: 390, height: 800 } });
    assert.equal(await page.evaluate(() => matchMedia("(pointer: coarse)").matches), true);
    await node(page, "section:devices").waitFor();
    const order = ["self", "section:sending", "tx-00000001", "section:receiving", "rx-00000001", "section:devices", "device:peer-c"];
    let ys;
    await waitFor(async () => {
      const ps = await Promise.all(order.map((id) => position(page, id)));
      ys = ps.map((p) => p[1]);
      return ps.every((p) => p[0] === 0) && ys.every((y, i) => i === 0 || y > ys[i - 1]);
    }, `a stacked column (${ys})`);
    assert.equal(ys[0], 0);
    // Width: the canvas's width minus 60.
    const width = await node(page, "tx-00000001").evaluate((el) => el.getBoundingClientRect().width);
    assert.equal(Math.round(width), 390 - 60);
    assert.match(await handle(page, "device:peer-c", "rx:rx-0000c001").getAttribute("class"), /react-flow__handle-right/);
    assert.equal(await page.locator(".react-flow__controls").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Rearrange" }).count(), 0);
    assert.equal(await node(page, "section:devices").textContent(), "Devices · 1");
    await page.close();
  });
});
