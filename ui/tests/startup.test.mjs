// Start-up against the fake backend on the page's paused clock: the order of the first
// requests, the polls, the one bootstrap, the auto-start and what a reload leaves alone.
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

async function load(backend, options = {}) {
  const opened = await openPage(browser, { backend, locale: "en-US", ...options });
  await opened.page.clock.pauseAt(T0 + 1000);
  await opened.page.goto(browser.server.url);
  await opened.page.locator(".appbar").waitFor();
  await settle(opened.page, backend);
  return opened;
}

const names = (log) => log.map((c) => c.command);
const toastText = async (page) => ((await page.getByRole("alert").count()) ? page.getByRole("alert").textContent() : null);

// A backend whose saved settings hold the given endpoints.
function seeded({ senders = [], receivers = [] } = {}) {
  const backend = new FakeBackend();
  backend.settings = {
    senders: senders.map((s) => backend.senderConfig(s)),
    receivers: receivers.map((r) => backend.receiverConfig(r)),
    canvas_layout: { self: { x: 10, y: 20 } },
  };
  return backend;
}

describe("first requests and polls", () => {
  test("start-up asks in order and polls at fixed periods", async () => {
    const backend = seeded();
    const { page } = await load(backend);
    const first = [];
    for (const c of names(backend.log)) if (!first.includes(c)) first.push(c);
    assert.deepEqual(first.slice(0, 9), [
      "set_language", "get_platform_info", "get_settings", "get_stream_info", "get_input_status",
      "get_network_devices", "get_this_device", "get_input_devices", "get_output_devices",
    ]);
    for (const later of ["plugin:autostart|is_enabled", "get_virtual_mic_status", "get_virtual_mic_device_id", "sync_stream_configs", "save_settings"]) {
      assert.ok(first.includes(later), `${later} was asked`);
    }
    const start = backend.log.length;
    await advance(page, backend, 6000);
    const window = backend.log.slice(start);
    const count = (name) => window.filter((c) => c.command === name).length;
    assert.equal(count("get_stream_info"), 6);
    assert.equal(count("get_input_status"), 6);
    assert.equal(count("get_network_devices"), 6);
    assert.equal(count("get_this_device"), 6);
    assert.equal(count("get_input_devices"), 3);
    assert.equal(count("get_output_devices"), 3);
    assert.equal(count("sync_stream_configs"), 0);
    const times = window.filter((c) => c.command === "get_stream_info").map((c) => c.at);
    for (let i = 1; i < times.length; i++) assert.equal(times[i] - times[i - 1], 1000);
    await page.close();
  });

  test("a poll whose request is unanswered skips its periods, then goes on at its period", async () => {
    const backend = seeded();
    const { page } = await load(backend);
    const polled = ["get_stream_info", "get_input_status", "get_network_devices", "get_this_device", "get_input_devices", "get_output_devices"];
    for (const name of polled) if (name !== "get_this_device") backend.hold(name);
    const start = backend.log.length;
    await advance(page, backend, 30000, 500);
    const count = (name, from) => backend.log.slice(from).filter((c) => c.command === name).length;
    for (const name of polled) assert.equal(count(name, start), 1, `${name}: one request in 30 s without an answer`);
    for (const name of polled) backend.release(name);
    await settle(page, backend);
    const resumed = backend.log.length;
    await advance(page, backend, 2000);
    for (const name of polled) assert.ok(count(name, resumed) >= 1, `${name} polled again once answered`);
    assert.equal(count("get_stream_info", resumed), 2, "at its period of 1000 ms");
    await page.close();
  });

  test("the capture list waits while a sender runs and returns within 2000 ms after the last one stops", async () => {
    const backend = seeded({ senders: [{ id: "tx-00000001", use_manual_ip: true, target_ip: "10.0.0.2", target_endpoint_id: "rx-1" }] });
    const { page } = await load(backend);
    await page.evaluate(() => 0);
    backend.senders[0].running = true;
    backend.senders[0].status = "streaming";
    await advance(page, backend, 1000);
    const before = backend.calls("get_input_devices").length;
    await advance(page, backend, 6000);
    assert.equal(backend.calls("get_input_devices").length, before, "no capture refresh while sending");
    assert.ok(backend.calls("get_output_devices").length > 0);
    backend.senders[0].running = false;
    backend.senders[0].status = "idle";
    await advance(page, backend, 1000); // the stream poll sees the stop
    const stoppedAt = backend.calls("get_stream_info").at(-1).at;
    await advance(page, backend, 2000);
    const next = backend.calls("get_input_devices").find((c) => c.at > stoppedAt);
    assert.ok(next && next.at - stoppedAt <= 2000, "capture list asked again within 2000 ms");
    await page.close();
  });

  test("the virtual microphone poll stops after 10 checks, failed ones included, or once it is active", async () => {
    const backend = seeded();
    backend.fail("get_virtual_mic_status", "pactl missing", 4);
    const { page, consoleErrors } = await load(backend);
    await advance(page, backend, 40000, 1000);
    assert.equal(backend.calls("get_virtual_mic_status").length, 10);
    assert.equal(backend.calls("get_virtual_mic_device_id").length, 10);
    assert.ok(consoleErrors.includes("Failed to get virtual mic status: pactl missing"));
    const times = backend.calls("get_virtual_mic_status").map((c) => c.at);
    for (let i = 1; i < times.length; i++) assert.equal(times[i] - times[i - 1], 3000);
    await page.close();

    const active = seeded();
    const second = await load(active);
    await advance(second.page, active, 3500, 500);
    active.virtualMic.is_active = true;
    await advance(second.page, active, 20000, 1000);
    assert.equal(active.calls("get_virtual_mic_status").length, 3, "checks at 0 and 3000 ms inactive, at 6000 ms active");
    await second.page.close();
  });

  test("a sender's last_error is shown once over ten polls, and again after it comes back", async () => {
    const backend = seeded({ senders: [{ id: "tx-00000001", label: "Desk mic" }] });
    const { page } = await load(backend);
    backend.senders[0].last_error = "Handshake failed";
    await advance(page, backend, 1000);
    assert.equal(await toastText(page), "Desk mic: Handshake failed");
    await page.getByRole("button", { name: "Dismiss" }).click();
    await advance(page, backend, 10000, 500);
    assert.equal(await toastText(page), null, "the same error is not shown again");
    backend.senders[0].last_error = null;
    await advance(page, backend, 1000);
    backend.senders[0].last_error = "Handshake failed";
    await advance(page, backend, 1000);
    assert.equal(await toastText(page), "Desk mic: Handshake failed");
    await page.close();
  });

  test("thirty seconds of unchanged answers change nothing in the document", async () => {
    const backend = seeded({ senders: [{ id: "tx-00000001" }], receivers: [{ id: "rx-00000001" }] });
    backend.networkDevices = [backend.device("desk", "192.168.1.20")];
    const { page } = await load(backend);
    await advance(page, backend, 35000, 1000); // past the virtual microphone poll's end
    await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((records) => (window.__mutations += records.length)).observe(document, {
        subtree: true, childList: true, attributes: true, characterData: true,
      });
    });
    // The discovered device's time stamp moves on every poll: that alone is no change.
    const timer = setInterval(() => (backend.networkDevices[0].last_seen += 1000), 20);
    await advance(page, backend, 30000, 1000);
    clearInterval(timer);
    assert.equal(await page.evaluate(() => window.__mutations), 0);
    await page.close();
  });
});

