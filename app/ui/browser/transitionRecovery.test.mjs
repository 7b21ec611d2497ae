// The approved transition recovery panel of the Recovery destination on a test
// host started the way scripts/run starts the application, every answer the
// application's own: with no approved transition retained, the resume it
// starts when shown finds nothing, and it offers neither a retry nor evidence.
// A transition to the local realm's recovery actor, prepared and approved
// through the page's bridge with the typed phrase, leaves evidence the panel
// exports; one whose submission failed stays retained, and the panel resumes it.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { readFileSync } from "node:fs";
import { linkedRegistration, localSettings, openLocally } from "./localServices.mjs";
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

  it("moves the session to the recovery actor, then exports its evidence once", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Moving");
      const origin = recoveryOrigin();
      const prepared = await prepare(page, "transition-browser-1");
      const approved = await invoke(page, "approve_actor_authority_transition", {
        handle: prepared.handle,
        confirmation: `MOVE TO ${origin}`,
      });
      assert.equal(approved.error, undefined, approved.error);
      assert.equal(approved.answer.actorBaseUrl, origin);
      const evidence = await invoke(page, "actor_authority_transition_completion_evidence");
      assert.equal(evidence.answer?.transitionId, "transition-browser-1", evidence.error);

      const panel = await openPanel(page, host);
      const saved = await exportFromPanel(panel);
      assert.deepEqual(JSON.parse(readFileSync(saved, "utf8")), evidence.answer);
      // Asked again, the export answers the same file.
      const again = await invoke(page, "export_actor_authority_transition_completion_evidence");
      assert.equal(again.answer?.filePath, saved, again.error);
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });

  it("resumes a retained approval whose submission failed, then exports its evidence", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Retained");
      const origin = recoveryOrigin();
      const prepared = await prepare(page, "transition-browser-2");
      await openLocally("CORVANTHEL_TRANSITION_FAILURE_URL", {});
      const refused = await invoke(page, "approve_actor_authority_transition", {
        handle: prepared.handle,
        confirmation: `MOVE TO ${origin}`,
      });
      assert.match(refused.error ?? "", /503/);
      assert.deepEqual(await invoke(page, "actor_authority_transition_completion_evidence"), { answer: null });

      const panel = await openPanel(page, host);
      await panel.getByText("The approved Actor transition was resumed and the replacement session installed.").waitFor();
      const saved = await exportFromPanel(panel);
      assert.equal(JSON.parse(readFileSync(saved, "utf8")).transitionId, "transition-browser-2");
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});

function recoveryOrigin() {
  return new URL(localSettings().CORVANTHEL_RECOVERY_ACTOR_HUB_URL).origin;
}

// Prepared through the page's bridge for the installation the run linked; the preview.
async function prepare(page, transitionId) {
  const registration = linkedRegistration();
  assert.ok(registration, "the local services name the linked installation");
  const prepared = await invoke(page, "prepare_actor_authority_transition", {
    request: {
      contract: "corvanthel.vidudovu.authority-transition-prepare-request.v1",
      transitionId,
      protectedAuthorityRealmId: localSettings().CORVANTHEL_RECOVERY_ACTOR_REALM,
      newActorOrigin: recoveryOrigin(),
      newActorRuntimeId: localSettings().CORVANTHEL_RECOVERY_ACTOR_RUNTIME,
      newActorRegistrationId: registration,
      configurationJson: JSON.stringify({ members: ["a", "b"] }),
      promotionEvidenceJson: JSON.stringify({ term: 2 }),
      expiresAt: "2030-01-01T00:00:00Z",
    },
  });
  assert.equal(prepared.error, undefined, prepared.error);
  assert.equal(prepared.answer.confirmation, `MOVE TO ${recoveryOrigin()}`);
  return prepared.answer;
}

async function openPanel(page, host) {
  await page.getByRole("navigation", { name: "Corvanthel" }).getByRole("button", { name: "Recovery" }).click();
  const panel = page.getByRole("region", { name: "Approved transition recovery" });
  await panel.waitFor();
  await callsSettled(host);
  return panel;
}

// Exported with the panel's button; the file it names.
async function exportFromPanel(panel) {
  await panel.getByRole("button", { name: "Export non-secret transition evidence" }).click();
  const status = panel.getByText("Saved non-secret transition evidence to ", { exact: false });
  await status.waitFor();
  const saved = /^Saved non-secret transition evidence to (.+)\.$/.exec(await status.innerText())?.[1];
  assert.ok(saved, "the status names the file");
  return saved;
}
