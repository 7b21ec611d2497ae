// The approved transition recovery panel of the Recovery destination on a test
// host started the way scripts/run starts the application, every answer the
// application's own: with no approved transition retained, the resume it
// starts when shown finds nothing, and it offers neither a retry nor evidence.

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

describe("approved transition recovery through scripts/run-local", () => {
  it("resumes nothing when no approved transition is retained", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Transition");
      await page.getByRole("navigation", { name: "Corvanthel" }).getByRole("button", { name: "Recovery" }).click();
      const panel = page.getByRole("region", { name: "Approved transition recovery" });
      await panel.waitFor();
      await callsSettled(host);

      const resumed = host.reports.filter((report) => report.answered === "resume_actor_authority_transition");
      assert.ok(resumed.length >= 1, "the panel resumes once when shown");
      assert.ok(resumed.every((report) => report.error === undefined), "an empty resume is no failure");
      assert.equal(await panel.getByRole("button", { name: "Retry retained transition" }).count(), 0);
      assert.equal(await panel.getByRole("button", { name: "Export non-secret transition evidence" }).count(), 0);
      assert.deepEqual(await invoke(page, "resume_actor_authority_transition"), {
        answer: { state: "no_retained_transition" },
      });
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
