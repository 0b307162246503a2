// Runs one browser test file under node --test, or skips (exit code 77, which CTest counts
// as skipped) with the reason when Chromium or the build is missing. Under CI=true, where
// every component is installed, a skip fails the run instead.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { CHROMIUM } from "./browser.mjs";

const file = process.argv[2];
const SKIP = process.env.CI === "true" ? 1 : 77;
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is missing (Debian package chromium)`);
  process.exit(SKIP);
}
const dist = process.env.QUORBEL_UI_DIST;
if (!dist || !existsSync(`${dist}/index.html`)) {
  console.log("SKIP: QUORBEL_UI_DIST does not hold a UI build");
  process.exit(SKIP);
}
const run = spawnSync(process.execPath, ["--test", "--test-reporter=spec", file], {
  stdio: "inherit",
});
process.exit(run.status ?? 1);
