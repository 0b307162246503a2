// Frame times in headless Chromium while a node is dragged across a large canvas (50
// devices with 3 rows, 20 senders, 20 receivers). Prints the median and 95th percentile of
// the intervals between animation frames during the drag (and, for comparison, while idle).
// MOVES sets the number of pointer moves (240); REDUCED=1 asks for reduced motion; REST=1
// starts the drag only once the motions that the stream states started have come to rest.
// Also prints where the page's main thread spent the drag (script, style, layout), from the
// browser's own performance counters.
//   QUORBEL_UI_DIST=build/ui/dist QUORBEL_UI_RECORDS=build/ui/records.json node bench/canvas_drag_bench.mjs
import { openBrowser, openPage, settle, waitFor } from "../ui/tests/support/browser.mjs";
import { FakeBackend } from "../ui/tests/support/fake-backend.mjs";

const hex = (n) => n.toString(16).padStart(8, "0");
const browser = await openBrowser();
try {
  const backend = new FakeBackend();
  backend.networkDevices = Array.from({ length: 50 }, (_, i) => ({
    ...backend.device(`host-${i}`, `10.1.0.${i + 2}`, [
      { id: `rx-${hex(i * 3)}`, label: "Speakers" },
      { id: `rx-${hex(i * 3 + 1)}`, label: "Headset" },
      { id: `rx-${hex(i * 3 + 2)}`, label: "" },
    ]),
    input: null,
  }));
  backend.settings = {
    senders: Array.from({ length: 20 }, (_, i) =>
      backend.senderConfig({ id: `tx-${hex(i)}`, label: `Sender ${i + 1}`, target_hostname: `host-${i}`, target_endpoint_id: `rx-${hex(i * 3)}` }),
    ),
    receivers: Array.from({ length: 20 }, (_, i) => backend.receiverConfig({ id: `rx-${hex(1000 + i)}`, label: `Receiver ${i + 1}` })),
    canvas_layout: {},
  };
  const { page } = await openPage(browser, { backend, clock: false, viewport: { width: 1280, height: 800 } });
  if (process.env.REDUCED) await page.emulateMedia({ reducedMotion: "reduce" });
  page.on("crash", () => console.error("page crashed"));
  page.on("pageerror", (e) => console.error("page error", e));
  await page.goto(browser.server.url);
  await waitFor(() => backend.configsApplied, "the saved endpoints applied", 10000);
  backend.receivers.forEach((r, i) => {
    r.running = true;
    r.inbound_sessions = 1;
    r.inbound_streams = [{ peer_ip: `10.1.0.${((i + 25) % 50) + 2}`, sender_id: `tx-remote-${i}`, sender_label: "Remote" }];
  });
  backend.senders.forEach((s, i) => {
    if (i % 3 === 0) Object.assign(s, { running: true, status: "streaming", target_ip: `10.1.0.${i + 2}` });
  });
  const count = () => page.locator(".react-flow__node").count();
  await waitFor(async () => (await count()) === 1 + 20 + 20 + 50, "every node drawn", 15000);
  await page.waitForTimeout(2500);
  await settle(page, backend);

  if (process.env.REST) {
    await waitFor(() => page.evaluate(() => document.getAnimations().every((a) => a.playState !== "running")), "motion at rest", 20000);
  }
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const counters = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  const title = page.locator('.react-flow__node[data-id="tx-00000001"] .node-title');
  const box = await title.boundingBox();
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const idle = await page.evaluate(() => new Promise((resolve) => {
    const out = []; let last = performance.now(); let n = 0;
    const f = (now) => { out.push(now - last); last = now; if (++n < 30) requestAnimationFrame(f); else resolve(out); };
    requestAnimationFrame(f);
  }));
  idle.sort((a, b) => a - b);
  console.log(`idle: median ${idle[idle.length >> 1].toFixed(1)} ms`);
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__recording) requestAnimationFrame(tick);
    };
    window.__recording = true;
    requestAnimationFrame(tick);
  });
  const before = await counters();
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= Number(process.env.MOVES ?? 240); i++) {
    await page.mouse.move(from.x + Math.sin(i / 20) * 300, from.y + (i % 120) * 2);
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => {
    window.__recording = false;
    return window.__frames.slice(1);
  });
  const spent = await counters();
  const ms = (name) => ((spent[name] - before[name]) * 1000).toFixed(0);
  frames.sort((a, b) => a - b);
  const at = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
  console.log(`drag on ${await count()} nodes: ${frames.length} frames, median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms`);
  console.log(`main thread during the drag: script ${ms("ScriptDuration")} ms, style ${ms("RecalcStyleDuration")} ms (${spent.RecalcStyleCount - before.RecalcStyleCount} times), layout ${ms("LayoutDuration")} ms (${spent.LayoutCount - before.LayoutCount} times), all tasks ${ms("TaskDuration")} ms`);
} finally {
  await browser.close();
}
