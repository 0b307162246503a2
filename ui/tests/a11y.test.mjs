// The accessibility engine on every screen of the UI, in English on a 960x640 window and on a
// narrow one, and in Brazilian Portuguese at 420x420: no violation of the WCAG 2.0 and 2.1
// rules of levels A and AA. Each violation is listed with its screen, rule and element.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { browserForFile, loadPaused } from "./support/browser.mjs";
import { axeViolations, describeViolation } from "./support/axe.mjs";
import { EveryScreenBackend, screenNames, walkScreens } from "./support/screens.mjs";

const browser = browserForFile();

const CASES = [
  { name: "English at 960x640", storage: "en", viewport: { width: 960, height: 640 } },
  { name: "English, narrow (420x640)", storage: "en", viewport: { width: 420, height: 640 } },
  { name: "Brazilian Portuguese at 420x420", storage: "pt-BR", viewport: { width: 420, height: 420 } },
];

describe("every screen meets WCAG 2.1 AA", () => {
  for (const c of CASES) {
    test(c.name, async () => {
      const backend = new EveryScreenBackend();
      const { page, consoleErrors } = await loadPaused(browser(), { backend, storage: c.storage, viewport: c.viewport });
      const seen = [];
      const violations = [];
      await walkScreens(page, backend, async (screen) => {
        seen.push(screen);
        for (const v of await axeViolations(page)) violations.push(describeViolation(screen, v));
      });
      assert.deepEqual(seen, screenNames(c.viewport.width <= 560), "the walk reached every screen");
      assert.equal(violations.length, 0, `${violations.length} violations:\n${violations.join("\n")}`);
      assert.deepEqual(consoleErrors, []);
      await page.close();
    });
  }
});
