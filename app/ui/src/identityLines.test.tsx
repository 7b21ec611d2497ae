// @vitest-environment jsdom
// What the page said belongs to its moment and its identity: another identity
// takes every line said of the one before with it and says what happened, and
// a notice that said what just happened goes once the person moves on, while
// one that says what still holds stays.
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { FRESH_STARTED, STATUS_UNANSWERED_NOTICE, UNKNOWN_LINK_NOTICE } from "./model";
import { SERVICE_UNANSWERED_LEAD } from "./display";
import { FRESH_CONFIRMATION } from "./sections/StartFresh";
import { CONNECTED } from "./testing/scriptedBroker";
import { paste, renderShell, restorableBackup, reviewRestore } from "./testing/shell";

const RESTORED = "Restored 1 key(s); skipped 0. Receipt rcpt_1.";
const ALONE = "This identity is the only one in its connection, so there is nothing to separate.";
const signer = (deviceAccountId: string) => ({ state: "ready", deviceAccountId, accountAlignmentState: "aligned" });

// A page of `da_old` on which a restore and a separation review each left
// their line and a link left its notice; `change` then brings `da_new`.
function oldIdentity() {
  // The native side labels every account alike.
  const world = { identity: "da_old", label: "Unified Corvanthel account" };
  const script = {
    connectionStatus: () => ({ ...CONNECTED, accountLabel: world.label }),
    signerStatus: () => signer(world.identity),
    claimUnknownLink: (() => {
      let claimed = false;
      return () => !claimed && (claimed = true);
    })(),
    ...restorableBackup(),
    portableKeyImportBackupFile: { addedKeyRefs: ["pk_2"], skippedKeyRefs: [], receiptId: "rcpt_1" },
    reviewAccountSpaceSelfUnlink: () =>
      Promise.reject('actor-hub rejected the request (409 Conflict): {"error":"account_space_not_shared"}'),
    freshIdentityStatus: null,
    beginFreshIdentity: () => {
      world.identity = "da_new";
      return { status: "completed", checkpoint: "active_switched", expiresAt: "2030-01-01T00:00:00Z" };
    },
  };
  return { world, script };
}

const restoreAndReview = async () => {
  await reviewRestore("RESTORE 1 KEY");
  await userEvent.click(screen.getByRole("button", { name: "Restore merge-only" }));
  await screen.findByText(RESTORED);
  await userEvent.click(screen.getByRole("button", { name: "Review identity separation" }));
  await screen.findByText(ALONE);
  expect(screen.getByText(UNKNOWN_LINK_NOTICE)).toBeTruthy();
};

const CHANGES: [string, (world: { identity: string; label: string }) => Promise<void>, string][] = [
  [
    "a fresh start",
    async () => {
      await paste("Fresh identity confirmation", FRESH_CONFIRMATION);
      await userEvent.click(screen.getByRole("button", { name: "Start fresh without copying data" }));
    },
    FRESH_STARTED,
  ],
  [
    "another account shown by a refresh",
    async (world) => {
      world.identity = "da_other";
      await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    },
    "Now showing another account, device account da_other: nothing said of the account before stays on this page.",
  ],
];

describe("another identity on this computer", () => {
  it.each(CHANGES)("after %s clears every line of the one before and says what happened", async (_case, change, said) => {
    const { world, script } = oldIdentity();
    await renderShell(script);
    await restoreAndReview();
    await change(world);
    await waitFor(() => expect(screen.getByText(said).getAttribute("role")).toBe("status"));
    for (const line of [RESTORED, ALONE, UNKNOWN_LINK_NOTICE]) {
      expect(screen.queryByText(line)).toBeNull();
    }
  });
});

describe("a notice at the top of the view", () => {
  it("that said what just happened goes on another destination; one that still holds stays", async () => {
    let unanswered = false;
    let claimed = false;
    await renderShell({
      connectionStatus: () =>
        unanswered ? Promise.reject(`${SERVICE_UNANSWERED_LEAD}actor-hub request failed: Timeout was reached`) : CONNECTED,
      claimUnknownLink: () => !claimed && (claimed = true),
    });
    expect(screen.getByText(UNKNOWN_LINK_NOTICE)).toBeTruthy();
    unanswered = true;
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByText(STATUS_UNANSWERED_NOTICE);
    await userEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: /Settings/ }));
    await waitFor(() => expect(screen.queryByText(UNKNOWN_LINK_NOTICE)).toBeNull());
    expect(screen.getByText(STATUS_UNANSWERED_NOTICE)).toBeTruthy();
  });
});

describe("a failure said beside its press", () => {
  it("goes on another destination; the page's own reload failure stays", async () => {
    let reloadFails = false;
    await renderShell({
      reviewAccountSpaceSelfUnlink: () => Promise.reject(new Error("A prior account separation still needs verification.")),
      pendingBootstraps: () => (reloadFails ? Promise.reject(new Error("Broker agent unavailable")) : []),
    });
    await userEvent.click(screen.getByRole("button", { name: "Review identity separation" }));
    const region = screen.getByRole("region", { name: "Separate this identity" });
    await within(region).findByText("A prior account separation still needs verification.");
    await userEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: /Settings/ }));
    await waitFor(() => expect(screen.queryByText("A prior account separation still needs verification.")).toBeNull());

    reloadFails = true;
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByText("Broker agent unavailable");
    await userEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: /Recovery/ }));
    expect(screen.getByText("Broker agent unavailable")).toBeTruthy();
  });
});
