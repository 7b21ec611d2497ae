// Public contact points through the application's own dispatcher, account
// service and signing helper against the local services: a newcomer enrols a
// set with its typed phrase up to the receipt card, updates it, replaces its
// controller, shares its verification material and revokes it for good.

import assert from "node:assert/strict";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { answered, callsSettled, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

const COMMAND = "native_public_contact_points";
const proofKey = (letter) => `${letter.repeat(43)}=`;

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// Resolves with the next answer to the contact command from now, failed or not.
function nextAnswer(host) {
  const from = host.reports.length;
  return host.waitFor(
    (report) => report.answered === COMMAND && host.reports.indexOf(report) >= from,
    `an answer to ${COMMAND}`,
    90_000,
  );
}

// Cuts the retained preparation's record short in the run's file keychain,
// leaving the item itself in place: its text no longer reads as a record.
function damageRetainedPreparation(home) {
  const folder = join(home, "Library/Keychains/corvanthel");
  const marker = Buffer.from('{"contract":"corvanthel.desktop.contact-point-prepared.v1"');
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    const content = readFileSync(path);
    const at = content.indexOf(marker);
    if (at >= 0) {
      writeFileSync(path, content.subarray(0, at + 12));
      return;
    }
  }
  assert.fail("no retained preparation in the keychain");
}

// Fills the editor's one point.
async function fillPoint(panel, { pointId, actorRef, origin, key }) {
  await panel.getByLabel("Point id").fill(pointId);
  await panel.getByLabel("Actor ref").fill(actorRef);
  await panel.getByLabel("HTTPS origin").fill(origin);
  await panel.getByLabel("Proof public key").fill(key);
}

// Has the review prepared, types its phrase and approves; waits for the receipt card.
async function reviewAndApprove(host, panel, phrase) {
  await press(host, panel.getByRole("button", { name: "Review exact change" }), COMMAND);
  await approve(host, panel, phrase);
}

async function approve(host, panel, phrase) {
  const review = panel.getByRole("region", { name: /./ }).filter({ hasText: "HIGH-RISK LANTROVE REVIEW" });
  await review.waitFor();
  await review.getByLabel(`Type ${phrase} to continue`).fill(phrase.toLowerCase());
  assert.equal(await review.getByRole("button", { name: "Approve with Lantrove" }).isDisabled(), true);
  await review.getByLabel(`Type ${phrase} to continue`).fill(phrase);
  const applied = answered(host, COMMAND);
  await review.getByRole("button", { name: "Approve with Lantrove" }).click();
  await applied;
  await panel.getByText("Contact-point change recorded").waitFor();
}

