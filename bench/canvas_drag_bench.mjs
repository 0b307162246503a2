// Frame times in headless Chromium while a node is dragged across a large canvas (50
// devices with 3 rows, 20 senders, 20 receivers). Prints the median and 95th percentile of
// the intervals between animation frames during the drag (and, for comparison, while idle).
// MOVES sets the number of pointer moves (240, sent every 8 ms; PACED=1 waits for the page to
// take each one before the next); REDUCED=1 asks for reduced motion. The
// motions that the stream states started run through the drag; REST=1 starts the drag only
// once they have come to rest instead.
// Also prints where the page's main thread spent the drag (script, style, layout), from the
// browser's own performance counters. TRACE=1 records the browser's performance trace over
// the drag and prints, for the page's main and compositor threads and the display
// compositor, the steps that took the most time of their own (TRACE=file also writes the
// trace there, for chrome://tracing or the DevTools performance panel).
//   QUORBEL_UI_DIST=build/ui/dist QUORBEL_UI_RECORDS=build/ui/records.json node bench/canvas_drag_bench.mjs
import { openBrowser, openPage, settle, waitFor } from "../ui/tests/support/browser.mjs";
import { FakeBackend } from "../ui/tests/support/fake-backend.mjs";
import { writeFileSync } from "node:fs";

const TRACE_CATEGORIES = [
  "devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.frame",
  "blink", "cc", "viz", "gpu", "benchmark", "toplevel",
];

async function startTrace(cdp) {
  await cdp.send("Tracing.start", {
    transferMode: "ReturnAsStream",
    traceConfig: { includedCategories: TRACE_CATEGORIES, recordMode: "recordAsMuchAsPossible" },
  });
}