describe("bootstrap", () => {
  test("one bootstrap per load with the saved lists, then a save of the reply's configurations", async () => {
    const backend = seeded({ senders: [{ id: "tx-00000001", label: "Mic" }], receivers: [{ id: "rx-00000001" }] });
    const saved = structuredClone(backend.settings);
    const { page } = await load(backend);
    await advance(page, backend, 3000);
    const syncs = backend.calls("sync_stream_configs");
    assert.equal(syncs.length, 1);
    assert.deepEqual(syncs[0].args, { senders: saved.senders, receivers: saved.receivers });
    assert.equal(backend.calls("save_settings").length, 1);
    assert.deepEqual(backend.settings, saved, "the save writes back what was saved");
    await page.close();
  });

  test("a slow get_settings holds the bootstrap back until the settings are read", async () => {
    const backend = seeded({ receivers: [{ id: "rx-00000001" }] });
    backend.hold("get_settings");
    const { page } = await load(backend);
    await advance(page, backend, 3000);
    assert.equal(backend.calls("sync_stream_configs").length, 0);
    assert.equal(backend.calls("save_settings").length, 0);
    backend.delay("get_settings", 300);
    backend.release("get_settings");
    await waitFor(() => backend.calls("sync_stream_configs").length === 1, "the bootstrap");
    await advance(page, backend, 2000);
    assert.equal(backend.calls("sync_stream_configs").length, 1);
    assert.deepEqual(backend.calls("sync_stream_configs")[0].args.receivers, backend.settings.receivers);
    await page.close();
  });

  test("a failed get_settings: no sync, no save, the toast shows the error", async () => {
    const backend = seeded({ senders: [{ id: "tx-00000001" }] });
    backend.fail("get_settings", "Failed to read settings: invalid UTF-8");
    const { page } = await load(backend);
    await advance(page, backend, 5000);
    assert.equal(backend.calls("sync_stream_configs").length, 0);
    assert.equal(backend.calls("save_settings").length, 0);
    assert.equal(await toastText(page), "Failed to read settings: invalid UTF-8");
    await page.close();
  });

  test("a failed bootstrap shows its error and is not repeated while the saved lists stay", async () => {
    const backend = seeded({ receivers: [{ id: "rx-00000001" }] });
    backend.fail("sync_stream_configs", "Lock error: poisoned", 1);
    const { page } = await load(backend);
    await advance(page, backend, 3000);
    assert.equal(backend.calls("sync_stream_configs").length, 1);
    assert.equal(await toastText(page), "Lock error: poisoned");
    await page.close();
  });
});

