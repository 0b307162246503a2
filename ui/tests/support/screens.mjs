// The ways a user reaches each screen of the UI, shared by the tests that look at those
// screens: this device's settings, an endpoint's dialog, and a walk over every screen in
// turn (the canvas, the add menu, each settings page, the device, sender and receiver
// dialogs, the trackpad, the pairing request, the privacy policy and the toast), in the
// page's language.
import { advance, canvasNode, settle, waitFor } from "./browser.mjs";
import { ControllerBackend, openDeviceDialog, openTrackpadAsUser } from "./controller.mjs";
import { make } from "./fake-backend.mjs";
import { clicksOf } from "./texts.mjs";

export { CLICKS, clicksOf } from "./texts.mjs";

// Opens this device's settings from its node, or as a user whose window hides the node
// does, from the toolbar.
export async function openThisDevice(page, backend, { fromToolbar = false } = {}) {
  await advance(page, backend, 1200);
  if (fromToolbar) {
    await page.locator(".canvas-toolbar").getByRole("button", { name: (await clicksOf(page)).thisDevice }).click();
  } else {
    const node = canvasNode(page, "self");
    await node.waitFor({ timeout: 5000 });
    await node.click();
  }
  await settle(page, backend);
  const d = page.getByRole("dialog").last();
  await d.waitFor();
  return d;
}

// Opens an endpoint's dialog the way a user does: a click on its canvas node's title.
export async function openEndpointDialog(page, backend, id) {
  const node = canvasNode(page, id);
  await waitFor(async () => (await node.count()) === 1, `the node ${id}`);
  await node.locator(".node-title").first().click();
  await settle(page, backend);
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  return dialog;
}

// Escape closes the layer on top; waits until one layer fewer is open.
export async function closeTopLayer(page, backend) {
  const layers = page.getByRole("dialog");
  const before = await layers.count();
  await page.keyboard.press("Escape");
  await waitFor(async () => (await layers.count()) < before, "the top layer closed");
  await settle(page, backend);
}

export const TX = "tx-0000aa01";
export const RX = "rx-0000bb01";

// Everything on at once: this device controls two saved devices (desk linked, with a hotkey,
// laptop asking for its code to be checked), lets devices control it (one allowed), runs a
// receiver, and has a sender aimed at desk.
export class EveryScreenBackend extends ControllerBackend {
  constructor() {
    super({ states: ["connected", "confirm_code"] });
    const s = this.inputStatus;
    s.controller.targets[1] = { ...s.controller.targets[1], pairing_code: 42, needs_confirmation: true };
    s.settings.targets[0].hotkey = [29, 56, 2];
    s.controller.capture_backend = "X11 XInput2";
    s.settings.receive_enabled = true;
    s.settings.cycle_hotkey = [29, 56, 15];
    s.settings.trusted_hosts = [{ fingerprint: "0123456789ABCDEF", name: "desk" }];
    s.receiver = { ...s.receiver, enabled: true, listening: true, hosts: [{ name: "desk", fingerprint: "0123456789ABCDEF", controlling: false, code: 123456 }] };
    s.setup = { ...s.setup, can_capture: true, can_uinput: true, can_install: true };
    this.networkDevices[0].receivers = [{ id: "rx-0000d001", label: "Speakers" }];
    this.networkDevices[0].input = { fingerprint: "0123456789ABCDEF", needs: [] };
    this.settings = {
      senders: [this.senderConfig({ id: TX, label: "Desk mic", target_hostname: "desk", target_ip: "192.168.1.20", target_endpoint_id: "rx-0000d001", target_endpoint_label: "Speakers" })],
      receivers: [this.receiverConfig({ id: RX, label: "Living room", output_device_id: null, auto_start: true })],
      canvas_layout: {},
    };
  }
  pairingRequest(name = "laptop") {
    return make(this.records.input_status.receiver.pending[0], { id: 9, name, code: 654321 });
  }
}

