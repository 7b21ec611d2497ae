// A newcomer's first run the way scripts/run starts it: the local services, a
// signed copy of the bundle with the test host as its application, a home of
// its own, and no command scripted: every answer is the application's own,
// against the local fakes of the two remote services.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { browse, openLocally } from "./localServices.mjs";
import {
  answered,
  callsSettled,
  invoke,
  NEWCOMER_ROAD,
  openNewcomer,
  press,
  standInBrowser,
  walkToShell,
} from "./newcomerRoad.mjs";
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

// A native web sign-in request opened at the run's local auth host.
function openWebSignin(targetOrigin) {
  return openLocally("CORVANTHEL_WEB_SIGNIN_OPEN_URL", { targetOrigin });
}

// The gate's sign-in road: the person's browser follows the link to the local
// auth host and back, and the gate then says this session cannot enable custody.
async function continueWithSignIn(page, host, stand) {
  const linked = answered(host, "link_existing_actor_account");
  linked.catch(() => undefined);
  await page.getByRole("button", { name: "Continue with a sign-in method" }).click();
  const back = await browse(await stand.next(0));
  assert.equal(back.status, 200, back.body);
  await linked;
  await page.getByRole("heading", { name: "This session cannot enable Lantrove custody" }).waitFor();
}

// A web sign-in opened at the local auth host and handed over by its link is
// shown by the page's own review and decided there with the application's own
// commands: the installed session, authority, hub and protected host key.
async function decideWebSignin(page, host, button, state) {
  const origin = "https://shop.example";
  const opened = await openWebSignin(origin);
  await host.deliverLink(opened.link);
  const review = page.getByRole("region", { name: `Sign in to ${origin}?` });
  await review.waitFor();
  await review.getByText(opened.displayCode, { exact: true }).waitFor();
  await callsSettled(host);
  const decided = host.reports.length;
  await review.getByRole("button", { name: button }).click();
  await review.waitFor({ state: "detached" });
  const answer = host.reports
    .slice(decided)
    .find((report) => report.answered === (state === "approved" ? "approve_native_web_signin" : "reject_native_web_signin"));
  assert.ok(answer && answer.error === undefined, `the ${state} decision was answered: ${JSON.stringify(answer)}`);
  assert.deepEqual(await invoke(page, "pending_native_web_signin"), { answer: null });
}

// A request whose envelope the application refuses (here an origin with a
// path) can never be approved: the page says so, naming the origin, without a
// card, and the next link is the one it shows.
async function refusedWebSigninGivesWay(page, host) {
  const refused = await openWebSignin("https://shop.example/checkout");
  await host.deliverLink(refused.link);
  await page
    .locator("main > .view-notices")
    .getByText(
      "The web sign-in request for https://shop.example/checkout can no longer be answered: Native web sign-in origin is invalid.",
      { exact: true },
    )
    .waitFor();
  assert.equal(await page.getByRole("region", { name: "Sign in to https://shop.example/checkout?" }).count(), 0);
  await callsSettled(host);
  assert.deepEqual(await invoke(page, "pending_native_web_signin"), { answer: null });
}

