// The Actor panels' term and value tables at the window's default size: each
// pair reads on one line, its term beside its value.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir, connectedScript, startHarness } from "./harness.mjs";

// The application window's default content size.
const WINDOW = { width: 960, height: 640 };
const FAR = 4102444800;
const digest = (digit) => `sha256:${digit.repeat(64)}`;
const floor = {
  committedCheckpoint: "ckpt.9",
  committedLogPosition: 42,
  committedObjectCount: 1200,
  committedByteCount: 5000000,
};
const script = connectedScript({
  protected_profile_enrollment_workflow_status: null,
  list_protected_profile_enrollments: [],
  pending_protected_profile_enrollment: {
    handle: digest("a"),
    enrollmentId: "enr_1",
    memberId: "writer",
    memberRole: "full-data-replica",
    effect: "Replicates the protected profile",
    expiresAt: FAR,
    enrollmentExpiresAt: FAR + 60,
    confirmation: "AUTHORIZE PROTECTED ACTOR",
  },
  resume_recovery_promotion_preparation: { state: "idle", review: null },
  pending_recovery_promotion: null,
  begin_recovery_promotion_preparation: {
    state: "review",
    review: {
      handle: digest("b"),
      currentWriter: "writer",
      proposedWriter: "local-member",
      currentTerm: 3,
      proposedTerm: 4,
      ...floor,
      expiresAt: FAR,
      warning: "Durable promises may fence the current writer; a second approval is required to install the candidate.",
      secondApprovalRequired: true,
      confirmation: "PREPARE TAKEOVER AS local-member",
    },
  },
});

// For each term of the region's tables: how many lines the term and its value
// take, and whether they share a row.
function pairsOf(region) {
  return region.locator("dl.review-grid").evaluateAll((lists) => {
    const lines = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)))
        .size;
    };
    return lists.flatMap((list) =>
      [...list.querySelectorAll(":scope > dt")].map((term) => {
        const value = term.nextElementSibling;
        const a = term.getBoundingClientRect();
        const b = value.getBoundingClientRect();
        return {
          term: term.textContent,
          value: value.textContent,
          termLines: lines(term),
          valueLines: lines(value),
          sameRow: a.top < b.bottom && b.top < a.bottom && a.right <= b.left,
        };
      }),
    );
  });
}

function assertOneLineEach(pairs) {
  assert.ok(pairs.length > 0, "the region shows a table");
  for (const pair of pairs) {
    assert.deepEqual(
      { term: pair.term, value: pair.value, termLines: pair.termLines, valueLines: pair.valueLines, sameRow: pair.sameRow },
      { term: pair.term, value: pair.value, termLines: 1, valueLines: 1, sameRow: true },
    );
  }
}

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("Actor panels at the window's default size", () => {
  it("show each term and value of the enrollment and takeover reviews on one line", async () => {
    const page = await harness.open(script);
    try {
      await page.setViewportSize(WINDOW);
      await page.getByRole("button", { name: "Recovery", exact: true }).click();

      const enrollment = page.getByRole("region", { name: "Protect this account across Actors" });
      await enrollment.getByRole("button", { name: "Load enrollment requests" }).click();
      await enrollment.getByText("full data replica").waitFor();
      assertOneLineEach(await pairsOf(enrollment));

      await page.getByRole("button", { name: "Prepare protected Actor recovery" }).click();
      const preparation = page.getByRole("region", { name: "Prepare protected Actor recovery" });
      await preparation.waitFor();
      await preparation.screenshot({ path: join(artefactDir, "actor-takeover-review.png") });
      assertOneLineEach(await pairsOf(preparation));
    } finally {
      await page.close();
    }
  });
});