// Walks every screen in turn and calls `look(name)` on each with the screen shown. The
// page is loaded on an EveryScreenBackend; a window at most 560 px wide also shows the
// settings' page list, where each page is opened from the list and left with Back.
export async function walkScreens(page, backend, look) {
  const c = await clicksOf(page);
  const narrow = (await page.evaluate(() => window.innerWidth)) <= 560;
  await advance(page, backend, 1200);
  await canvasNode(page, `device:desk`).waitFor();
  await look("canvas");

  await page.getByRole("button", { name: c.add, exact: true }).click();
  await page.getByRole("menu").waitFor();
  await look("add menu");
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "detached" });

  backend.senders[0].last_error = "Connection refused by 192.168.1.20";
  await advance(page, backend, 1000);
  await page.getByRole("alert").waitFor();
  await look("toast on the canvas");
  await page.getByRole("alert").getByRole("button", { name: c.dismiss }).click();
  await page.getByRole("alert").waitFor({ state: "detached" });

  let settings = await openThisDevice(page, backend, { fromToolbar: narrow });
  const pages = [
    ["general", c.general],
    ["control others", c.controlOthers],
    ["be controlled", c.beControlled],
    ["clipboard", c.clipboard],
  ];
  if (narrow) {
    await look("settings: page list");
    for (const [name, label] of pages) {
      await settings.locator(".page-list").getByRole("button", { name: label, exact: true }).click();
      await settle(page, backend);
      await look(`settings: ${name}`);
      await settings.getByRole("button", { name: c.back, exact: true }).click();
      await settle(page, backend);
    }
    await settings.locator(".page-list").getByRole("button", { name: c.general, exact: true }).click();
  } else {
    for (const [name, label] of pages) {
      await settings.locator("nav").getByRole("button", { name: label, exact: true }).click();
      await settle(page, backend);
      await look(`settings: ${name}`);
    }
    await settings.locator("nav").getByRole("button", { name: c.general, exact: true }).click();
  }
  await settings.getByRole("button", { name: c.privacyPolicy }).click();
  await page.getByRole("dialog", { name: c.privacyPolicy }).waitFor();
  await look("privacy policy");
  await closeTopLayer(page, backend);
  await closeTopLayer(page, backend);

  const desk = await openDeviceDialog(page, backend, "desk");
  await look("device dialog: linked");
  backend.senders[0].last_error = "Connection refused by 192.168.1.20 again";
  await advance(page, backend, 1000);
  await desk.getByRole("alert").waitFor();
  await look("toast in a dialog");
  await desk.getByRole("alert").getByRole("button", { name: c.dismiss }).click();
  await closeTopLayer(page, backend);

  await openDeviceDialog(page, backend, "laptop");
  await look("device dialog: code to check");
  await closeTopLayer(page, backend);

  for (const [kind, id] of [["sender", TX], ["receiver", RX]]) {
    const d = await openEndpointDialog(page, backend, id);
    await look(`${kind} dialog`);
    await d.getByRole("button", { name: new RegExp(`^${c.advanced}`) }).click();
    await settle(page, backend);
    await look(`${kind} dialog: advanced`);
    await closeTopLayer(page, backend);
  }

  await openTrackpadAsUser(page, backend, { device: "desk" });
  await advance(page, backend, 1000);
  await look("trackpad");
  const trackpad = page.getByRole("dialog", { name: "Trackpad" });
  await trackpad.getByRole("button", { name: c.buttons, exact: true }).click();
  await look("trackpad: mouse buttons");
  await closeTopLayer(page, backend);
  await closeTopLayer(page, backend);

  backend.inputStatus.receiver.pending = [backend.pairingRequest()];
  await advance(page, backend, 1000);
  await page.getByRole("dialog").waitFor();
  await look("pairing request");
  // Escape declines; the dialog goes once a status without the request arrives.
  backend.inputStatus.receiver.pending = [];
  await closeTopLayer(page, backend);
}

// The screens walkScreens shows, in order, for a wide and a narrow window.
export function screenNames(narrow) {
  const pages = ["general", "control others", "be controlled", "clipboard"].map((p) => `settings: ${p}`);
  return [
    "canvas", "add menu", "toast on the canvas",
    ...(narrow ? ["settings: page list"] : []), ...pages, "privacy policy",
    "device dialog: linked", "toast in a dialog", "device dialog: code to check",
    "sender dialog", "sender dialog: advanced", "receiver dialog", "receiver dialog: advanced",
    "trackpad", "trackpad: mouse buttons", "pairing request",
  ];
}
