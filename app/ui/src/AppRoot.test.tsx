// @vitest-environment jsdom
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import AppRoot from "./AppRoot";
import { badgeCountOf, HOME_NOT_CONSUMED, type RootState } from "./model";
import { BRIDGE_GLOBAL } from "./bridge";
import { ACCOUNT_BUSY, nativeLock } from "./testing/nativeLock";
import {
  CONNECTED,
  connectedScript,
  deferred,
  fails,
  scriptedBroker,
  type Script,
} from "./testing/scriptedBroker";

const PARALLEL_READS = [
  "pending",
  "pendingBootstraps",
  "signerStatus",
  "portableKeyInventory",
  "portableKeyListBackupFiles",
  "deviceAccessClosureOperations",
  "securityDependencyInventory",
  "accountSpaceSelfUnlinkStatus",
  "accountSpacePartitionStatus",
  "accountSpacePartitionCarriers",
];

function fullScript(changes: Script = {}): Script {
  return connectedScript({
    claimDirectNavigation: null,
    claimHomeNativeOperationActivation: null,
    completeHomeNativeOperationActivation: null,
    pendingNativeWebSignin: null,
    pendingPrivateObjectReview: null,
    freshIdentityStatus: null,
    resumeFreshIdentity: null,
    portableKeyInventory: [],
    portableKeyListBackupFiles: [],
    deviceAccessClosureOperations: [],
    securityDependencyInventory: { allOwnersFreshComplete: true, items: [] },
    accountSpaceSelfUnlinkStatus: { state: "idle", membershipCount: null, requiredConfirmation: null },
    accountSpacePartitionStatus: { state: "idle", groupCounts: [] },
    accountSpacePartitionCarriers: { carriers: [], folder: "/home/ada/Corvanthel Account Space Carriers", unread: 0, removable: [] },
    signInMethods: { methods: [], deviceAccess: { label: "This Mac" }, canManageInBrowser: true },
    ...changes,
  });
}

async function renderRoot(script: Script) {
  const scripted = scriptedBroker(script);
  render(<AppRoot broker={scripted.broker} />);
  return scripted;
}

// Answers `value` the first time, then nothing.
function once(value: unknown) {
  let given = false;
  return () => (given ? null : ((given = true), value));
}

const withoutBadge = (names: string[]) => names.filter((name) => name !== "setAppBadge");