async function stopTrace(cdp) {
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  const { stream } = await complete;
  const parts = [];
  for (;;) {
    const { data, eof, base64Encoded } = await cdp.send("IO.read", { handle: stream, size: 1 << 20 });
    parts.push(base64Encoded ? Buffer.from(data, "base64").toString("utf8") : data);
    if (eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(parts.join(""));
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

// Time of its own (its duration less that of the steps inside it) of every step, by thread.
function traceSummary(events, frames) {
  const names = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  const byThread = new Map();
  const open = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (e.ph === "X" && e.dur !== undefined) {
      if (!byThread.has(key)) byThread.set(key, []);
      byThread.get(key).push({ name: e.name, ts: e.ts, dur: e.dur });
    } else if (e.ph === "B") {
      if (!open.has(key)) open.set(key, []);
      open.get(key).push(e);
    } else if (e.ph === "E") {
      const b = open.get(key)?.pop();
      if (b) {
        if (!byThread.has(key)) byThread.set(key, []);
        byThread.get(key).push({ name: b.name, ts: b.ts, dur: e.ts - b.ts });
      }
    }
  }
  const wanted = /^(CrRendererMain|Compositor|VizCompositorThread|CrGpuMain)$/;
  const lines = [];
  for (const [key, list] of byThread) {
    const thread = names.get(key) ?? key;
    if (!wanted.test(thread)) continue;
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const self = new Map();
    const stack = [];
    let busy = 0;
    for (const ev of list) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= ev.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent) parent.child += Math.min(ev.dur, parent.ts + parent.dur - ev.ts);
      else busy += ev.dur;
      const item = { ...ev, child: 0 };
      stack.push(item);
      ev.item = item;
    }
    for (const ev of list) {
      const s = self.get(ev.name) ?? { self: 0, count: 0 };
      s.self += Math.max(0, ev.dur - ev.item.child);
      s.count++;
      self.set(ev.name, s);
    }
    if (busy < 1000) continue;
    const top = [...self].sort((a, b) => b[1].self - a[1].self).slice(0, 10);
    lines.push(`  ${thread} (${key}): busy ${(busy / 1000).toFixed(0)} ms, ${(busy / 1000 / frames).toFixed(1)} ms a frame`);
    for (const [name, s] of top) {
      lines.push(`    ${(s.self / 1000).toFixed(0).padStart(6)} ms ${String(s.count).padStart(6)}x  ${name}`);
    }
  }
  return lines.join("\n");
}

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
  // ZOOM=n zooms in n steps (of 1.2 each) from the fitted view before the drag.
  for (let i = 0; i < Number(process.env.ZOOM ?? 0); i++) await page.locator(".react-flow__controls-zoomin").click();
  if (process.env.ZOOM) await page.waitForTimeout(500);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const counters = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  // The first sender whose title is in view (at the fitted zoom the columns run past the
  // window's top and bottom). The canvas library knows the nodes by opaque ids; the node's
  // own element carries the model id.
  let title, box;
  for (let i = 0; i < 20 && !box; i++) {
    const t = page.locator(`.react-flow__node [data-node-id="tx-${hex(i)}"] .node-title`);
    const b = await t.boundingBox();
    if (b && b.y > 80 && b.y + b.height < 720 && b.x > 0 && b.x + b.width < 1280) [title, box] = [t, b];
  }
  if (!box) throw new Error("no sender in view to drag");
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const idle = await page.evaluate(() => new Promise((resolve) => {
    const out = []; let last = performance.now(); let n = 0;
    const f = (now) => { out.push(now - last); last = now; if (++n < 30) requestAnimationFrame(f); else resolve(out); };
    requestAnimationFrame(f);
  }));
  idle.sort((a, b) => a - b);
  console.log(`idle: median ${idle[idle.length >> 1].toFixed(1)} ms`);
  const running = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length);
  if (process.env.TRACE) await startTrace(cdp);
  if (!process.env.REST) {
    // The motions run for some seconds after a change; hiding and showing the page starts them
    // all afresh, so that they run through the whole drag as they would right after the
    // streams started.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"));
    });
  }
  const runningAtStart = await running();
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
  // The pointer moves as a mouse reports (every 8 ms) without waiting for the page to take
  // each one, as the page would see them from a real hand: the browser hands the page the
  // moves of a frame together. (Waiting for each move, PACED=1, gives the page a frame or
  // two of rest after every move and hides what one move costs.)
  const mouse = (type, x, y, extra = {}) => cdp.send("Input.dispatchMouseEvent", { type, x, y, ...extra });
  const at = (i) => ({ x: from.x + Math.sin(i / 20) * 300, y: from.y + (i % 120) * 2 });
  const moves = Number(process.env.MOVES ?? 240);
  await mouse("mouseMoved", from.x, from.y);
  await mouse("mousePressed", from.x, from.y, { button: "left", buttons: 1, clickCount: 1 });
  const sent = [];
  for (let i = 1; i <= moves; i++) {
    const p = mouse("mouseMoved", at(i).x, at(i).y, { button: "left", buttons: 1 });
    if (process.env.PACED) await p;
    else {
      sent.push(p);
      await new Promise((r) => setTimeout(r, 8));
    }
  }
  await Promise.all(sent);
  await mouse("mouseReleased", at(moves).x, at(moves).y, { button: "left", buttons: 0, clickCount: 1 });
  const frames = await page.evaluate(() => {
    window.__recording = false;
    return window.__frames.slice(1);
  });
  const spent = await counters();
  const runningAtEnd = await running();
  const moved = await title.boundingBox();
  if (Math.hypot(moved.x - box.x, moved.y - box.y) < 20) throw new Error("the dragged node did not move");
  const trace = process.env.TRACE ? await stopTrace(cdp) : null;
  const ms = (name) => ((spent[name] - before[name]) * 1000).toFixed(0);
  frames.sort((a, b) => a - b);
  const quantile = (f) => frames[Math.min(frames.length - 1, Math.floor(f * frames.length))];
  console.log(`drag on ${await count()} nodes: ${frames.length} frames, median ${quantile(0.5).toFixed(1)} ms, p95 ${quantile(0.95).toFixed(1)} ms (motions running: ${runningAtStart} at the start, ${runningAtEnd} at the end)`);
  console.log(`main thread during the drag: script ${ms("ScriptDuration")} ms, style ${ms("RecalcStyleDuration")} ms (${spent.RecalcStyleCount - before.RecalcStyleCount} times), layout ${ms("LayoutDuration")} ms (${spent.LayoutCount - before.LayoutCount} times), all tasks ${ms("TaskDuration")} ms`);
  if (trace) {
    if (process.env.TRACE !== "1") writeFileSync(process.env.TRACE, JSON.stringify({ traceEvents: trace }));
    console.log(`trace of the drag, time of its own by step:\n${traceSummary(trace, frames.length)}`);
  }
} finally {
  await browser.close();
}
