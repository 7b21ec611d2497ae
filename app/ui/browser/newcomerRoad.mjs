// The road of a newcomer's first run through scripts/run-local: the local
// services, a signed copy of the bundle with the test host as its application
// and a home of its own, walked from the gate to the shell with the
// application's own answers.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoRoot } from "./testHost.mjs";

export const NEWCOMER_ROAD = [
  "desktop_connection_status",
  "start_device_native_account",
  "enroll_lantrove_host_presence",
  "refresh_device_native_session",
  "activate_first_native_lantrove_host",
  "desktop_persona_presentation",
  "activate_desktop_persona",
];

// Resolves once the next call of `command` from now is answered, failing if the
// answer is an error: for a step whose outcome shows nowhere on the page.
export function answered(host, command) {
  const from = host.reports.length;
  const next = (report) => report.answered === command && host.reports.indexOf(report) >= from;
  return host.waitFor(next, `an answer to ${command}`, 90_000).then((answer) => {
    assert.equal(answer.error, undefined, `${command} failed: ${answer.error}`);
    return answer;
  });
}

// Resolves once every command the page has called so far is answered and a
// moment has passed with nothing new: the loads a destination starts (some of
// them holding the native account guard) are over before a step begins.
export async function callsSettled(host, quietMs = 400) {
  const deadline = Date.now() + 90_000;
  for (;;) {
    const calls = host.reports.filter((report) => report.call !== undefined).length;
    const answers = host.reports.filter((report) => report.answered !== undefined).length;
    if (answers >= calls) {
      await new Promise((resolve) => setTimeout(resolve, quietMs));
      if (host.reports.filter((report) => report.call !== undefined).length === calls) return;
    } else {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (Date.now() > deadline) throw new Error("the page's calls did not settle");
  }
}

// Clicks `button` and waits for `command`'s answer.
export async function press(host, button, command) {
  const done = answered(host, command);
  await button.click();
  return done;
}

// A page on a test host started the way scripts/run starts the application,
// `script` answering named commands, `env` added to the run's environment;
// with the run's separate home.
export async function openNewcomer(browser, script = {}, env = {}) {
  const { page, host, violations } = await browser.open(script, "/", {
    start: {
      launcher: ["bash", join(repoRoot, "scripts/run-local")],
      args: ["--installed"],
      // The system prompts of the presence key approve at once.
      env: { ...process.env, CORVANTHEL_PRESENCE_APPROVER: "/bin/true", ...env },
      startTimeout: 30_000,
    },
  });
  const line = host.text.find((text) => text.startsWith("scripts/run: ") && text.includes(" with the separate home "));
  const home = / with the separate home (\/\S+)$/.exec(line ?? "")?.[1];
  return { page, host, violations, home, line };
}

// From the gate to the shell: a private account, local approval, a refresh,
// the first native host and a Persona named `displayName`.
export async function walkToShell(page, host, displayName) {
  await press(host, page.getByRole("button", { name: "Create private account" }), "start_device_native_account");
  await page.getByRole("heading", { name: "This session cannot enable Lantrove custody" }).waitFor();
  await page.getByText("Account connection: Protected on this computer").waitFor();

  await page.getByLabel("I approve setting up local approval for this account.").check();
  await press(host, page.getByRole("button", { name: "Set up local approval" }), "enroll_lantrove_host_presence");
  await page.getByText("Local approval is enrolled.", { exact: false }).waitFor();

  await press(host, page.getByRole("button", { name: "Refresh this account" }), "refresh_device_native_session");
  // The status read again asks the hub for this computer's host, which it does
  // not have before the activation: the page names the activation as the next step.
  await page
    .getByText(
      "Actor has no Lantrove host for this computer yet, as before its first activation. The next step is “Establish this as the first native Lantrove host” below.",
    )
    .waitFor();
  assert.equal(await page.getByText(/^Actor did not confirm this computer's Lantrove host/).count(), 0);

  await page.getByLabel("I approve activating protected Lantrove for this account.").check();
  await press(
    host,
    page.getByRole("button", { name: "Establish this as the first native Lantrove host" }),
    "activate_first_native_lantrove_host",
  );

  await page.getByRole("heading", { name: "How should people see you?" }).waitFor({ timeout: 30_000 });
  await page.getByLabel("Display name").fill(displayName);
  await press(host, page.getByRole("button", { name: "Continue to Corvanthel" }), "activate_desktop_persona");
  await page.getByTestId("corvanthel-product-shell").waitFor();
}

// A stand-in for the person's browser, first on the run's PATH as xdg-open:
// it notes each link it is handed and opens nothing, ending with the status
// last given to `endWith` (0 at first: the link was handed on).
export function standInBrowser() {
  const folder = mkdtempSync(join(tmpdir(), "corvanthel-stand-in-browser-"));
  const links = join(folder, "opened");
  const status = join(folder, "status");
  writeFileSync(status, "0\n");
  writeFileSync(
    join(folder, "xdg-open"),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> ${JSON.stringify(links)}\nexit "$(cat ${JSON.stringify(status)})"\n`,
    { mode: 0o700 },
  );
  const opened = () => (existsSync(links) ? readFileSync(links, "utf8").split("\n").filter(Boolean) : []);
  return {
    env: { PATH: `${folder}:${process.env.PATH}` },
    opened,
    // The next link handed over after `count` were.
    async next(count) {
      const deadline = Date.now() + 30_000;
      while (opened().length <= count) {
        if (Date.now() > deadline) throw new Error("no link was handed to the browser");
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return opened()[count];
    },
    endWith: (code) => writeFileSync(status, `${code}\n`),
    remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}

// A command through the page's own bridge: its answer, or its error text.
export function invoke(page, command, args = {}) {
  return page.evaluate(
    ([name, values]) =>
      window.__CORVANTHEL_NATIVE__.invoke(name, values).then(
        (answer) => ({ answer }),
        (error) => ({ error: String(error?.message ?? error) }),
      ),
    [command, args],
  );
}
