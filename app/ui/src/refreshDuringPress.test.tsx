// @vitest-environment jsdom
// A refresh that comes while a press holds the account: the panels that read
// their own state again wait for the press, then read once, and show no
// failure for a read the native side would have refused beside it.
import { useState, type ReactNode } from "react";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { guardedCalls, GuardedCallsContext } from "./guardedCalls";
import type { Adapter } from "./model";
import { ActorTakeoverPanel } from "./panels/ActorTakeoverPanel";
import { ProtectedEnrollmentPanel } from "./panels/ProtectedEnrollmentPanel";
import { PublicContactPointsPanel } from "./panels/PublicContactPointsPanel";
import { ReplicaApprovalPanel } from "./panels/ReplicaApprovalPanel";
import { ReplicaExchangePanel } from "./panels/ReplicaExchangePanel";
import { ReplicaPairingPanel } from "./panels/ReplicaPairingPanel";
import { ReplicaPreparationPanel } from "./panels/ReplicaPreparationPanel";
import { REPLICA_PHRASES } from "./replicaChecks";
import {
  approvalFiles,
  approvalReview as fixtureReview,
  contactRevokeReview as revokeReview,
  digestRef,
  enrollmentReview,
  FAR,
  hex,
  listedContactPoints as listed,
  promotionReview,
  takeoverReview,
} from "./testing/fixtures";
import { nativeLock, TAKEOVER_BUSY } from "./testing/nativeLock";
import { deferred, scriptedBroker, type Script } from "./testing/scriptedBroker";

type Request = Record<string, any>;

const FAILED = "The contact-point operation did not complete. No unapproved change was applied.";
const UNRECONCILED = /^An exact retained recovery preparation could not be reconciled automatically/;
const REVOKE_PHRASE = "PERMANENTLY REVOKE PUBLIC CONTACT POINTS";

