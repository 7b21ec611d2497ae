// Source-absent admission through the recovery route the local services name in
// the run's release trust files, with the application's own body, the real
// account service and the local fakes: the newcomer's installation asks the
// route's authority for a target, is admitted, has its session refreshed
// toward the route's hub and its device account synchronised from there.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { callsSettled, invoke, openNewcomer, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("source-absent admission through scripts/run-local", () => {
  it("admits the installation at the recovery route and refreshes its session there", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Recovering");
      await callsSettled(host);

      const admitted = await invoke(page, "submit_source_absent_native_admission");
      assert.equal(admitted.error, undefined, `admission failed: ${admitted.error}`);
      assert.deepEqual(Object.keys(admitted.answer).sort(), ["clientRequestDigest", "contract", "state"]);
      assert.equal(admitted.answer.contract, "corvanthel.actor.source-absent-native-admission-response");
      assert.match(admitted.answer.clientRequestDigest, /^sha256:[0-9a-f]{64}$/);
      assert.equal(admitted.answer.state, "session_refreshed");

      // The session now lives at the route's hub, no longer the installed
      // authority's: a second admission from it is refused before anything is asked.
      await callsSettled(host);
      assert.deepEqual(await invoke(page, "submit_source_absent_native_admission"), {
        error: "The installed account authority changed. Reconnect before recovery.",
      });
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