// The failover takeover with the application's own bodies: the local hub names
// this host the candidate writer of its protected profile, and each approval is
// signed by the protected host key after the system prompt.
async function takeOver(page) {
  assert.deepEqual(await invoke(page, "resume_recovery_promotion_preparation"), {
    answer: { state: "idle", review: null },
  });
  const begun = await invoke(page, "begin_recovery_promotion_preparation");
  assert.equal(begun.error, undefined, `begin failed: ${begun.error}`);
  assert.equal(begun.answer.state, "review");
  const preparation = begun.answer.review;
  assert.equal(preparation.confirmation, `PREPARE TAKEOVER AS ${preparation.proposedWriter}`);
  const typedLower = await invoke(page, "approve_recovery_promotion_preparation", {
    handle: preparation.handle,
    confirmation: preparation.confirmation.toLowerCase(),
  });
  assert.equal(typedLower.error, "runtime returned an invalid or mismatched public contract");
  assert.deepEqual(
    await invoke(page, "approve_recovery_promotion_preparation", {
      handle: preparation.handle,
      confirmation: preparation.confirmation,
    }),
    { answer: { state: "final_review_ready", review: null } },
  );
  const final = await invoke(page, "pending_recovery_promotion");
  assert.equal(final.answer.confirmation, `TAKE OVER AS ${final.answer.replacementWriter}`);
  assert.deepEqual(
    await invoke(page, "approve_recovery_promotion", { handle: final.answer.handle, confirmation: final.answer.confirmation }),
    { answer: "completed" },
  );
  assert.deepEqual(await invoke(page, "pending_recovery_promotion"), { answer: null });
  assert.deepEqual(await invoke(page, "cancel_recovery_promotion_preparation", { handle: preparation.handle }), {
    error:
      "Recovery promises may already have been consumed. Cancellation cannot claim rollback; resume or repair the exact takeover instead.",
  });
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("newcomer through scripts/run-local", () => {
  it("starts a private account, makes this computer its host, sets up a Persona, reaches the shell, opens the sign-in methods page by hand, decides web sign-ins and approvals, opens a Home operation and takes over as writer", async () => {
    const stand = standInBrowser();
    const { page, host, violations, home, line } = await openNewcomer(browser, {}, stand.env);
    try {
      assert.ok(home, `the one line names the home: ${line}`);
      await walkToShell(page, host, " Ada Newcomer ");
      const navigation = page.getByRole("navigation", { name: "Corvanthel" });
      for (const destination of DESTINATIONS) {
        await navigation.getByRole("button", { name: destination }).waitFor();
      }
      await page.screenshot({ path: join(artefactDir, "newcomer-shell.png"), fullPage: true });

      const called = host.calls().map((call) => call.call);
      let at = -1;
      for (const command of NEWCOMER_ROAD) {
        const next = called.indexOf(command, at + 1);
        assert.ok(next > at, `${command} called after the step before it: ${called.join(", ")}`);
        at = next;
      }
      const activation = host.calls().find((call) => call.call === "activate_desktop_persona");
      assert.deepEqual(activation.args, { displayName: "Ada Newcomer", acceptedSuggestionSource: "manual" });

      // No browser opens the sign-in methods page: the link offered to copy
      // is a page the local auth host serves, of this account's ways to sign in.
      stand.endWith(3);
      const ways = page.getByRole("region", { name: "Ways to sign in" });
      await callsSettled(host);
      await ways.getByRole("button", { name: "Add or manage sign-in methods" }).click();
      const field = ways.getByRole("textbox", { name: "Sign-in methods link" });
      await field.waitFor();
      const offered = await field.inputValue();
      const methodsPage = await browse(offered);
      assert.equal(methodsPage.status, 200, `${offered}: ${methodsPage.body}`);
      assert.match(methodsPage.type, /^text\/html/);
      assert.match(methodsPage.body, /<h1>Ways to sign in<\/h1>/);
      stand.endWith(0);

      // The host now approves a web sign-in with its protected key, and cancels another.
      await decideWebSignin(page, host, "Approve web sign-in", "approved");
      await refusedWebSigninGivesWay(page, host);
      await decideWebSignin(page, host, "Cancel sign-in", "cancelled");

      // A Home operation's activation link: the refresh it starts claims the
      // operation at the hub, opens its destination with its notice and
      // completes it; the start-fresh section then shows from its own status.
      const homeRequest = await openLocally("CORVANTHEL_HOME_NATIVE_OPEN_URL", { operation: "home_backup_management" });
      await host.deliverLink(homeRequest.link);
      await page.getByText("Encrypted backup management opened securely from Home.").waitFor();
      await navigation.locator('button[aria-current="page"]', { hasText: "Recovery" }).waitFor();
      await page.getByRole("region", { name: "Start fresh on this computer" }).waitFor();
      await callsSettled(host);
      const completion = host.reports.find((report) => report.answered === "complete_home_native_operation_activation");
      assert.ok(completion && completion.error === undefined, "the Home operation was completed");
      assert.deepEqual(await invoke(page, "claim_home_native_operation_activation"), { answer: null });

      // The refresh lists the queued approvals; each card goes once it is decided.
      const queued = [
        await openLocally("CORVANTHEL_BROKER_REQUEST_OPEN_URL", {}),
        await openLocally("CORVANTHEL_BROKER_REQUEST_OPEN_URL", {}),
      ];
      await press(host, page.getByRole("button", { name: "Refresh", exact: true }), "pending_approvals");
      const card = (entry) =>
        page.locator("section.approval-list article").filter({ hasText: entry.requestId });
      for (const entry of queued) {
        await card(entry).waitFor();
        assert.ok(await card(entry).getByText(entry.intentId).isVisible());
      }
      await page.screenshot({ path: join(artefactDir, "newcomer-approvals.png"), fullPage: true });
      // The refresh's other loads may hold the native account guard a moment longer.
      await callsSettled(host);
      await press(host, card(queued[0]).getByRole("button", { name: "Reject" }), "decide_approval");
      await card(queued[0]).waitFor({ state: "detached" });
      await callsSettled(host);
      await press(host, card(queued[1]).getByRole("button", { name: "Approve in Lantrove" }), "decide_approval");
      await card(queued[1]).waitFor({ state: "detached" });
      assert.deepEqual(await invoke(page, "pending_approvals"), { answer: [] });
      await takeOver(page);
      assert.deepEqual(violations, []);

      // Ending the application ends the run: the agents it installed and the services stop.
      await host.close();
      assert.deepEqual(runningUnder(home), []);
      assert.deepEqual(runningUnder(join(repoRoot, "build/run-home")), []);
    } finally {
      await page.close();
      stand.remove();
    }
  });

  it("holds a web sign-in link that vidudovu refuses this computer from before its first read, offers its cancel, and takes the next link once four minutes have really passed", async () => {
    const stand = standInBrowser();
    const { page, host, violations } = await openNewcomer(browser, {}, stand.env);
    try {
      await walkToShell(page, host, "Ada Waiting");
      const refused = "Vidudovu did not accept this computer's session (401 Unauthorized); the request is kept.";
      await openLocally("CORVANTHEL_WEB_SIGNIN_REFUSAL_URL", { status: 401, times: 10_000 });
      const first = await openWebSignin("https://shop.example");
      await host.deliverLink(first.link);
      const takenBy = Date.now();
      const held = page.getByRole("region", { name: "A web sign-in request is waiting" });
      await held.getByText(first.requestId, { exact: true }).waitFor();
      await held.getByText(`It could not be read: ${refused}`, { exact: true }).waitFor();

      // Its cancel meets the same refusal: the card stays and says so.
      await callsSettled(host);
      await held.getByRole("button", { name: "Cancel sign-in" }).click();
      await held.getByRole("alert").getByText(refused, { exact: true }).waitFor();

      // Another link while it holds the slot is not taken, and the page names
      // the request to answer or cancel first.
      const second = await openWebSignin("https://shop.example");
      await host.deliverLink(second.link);
      await page
        .getByText(
          `The web sign-in link you opened was not taken: request ${first.requestId} is waiting. Answer or cancel it first, then open the link again.`,
          { exact: true },
        )
        .waitFor();

      // Four minutes after its link came, it gives way whatever vidudovu
      // answers: the same link opened again is taken, and shown as held.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, takenBy + 241_000 - Date.now())));
      await host.deliverLink(second.link);
      await held.getByText(second.requestId, { exact: true }).waitFor();
      assert.equal(await page.getByText(first.requestId, { exact: true }).count(), 0);

      // Once vidudovu answers again, its cancel is answered, and a new request
      // is reviewed and cancelled as usual.
      await openLocally("CORVANTHEL_WEB_SIGNIN_REFUSAL_URL", { status: 401, times: 0 });
      await callsSettled(host);
      await held.getByRole("button", { name: "Cancel sign-in" }).click();
      await page.getByText(`Cancelled web sign-in request ${second.requestId}.`, { exact: true }).waitFor();
      await held.waitFor({ state: "detached" });
      await decideWebSignin(page, host, "Cancel sign-in", "cancelled");
      assert.deepEqual(violations, []);
    } finally {
      await page.close();
      await host.close();
      stand.remove();
    }
  });

  it("takes the sign-in road as far as this computer alone goes: it says before the press that another signed-in device approves, and a check says the installation awaits it", async () => {
    const stand = standInBrowser();
    const { page, host, violations } = await openNewcomer(browser, {}, stand.env);
    try {
      await page.getByRole("button", { name: "Choose how to continue" }).click();
      await page.getByText(/this road needs the Corvanthel app on another device already signed in/).waitFor();
      await page.getByText(/“Start with this computer as the only point of access” is the road that finishes on this computer alone\./).waitFor();

      await continueWithSignIn(page, host, stand);
      await page.getByText("Account connection: Verified Corvanthel account").waitFor();
      await page.getByText(/^That host is the Corvanthel app on another device already signed in to this account\./).waitFor();
      await callsSettled(host);
      await press(host, page.getByRole("button", { name: "Show approval QR" }), "begin_lantrove_host_alignment");
      const qr = page.locator("svg.lantrove-qr", { hasText: "Opaque Lantrove host approval QR" });
      await qr.waitFor();
      await press(host, page.getByRole("button", { name: "Check trusted-host approval" }), "complete_lantrove_host_alignment");
      await page.getByText(/^This installation is not approved yet\./).waitFor();
      await qr.waitFor();
      await page.screenshot({ path: join(artefactDir, "newcomer-sign-in-road.png"), fullPage: true });
      assert.deepEqual(violations, []);
    } finally {
      await page.close();
      await host.close();
      stand.remove();
    }
  });

  it("waits out an approval code on the sign-in road, and a check then offers a new approval QR, which shows a new code", async () => {
    const stand = standInBrowser();
    const lifetime = 6;
    const { page, host, violations } = await openNewcomer(browser, {}, {
      ...stand.env,
      CORVANTHEL_LOCAL_ALIGNMENT_SECONDS: String(lifetime),
    });
    try {
      await page.getByRole("button", { name: "Choose how to continue" }).click();
      await continueWithSignIn(page, host, stand);
      await callsSettled(host);

      const showQr = page.getByRole("button", { name: "Show approval QR" });
      const check = page.getByRole("button", { name: "Check trusted-host approval" });
      const qr = page.locator("svg.lantrove-qr", { hasText: "Opaque Lantrove host approval QR" });
      await press(host, showQr, "begin_lantrove_host_alignment");
      await qr.waitFor();
      const shownAt = Date.now();
      const first = await qr.innerHTML();
      await press(host, check, "complete_lantrove_host_alignment");
      await page.getByText(/^This installation is not approved yet\./).waitFor();

      // Past the code's end the native side refuses the check: the page lets
      // the code go and offers a new one, saying the refusal as it is.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, shownAt + (lifetime + 1) * 1000 - Date.now())));
      const refused = host.reports.length;
      await check.click();
      await page.getByText(/^That approval code has ended and can no longer be approved\./).waitFor();
      const refusal = host.reports.slice(refused).find((report) => report.answered === "complete_lantrove_host_alignment");
      assert.equal(refusal?.error, "desktop Lantrove alignment bootstrap is invalid or mismatched");
      assert.equal(await page.getByRole("alert").textContent(), "desktop Lantrove alignment bootstrap is invalid or mismatched");
      assert.equal(await qr.count(), 0);

      await press(host, showQr, "begin_lantrove_host_alignment");
      await qr.waitFor();
      assert.notEqual(await qr.innerHTML(), first, "the new approval QR carries a new code");
      assert.equal(await page.getByText(/^That approval code has ended/).count(), 0);
      assert.equal(await page.getByRole("alert").count(), 0);
      await press(host, check, "complete_lantrove_host_alignment");
      await page.getByText(/^This installation is not approved yet\./).waitFor();
      assert.deepEqual(violations, []);
    } finally {
      await page.close();
      await host.close();
      stand.remove();
    }
  });
});
