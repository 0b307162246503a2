// Web UI figures: raw and Brotli (quality 11) sizes of the built files, and the time from
// navigation to the first drawn screen in headless Chromium against the fake backend
// (median of 5). Run after a build:
//   QUORBEL_UI_DIST=build/ui/dist QUORBEL_UI_RECORDS=build/ui/records.json node bench/ui_bench.mjs
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = process.env.QUORBEL_UI_DIST ?? "build/ui/dist";
const files = ["index.html", ...readdirSync(join(dist, "assets")).map((f) => `assets/${f}`)];
let raw = 0;
let brotli = 0;
const rows = [];
for (const f of files) {
  const bytes = readFileSync(join(dist, f));
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += statSync(join(dist, f)).size;
  brotli += packed;
  rows.push([f, bytes.length, packed]);
}
for (const [f, r, b] of rows) console.log(`${String(r).padStart(8)} ${String(b).padStart(8)}  ${f}`);
console.log(`${String(raw).padStart(8)} ${String(brotli).padStart(8)}  total of ${files.length} files (raw, brotli q11)`);

const { openBrowser, openPage } = await import("../ui/tests/support/browser.mjs");
const browser = await openBrowser();
const times = [];
for (let i = 0; i < 5; i++) {
  const { page } = await openPage(browser, { clock: false });
  await page.goto(browser.server.url);
  await page.locator(".appbar .pill").waitFor();
  times.push(
    await page.evaluate(() => {
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      return paint ? paint.startTime : performance.now();
    }),
  );
  await page.close();
}
await browser.close();
times.sort((a, b) => a - b);
console.log(`first drawn screen: median ${times[2].toFixed(1)} ms (runs: ${times.map((t) => t.toFixed(1)).join(", ")})`);