describe("public contact points through scripts/run-local", () => {
  it("enrols, updates, re-keys, shares and revokes a set", async () => {
    // The refresh cycle reads these commands of features still to come before the shell loads.
    const { page, host, home } = await openNewcomer(browser, {
      claim_home_native_operation_activation: null,
      pending_native_web_signin: null,
      fresh_identity_status: null,
      portable_key_list_backup_files: [],
      device_access_closure_operations: [],
      security_dependency_inventory: { allOwnersFreshComplete: true, items: [] },
    });
    try {
      await walkToShell(page, host, "Ada Contact");
      await callsSettled(host);
      // The panels of the Recovery destination need a bound signer; the host
      // activation on the newcomer's road may have made it ready already.
      const ready = page.getByText("Lantrove signer is ready on this device");
      if (!(await ready.isVisible())) {
        await press(host, page.getByRole("button", { name: "Protect and bind this device" }), "enable_lantrove_signer");
      }
      await ready.waitFor();
      const listed = answered(host, COMMAND);
      await page.getByRole("button", { name: "Recovery", exact: true }).click();
      await listed;
      const panel = page.getByRole("region", { name: "Public contact points" });
      await panel.getByText("0 contact sets on this Actor.").waitFor();

      await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
      await panel.getByLabel("Contact subject").fill("ada-contact");
      await panel.getByLabel("Context id").fill("ctx-browser");
      await fillPoint(panel, { pointId: "p1", actorRef: "actor-1", origin: "https://one.example", key: proofKey("A") });
      await reviewAndApprove(host, panel, "APPROVE PUBLIC CONTACT POINT CHANGE");
      await panel.getByText("1 contact set on this Actor.").waitFor();
      await panel.getByText("Revision 1", { exact: true }).waitFor();

      await panel.getByRole("button", { name: "Prepare update" }).click();
      await fillPoint(panel, { pointId: "p2", actorRef: "actor-2", origin: "https://two.example", key: proofKey("E") });
      await reviewAndApprove(host, panel, "APPROVE PUBLIC CONTACT POINT CHANGE");
      await panel.getByText("Revision 2", { exact: true }).waitFor();

      const verification = async () => {
        await press(host, panel.getByRole("button", { name: "Verification material" }), COMMAND);
        const material = panel.getByRole("textbox", { name: "Public verification material" });
        const key = JSON.parse(await material.inputValue()).controllerPublicKey;
        await panel.getByRole("button", { name: "Close verification material" }).click();
        return key;
      };
      const before = await verification();

      await panel.getByRole("button", { name: "Replace controller" }).click();
      await fillPoint(panel, { pointId: "p3", actorRef: "actor-3", origin: "https://three.example", key: proofKey("I") });
      await reviewAndApprove(host, panel, "REHOME PUBLIC CONTACT POINT CONTROLLER");
      await panel.getByText("Revision 3", { exact: true }).waitFor();
      assert.notEqual(await verification(), before);

      await press(host, panel.getByRole("button", { name: "Prepare terminal revoke" }), COMMAND);
      await approve(host, panel, "PERMANENTLY REVOKE PUBLIC CONTACT POINTS");
      await panel.getByText("The authority is terminally revoked.").waitFor();
      await panel.getByText("Revoked", { exact: true }).waitFor();

      // The hub refuses a second enrolment of the subject: the preparation stays retained.
      const enrolAgain = async () => {
        await panel.getByRole("button", { name: "Prepare a new public contact-point set" }).click();
        await panel.getByLabel("Contact subject").fill("ada-contact");
        await panel.getByLabel("Context id").fill("ctx-browser");
        await fillPoint(panel, { pointId: "p4", actorRef: "actor-4", origin: "https://four.example", key: proofKey("Q") });
        const refused = nextAnswer(host);
        await panel.getByRole("button", { name: "Review exact change" }).click();
        assert.equal((await refused).error, "Actor rejected the contact request (subject_already_enrolled).");
        await press(host, panel.getByRole("button", { name: "Refresh contact points" }), COMMAND);
        await panel.getByRole("heading", { name: "Retained preparation" }).waitFor();
      };
      await enrolAgain();
      const retried = nextAnswer(host);
      await panel.getByRole("button", { name: "Retry exact preparation" }).click();
      assert.equal((await retried).error, "Actor rejected the contact request (subject_already_enrolled).");
      await press(host, panel.getByRole("button", { name: "Cancel retained review" }), COMMAND);
      await panel.getByRole("heading", { name: "Retained preparation" }).waitFor({ state: "detached" });

      // A retained record that no longer reads stops the panel until it is set aside.
      await panel.getByRole("button", { name: "Cancel" }).click();
      await enrolAgain();
      damageRetainedPreparation(home);
      const failed = nextAnswer(host);
      await panel.getByRole("button", { name: "Refresh contact points" }).click();
      assert.equal((await failed).error, "Retained contact preparation is invalid.");
      const phrase = "SET ASIDE UNREADABLE CONTACT OPERATION";
      await panel.getByLabel(`Type ${phrase} to continue`).fill(phrase);
      await press(host, panel.getByRole("button", { name: "Set aside unreadable operation" }), COMMAND);
      await panel.getByText("One unreadable operation was set aside.").waitFor();
      await panel.getByText("1 contact set on this Actor.").waitFor();
      await host.close();
    } catch (error) {
      console.log(JSON.stringify(host.reports.slice(-25), null, 1));
      console.log((await page.locator("body").innerText()).slice(0, 3000));
      throw error;
    } finally {
      await page.close();
    }
  });
});