const REPLICA_SCOPE = { role: "source", runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane" } as const;
const PEER = hex("9");
const ceremony = { ceremonyId: hex("a"), reviewDigest: hex("f") };
const approvalRecord = (state: string) => ({ ceremony, state, createdAt: FAR * 1000 - 600000, expiresAt: FAR * 1000, expired: false });
const approvalReview = fixtureReview(ceremony, PEER, FAR * 1000, { stores: ["profiles"] });

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const textbox = (name: string | RegExp) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const typeInto = async (name: string | RegExp, text: string) => {
  await userEvent.click(textbox(name));
  await userEvent.paste(text);
};
// Lets every answer already given settle, and the effects they cause run.
const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

interface Row {
  // The panel holding the press, over the page's adapter.
  panel?: (broker: Adapter) => ReactNode;
  // The native actions it uses; `pressed` names the one the press holds.
  script: Script;
  pressed: string;
  // The takeover's own press holds its running flag, not the account's lock.
  takeover?: boolean;
  // Brings the panel to its press; then the press itself.
  open?: () => Promise<void>;
  press: () => Promise<void>;
  answer: unknown;
}

const ROWS: [string, Row][] = [
  [
    "the preparation status",
    {
      panel: (broker) => <ReplicaPreparationPanel broker={broker} accountKey="da_1" sessionKey={0} />,
      script: { nativeReplicaPreparationStatus: [] },
      pressed: "nativeReplicaPreparationStatus",
      open: async () => {
        await typeInto("Runtime family", "fam");
        await typeInto("Runtime lane", "lane");
      },
      press: () => userEvent.click(button("Load preparation status")),
      answer: [],
    },
  ],
  [
    "the journal setup",
    {
      panel: (broker) => <ReplicaPreparationPanel broker={broker} accountKey="da_1" sessionKey={0} />,
      script: { initializeNativeReplicaJournals: null },
      pressed: "initializeNativeReplicaJournals",
      open: () => typeInto("Local journal setup confirmation", "INITIALIZE LOCAL REPLICA JOURNALS"),
      press: () => userEvent.click(button("Initialize local journals")),
      answer: null,
    },
  ],
  [
    "a pairing press",
    {
      panel: (broker) => <ReplicaPairingPanel broker={broker} accountKey="da_1" sessionKey={0} journalsReady />,
      script: { nativeReplicaPairing: { state: "files", directory: "/home/ada/pairing", files: [], entries: 0 } },
      pressed: "nativeReplicaPairing",
      press: () => userEvent.click(button("Load pairing files")),
      answer: { state: "files", directory: "/home/ada/pairing", files: [], entries: 0 },
    },
  ],
  [
    "an approval press",
    {
      panel: (broker) => (
        <ReplicaApprovalPanel broker={broker} accountKey="da_1" sessionKey={0} scope={REPLICA_SCOPE} peerConsentId={PEER} />
      ),
      script: { nativeReplicaApproval: { state: "ceremonies", ceremonies: [] } },
      pressed: "nativeReplicaApproval",
      open: async () => {
        await screen.findByText("No local approval ceremonies in this scope.");
      },
      press: () => userEvent.click(button("Load approvals")),
      answer: { state: "ceremonies", ceremonies: [] },
    },
  ],
  [
    "the replica approval with OS presence",
    {
      panel: (broker) => (
        <ReplicaApprovalPanel broker={broker} accountKey="da_1" sessionKey={0} scope={REPLICA_SCOPE} peerConsentId={PEER} />
      ),
      script: {
        nativeReplicaApproval: (request: Request) =>
          request.action === "list"
            ? { state: "ceremonies", ceremonies: [approvalRecord("pending")] }
            : { state: "review", review: approvalReview },
      },
      pressed: "nativeReplicaApproval",
      open: async () => {
        await screen.findByRole("option", { name: "Choose an approval" });
        await userEvent.selectOptions(screen.getByRole("combobox", { name: "Local approval ceremony" }), "0");
        await userEvent.click(button("Resume selected approval"));
        await screen.findByText("Approve private Actor synchronization");
        await typeInto("Protected replica approval confirmation", REPLICA_PHRASES.approve);
      },
      press: () => userEvent.click(button("Approve with OS presence")),
      answer: { state: "completed", approval: approvalRecord("approved") },
    },
  ],
  [
    "an exchange press",
    {
      panel: (broker) => (
        <ReplicaExchangePanel broker={broker} accountKey="da_1" scope={REPLICA_SCOPE} peerConsentId={PEER} ceremony={ceremony} />
      ),
      script: { nativeReplicaExchange: approvalFiles("/home/ada/approvals", []) },
      pressed: "nativeReplicaExchange",
      press: () => userEvent.click(button("Load approval files")),
      answer: approvalFiles("/home/ada/approvals", []),
    },
  ],
  [
    "the protected enrollment with OS presence",
    {
      panel: (broker) => <ProtectedEnrollmentPanel broker={broker} sessionKey={0} />,
      script: {
        protectedProfileEnrollmentWorkflowStatus: null,
        startOrResumeProtectedProfileEnrollmentWorkflow: {
          contract: "corvanthel.actor-protected-profile-enrollment-workflow.v1",
          enrollmentId: "enr_1",
          localMemberId: "member.local",
          state: "pending",
          expiresAt: 1893456000,
        },
        listProtectedProfileEnrollments: [
          { enrollmentId: "enr_1", memberId: "writer.1", proposalDigest: digestRef("a"), receivedAt: 1893456000, expiresAt: FAR },
        ],
        prepareProtectedProfileEnrollment: enrollmentReview,
        approveProtectedProfileEnrollment: null,
      },
      pressed: "approveProtectedProfileEnrollment",
      open: async () => {
        await userEvent.click(button("Protect this account"));
        await userEvent.click(await screen.findByRole("button", { name: "Review" }));
        await typeInto("Protected Actor confirmation", enrollmentReview.confirmation);
      },
      press: () => userEvent.click(button("Approve with OS presence")),
      answer: {
        contract: "corvanthel.lantrove.protected-profile-enrollment-result.v1",
        state: "approved",
        enrollmentId: "enr_1",
        memberId: "writer.1",
        consentDigest: digestRef("c"),
      },
    },
  ],
  [
    "the takeover's preparation approval with OS presence",
    {
      script: {},
      pressed: "approveRecoveryPromotionPreparation",
      takeover: true,
      open: () => typeInto("Recovery preparation confirmation", "PREPARE TAKEOVER AS writer.b"),
      press: () => userEvent.click(button("Approve preparation with OS presence")),
      answer: { state: "final_review_ready", review: null },
    },
  ],
];

// The page around one press: the panel holding it, the two panels that read
// their own state again after each refresh, and a refresh like the header's.
function renderPage(row: Row) {
  const account = nativeLock();
  const takeover = nativeLock(TAKEOVER_BUSY);
  const press = deferred<unknown>();
  let armed = false;
  let approved = false;
  // The press's own call is held until the test answers it.
  const held = (name: string, answer: unknown) => (...args: unknown[]) => {
    if (armed && name === row.pressed) {
      armed = false;
      return press.promise.then((value) => {
        approved = true;
        return value;
      });
    }
    return typeof answer === "function" ? (answer as (...a: unknown[]) => unknown)(...args) : answer;
  };
  const script: Script = {
    nativePublicContactPoints: (request: Request) => (request.action === "list" ? listed : revokeReview),
    resumeRecoveryPromotionPreparation: () =>
      approved || !row.takeover ? { state: approved ? "final_review_ready" : "idle", review: null } : { state: "review", review: takeoverReview },
    approveRecoveryPromotionPreparation: null,
    pendingRecoveryPromotion: promotionReview,
    ...row.script,
  };
  const guarded: Script = {};
  for (const [name, answer] of Object.entries(script)) {
    const lock = name.includes("RecoveryPromotionPreparation") ? takeover : account;
    guarded[name] = name === "pendingRecoveryPromotion" ? answer : lock.guard(name, held(name, answer));
  }
  const scripted = scriptedBroker(guarded);
  const calls = guardedCalls();
  const broker = calls.wrap(scripted.broker);
  function Page() {
    const [refreshKey, setRefreshKey] = useState(0);
    const [opened, setOpened] = useState(false);
    return (
      <GuardedCallsContext.Provider value={calls}>
        <button type="button" onClick={() => setRefreshKey((key) => key + 1)}>
          Refresh
        </button>
        <button type="button" onClick={() => setOpened(true)}>
          Open the panel
        </button>
        {opened ? row.panel?.(broker) : null}
        <PublicContactPointsPanel broker={broker} accountKey="da_1" sessionKey={0} refreshKey={refreshKey} />
        <ActorTakeoverPanel broker={broker} sessionKey={0} refreshKey={refreshKey} />
      </GuardedCallsContext.Provider>
    );
  }
  render(<Page />);
  const count = (name: string, action?: string) =>
    scripted.calls.filter((call) => call.name === name && (action === undefined || (call.args[0] as Request)?.action === action)).length;
  const reads = () => (row.takeover ? count("resumeRecoveryPromotionPreparation") : count("nativePublicContactPoints", "list"));
  const arm = () => {
    armed = true;
  };
  // An operation the page did not start (another window's) holds the account.
  const holdOutside = () => {
    const outside = deferred<unknown>();
    void account.guard("outside", () => outside.promise)();
    return () => outside.resolve(null);
  };
  return { press, reads, arm, holdOutside, count, refused: () => [...account.refused, ...takeover.refused] };
}

const noFailureShown = () => {
  expect(screen.queryByText(FAILED)).toBeNull();
  expect(screen.queryByText("Retained operation unreadable?")).toBeNull();
  expect(screen.queryByRole("button", { name: "Set aside unreadable operation" })).toBeNull();
  expect(screen.queryByText(UNRECONCILED)).toBeNull();
};

describe("a refresh during a press", () => {
  it.each(ROWS)(
    "during %s shows no failure, keeps the reviews and what was typed, and reads once after",
    async (_case, row) => {
      const page = renderPage(row);
      // A contact-point review open with its phrase half typed.
      await userEvent.click(await screen.findByRole("button", { name: "Prepare terminal revoke" }));
      const phrase = (await screen.findByRole("textbox", { name: /to continue$/ })) as HTMLInputElement;
      await userEvent.type(phrase, "PERMANENTLY REV");
      if (row.takeover) {
        await screen.findByRole("heading", { name: "Prepare protected Actor recovery" });
      }
      await userEvent.click(button("Open the panel"));
      await row.open?.();
      await settle();
      page.arm();
      await row.press();
      const before = page.reads();
      await userEvent.click(button("Refresh"));
      await userEvent.click(button("Refresh"));
      await settle();

      noFailureShown();
      expect(phrase.isConnected).toBe(true);
      expect(phrase.value).toBe("PERMANENTLY REV");
      expect(screen.getByRole("heading", { name: "Permanently revoke account contact points" })).toBeTruthy();
      if (row.takeover) {
        expect(screen.getByRole("heading", { name: "Prepare protected Actor recovery" })).toBeTruthy();
        expect(textbox("Recovery preparation confirmation").value).toBe("PREPARE TAKEOVER AS writer.b");
      }
      // The read waits for the press.
      expect(page.reads()).toBe(before);

      await act(async () => page.press.resolve(row.answer));
      await waitFor(() => expect(page.reads()).toBe(before + 1));
      await settle();
      expect(page.reads()).toBe(before + 1);
      noFailureShown();
      expect(page.refused()).toEqual([]);
      expect(phrase.value).toBe("PERMANENTLY REV");
      await userEvent.type(phrase, "OKE PUBLIC CONTACT POINTS");
      expect(phrase.value).toBe(REVOKE_PHRASE);
    },
  );
});

describe("a read beside an operation", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // The review open with its phrase half typed, as in every row above.
  const openReview = async () => {
    await userEvent.click(await screen.findByRole("button", { name: "Prepare terminal revoke" }));
    const phrase = (await screen.findByRole("textbox", { name: /to continue$/ })) as HTMLInputElement;
    await userEvent.type(phrase, "PERMANENTLY REV");
    return phrase;
  };

  it("refused by an operation the page did not start, shows nothing and reads again after a pause", async () => {
    const page = renderPage({ script: {}, pressed: "", press: async () => undefined, answer: null });
    const phrase = await openReview();
    await settle();
    const before = page.reads();
    const release = page.holdOutside();
    vi.useFakeTimers();
    fireEvent.click(button("Refresh"));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const refusedLists = () => page.refused().filter((name) => name === "nativePublicContactPoints").length;
    const answered = () => page.reads() - refusedLists();
    expect(refusedLists()).toBeGreaterThan(0);
    expect(answered()).toBe(before);
    noFailureShown();
    expect(phrase.value).toBe("PERMANENTLY REV");
    release();
    await act(async () => vi.advanceTimersByTimeAsync(8000));
    expect(answered()).toBe(before + 1);
    const reads = page.reads();
    await act(async () => vi.advanceTimersByTimeAsync(60000));
    expect(page.reads()).toBe(reads);
    noFailureShown();
    expect(phrase.value).toBe("PERMANENTLY REV");
  });

  it.each(ROWS)("that a person starts beside %s waits for it, then answers, with nothing refused or offered to set aside", async (_case, row) => {
    const page = renderPage(row);
    await openReview();
    await userEvent.click(button("Open the panel"));
    await row.open?.();
    await settle();
    page.arm();
    await row.press();
    const before = page.count("nativePublicContactPoints", "list");
    await userEvent.click(button("Refresh contact points"));
    await settle();
    noFailureShown();
    expect(page.count("nativePublicContactPoints", "list")).toBe(before);
    await act(async () => page.press.resolve(row.answer));
    await waitFor(() => expect(page.count("nativePublicContactPoints", "list")).toBe(before + 1));
    await settle();
    noFailureShown();
    expect(page.refused()).toEqual([]);
  });
});
