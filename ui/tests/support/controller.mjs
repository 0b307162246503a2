// A backend that controls two saved targets, and the ways the user opens the dialogs that
// drive them: a device's dialog, this device's host page and the on-screen trackpad.
import { advance, canvasNode, settle, waitFor } from "./browser.mjs";
import { FakeBackend } from "./fake-backend.mjs";
import { clicksOf } from "./texts.mjs";

const SEND = new Set(["input_send_motion", "input_send_button", "input_send_scroll", "input_send_key", "input_send_text"]);

// Controlling is on with two saved targets; `input_set_active` engages as the backend does.
export class ControllerBackend extends FakeBackend {
  constructor({ states = ["connected", "connected"], active = null } = {}) {
    super();
    const status = this.inputStatus;
    const target = status.settings.targets[0];
    const link = status.controller.targets[0];
    const ids = ["kvm-0000000a", "kvm-0000000b"];
    const names = ["desk", "laptop"];
    status.settings.host_enabled = true;
    status.controller.enabled = true;
    status.settings.targets = ids.map((id, i) => ({ ...target, id, name: names[i], ip: `192.168.1.2${i}` }));
    status.controller.targets = ids.map((id, i) => ({ ...link, id, name: names[i], ip: `192.168.1.2${i}`, state: states[i] }));
    status.controller.active = active;
    this.networkDevices = ids.map((_, i) => this.device(names[i], `192.168.1.2${i}`, []));
    // How many `input_set_active` calls have been answered (after any delay or hold).
    this.setActiveAnswers = 0;
  }
  answer(command, args) {
    if (command === "input_set_active") {
      this.inputStatus.controller.active = args.target;
      this.setActiveAnswers += 1;
      return null;
    }
    return super.answer(command, args);
  }
  sent(from = 0) {
    return this.log.slice(from).filter((c) => SEND.has(c.command)).map((c) => ({ command: c.command, ...c.args }));
  }
}

const node = canvasNode;

// The canvas drawn with the polls answered, so every node stands and can be clicked. A page
// on the real clock (a benchmark) is given the same time to poll.
async function canvasReady(page, backend, id, realClock) {
  await node(page, id).first().waitFor();
  if (realClock) await new Promise((resolve) => setTimeout(resolve, 1200));
  else await advance(page, backend, 1200);
}

// A discovered device's dialog, opened by a click on its node.
export async function openDeviceDialog(page, backend, hostname, { realClock = false } = {}) {
  await canvasReady(page, backend, `device:${hostname}`, realClock);
  await node(page, `device:${hostname}`).locator(".node-title").click();
  const dialog = page.getByRole("dialog", { name: hostname });
  await dialog.waitFor();
  await settle(page, backend);
  return dialog;
}

// This device's settings at the page for controlling other devices, in the page's language.
export async function openThisDeviceHostPage(page, backend, { realClock = false } = {}) {
  await canvasReady(page, backend, "self", realClock);
  await node(page, "self").locator(".node-title").click();
  const dialog = page.getByRole("dialog").last();
  await dialog.waitFor();
  await dialog.getByRole("button", { name: (await clicksOf(page)).controlOthers }).click();
  await settle(page, backend);
  return dialog;
}

// The trackpad from a device's dialog ("On-screen trackpad", for that device's target), or
// without a device from this device's settings ("Use on-screen trackpad"), in the page's language.
export async function openTrackpadAsUser(page, backend, { device, realClock = false } = {}) {
  const clicks = await clicksOf(page);
  if (device) {
    const dialog = await openDeviceDialog(page, backend, device, { realClock });
    await dialog.getByRole("button", { name: clicks.onScreenTrackpad }).click();
  } else {
    const dialog = await openThisDeviceHostPage(page, backend, { realClock });
    await dialog.getByRole("button", { name: clicks.useTrackpad }).click();
  }
  await waitFor(async () => (await page.getByRole("dialog", { name: "Trackpad" }).count()) === 1, "the trackpad open");
  await settle(page, backend);
}