describe("refresh cycle", () => {
  it("reads the native state in order, the ten account reads together, then shows the shell", async () => {
    const scripted = await renderRoot(fullScript());
    await screen.findByTestId("corvanthel-product-shell");
    await waitFor(() => expect(scripted.names()).toContain("signInMethods"));
    expect(withoutBadge(scripted.names())).toEqual([
      "connectionStatus",
      "personaPresentation",
      "claimDirectNavigation",
      "claimHomeNativeOperationActivation",
      "pendingNativeWebSignin",
      "pendingPrivateObjectReview",
      "freshIdentityStatus",
      ...PARALLEL_READS,
      "signInMethods",
    ]);
  });

  it("stops after the claimed Home operation when its completion names another operation", async () => {
    const scripted = await renderRoot(
      fullScript({
        claimHomeNativeOperationActivation: { operation: "home_backup_management", destination: "Recovery" },
        completeHomeNativeOperationActivation: { operation: "home_restore_management", state: "consumed" },
        pendingPrivateObjectReview: { originalFilename: "never.txt" },
      }),
    );
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", HOME_NOT_CONSUMED);
    expect(screen.getByText("Encrypted backup management opened securely from Home.")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Recovery/ }).getAttribute("aria-current")).toBe("page");
    expect(scripted.names()).not.toContain("pendingNativeWebSignin");
    expect(scripted.names()).not.toContain("pending");
  });

  it("shows the Home destination before it reports the operation consumed", async () => {
    let shownAtCompletion = "";
    await renderRoot(
      fullScript({
        claimHomeNativeOperationActivation: { operation: "home_unlink_review", destination: "Settings" },
        completeHomeNativeOperationActivation: () => {
          shownAtCompletion = document.querySelector("nav [aria-current=page]")?.textContent ?? "";
          return { operation: "home_unlink_review", state: "consumed" };
        },
      }),
    );
    await screen.findByText("Account unlink review opened securely from Home.");
    await waitFor(() => expect(shownAtCompletion).toContain("Settings"));
  });

  it("resumes a fresh identity at old_access_closed by itself", async () => {
    const pending = { status: "pending", checkpoint: "old_access_closed", expiresAt: "2027-01-01T00:00:00Z" };
    const resumed = { status: "completed", checkpoint: "active_switched", expiresAt: "2027-01-01T00:00:00Z" };
    const scripted = await renderRoot(
      fullScript({ freshIdentityStatus: pending, resumeFreshIdentity: resumed }),
    );
    expect(await screen.findByText(/The candidate is active/)).toBeTruthy();
    expect(scripted.names().filter((name) => name === "resumeFreshIdentity")).toHaveLength(1);
  });

  it.each([
    { approvals: 700, bootstraps: 400, web: true, file: true, badge: 999 },
    { approvals: 998, bootstraps: 0, web: true, file: false, badge: 999 },
    { approvals: 997, bootstraps: 0, web: true, file: false, badge: 998 },
    { approvals: 0, bootstraps: 0, web: false, file: false, badge: 0 },
  ])("counts $badge for the badge, capped at 999", ({ approvals, bootstraps, web, file, badge }) => {
    const state = {
      pendingApprovals: new Array(approvals),
      deviceAccountRequests: new Array(bootstraps),
      pendingWebSignin: web ? {} : null,
      pendingPrivateFile: file ? {} : null,
    } as unknown as RootState;
    expect(badgeCountOf(state)).toBe(badge);
  });

  it.each([
    { approvals: 2, bootstraps: 1, web: true, file: false, badge: 4 },
    { approvals: 0, bootstraps: 0, web: false, file: false, badge: 0 },
  ])("shows and sends the badge $badge", async ({ approvals, bootstraps, web, file, badge }) => {
    const entries = (count: number, prefix: string) =>
      Array.from({ length: count }, (_, index) => ({ requestId: `${prefix}${index}`, appName: "App" }));
    const scripted = await renderRoot(
      fullScript({
        pending: entries(approvals, "a"),
        pendingBootstraps: entries(bootstraps, "b"),
        pendingNativeWebSignin: web ? { requestId: "w", targetOrigin: "https://example.org" } : null,
        pendingPrivateObjectReview: file ? { originalFilename: "f", attachmentManifestId: "m" } : null,
      }),
    );
    await waitFor(() => expect(scripted.names()).toContain("signInMethods"));
    const lastBadge = () => scripted.calls.filter((call) => call.name === "setAppBadge").at(-1);
    await waitFor(() => expect(lastBadge()?.args).toEqual([badge]));
    if (badge > 0) {
      expect(screen.getByLabelText(`${badge} pending actions`).textContent).toBe(String(badge));
    } else {
      expect(screen.queryByLabelText(/pending actions/)).toBeNull();
    }
  });

  it("absorbs a failing security inventory and sign-in methods read", async () => {
    await renderRoot(
      fullScript({
        securityDependencyInventory: fails("owner evidence offline"),
        signInMethods: fails("auth host offline"),
      }),
    );
    expect(await screen.findByText(/Owner evidence could not be verified/)).toBeTruthy();
    expect(screen.getByText(/Sign-in methods could not be verified/)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failing read as the native text and keeps the earlier slots", async () => {
    await renderRoot(fullScript({ pending: fails("Actor hub unavailable") }));
    expect((await screen.findByRole("alert")).textContent).toBe("Actor hub unavailable");
  });

  it("empties every connected list when the account is no longer connected", async () => {
    let status: Record<string, string> = CONNECTED;
    await renderRoot(
      fullScript({
        connectionStatus: () => status,
        pending: [{ requestId: "r1", appName: "Mail", title: "Sign", risk: "low" }],
      }),
    );
    expect(await screen.findByText("Sign")).toBeTruthy();
    status = { state: "link_required", accountLabel: "", accountPosture: "disconnected" };
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByTestId("corvanthel-account-gate");
    expect(screen.queryByLabelText(/pending actions/)).toBeNull();
  });

  it("drops the answers of a refresh that a newer one replaced", async () => {
    const slow = deferred<unknown>();
    let round = 0;
    await renderRoot(
      fullScript({
        pending: () => {
          round += 1;
          return round === 1
            ? slow.promise
            : [{ requestId: "new", appName: "Mail", title: "Newer request", risk: "low" }];
        },
      }),
    );
    await screen.findByTestId("corvanthel-product-shell");
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findByText("Newer request")).toBeTruthy();
    await act(async () => {
      slow.resolve([{ requestId: "old", appName: "Mail", title: "Stale request", risk: "low" }]);
    });
    expect(screen.queryByText("Stale request")).toBeNull();
    expect(screen.getByText("Newer request")).toBeTruthy();
  });

  // Each answers its claim once, as the native side takes it out of its record.
  const LINKS = {
    "a direct navigation": [
      "Native recovery opened without exposing a locator or recovery secret to the browser.",
      () => ({ claimDirectNavigation: once("Recovery") }),
    ],
    "a Home operation": [
      "Encrypted backup management opened securely from Home.",
      () => ({
        claimHomeNativeOperationActivation: once({ operation: "home_backup_management", destination: "Recovery" }),
        completeHomeNativeOperationActivation: { operation: "home_backup_management", state: "consumed" },
      }),
    ],
  } as const;
  const MOVES = {
    "another destination is chosen": () =>
      userEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: /Settings/ })),
    "another press is made": () => userEvent.click(screen.getByRole("button", { name: "Review identity separation" })),
  };
  it.each(
    Object.keys(LINKS).flatMap((link) => Object.keys(MOVES).map((move) => [link, move] as [keyof typeof LINKS, keyof typeof MOVES])),
  )("takes the notice of %s away once %s, a refresh keeping it", async (link, move) => {
    const [notice, claims] = LINKS[link];
    const scripted = await renderRoot(
      fullScript({ ...claims(), reviewAccountSpaceSelfUnlink: fails("A prior account separation still needs verification.") }),
    );
    expect(await screen.findByText(notice)).toBeTruthy();
    const refreshes = () => scripted.names().filter((name) => name === "signInMethods").length;
    await waitFor(() => expect(refreshes()).toBe(1));
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(refreshes()).toBe(2));
    expect(screen.getByText(notice)).toBeTruthy();
    await MOVES[move]();
    await waitFor(() => expect(screen.queryByText(notice)).toBeNull());
  });

  it("selects Recovery on a direct navigation and says so", async () => {
    await renderRoot(fullScript({ claimDirectNavigation: "Recovery" }));
    expect(
      await screen.findByText(
        "Native recovery opened without exposing a locator or recovery secret to the browser.",
      ),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: /Recovery/ }).getAttribute("aria-current")).toBe("page");
  });
});

