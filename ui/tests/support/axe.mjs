// The accessibility engine run on the page as it stands: the WCAG 2.0 and 2.1 rules of
// levels A and AA, with each violation described on one line (rule, element, what fails).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
// The tests' pages run on a paused clock, which would hold the engine's own timers for ever:
// its code sees the browser's real timers, which the clock keeps aside, under their usual names.
const AXE_SOURCE = `(function (setTimeout, clearTimeout, setInterval, clearInterval) {
${readFileSync(require.resolve("axe-core/axe.min.js"), "utf8")}
}).apply(window, (() => {
  const real = window.__pwClock?.builtins ?? window;
  return [real.setTimeout, real.clearTimeout, real.setInterval, real.clearInterval];
})());`;

export const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// No rule is turned off, for any element. The canvas library's own noise (contrast over its
// transformed nodes, the aria-label on its zoom panel's plain div) comes back as "needs
// review", not as violations, and is left alone: only violations fail a screen.

// Runs the engine on the whole page and gives its violations, each as
// { rule, impact, help, target, html, summary }.
export async function axeViolations(page) {
  // Evaluated rather than added as a script tag: the page's content policy allows no inline script.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(
    async (tags) => {
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
      const out = [];
      for (const v of result.violations) {
        for (const node of v.nodes) {
          out.push({ rule: v.id, impact: node.impact ?? v.impact, help: v.help, target: node.target.join(" "), html: node.html.slice(0, 160), summary: node.failureSummary?.replace(/\s+/g, " ").trim() ?? "" });
        }
      }
      return out;
    },
    TAGS,
  );
  return found;
}

// One line per violation, with the screen it was found on.
export function describeViolation(screen, v) {
  return `[${screen}] ${v.rule} (${v.impact}): ${v.help}\n    at ${v.target}\n    ${v.html}\n    ${v.summary}`;
}

// Controls whose accessible name does not start with the words they show (voice control
// users say what they see): each as { target, name, text }. Text without a letter (the
// trackpad's arrows) is a symbol, which its name spells out; inert parts of the page are left out.
export async function namesNotStartingWithText(page) {
  return page.evaluate(() => {
    const norm = (s) => s.replace(/\s+/g, " ").trim().toLowerCase();
    const out = [];
    for (const el of document.querySelectorAll('button, a[href], [role="button"], [role="link"], [role="menuitem"], [role="tab"]')) {
      if (el.closest("[inert]") || el.getClientRects().length === 0) continue;
      const text = norm(el.innerText ?? "");
      if (!/\p{L}/u.test(text)) continue;
      const labelledBy = el.getAttribute("aria-labelledby");
      const name = labelledBy
        ? labelledBy.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ")
        : el.getAttribute("aria-label");
      if (name === null) continue;
      if (norm(name).startsWith(text)) continue;
      out.push({ target: el.outerHTML.slice(0, 160), name, text });
    }
    return out;
  });
}
