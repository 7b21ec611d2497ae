// The small driver a walk of the product is written against, so the same steps
// run in headless Chromium on the test host and in the application's own window.
// Every element is found the way a person finds it: a control by its role and
// name, a field by its label, a line by its text, optionally inside one region
// (a section named by its heading).
//
//   go(destination)                   side-bar destination, then its page marked current
//   click(role, name, { within })     role "button", "link", "checkbox"...
//   fill(label, value, { within })
//   check(label, { within })
//   select(label, { label | index }, { within })
//   waitForText(text | RegExp, { within, gone, timeout })
//   has(role, name, { within })       present now
//   value(role, name, { within })     a field's current value
//   readText(css, { within })         the text of the first element matching css
//   pageText()                        the whole page's text
//   errorLines()                      the error lines on screen: { text, region }
//   settle()                          every command called so far has answered
//   reports()                         the host's reports ({ call } / { answered, kind | error })
//   unbound()                         commands this build has no body for
//   violations()                      content-policy violations seen
//   deliverLink(url)                  a link handed to the running application
//   snapshot(name)                    a picture (or page snapshot) kept as an artefact

import { join } from "node:path";
import { artefactDir } from "./harness.mjs";
import { callsSettled } from "./newcomerRoad.mjs";

// Runs in the page: every error line with text, and the name of the region
// (section) it stands in.
export function errorLinesInPage() {
  const norm = (text) => (text ?? "").replace(/\s+/g, " ").trim();
  const regionName = (section) => {
    if (!section) return null;
    if (section.getAttribute("aria-label")) return norm(section.getAttribute("aria-label"));
    const ids = (section.getAttribute("aria-labelledby") ?? "").split(/\s+/);
    return norm(ids.map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
  };
  return [...document.querySelectorAll('[role="alert"]')]
    .filter((line) => norm(line.innerText) !== "")
    .map((line) => ({
      text: norm(line.innerText),
      region: regionName(line.closest("section[aria-label], section[aria-labelledby]")),
    }));
}

// The driver over a Playwright page opened on a test host.
export function pageDriver({ page, host, violations }) {
  const scope = (within) => (within ? page.getByRole("region", { name: within, exact: true }) : page);
  const exact = (options) => options.exact ?? true;
  return {
    kind: "browser",
    async go(destination) {
      await page.getByRole("navigation", { name: "Corvanthel" }).getByRole("button", { name: destination }).click();
      await page.locator('nav button[aria-current="page"]', { hasText: destination }).waitFor();
    },
    click: (role, name, options = {}) =>
      scope(options.within).getByRole(role, { name, exact: exact(options) }).first().click(),
    fill: (label, value, options = {}) =>
      scope(options.within).getByLabel(label, { exact: exact(options) }).first().fill(value),
    check: (label, options = {}) => scope(options.within).getByLabel(label, { exact: exact(options) }).first().check(),
    select: (label, option, options = {}) =>
      scope(options.within).getByLabel(label, { exact: exact(options) }).first().selectOption(option),
    waitForText: (text, options = {}) =>
      scope(options.within)
        .getByText(text, { exact: options.exact ?? false })
        .first()
        .waitFor({ state: options.gone ? "detached" : "visible", timeout: options.timeout ?? 30_000 }),
    has: async (role, name, options = {}) =>
      (await scope(options.within).getByRole(role, { name, exact: exact(options) }).count()) > 0,
    value: (role, name, options = {}) =>
      scope(options.within).getByRole(role, { name, exact: exact(options) }).first().inputValue(),
    readText: async (css, options = {}) => (await scope(options.within).locator(css).first().innerText()).trim(),
    pageText: () => page.locator("body").innerText(),
    errorLines: () => page.evaluate(errorLinesInPage),
    settle: () => callsSettled(host),
    reports: () => host.reports,
    unbound: () => host.unbound ?? [],
    violations: () => violations,
    deliverLink: (url) => host.deliverLink(url),
    snapshot: (name) => page.screenshot({ path: join(artefactDir, `${name}.png`), fullPage: true }),
  };
}
