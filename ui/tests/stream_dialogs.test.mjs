// The sender and receiver dialogs in headless Chromium, opened from their canvas nodes,
// against the fake backend on the page's paused clock: what each edit sends and saves,
// the choices a sender's destination offers, the lock while an endpoint runs, the virtual
// microphone, remove, and a refused update.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { advance, openBrowser, openPage, settle, waitFor } from "./support/browser.mjs";
import { FakeBackend, make } from "./support/fake-backend.mjs";
import { openEndpointDialog as openDialog } from "./support/screens.mjs";

let browser;
before(async () => {
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
});

const T0 = new Date("2026-01-01T00:00:00Z").getTime();
const SENDER_KEYS = [
  "id", "label", "target_ip", "target_hostname", "target_endpoint_id", "target_endpoint_label",
  "input_device_id", "channels", "use_manual_ip", "auto_start", "volume",
];
const RECEIVER_KEYS = ["id", "label", "output_device_id", "auto_start", "volume"];
const TX = "tx-0000aa01";
const RX = "rx-0000bb01";

function backendWith({ senders = [], receivers = [] } = {}) {
  const backend = new FakeBackend();
  backend.settings = {
    senders: senders.map((s) => backend.senderConfig(s)),
    receivers: receivers.map((r) => backend.receiverConfig(r)),
    canvas_layout: {},
  };
  const audio = (id, name, is_loopback = false) => make(backend.records.audio_device, { id, name, is_loopback });
  backend.captureDevices = [audio("default", "Default"), audio("pulse:usb", "USB Mic"), audio("pulse:mon", "Speakers", true)];
  backend.playbackDevices = [audio("default", "Default"), audio("pulse_sink:hdmi", "HDMI"), audio("pulse_sink:quorbel_virtual_mic", "Null Output")];
  backend.networkDevices = [backend.device("desk", "10.0.0.2"), backend.device("attic", "10.0.0.3", [])];
  return backend;
}

const baseSender = {
  id: TX, label: "Desk mic", target_ip: "10.0.0.2", target_hostname: "desk", target_endpoint_id: "rx-0000d001",
  target_endpoint_label: "Speakers", input_device_id: null, channels: "auto", use_manual_ip: false, auto_start: false,
  volume: 1,
};
const baseReceiver = { id: RX, label: "Living room", output_device_id: null, auto_start: false, volume: 1 };

async function load(backend) {
  const opened = await openPage(browser, { backend, locale: "en-US" });
  await opened.page.clock.pauseAt(T0 + 1000);
  await opened.page.goto(browser.server.url);
  await opened.page.locator(".appbar").waitFor();
  await settle(opened.page, backend);
  await advance(opened.page, backend, 1000);
  return opened;
}

// What the page sent from a mark on, once it has settled.
const since = (backend, mark, command) => backend.log.slice(mark).filter((c) => c.command === command);

