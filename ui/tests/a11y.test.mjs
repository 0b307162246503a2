// The accessibility engine on every screen of the UI, in English on a 960x640 window and on a
// narrow one, and in Brazilian Portuguese at 420x420: no violation of the WCAG 2.0 and 2.1
// rules of levels A and AA, and every control's name starts with the words it shows. Each
// violation is listed with its screen, rule and element. With QUORBEL_UI_SHOTS set, every
// screen is also saved there as a picture.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { browserForFile, loadPaused } from "./support/browser.mjs";
import { axeViolations, describeViolation, namesNotStartingWithText } from "./support/axe.mjs";
import { EveryScreenBackend, screenNames, walkScreens } from "./support/screens.mjs";

const browser = browserForFile();

const CASES = [
  { name: "English at 960x640", shot: "en-960x640", storage: "en", viewport: { width: 960, height: 640 } },
  { name: "English, narrow (420x640)", shot: "en-420x640", storage: "en", viewport: { width: 420, height: 640 } },
  { name: "Brazilian Portuguese at 420x420", shot: "pt-420x420", storage: "pt-BR", viewport: { width: 420, height: 420 } },
];

async function shoot(page, name) {
  const dir = process.env.QUORBEL_UI_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name.replace(/[^a-z0-9-]+/gi, "_")}.png`) });
}

describe("every screen meets WCAG 2.1 AA", () => {
  for (const c of CASES) {
    test(c.name, async () => {
      const backend = new EveryScreenBackend();
      const { page, consoleErrors } = await loadPaused(browser(), { backend, storage: c.storage, viewport: c.viewport });
      const seen = [];
      const violations = [];
      await walkScreens(page, backend, async (screen) => {
        seen.push(screen);
        await shoot(page, `${c.shot}-${screen}`);
        for (const v of await axeViolations(page)) violations.push(describeViolation(screen, v));
        for (const n of await namesNotStartingWithText(page)) {
          violations.push(`[${screen}] name does not start with the visible words "${n.text}": "${n.name}"\n    ${n.target}`);
        }
      });
      assert.deepEqual(seen, screenNames(c.viewport.width <= 560), "the walk reached every screen");
      assert.equal(violations.length, 0, `${violations.length} violations:\n${violations.join("\n")}`);
      assert.deepEqual(consoleErrors, []);
      await page.close();
    });
  }
});