describe("auto-start", () => {
  const rx = { id: "rx-00000001", label: "Speakers", auto_start: true };

  test("receivers first, then a manual-IP sender at once towards its trimmed address", async () => {
    const backend = seeded({
      receivers: [rx],
      senders: [{ id: "tx-00000001", auto_start: true, use_manual_ip: true, target_ip: " 10.0.0.2 ", target_endpoint_id: "rx-9", input_device_id: "pulse:mic" }],
    });
    const { page } = await load(backend);
    await advance(page, backend, 500);
    const starts = backend.log.filter((c) => c.command.startsWith("start_"));
    assert.deepEqual(starts.map((c) => c.command), ["start_receiver", "start_sender"]);
    assert.deepEqual(starts[1].args, { id: "tx-00000001", targetIp: "10.0.0.2", destinationId: "rx-9", deviceId: "pulse:mic" });
    await page.close();
  });

  test("a host that never shows up: after 8000 ms the stored target, else the missing-target text", async () => {
    const backend = seeded({
      senders: [
        { id: "tx-00000001", label: "Kitchen", auto_start: true, target_hostname: "kitchen", target_ip: "10.0.0.7", target_endpoint_id: "rx-7" },
        { id: "tx-00000002", label: "", auto_start: true, target_hostname: "attic", target_ip: "10.0.0.8" },
      ],
    });
    const { page } = await load(backend);
    await advance(page, backend, 7500, 500);
    assert.equal(backend.calls("start_sender").length, 0, "still waiting");
    await advance(page, backend, 1000, 500);
    assert.deepEqual(backend.calls("start_sender").map((c) => c.args), [
      { id: "tx-00000001", targetIp: "10.0.0.7", destinationId: "rx-7", deviceId: null },
    ]);
    await advance(page, backend, 8500, 500);
    assert.equal(backend.calls("start_sender").length, 1);
    assert.equal(await toastText(page), "A sender starts automatically, but has no device and receiver to send to.");
    await page.close();
  });

  test("a host found by name is used with its first receiver", async () => {
    const backend = seeded({ senders: [{ id: "tx-00000001", auto_start: true, target_hostname: "Desk" }] });
    const { page } = await load(backend);
    await advance(page, backend, 1500, 500);
    backend.networkDevices = [backend.device("desk", "192.168.1.20", [{ id: "rx-0000d001", label: "Speakers" }])];
    await advance(page, backend, 1500, 500);
    assert.deepEqual(backend.calls("start_sender").map((c) => c.args), [
      { id: "tx-00000001", targetIp: "192.168.1.20", destinationId: "rx-0000d001", deviceId: null },
    ]);
    await page.close();
  });

  test("a failing receiver does not keep the senders from starting", async () => {
    const backend = seeded({
      receivers: [rx],
      senders: [{ id: "tx-00000001", auto_start: true, use_manual_ip: true, target_ip: "10.0.0.2", target_endpoint_id: "rx-9" }],
    });
    backend.fail("start_receiver", "Failed to bind UDP port 45678: in use. Is another copy of Quorbel running?");
    const { page } = await load(backend);
    await advance(page, backend, 500);
    assert.equal(backend.calls("start_sender").length, 1);
    assert.equal(await toastText(page), "Failed to bind UDP port 45678: in use. Is another copy of Quorbel running?");
    await page.close();
  });

  test("waits for the playback list before starting a receiver", async () => {
    const backend = seeded({ receivers: [rx] });
    backend.hold("get_output_devices");
    const { page } = await load(backend);
    await advance(page, backend, 3000);
    assert.equal(backend.calls("start_receiver").length, 0, "no start before the playback list loaded");
    backend.release("get_output_devices");
    await advance(page, backend, 500);
    assert.equal(backend.calls("start_receiver").length, 1);
    await advance(page, backend, 3000);
    assert.equal(backend.calls("start_receiver").length, 1);
    await page.close();
  });

  test("a readiness change during a host wait restarts the pass without starting anything twice", async () => {
    const backend = seeded({
      senders: [
        { id: "tx-00000001", auto_start: true, use_manual_ip: true, target_ip: "10.0.0.2", target_endpoint_id: "rx-9" },
        { id: "tx-00000002", auto_start: true, target_hostname: "desk" },
      ],
    });
    backend.hold("get_output_devices"); // not needed by senders: it loads mid-wait
    const { page } = await load(backend);
    await advance(page, backend, 2000, 500);
    assert.deepEqual(backend.calls("start_sender").map((c) => c.args.id), ["tx-00000001"]);
    backend.release("get_output_devices");
    await advance(page, backend, 2000, 500);
    backend.networkDevices = [backend.device("desk", "192.168.1.20")];
    await advance(page, backend, 3000, 500);
    assert.deepEqual(backend.calls("start_sender").map((c) => c.args.id), ["tx-00000001", "tx-00000002"]);
    await advance(page, backend, 10000, 1000);
    assert.equal(backend.calls("start_sender").length, 2);
    await page.close();
  });

  test("a reload leaves running endpoints alone", async () => {
    const backend = seeded({
      receivers: [rx],
      senders: [{ id: "tx-00000001", auto_start: true, use_manual_ip: true, target_ip: "10.0.0.2", target_endpoint_id: "rx-9" }],
    });
    const { page } = await load(backend);
    await advance(page, backend, 1000);
    assert.equal(backend.calls("start_sender").length, 1);
    const saved = structuredClone(backend.settings);
    const before = structuredClone(backend.streamInfo());
    await page.reload();
    await page.locator(".appbar").waitFor();
    await settle(page, backend);
    await advance(page, backend, 3000);
    assert.equal(backend.calls("sync_stream_configs").length, 2);
    assert.equal(backend.calls("start_sender").length, 1);
    assert.equal(backend.calls("start_receiver").length, 1);
    assert.deepEqual(backend.streamInfo(), before);
    assert.deepEqual(backend.settings, saved);
    await page.close();
  });
});