describe("sender dialog edits", () => {
  const commit = (label, text) => async (dialog) => {
    const field = dialog.getByLabel(label, { exact: true });
    await field.fill(text);
    await field.press("Tab");
  };
  const choose = (label, value) => async (dialog) => {
    await dialog.getByLabel(label, { exact: true }).selectOption(value);
  };
  const toggle = (name) => async (dialog) => {
    await dialog.getByRole("button", { name: /^Advanced/ }).click();
    await dialog.getByRole("switch", { name }).click({ force: true });
  };

  const cases = [
    ["a name typed with blanks is trimmed", {}, commit("Name", "  Kitchen  "), { label: "Kitchen" }],
    ["a blank name keeps the label", {}, commit("Name", "   "), { label: "Desk mic" }],
    ["a source choice", {}, choose("Send audio from", "pulse:usb"), { input_device_id: "pulse:usb" }],
    ["an empty source sends null", { input_device_id: "pulse:usb" }, choose("Send audio from", ""), { input_device_id: null }],
    ["a device choice fills four fields",
      { target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null },
      choose("Send to device", "10.0.0.2"),
      { target_ip: "10.0.0.2", target_hostname: "desk", target_endpoint_id: "rx-0000d001", target_endpoint_label: "Speakers" }],
    ["the empty device option clears them", {}, choose("Send to device", ""),
      { target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null }],
    ["manual IP on clears the host name", {}, toggle("Enter IP address manually"), { use_manual_ip: true, target_hostname: null }],
    ["a manual IP is trimmed and clears the host name", { use_manual_ip: true, target_hostname: "desk" },
      commit("Send to device", " 10.0.0.9 "), { target_ip: "10.0.0.9", target_hostname: null }],
    ["an emptied manual IP is null", { use_manual_ip: true }, commit("Send to device", "  "), { target_ip: null, target_hostname: null }],
    ["a manual receiver id is trimmed into id and label", { use_manual_ip: true },
      commit("Receiver on that device", " rx-12345678 "), { target_endpoint_id: "rx-12345678", target_endpoint_label: "rx-12345678" }],
    ["an emptied manual receiver id is null", { use_manual_ip: true }, commit("Receiver on that device", ""),
      { target_endpoint_id: null, target_endpoint_label: null }],
    ["channels", {}, async (d) => {
      await d.getByRole("button", { name: /^Advanced/ }).click();
      await d.getByLabel("Channels").selectOption("mono");
    }, { channels: "mono" }],
    ["auto-start", {}, toggle("Start automatically when Quorbel opens"), { auto_start: true }],
  ];

  test("each edit sends the whole configuration once and saves it once", async () => {
    for (const [name, start, edit, patch] of cases) {
      const backend = backendWith({ senders: [{ ...baseSender, ...start }] });
      if (name === "an empty source sends null") backend.captureDevices.push(make(backend.records.audio_device, { id: "", name: "None" }));
      const { page } = await load(backend);
      const dialog = await openDialog(page, backend, TX);
      const mark = backend.log.length;
      await edit(dialog);
      await waitFor(async () => (await settle(page, backend), since(backend, mark, "save_settings").length >= 1), `${name}: a save`);
      await settle(page, backend);
      const updates = since(backend, mark, "update_sender");
      assert.equal(updates.length, 1, name);
      assert.deepEqual(Object.keys(updates[0].args.config), SENDER_KEYS, name);
      const expected = Object.fromEntries(SENDER_KEYS.map((k) => [k, { ...baseSender, ...start }[k]]));
      assert.deepEqual(updates[0].args.config, { ...expected, ...patch }, name);
      const saves = since(backend, mark, "save_settings");
      assert.equal(saves.length, 1, name);
      assert.deepEqual(saves[0].args.settings.senders, [updates[0].args.config], name);
      await page.close();
    }
  });
});