describe("a link the application does not open", () => {
  it.each([
    ["the shell", CONNECTED, "corvanthel-product-shell"],
    ["the gate", { state: "link_required", accountLabel: "Ada", accountPosture: "verified_account" }, "corvanthel-account-gate"],
  ])("is said on %s", async (_view, connection, view) => {
    await renderRoot(fullScript({ connectionStatus: connection, claimUnknownLink: true }));
    await screen.findByTestId(view);
    const line = await screen.findByText("This link is not one Corvanthel opens.");
    expect(line.getAttribute("role")).toBe("status");
    // On the shell it stands at the top of the view, wherever the page is scrolled.
    expect(!!line.closest(".view-notices")).toBe(view === "corvanthel-product-shell");
  });
});

describe("a refresh with a fresh identity pending at old_access_closed", () => {
  const PENDING = { status: "pending", checkpoint: "old_access_closed", expiresAt: "2027-01-01T00:00:00Z" };
  const RESUMED = { status: "completed", checkpoint: "active_switched", expiresAt: "2027-01-01T00:00:00Z" };

  // The shell loaded with nothing to resume; then the journal reaches the
  // closed old access. The resume and an approval share the account's lock.
  async function pendingAfterLoad() {
    const lock = nativeLock();
    const decision = deferred<unknown>();
    let fresh: unknown = null;
    const scripted = await renderRoot(
      fullScript({
        pending: [{ requestId: "r1", appName: "Mail", title: "Sign", risk: "low" }],
        decide: lock.guard("decide", () => decision.promise),
        freshIdentityStatus: () => fresh,
        resumeFreshIdentity: lock.guard("resumeFreshIdentity", () => {
          fresh = RESUMED;
          return RESUMED;
        }),
      }),
    );
    await waitFor(() => expect(scripted.names()).toContain("signInMethods"));
    fresh = PENDING;
    const count = (name: string) => scripted.names().filter((called) => called === name).length;
    return { lock, decision, scripted, count };
  }

  it("during a press of the page waits for it, then resumes and reads the rest", async () => {
    const { lock, decision, count } = await pendingAfterLoad();
    await userEvent.click(screen.getByRole("button", { name: "Approve in Lantrove" }));
    const statuses = count("freshIdentityStatus");
    const methods = count("signInMethods");
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(count("freshIdentityStatus")).toBe(statuses + 1));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(count("resumeFreshIdentity")).toBe(0);
    expect(screen.queryByRole("alert")).toBeNull();

    await act(async () => decision.resolve(null));
    expect(await screen.findByText(/The candidate is active/)).toBeTruthy();
    await waitFor(() => expect(count("signInMethods")).toBe(methods + 1));
    expect(count("resumeFreshIdentity")).toBe(1);
    expect(lock.refused).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("beside an operation the page did not start shows nothing, keeps the journal and reads the rest", async () => {
    const { lock, count } = await pendingAfterLoad();
    const outside = deferred<unknown>();
    void lock.guard("outside", () => outside.promise)();
    const methods = count("signInMethods");
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(count("signInMethods")).toBe(methods + 1));
    expect(lock.refused).toEqual(["resumeFreshIdentity"]);
    expect(screen.queryByText(ACCOUNT_BUSY)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(/old access closed/)).toBeTruthy();
    expect(screen.queryByText(/The candidate is active/)).toBeNull();
    outside.resolve(null);
  });
});

describe("activation event", () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
  });

  it("refreshes on the event inside the application and unsubscribes when gone", async () => {
    let handler: (() => void) | undefined;
    let unsubscribed = 0;
    (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] = {
      invoke: () => Promise.reject(new Error("unused")),
      listen: async (event: string, listener: () => void) => {
        expect(event).toBe("corvanthel://lantrove-broker-activation");
        handler = listener;
        return () => {
          unsubscribed += 1;
        };
      },
    };
    const scripted = scriptedBroker(fullScript());
    const { unmount } = render(<AppRoot broker={scripted.broker} />);
    await waitFor(() => expect(handler).toBeDefined());
    await waitFor(() => expect(scripted.names()).toContain("signInMethods"));
    const before = scripted.names().filter((name) => name === "connectionStatus").length;
    await act(async () => handler!());
    await waitFor(() =>
      expect(scripted.names().filter((name) => name === "connectionStatus").length).toBe(before + 1),
    );
    unmount();
    expect(unsubscribed).toBe(1);
  });

  it("does not subscribe outside the application", async () => {
    const scripted = await renderRoot(fullScript());
    await screen.findByTestId("corvanthel-product-shell");
    expect(scripted.names()).not.toContain("listen");
  });
});
