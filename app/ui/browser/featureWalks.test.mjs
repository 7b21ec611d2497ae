// Features walked to their last press the way a person finishes them after
// scripts/run, with no setting the README does not name and no scripted reply:
// on a fresh account, the account-space review, credential protection and
// protected enrollment; in the shared account space the README's setting
// gives, a separation and then a partition, in the README's order.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { carrierLabel, writtenCarriers } from "./localServices.mjs";
import { openNewcomer } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";
import { pageDriver } from "./walkDriver.mjs";
import { DESTINATION_STEPS, GATE_STEPS } from "./wholeProductWalk.mjs";

// The README's setting for an account space shared with two other members.
const SHARED_SPACE = { CORVANTHEL_LOCAL_ACCOUNT_SPACE: "1" };

const recoveryStep = (name) => DESTINATION_STEPS.Recovery.find((step) => step.name === name);
const bindSigner = recoveryStep("bind the signer");
const protectAcrossActors = recoveryStep("approve the member's protected enrollment and resume to Protected");

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// A newcomer through scripts/run-local, walked from the gate to the shell.
async function newcomerInShell(env) {
  const opened = await openNewcomer(browser, {}, env);
  // The revocation asks for confirmation; a person says yes.
  opened.page.on("dialog", (dialog) => dialog.accept());
  const d = pageDriver(opened);
  for (const step of GATE_STEPS) {
    await step.run(d);
    await d.settle();
  }
  return { ...opened, d };
}

// The error lines of one section.
async function errorsIn(d, region) {
  return (await d.errorLines()).filter((line) => line.region === region).map((line) => line.text);
}

// Each press and the text it ends at, in one section.
async function pressInTurn(d, within, presses) {
  for (const [button, text] of presses) {
    await d.click("button", button, { within });
    await d.settle();
    await d.waitForText(text, { within });
    assert.deepEqual(await errorsIn(d, within), [], `after ${button}`);
  }
}

describe("a fresh account through scripts/run-local", () => {
  let run;
  before(async () => {
    run = await newcomerInShell({});
  });
  after(async () => {
    await run?.host.close();
    await run?.page.close();
  });
  afterEach(async (t) => {
    if (t.passed === false) console.log(JSON.stringify(run.host.reports.slice(-20)), await run.d.errorLines());
  });

  it("reviews account separation and is told in a sentence there is nothing to separate", async () => {
    const { d, host } = run;
    const within = "Separate this identity";
    await d.go("Home");
    await d.click("button", "Review identity separation", { within });
    await d.settle();
    // Said as a state of the account, not as a failure.
    await d.waitForText("This identity is the only one in its connection, so there is nothing to separate.", {
      within,
    });
    assert.deepEqual(await errorsIn(d, within), []);
    // The hub's own words reach the terminal instead.
    assert.ok(
      host.errors.some((line) =>
        line.startsWith("Corvanthel command review_account_space_self_unlink failed: actor-hub rejected"),
      ),
    );
  });

  it("loads, enrolls, loads, revokes and loads credential protection", async () => {
    const { d } = run;
    await d.go("Recovery");
    await bindSigner.run(d);
    await pressInTurn(d, "Protected native credential", [
      ["Load credential protection", "No protected witness exists for this installed credential."],
      ["Enroll source-loss protection", "Witness active"],
      ["Load credential protection", "Witness active"],
      ["Revoke source-loss protection", "Witness revoked"],
      ["Load credential protection", "Witness revoked"],
    ]);
  });

  it("protects the account across Actors, approving its member and resuming to Protected", async () => {
    const { d } = run;
    const within = "Protect this account across Actors";
    await protectAcrossActors.run(d);
    await d.waitForText("Protected", { within, exact: true });
    assert.equal(await d.has("button", "Resume protection setup", { within }), false);
    await d.click("button", "Refresh enrollment requests", { within });
    await d.waitForText("No protected Actor enrollment requests are pending.", { within });
    assert.deepEqual(await errorsIn(d, within), []);
  });
});

describe("an account space shared as the README says", () => {
  it("separates this identity from the two other members, then partitions the connection they make again", async () => {
    const { d, host, page, home } = await newcomerInShell(SHARED_SPACE);
    try {
      let within = "Separate this identity";
      await d.go("Home");
      const [stale, ...staleConsents] = writtenCarriers();
      await d.click("button", "Review identity separation", { within });
      await d.waitForText("This identity will leave a connection containing 3 identities.", { within });
      await d.fill("Account separation confirmation", "SEPARATE THIS IDENTITY", { within });
      await d.click("button", "Separate this identity", { within });
      await d.waitForText("Identity separation completed.", { within });
      assert.deepEqual(await errorsIn(d, within), []);
      await d.settle();

      // The README's next step: the local services wrote fresh carriers for
      // the new connection beside the stale ones, which stay in the folder,
      // and the page offers the fresh review without a refresh.
      within = "Partition a connected view";
      const [review, ...consents] = writtenCarriers();
      assert.notEqual(review, stale, "no fresh review carrier after the separation");
      assert.ok(existsSync(join(home, "Corvanthel Account Space Carriers", stale)), "the stale review was removed");
      const reviewButton = `Review partition carrier ${carrierLabel(review)}`;
      assert.equal(await d.has("button", reviewButton, { within }), true, "the fresh review is not offered");
      assert.equal(await d.has("button", `Review partition carrier ${carrierLabel(stale)}`, { within }), false);
      await d.click("button", reviewButton, { within });
      await d.settle();
      await d.waitForText("Reviewed result: 3 identities in 2 groups.", { within });
      // Only the fresh review's approval carriers are offered beside it.
      for (const consent of staleConsents) {
        assert.equal(await d.has("button", `Add approval carrier ${carrierLabel(consent)}`, { within }), false);
      }
      await d.click("button", "Approve this exact grouping", { within });
      await d.settle();
      await d.waitForText("Approvals collected: 1 of 3.", { within });
      for (const [index, consent] of consents.entries()) {
        await d.click("button", `Add approval carrier ${carrierLabel(consent)}`, { within });
        await d.settle();
        await d.waitForText(`Approvals collected: ${index + 2} of 3.`, { within });
      }
      await d.fill("Account Space partition confirmation", "PARTITION CONNECTED VIEW", { within });
      await d.click("button", "Partition connected view", { within });
      await d.settle();
      await d.waitForText("The connected view was partitioned atomically.", { within });
      // The spent review stays in the folder but is not offered again.
      await d.waitForText("No review carrier is available.", { within });
      assert.equal(await d.has("button", reviewButton, { within }), false);
      assert.deepEqual(await errorsIn(d, within), []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