describe("sender dialog choices", () => {
  test("an offline device and a receiver that is not listening show as such", async () => {
    const backend = backendWith({
      senders: [{ ...baseSender, target_hostname: "gone", target_ip: "10.0.0.77" },
        { ...baseSender, id: "tx-0000aa02", label: "Den mic", target_endpoint_id: "rx-0000dead", target_endpoint_label: "Den" }],
    });
    const { page } = await load(backend);
    let dialog = await openDialog(page, backend, TX);
    const device = dialog.getByLabel("Send to device", { exact: true });
    assert.equal(await device.inputValue(), "");
    assert.equal(await device.locator("option").first().textContent(), "gone (offline)");
    assert.equal(await dialog.getByText("Choose a device first.").count(), 1);
    await dialog.getByRole("button", { name: "Done" }).click();
    await settle(page, backend);
    dialog = await openDialog(page, backend, "tx-0000aa02");
    const receiver = dialog.getByLabel("Receiver on that device", { exact: true });
    assert.equal(await receiver.inputValue(), "rx-0000dead");
    assert.equal(await receiver.locator("option:checked").textContent(), "Den (not listening)");
    await page.close();
  });

  test("an address that is not an IP shows the hint; a valid one does not", async () => {
    const backend = backendWith({ senders: [{ ...baseSender, use_manual_ip: true, target_ip: "10.0.0.256" }] });
    const { page } = await load(backend);
    const dialog = await openDialog(page, backend, TX);
    const hint = dialog.getByText("That isn't a valid IPv4 or IPv6 address.");
    assert.equal(await hint.count(), 1);
    const field = dialog.getByLabel("Send to device", { exact: true });
    await field.fill("10.0.0.25");
    await field.press("Enter");
    await waitFor(async () => (await settle(page, backend), (await hint.count()) === 0), "the hint to go");
    await page.close();
  });

  test("a host name with markup shows as text", async () => {
    const backend = backendWith({ senders: [{ ...baseSender, target_hostname: "<img src=x onerror=alert(1)>" }] });
    backend.networkDevices = [backend.device("<img src=x onerror=alert(1)>", "10.0.0.2", [{ id: "rx-0000d001", label: "<b>x</b>" }])];
    const { page } = await load(backend);
    const dialog = await openDialog(page, backend, TX);
    assert.equal(await dialog.locator("img, b").count(), 0);
    assert.equal(await dialog.getByLabel("Send to device", { exact: true }).locator("option:checked").textContent(), "<img src=x onerror=alert(1)>");
    await page.close();
  });

  test("while running only the volume, the start-up switch and the details are live", async () => {
    const backend = backendWith({ senders: [baseSender] });
    const { page } = await load(backend);
    backend.senders[0].running = true;
    backend.senders[0].status = "streaming";
    await advance(page, backend, 1000);
    const dialog = await openDialog(page, backend, TX);
    assert.equal(await dialog.getByText("Stop the sender to change its source, destination or channels.").count(), 1);
    await dialog.getByRole("button", { name: /^Advanced/ }).click();
    for (const label of ["Name", "Send audio from", "Send to device", "Receiver on that device", "Channels"]) {
      assert.equal(await dialog.getByLabel(label, { exact: true }).isDisabled(), true, label);
    }
    assert.equal(await dialog.getByRole("switch", { name: "Enter IP address manually" }).isDisabled(), true);
    assert.equal(await dialog.getByRole("switch", { name: "Start automatically when Quorbel opens" }).isDisabled(), false);
    const slider = dialog.getByLabel("Desk mic volume");
    assert.equal(await slider.isDisabled(), false);
    const mark = backend.log.length;
    await slider.focus();
    await slider.press("ArrowRight");
    await waitFor(async () => (await settle(page, backend), since(backend, mark, "save_settings").length === 1), "the volume saved");
    assert.equal(backend.senders[0].volume, 1.01);
    assert.equal(await dialog.getByRole("button", { name: "Stop and remove" }).count(), 1);
    await page.close();
  });

  test("remove closes the dialog", async () => {
    const backend = backendWith({ senders: [baseSender] });
    const { page } = await load(backend);
    const dialog = await openDialog(page, backend, TX);
    await dialog.getByRole("button", { name: "Remove sender" }).click();
    await waitFor(async () => (await settle(page, backend), (await page.getByRole("dialog").count()) === 0), "the dialog to close");
    assert.deepEqual(backend.calls("remove_sender").map((c) => c.args), [{ id: TX }]);
    assert.deepEqual(backend.settings.senders, []);
    await page.close();
  });

  test("a refused update shows the toast and the dialog follows the next poll", async () => {
    const backend = backendWith({ senders: [baseSender] });
    const { page } = await load(backend);
    const dialog = await openDialog(page, backend, TX);
    backend.fail("update_sender", "Stop the sender before changing its target, input device or channels", 1);
    await dialog.getByLabel("Send audio from", { exact: true }).selectOption("pulse:usb");
    await waitFor(async () => (await settle(page, backend), (await page.getByRole("alert").count()) === 1), "the toast");
    assert.equal(await page.getByRole("alert").textContent(), "Stop the sender before changing its target, input device or channels");
    backend.senders[0].input_device_id = "pulse:mon";
    backend.senders[0].label = "Renamed";
    await advance(page, backend, 1000);
    assert.equal(await dialog.getByLabel("Send audio from", { exact: true }).inputValue(), "pulse:mon");
    assert.equal(await dialog.getByRole("heading").first().textContent(), "Renamed");
    await page.close();
  });
});

