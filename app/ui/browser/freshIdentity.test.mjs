// The start-fresh commands on a computer the newcomer's road made a ready host,
// the way scripts/run starts it: the application's own bodies against the local
// services and its account service, the hub's two inventories, the phrase and
// the Start fresh section.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { invoke, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("start fresh through scripts/run-local", () => {
  it("reads the hub's two inventories and asks for the exact phrase before starting fresh", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Fresh");

      // The hub's seeded inventories, read with the application's own bodies. (The
      // page's refresh cycle stops at a command of a feature still to come before
      // it shows them, so they are asked through the page's bridge.)
      const closures = await invoke(page, "device_access_closure_operations");
      assert.equal(closures.error, undefined, closures.error);
      assert.equal(closures.answer.length, 1);
      assert.equal(closures.answer[0].vidudovuStatus, "delivered");
      assert.deepEqual(closures.answer[0].requiredFollowUp, ["portable_key_rotation"]);
      const inventory = await invoke(page, "security_dependency_inventory");
      assert.equal(inventory.error, undefined, inventory.error);
      assert.equal(inventory.answer.contractFamily, "actor-security-dependency-inventory");
      assert.equal(inventory.answer.allOwnersFreshComplete, true);
      assert.equal(inventory.answer.items.length, 2);

      const before = await invoke(page, "desktop_connection_status");
      assert.equal(before.answer?.state, "connected", JSON.stringify(before));
      assert.deepEqual(await invoke(page, "fresh_identity_status"), { answer: null });

      // A phrase in the wrong case is refused before anything starts.
      assert.deepEqual(await invoke(page, "begin_fresh_identity", { confirmation: "start fresh on this device" }), {
        error: "Type the exact fresh-identity confirmation.",
      });

      // The section asks for the exact phrase before it offers to start.
      const section = page.getByRole("region", { name: "Start fresh on this computer" });
      const start = section.getByRole("button", { name: "Start fresh without copying data" });
      await section.getByLabel("Fresh identity confirmation").fill("start fresh on this device");
      assert.equal(await start.isDisabled(), true);
      await section.getByLabel("Fresh identity confirmation").fill("START FRESH ON THIS DEVICE");
      assert.equal(await start.isDisabled(), false);
      await page.screenshot({ path: join(artefactDir, "fresh-identity-section.png"), fullPage: true });

      // The whole road: candidate, custody, the hub's and the account service's
      // closure, the switch; the journal is then gone and the computer connected.
      await press(host, start, "begin_fresh_identity");
      assert.deepEqual(await invoke(page, "fresh_identity_status"), { answer: null });
      const afterwards = await invoke(page, "desktop_connection_status");
      assert.equal(afterwards.answer?.state, "connected", JSON.stringify(afterwards));
      assert.deepEqual(violations, []);
    } finally {
      await page.close();
      await host.close();
    }
  });
});
