// On-screen trackpad figure: commands per second from a 240 Hz pointer stream on the surface
// (one finger moving, then two fingers scrolling), in headless Chromium against the fake
// backend on the real clock. Movement is batched per animation frame, so motion and scroll
// commands follow the frame rate, not the pointer rate; the largest number of each sent
// between two frames must stay at one. Run after a build:
//   QUORBEL_UI_DIST=build/ui/dist QUORBEL_UI_RECORDS=build/ui/records.json node bench/trackpad_bench.mjs
const { openBrowser, openPage, settle } = await import("../ui/tests/support/browser.mjs");
const { ControllerBackend, openTrackpadAsUser } = await import("../ui/tests/support/controller.mjs");

const RATE_HZ = 240;
const SECONDS = 3;

const browser = await openBrowser();
const backend = new ControllerBackend({ active: "kvm-0000000a" });
const { page } = await openPage(browser, { backend, clock: false });
await page.goto(browser.server.url);
await page.locator(".appbar").waitFor();
await settle(page, backend);
await openTrackpadAsUser(page, backend, { device: "desk", realClock: true });

const result = await page.evaluate(
  async ({ rate, seconds }) => {
    const surface = document.querySelector('[data-testid="trackpad-surface"]');
    const box = surface.getBoundingClientRect();
    const sends = [];
    const bridge = window.quorbel.call;
    window.quorbel.call = (command, args) => {
      if (command.startsWith("input_send_")) sends.push({ command, at: performance.now() });
      return bridge(command, args);
    };
    const frames = [];
    let framing = true;
    const frame = (t) => {
      frames.push(performance.now());
      if (framing) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);

    const fire = (type, id, x, y) =>
      surface.dispatchEvent(
        new PointerEvent(type, { pointerId: id, pointerType: "touch", isPrimary: id === 1, clientX: x, clientY: y, bubbles: true }),
      );
    const cx = box.left + box.width / 2;
    const cy = box.top + box.height / 2;
    const total = rate * seconds;
    let sent = 0;
    const start = performance.now();
    fire("pointerdown", 1, cx, cy);
    await new Promise((resolve) => {
      const tick = () => {
        const due = Math.min(total, Math.floor(((performance.now() - start) * rate) / 1000));
        for (; sent < due; sent++) {
          const phase = sent < total / 2 ? "move" : "scroll";
          if (phase === "scroll" && sent === Math.floor(total / 2)) fire("pointerdown", 2, cx + 40, cy);
          const offset = (sent % 40) - 20;
          fire("pointermove", 1, cx + offset, cy + offset / 2);
          if (phase === "scroll") fire("pointermove", 2, cx + 40 + offset, cy + offset / 2);
        }
        if (sent >= total) resolve();
        else setTimeout(tick, 1);
      };
      tick();
    });
    const elapsed = (performance.now() - start) / 1000;
    fire("pointerup", 2, cx, cy);
    fire("pointerup", 1, cx, cy);
    await new Promise((r) => setTimeout(r, 100));
    framing = false;

    // Commands between two consecutive frame starts.
    const most = { input_send_motion: 0, input_send_scroll: 0 };
    for (let i = 1; i < frames.length; i++) {
      for (const command of Object.keys(most)) {
        const n = sends.filter((s) => s.command === command && s.at >= frames[i - 1] && s.at < frames[i]).length;
        most[command] = Math.max(most[command], n);
      }
    }
    const count = (command) => sends.filter((s) => s.command === command).length;
    return {
      elapsed,
      pointerEvents: total,
      frames: frames.length,
      motion: count("input_send_motion"),
      scroll: count("input_send_scroll"),
      other: sends.length - count("input_send_motion") - count("input_send_scroll"),
      most,
    };
  },
  { rate: RATE_HZ, seconds: SECONDS },
);
await page.close();
await browser.close();

const perSecond = (n) => (n / result.elapsed).toFixed(1);
console.log(`pointer stream: ${result.pointerEvents} moves at ${RATE_HZ} Hz over ${result.elapsed.toFixed(2)} s`);
console.log(`frames: ${perSecond(result.frames)} per second`);
console.log(
  `commands: ${perSecond(result.motion + result.scroll + result.other)} per second ` +
    `(motion ${perSecond(result.motion)}, scroll ${perSecond(result.scroll)}, other ${result.other})`,
);
console.log(`most per frame: motion ${result.most.input_send_motion}, scroll ${result.most.input_send_scroll}`);
if (result.most.input_send_motion > 1 || result.most.input_send_scroll > 1) {
  console.error("more than one motion or scroll command in one frame");
  process.exit(1);
}