describe("receiver dialog", () => {
  test("the shared hint: none and \"default\" share, another sink does not", async () => {
    const backend = backendWith({
      receivers: [baseReceiver, { ...baseReceiver, id: "rx-0000bb02", label: "Kitchen", output_device_id: "default" },
        { ...baseReceiver, id: "rx-0000bb03", label: "Den", output_device_id: "pulse_sink:hdmi" }],
    });
    const { page } = await load(backend);
    const hint = "Shared with another receiver. Inbound streams for this output are mixed.";
    for (const [id, shared] of [[RX, true], ["rx-0000bb02", true], ["rx-0000bb03", false]]) {
      const dialog = await openDialog(page, backend, id);
      assert.equal(await dialog.getByText(hint).count(), shared ? 1 : 0, id);
      await dialog.getByRole("button", { name: "Done" }).click();
      await settle(page, backend);
    }
    await page.close();
  });

  test("the virtual microphone: Working..., its name in the output select, set as default", async () => {
    const backend = backendWith({ receivers: [baseReceiver] });
    const { page } = await load(backend);
    const dialog = await openDialog(page, backend, RX);
    await dialog.getByRole("button", { name: /^Advanced/ }).click();
    backend.hold("create_virtual_mic");
    // Pressed by keyboard: the focus stays on the button while it works and after it has
    // turned into the next step.
    await dialog.getByRole("button", { name: "Create virtual microphone" }).focus();
    await page.keyboard.press("Enter");
    const working = dialog.getByRole("button", { name: "Working..." });
    await waitFor(async () => (await working.count()) === 1, "Working...");
    assert.equal(await working.isDisabled(), true);
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? "");
    assert.equal(await focusedText(), "Working...");
    backend.release("create_virtual_mic");
    await waitFor(async () => (await settle(page, backend), (await dialog.getByRole("button", { name: "Set as default input" }).count()) === 1), "set as default");
    assert.equal(await focusedText(), "Set as default input");
    const output = dialog.getByLabel("Play audio on", { exact: true });
    assert.equal(await output.locator('option[value="pulse_sink:quorbel_virtual_mic"]').textContent(), backend.virtualMic.display_name);
    assert.match(await dialog.getByText("Other apps can use").textContent(), /^Other apps can use .+ as an input\.$/);
    await dialog.getByRole("button", { name: "Set as default input" }).click();
    await waitFor(async () => (await settle(page, backend), (await dialog.getByText("This is the system default input.").count()) === 1), "default input");
    await page.close();
  });

  test("while running: the output is locked, the name is live and the microphone button is disabled", async () => {
    const backend = backendWith({ receivers: [baseReceiver] });
    const { page } = await load(backend);
    backend.receivers[0].running = true;
    await advance(page, backend, 1000);
    const dialog = await openDialog(page, backend, RX);
    assert.equal(await dialog.getByText("Stop the receiver to change its output.").count(), 1);
    assert.equal(await dialog.getByLabel("Play audio on", { exact: true }).isDisabled(), true);
    assert.equal(await dialog.getByLabel("Name", { exact: true }).isDisabled(), false);
    await dialog.getByRole("button", { name: /^Advanced/ }).click();
    assert.equal(await dialog.getByRole("button", { name: "Create virtual microphone" }).isDisabled(), true);
    assert.equal(await dialog.getByText("Waiting for senders").count(), 1);
    const mark = backend.log.length;
    const name = dialog.getByLabel("Name", { exact: true });
    await name.fill(" Lounge ");
    await name.press("Enter");
    await waitFor(async () => (await settle(page, backend), since(backend, mark, "save_settings").length === 1), "the name saved");
    const updates = since(backend, mark, "update_receiver");
    assert.equal(updates.length, 1);
    assert.deepEqual(Object.keys(updates[0].args.config), RECEIVER_KEYS);
    assert.deepEqual(updates[0].args.config, { ...baseReceiver, label: "Lounge" });
    assert.equal(await dialog.getByRole("button", { name: "Stop and remove" }).count(), 1);
    await page.close();
  });

  test("remove closes the dialog", async () => {
    const backend = backendWith({ receivers: [baseReceiver] });
    const { page } = await load(backend);
    const dialog = await openDialog(page, backend, RX);
    await dialog.getByRole("button", { name: "Remove receiver" }).click();
    await waitFor(async () => (await settle(page, backend), (await page.getByRole("dialog").count()) === 0), "the dialog to close");
    assert.deepEqual(backend.calls("remove_receiver").map((c) => c.args), [{ id: RX }]);
    await page.close();
  });
});
