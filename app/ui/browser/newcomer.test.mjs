// A newcomer's first run the way scripts/run starts it: the local services, a
// signed copy of the bundle with the test host as its application, a home of
// its own, and no command scripted: every answer is the application's own,
// against the local fakes of the two remote services.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { repoRoot, startBrowser } from "./testHost.mjs";

const DESTINATIONS = ["Home", "Lantrove", "Activity", "Apps", "Recovery", "Settings"];

// Programs still running whose command line names `path`.
function runningUnder(path) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
      if (line.includes(path)) found.push(line);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// Resolves once the next call of `command` from now is answered, failing if the
// answer is an error. The page's own panels are not asked: while the commands of
// features still to come are not in this build, the refresh cycle after each
// step stops at the first of them, and a panel that waits for it shows a retry.
function answered(host, command) {
  const from = host.reports.length;
  const next = (report) => report.answered === command && host.reports.indexOf(report) >= from;
  return host.waitFor(next, `an answer to ${command}`, 90_000).then((answer) => {
    assert.equal(answer.error, undefined, `${command} failed`);
  });
}

// Clicks `button` and waits for `command`'s answer.
async function press(host, button, command) {
  const done = answered(host, command);
  await button.click();
  await done;
}

// Opens a native web sign-in request at the run's local auth host, as a web
// page would, through the address the local services print for it.
function openWebSignin(targetOrigin) {
  const settings = Object.fromEntries(
    readFileSync(join(repoRoot, "build/run-home/local-services.env"), "utf8")
      .split("\n")
      .filter((line) => line.includes("="))
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
  const ca = readFileSync(settings.CORVANTHEL_TRUST_CA_FILE);
  return new Promise((done, fail) => {
    const sent = request(
      settings.CORVANTHEL_WEB_SIGNIN_OPEN_URL,
      { method: "POST", ca, headers: { "content-type": "application/json" } },
      (reply) => {
        let body = "";
        reply.on("data", (chunk) => (body += chunk));
        reply.on("end", () =>
          reply.statusCode === 201 ? done(JSON.parse(body)) : fail(new Error(`opening a web sign-in: ${body}`)),
        );
      },
    );
    sent.on("error", fail);
    sent.end(JSON.stringify({ targetOrigin }));
  });
}

// A command through the page's own bridge: its answer, or its error text.
function invoke(page, command, args = {}) {
  return page.evaluate(
    ([name, values]) =>
      window.__CORVANTHEL_NATIVE__.invoke(name, values).then(
        (answer) => ({ answer }),
        (error) => ({ error: String(error?.message ?? error) }),
      ),
    [command, args],
  );
}

// A web sign-in opened at the local auth host and handed over by its link is
// reviewed and decided with the application's own commands: the installed
// session, authority, hub and protected host key.
async function decideWebSignin(page, host, command, state) {
  const origin = "https://shop.example";
  const opened = await openWebSignin(origin);
  await host.deliverLink(opened.link);
  const shown = await invoke(page, "pending_native_web_signin");
  assert.equal(shown.error, undefined, "pending_native_web_signin failed");
  assert.deepEqual(Object.keys(shown.answer).sort(), ["displayCode", "expiresAt", "requestId", "targetOrigin"]);
  assert.equal(shown.answer.requestId, opened.requestId);
  assert.equal(shown.answer.targetOrigin, origin);
  assert.equal(shown.answer.displayCode, opened.displayCode);
  assert.deepEqual(await invoke(page, command, { requestId: opened.requestId }), {
    answer: { requestId: opened.requestId, state },
  });
  assert.deepEqual(await invoke(page, "pending_native_web_signin"), { answer: null });
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("newcomer through scripts/run-local", () => {
  it("starts a private account, makes this computer its host, sets up a Persona, reaches the shell and decides web sign-ins", async () => {
    const { page, host, violations } = await browser.open({}, "/", {
      start: {
        launcher: ["bash", join(repoRoot, "scripts/run-local")],
        args: ["--installed"],
        // The system prompts of the presence key approve at once.
        env: { ...process.env, CORVANTHEL_PRESENCE_APPROVER: "/bin/true" },
        startTimeout: 30_000,
      },
    });
    try {
      const line = host.text.find((text) => text.startsWith("scripts/run: "));
      const home = / with the separate home (\/\S+)$/.exec(line ?? "")?.[1];
      assert.ok(home, `the one line names the home: ${line}`);

      await press(host, page.getByRole("button", { name: "Create private account" }), "start_device_native_account");
      await page.getByRole("heading", { name: "This session cannot enable Lantrove custody" }).waitFor();
      await page.getByText("Account connection: Protected on this computer").waitFor();

      await page.getByLabel("I approve setting up local approval for this account.").check();
      await press(host, page.getByRole("button", { name: "Set up local approval" }), "enroll_lantrove_host_presence");
      await page.getByText("Local approval is enrolled.", { exact: false }).waitFor();

      await press(host, page.getByRole("button", { name: "Refresh this account" }), "refresh_device_native_session");

      await page.getByLabel("I approve activating protected Lantrove for this account.").check();
      await press(
        host,
        page.getByRole("button", { name: "Establish this as the first native Lantrove host" }),
        "activate_first_native_lantrove_host",
      );

      await page.getByRole("heading", { name: "How should people see you?" }).waitFor({ timeout: 30_000 });
      await page.getByLabel("Display name").fill(" Ada Newcomer ");
      await press(host, page.getByRole("button", { name: "Continue to Corvanthel" }), "activate_desktop_persona");

      await page.getByTestId("corvanthel-product-shell").waitFor();
      const navigation = page.getByRole("navigation", { name: "Corvanthel" });
      for (const destination of DESTINATIONS) {
        await navigation.getByRole("button", { name: destination }).waitFor();
      }
      await page.screenshot({ path: join(artefactDir, "newcomer-shell.png"), fullPage: true });

      const called = host.calls().map((call) => call.call);
      const order = [
        "desktop_connection_status",
        "start_device_native_account",
        "enroll_lantrove_host_presence",
        "refresh_device_native_session",
        "activate_first_native_lantrove_host",
        "desktop_persona_presentation",
        "activate_desktop_persona",
      ];
      let at = -1;
      for (const command of order) {
        const next = called.indexOf(command, at + 1);
        assert.ok(next > at, `${command} called after the step before it: ${called.join(", ")}`);
        at = next;
      }
      const activation = host.calls().find((call) => call.call === "activate_desktop_persona");
      assert.deepEqual(activation.args, { displayName: "Ada Newcomer", acceptedSuggestionSource: "manual" });

      // The host now approves a web sign-in with its protected key, and cancels another.
      await decideWebSignin(page, host, "approve_native_web_signin", "approved");
      await decideWebSignin(page, host, "reject_native_web_signin", "cancelled");
      assert.deepEqual(violations, []);

      // Ending the application ends the run: the agents it installed and the services stop.
      await host.close();
      assert.deepEqual(runningUnder(home), []);
      assert.deepEqual(runningUnder(join(repoRoot, "build/run-home")), []);
    } finally {
      await page.close();
    }
  });
});
