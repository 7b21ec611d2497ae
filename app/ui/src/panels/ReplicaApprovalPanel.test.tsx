// @vitest-environment jsdom
import { instantText } from "../display";
import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { guardedCalls, GuardedCallsContext } from "../guardedCalls";
import { REPLICA_PHRASES } from "../replicaChecks";
import { approvalFiles, approvalReview, carrier, hex, peerApprovalPreview } from "../testing/fixtures";
import { deferred, scriptedBroker } from "../testing/scriptedBroker";
import { PAIRING_EXPIRED, PAIRING_WINDOW_MS } from "./pairingWindow";
import { APPROVAL_PROMPTING, APPROVAL_WORKING, approvalStateLabel, ReplicaApprovalPanel } from "./ReplicaApprovalPanel";

type Request = Record<string, any>;
type Native = (request: Request) => unknown;

const SCOPE = { role: "source", runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane" } as const;
const PEER = { peerConsentId: hex("9") };
const FAR = 4102444800000; // 2100-01-01 in milliseconds
const FAILED =
  "Approval operation unavailable, changed, expired, or denied. Outcome is not confirmed. Load approvals before another attempt; nothing is automatically issued, signed, or repaired.";
const SIGNING_FAILED =
  "Signing outcome unknown or denied. The native journal may remain Signing. Load approvals to reconcile; do not issue a replacement or sign again.";
const LIVE_CEREMONY =
  "A live pending, signing, or approved ceremony exists. Resume the pending record; do not issue a replacement.";
// What the page receives for a refusal of the exchange's body.
const EXCHANGE_REFUSED =
  "Native replica exchange failed or was denied. Preparation may already be reserved or sent; load preparation status and refresh its receipt before another attempt.";
// The source's sentence at the end where it approved but did not prepare.
const APPROVED_AT_END = `${PAIRING_EXPIRED} If the target prepared before the end, its preparation is of no use without this computer's: it stays an inactive preparation, activates nothing, and lapses to expired at its grant expiry.`;

const ceremony = (digit: string) => ({ ceremonyId: hex(digit), reviewDigest: hex("f") });
const record = (digit: string, state: string, expiresAt = FAR, changes: Request = {}) => ({
  ceremony: ceremony(digit),
  state,
  createdAt: expiresAt - 600000,
  expiresAt,
  expired: false,
  ...changes,
});
const review = (digit: string, intentExpiresAt = FAR, changes: Request = {}) =>
  approvalReview(ceremony(digit), PEER.peerConsentId, intentExpiresAt, changes);
const listed = (...ceremonies: unknown[]) => ({ state: "ceremonies", ceremonies });
// When an approval's intent ends, as its entry says it.
const ends = (millis: number) => instantText(millis);
// The target's approval as the source's exchange previews it.
const approvalPreview = () => peerApprovalPreview("target", FAR / 1000 - 86400);

function renderPanel(
  native: Native | undefined,
  pairingDeadline?: number,
  {
    strict = false,
    exchange = () => new Promise(() => {}),
    approvalFolderPrepared = false,
    approvalFolder = "",
    pairingEnds,
  }: {
    strict?: boolean;
    exchange?: (request: Request) => unknown;
    approvalFolderPrepared?: boolean;
    approvalFolder?: string;
    pairingEnds?: number[];
  } = {},
) {
  const scripted = scriptedBroker({
    nativeReplicaApproval: native && ((request: Request) => native(request)),
    nativeReplicaExchange: exchange,
  });
  const panel = (
    <ReplicaApprovalPanel
      broker={scripted.broker}
      accountKey="da_1"
      sessionKey={0}
      scope={SCOPE}
      peerConsentId={PEER.peerConsentId}
      pairingDeadline={pairingDeadline}
      approvalFolderPrepared={approvalFolderPrepared}
      approvalFolder={approvalFolder}
      pairingEnds={pairingEnds}
    />
  );
  const view = render(strict ? <StrictMode>{panel}</StrictMode> : panel);
  const requests = () => scripted.calls.filter((call) => call.name === "nativeReplicaApproval").map((call) => call.args[0] as Request);
  return { ...scripted, view, requests };
}

// The approval walked from the opening list through the request and the
// approval; `exchange` answers the exchange panel that opens under it.
function approving(
  pairingDeadline?: number,
  exchange?: (request: Request) => unknown,
  approvalFolderPrepared = false,
  approvalFolder = "",
) {
  let list = listed();
  return renderPanel(
    (request) => {
      switch (request.action) {
        case "list":
          return list;
        case "issue":
          list = listed(record("a", "pending"));
          return { state: "review", review: review("a") };
        case "resume":
          return { state: "review", review: review("a") };
        default:
          list = listed(record("a", "approved"));
          return { state: "completed", approval: record("a", "approved") };
      }
    },
    pairingDeadline,
    { exchange, approvalFolderPrepared, approvalFolder },
  );
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const textbox = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const choice = () => screen.getByRole("combobox", { name: "Local approval ceremony" }) as HTMLSelectElement;
const paste = async (element: HTMLElement, text: string) => {
  await userEvent.click(element);
  await userEvent.paste(text);
};
// The list the panel loads by itself when it opens, or a press's reload.
const opened = () => screen.findByRole("option", { name: "Choose an approval" });
const load = async () => {
  await userEvent.click(button("Load approvals"));
  await opened();
};
const resumeFirst = async () => {
  await opened();
  await userEvent.selectOptions(choice(), "0");
  await userEvent.click(button("Resume selected approval"));
  await screen.findByText("Approve private Actor synchronization");
};

afterEach(() => {
  vi.useRealTimers();
  sessionStorage.clear();
});

describe("approval labels", () => {
  it.each([
    ["signing, even when expired", record("a", "signing", 1, { expired: true }), "Signing outcome unresolved"],
    ["cancelled, even when expired", record("a", "cancelled", 1), "Cancelled locally"],
    ["flagged expired", record("a", "approved", FAR, { expired: true }), "Expired"],
    ["in state expired", record("a", "expired"), "Expired"],
    ["approved past its expiry", record("a", "approved", 1000), "Expired"],
    ["approved and live", record("a", "approved"), "Approved locally only"],
    ["pending and live", record("a", "pending"), "Pending review"],
  ])("labels a record %s", (_case, entry, label) => {
    expect(approvalStateLabel(entry, 2000)).toBe(label);
  });
});

describe("the local approvals to choose from", () => {
  // The scope's approvals as the journal lists them, in the order they were
  // made: those of earlier pairings ended, this pairing's live among them.
  const now = Date.now();
  const earlier = [
    record("1", "expired", now - 3_000_000, { expired: true }),
    record("2", "approved", now - 1_000_000),
    record("3", "cancelled", now - 2_000_000),
  ];
  const earlierShown = [
    `Expired, ended ${ends(now - 1_000_000)}`,
    `Cancelled locally, ended ${ends(now - 2_000_000)}`,
    `Expired, ended ${ends(now - 3_000_000)}`,
  ];
  const options = () => Array.from(choice().options).map((option) => option.textContent);
  const numbered = (labels: string[]) => labels.map((label, at) => `Approval ${at + 1}: ${label}`);

  it("are named by when each one's intent ends, newest first, the live one first", async () => {
    const live = record("4", "approved", now + 200_000);
    renderPanel(() => listed(earlier[0], earlier[1], live, earlier[2]));
    await opened();
    expect(options()).toEqual([
      "Choose an approval",
      ...numbered([`Approved locally only, ends ${ends(now + 200_000)}`, ...earlierShown]),
    ]);
  });

  it("puts the one just requested first among them, chosen", async () => {
    let list = listed(...earlier);
    renderPanel((request) => {
      if (request.action === "issue") {
        list = listed(...earlier, record("4", "pending", now + 200_000));
        return { state: "review", review: review("4", now + 200_000) };
      }
      return list;
    });
    await opened();
    await userEvent.click(button("Request approval review"));
    await screen.findByText("Approve private Actor synchronization");
    expect(options()).toEqual([
      "Choose an approval",
      ...numbered([`Pending review, ends ${ends(now + 200_000)}`, ...earlierShown]),
    ]);
    expect(choice().value).toBe("0");
  });
});

describe("an approval dated by its pairing", () => {
  const START = Date.parse("2030-01-01T00:00:00Z");
  const END = START + PAIRING_WINDOW_MS;
  // An earlier pairing of the same two computers, long over.
  const EARLIER_END = START - 1_000_000;
  // Each computer's approval is made at its own moment in the pairing's five
  // minutes, so each intent ends at its own time, after the pairing.
  const made = (digit: string, at: number) => record(digit, "approved", at + 200_000, { createdAt: at });
  const computers = {
    target: [made("1", EARLIER_END - 120_000), made("3", END - 150_000)],
    source: [made("2", EARLIER_END - 60_000), made("4", END - 110_000)],
  };

  // `now` against the pairing's end; what both computers' entries say.
  it.each<[string, number, string[]]>([
    ["before the end", END - 10_000, [`Approved locally only, ends ${ends(END)}`, `Expired, ended ${ends(EARLIER_END)}`]],
    ["past the end, before either intent ends", END + 20_000, [`Expired, ended ${ends(END)}`, `Expired, ended ${ends(EARLIER_END)}`]],
  ])("says %s the same on both computers: the pairing's end and its label", async (_case, now, shown) => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
    for (const approvals of [computers.target, computers.source]) {
      const { view } = renderPanel(() => listed(...approvals), END, { pairingEnds: [EARLIER_END, END] });
      await act(async () => {});
      await act(async () => {});
      const options = Array.from(choice().options).slice(1).map((option) => option.textContent);
      expect(options).toEqual(shown.map((label, at) => `Approval ${at + 1}: ${label}`));
      view.unmount();
    }
  });

  it("is dated by its own intent where that ends first, or where no one pairing listed holds it", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(START + 250_000);
    renderPanel(() => listed(made("5", START + 10_000), made("6", EARLIER_END - 900_000)), END);
    await act(async () => {});
    await act(async () => {});
    const options = Array.from(choice().options).slice(1).map((option) => option.textContent);
    expect(options).toEqual([
      `Approval 1: Expired, ended ${ends(START + 210_000)}`,
      `Approval 2: Expired, ended ${ends(EARLIER_END - 700_000)}`,
    ]);
  });
});

describe("protected replica approval", () => {
  it("issues, lists the new record with its review open and approves it only with the exact phrase", async () => {
    const panel = approving();
    expect(screen.getByText("Runtime: fam / lane. Local role: Source.")).toBeTruthy();
    expect(button("Request approval review").disabled).toBe(true);
    // The list loads as the panel opens.
    expect(await screen.findByText("No local approval ceremonies in this scope.")).toBeTruthy();
    // The one press issues and lists the new record: the review opens
    // with the record selected, with no resume of it.
    await userEvent.click(button("Request approval review"));
    expect(
      await screen.findByText("Approval requested, not signed. Review the pending record below before approving."),
    ).toBeTruthy();
    expect(screen.getByText("Approve private Actor synchronization")).toBeTruthy();
    expect(choice().value).toBe("0");
    expect(button("Request approval review").disabled).toBe(true);
    expect(screen.getByRole("option", { name: `Approval 1: Pending review, ends ${ends(FAR)}` })).toBeTruthy();
    expect(screen.getByText("Mode: read-only mirror. Disclosed stores: Continuity application state, Profiles.")).toBeTruthy();
    expect(screen.getByText(`sha256:${hex("4")}`).tagName).toBe("CODE");
    for (const typed of [REPLICA_PHRASES.approve.toLowerCase(), `${REPLICA_PHRASES.approve} `]) {
      await userEvent.clear(textbox("Protected replica approval confirmation"));
      await paste(textbox("Protected replica approval confirmation"), typed);
      expect(button("Approve with OS presence").disabled).toBe(true);
    }
    await userEvent.clear(textbox("Protected replica approval confirmation"));
    await paste(textbox("Protected replica approval confirmation"), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    expect(
      await screen.findByText(
        "Protected local approval recorded. No active replica, preparation send, or remote admission is established.",
      ),
    ).toBeTruthy();
    expect(panel.requests()).toEqual([
      { action: "list", scope: SCOPE },
      { action: "issue", scope: SCOPE, peer: PEER },
      { action: "list", scope: SCOPE },
      {
        action: "approve",
        scope: SCOPE,
        peer: PEER,
        ceremony: ceremony("a"),
        displayedReviewDigest: hex("f"),
        confirmation: REPLICA_PHRASES.approve,
      },
    ]);

    // The approve answer took the record's row, which stays chosen: its
    // exchange is open without a reload or a choice.
    expect(choice().disabled).toBe(false);
    expect(choice().value).toBe("0");
    expect(screen.getByRole("option", { name: `Approval 1: Approved locally only, ends ${ends(FAR)}` })).toBeTruthy();
    expect(screen.getByText("Already approved locally. Do not sign again. No active replica is implied.")).toBeTruthy();
    expect(button("Resume selected approval").disabled).toBe(true);
    expect(screen.getByRole("heading", { name: "Exchange approvals and prepare" })).toBeTruthy();
  });

  it.each([
    ["pending", record("a", "pending"), true],
    ["signing", record("a", "signing"), true],
    ["approved", record("a", "approved"), true],
    ["approved but flagged expired", record("a", "approved", FAR, { expired: true }), false],
    ["pending past its expiry", record("a", "pending", 1.6e12), false],
    ["cancelled", record("a", "cancelled"), false],
  ])("decides from a listed %s ceremony whether a new request is blocked", async (_case, entry, blocked) => {
    renderPanel(() => listed(record("b", "expired"), entry));
    await opened();
    expect(button("Request approval review").disabled).toBe(blocked);
    expect(screen.queryByText(LIVE_CEREMONY) !== null).toBe(blocked);
  });

  it.each([
    ["another ceremony", review("b")],
    ["another intent expiry", review("a", FAR - 1000)],
  ])("refuses a resumed review for %s and shows no review", async (_case, answer) => {
    renderPanel((request) => (request.action === "list" ? listed(record("a", "pending")) : { state: "review", review: answer }));
    await opened();
    await userEvent.selectOptions(choice(), "0");
    await userEvent.click(button("Resume selected approval"));
    expect((await screen.findByRole("alert")).textContent).toBe(FAILED);
    expect(screen.queryByText("Approve private Actor synchronization")).toBeNull();
    expect(choice().disabled).toBe(true);
    expect(button("Resume selected approval").disabled).toBe(true);
  });

  it("after a failed approval, leaves a signing record only to be cancelled once listed again", async () => {
    let list = listed(record("a", "pending"));
    const panel = renderPanel((request) => {
      switch (request.action) {
        case "list":
          return list;
        case "resume":
          return { state: "review", review: review("a") };
        case "approve":
          list = listed(record("a", "signing"));
          return Promise.reject(new Error("presence prompt dismissed"));
        default:
          return { state: "cancelled", approval: record("a", "cancelled") };
      }
    });
    await resumeFirst();
    await paste(textbox("Protected replica approval confirmation"), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    expect((await screen.findByRole("alert")).textContent).toBe(SIGNING_FAILED);
    expect(screen.queryByText(/presence prompt dismissed/)).toBeNull();
    expect(screen.queryByText("Approve private Actor synchronization")).toBeNull();
    expect(button("Resume selected approval").disabled).toBe(true);
    expect(textbox("Local approval cancellation confirmation").disabled).toBe(true);
    // Nothing lists again after a failed signature: the person reloads.
    expect(panel.requests().at(-1)?.action).toBe("approve");

    await load();
    await userEvent.selectOptions(choice(), "0");
    expect(screen.getByText(/^Signing outcome unresolved. This record cannot be resumed/)).toBeTruthy();
    expect(button("Resume selected approval").disabled).toBe(true);
    expect(button("Request approval review").disabled).toBe(true);
    await paste(textbox("Local approval cancellation confirmation"), "cancel replica approval");
    expect(button("Cancel local approval").disabled).toBe(true);
    await userEvent.clear(textbox("Local approval cancellation confirmation"));
    await paste(textbox("Local approval cancellation confirmation"), REPLICA_PHRASES.cancelApproval);
    await userEvent.click(button("Cancel local approval"));
    expect(
      await screen.findByText("Approval cancelled locally only. This does not revoke a remote binding or delete carrier files."),
    ).toBeTruthy();
    expect(panel.requests().at(-1)).toEqual({
      action: "cancel",
      scope: SCOPE,
      ceremony: ceremony("a"),
      confirmation: REPLICA_PHRASES.cancelApproval,
    });
    expect(screen.getByRole("option", { name: `Approval 1: Cancelled locally, ends ${ends(FAR)}` })).toBeTruthy();
    expect(textbox("Local approval cancellation confirmation").value).toBe("");
  });

  it("turns approving off, but not its phrase field, when the review's intent expires while it is shown", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const expiry = Date.parse("2030-01-01T00:00:03Z");
    const panel = renderPanel((request) =>
      request.action === "list"
        ? listed(record("a", "pending", expiry))
        : { state: "review", review: review("a", expiry) },
    );
    await act(async () => {});
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => fireEvent.click(button("Resume selected approval")));
    fireEvent.change(textbox("Protected replica approval confirmation"), { target: { value: REPLICA_PHRASES.approve } });
    expect(button("Approve with OS presence").disabled).toBe(false);
    expect(screen.getByText("Approval intent expiry: Jan 1, 2030, 00:00:03 UTC")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(button("Approve with OS presence").disabled).toBe(true);
    expect((textbox("Protected replica approval confirmation") as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByText("This review is expired or no longer signable. Load approvals again.")).toBeTruthy();
    expect(screen.getByRole("option", { name: `Approval 1: Expired, ended ${ends(expiry)}` })).toBeTruthy();
    expect(panel.requests()).toHaveLength(2);
  });

  it("drops an answer that arrives after the adapter changed", async () => {
    const pending = deferred<unknown>();
    const panel = renderPanel(() => pending.promise);
    expect(await screen.findByText(/^Waiting for the native approval operation/)).toBeTruthy();
    const next = scriptedBroker({ nativeReplicaApproval: () => listed() });
    panel.view.rerender(
      <ReplicaApprovalPanel broker={next.broker} accountKey="da_1" sessionKey={0} scope={SCOPE} peerConsentId={PEER.peerConsentId} />,
    );
    await act(async () => pending.resolve(listed(record("a", "pending"))));
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.queryByText(/^Waiting for the native approval operation/)).toBeNull();
    await userEvent.click(button("Load approvals"));
    expect(await screen.findByText("No local approval ceremonies in this scope.")).toBeTruthy();
  });

  it("says so and starts nothing when the adapter lacks the action", async () => {
    const panel = renderPanel(undefined);
    await act(async () => {});
    expect(panel.calls).toEqual([]);
    expect(screen.getByText("Protected native approval is unavailable on this host.")).toBeTruthy();
    expect(button("Load approvals").disabled).toBe(true);
    expect(button("Request approval review").disabled).toBe(true);
  });
});

describe("the presence prompt while a press runs", () => {
  // Only the approval signs under presence; a list load, a resume or a
  // cancellation says it waits and asks for no prompt.
  it.each([
    ["a list load", "list", async () => userEvent.click(button("Load approvals")), APPROVAL_WORKING],
    ["a resume", "resume", async () => userEvent.click(button("Resume selected approval")), APPROVAL_WORKING],
    [
      "a cancellation",
      "cancel",
      async () => {
        await paste(textbox("Local approval cancellation confirmation"), REPLICA_PHRASES.cancelApproval);
        await userEvent.click(button("Cancel local approval"));
      },
      APPROVAL_WORKING,
    ],
    [
      "an approval",
      "approve",
      async () => {
        await userEvent.click(button("Resume selected approval"));
        await screen.findByText("Approve private Actor synchronization");
        await paste(textbox("Protected replica approval confirmation"), REPLICA_PHRASES.approve);
        await userEvent.click(button("Approve with OS presence"));
      },
      APPROVAL_PROMPTING,
    ],
  ])("%s, while it runs, says what it waits for", async (_case, held, press, said) => {
    let loads = 0;
    const holding = deferred<unknown>();
    renderPanel((request: Request) => {
      if (request.action === "list" && (held !== "list" || ++loads === 1)) {
        return listed(record("a", "pending"));
      }
      if (request.action === "resume" && held !== "resume") {
        return { state: "review", review: review("a") };
      }
      return holding.promise;
    });
    await opened();
    await userEvent.selectOptions(choice(), "0");
    await press();
    const line = () => screen.getAllByRole("status").find((status) => status.textContent?.startsWith("Waiting"))?.textContent;
    expect(line()).toBe(said);
  });
});

describe("a press that waits its turn", () => {
  const PROMPT = APPROVAL_PROMPTING;
  const WAITING = "Waiting for the running operation to finish; this one starts after it.";

  // The approval pressed while `held` holds the page's guarded calls (or while
  // none does): it asks for a prompt only once its own call runs.
  it.each([
    ["behind another operation, says it waits for it, then asks for the prompt", true],
    ["with nothing running, asks for the prompt at once", false],
  ])("%s", async (_case, held) => {
    const other = deferred<unknown>();
    const approving = deferred<unknown>();
    const scripted = scriptedBroker({
      nativeReplicaApproval: (request: Request) =>
        request.action === "list"
          ? listed(record("a", "pending"))
          : request.action === "resume"
            ? { state: "review", review: review("a") }
            : approving.promise,
      nativeReplicaPreparationStatus: () => other.promise,
    });
    const calls = guardedCalls();
    const broker = calls.wrap(scripted.broker);
    render(
      <GuardedCallsContext.Provider value={calls}>
        <ReplicaApprovalPanel broker={broker} accountKey="da_1" sessionKey={0} scope={SCOPE} peerConsentId={PEER.peerConsentId} />
      </GuardedCallsContext.Provider>,
    );
    await resumeFirst();
    await paste(textbox("Protected replica approval confirmation"), REPLICA_PHRASES.approve);
    if (held) {
      void broker.nativeReplicaPreparationStatus!({});
    }
    await userEvent.click(button("Approve with OS presence"));
    const line = () => screen.getAllByRole("status").find((status) => status.textContent?.startsWith("Waiting"))?.textContent;
    expect(line()).toBe(held ? WAITING : PROMPT);
    // Held, the approval has not reached the native side yet.
    expect(scripted.calls.at(-1)?.name).toBe(held ? "nativeReplicaPreparationStatus" : "nativeReplicaApproval");
    await act(async () => other.resolve([]));
    expect(line()).toBe(PROMPT);
    await act(async () => approving.resolve({ state: "completed", approval: record("a", "approved") }));
    expect(line()).toBeUndefined();
  });
});

describe("a load while the exchange prepares", () => {
  const PREPARED_LINE =
    "Local preparation observation: prepared. This is not an active replica. Load preparation status and refresh its receipt to reconcile.";
  const WAITING = "Waiting for the running operation to finish; this one starts after it.";

  // The pairing's approved ceremony, made in its five minutes, chosen with its
  // exchange open and the target's approval previewed; "Load approvals" is
  // pressed while the exchange's prepare is pending. With the page's turns the
  // load waits for the prepare; without them its list answers first.
  it.each([
    ["waits its turn behind the prepare", true],
    ["answers before the prepare does", false],
  ])("keeps the ceremony chosen and its exchange with what it prepared, where the load %s", async (_case, turns) => {
    const deadline = Date.now() + 200_000;
    const approvedHere = record("a", "approved", deadline + 60_000, { createdAt: deadline - 150_000 });
    const preparing = deferred<unknown>();
    const scripted = scriptedBroker({
      nativeReplicaApproval: () => listed(record("b", "expired"), approvedHere),
      nativeReplicaExchange: (request: Request) => {
        if (request.action === "preview_peer_approval") return approvalPreview();
        if (request.action === "prepare") return preparing.promise;
        return approvalFiles("/home/ada/approvals", [carrier("c")]);
      },
    });
    const calls = guardedCalls();
    const broker = turns ? calls.wrap(scripted.broker) : scripted.broker;
    render(
      <GuardedCallsContext.Provider value={calls}>
        <ReplicaApprovalPanel
          broker={broker}
          accountKey="da_1"
          sessionKey={0}
          scope={SCOPE}
          peerConsentId={PEER.peerConsentId}
          pairingDeadline={deadline}
        />
      </GuardedCallsContext.Provider>,
    );
    await opened();
    await userEvent.selectOptions(choice(), "1");
    await paste(await screen.findByRole("textbox", { name: "Read-only preparation confirmation" }), REPLICA_PHRASES.prepare);
    await userEvent.click(button("Prepare inactive replica"));
    await userEvent.click(button("Load approvals"));
    if (turns) expect(screen.getByText(WAITING)).toBeTruthy();
    const exchange = () => screen.queryByRole("region", { name: "Exchange approvals and prepare" });
    expect(exchange()).not.toBeNull();
    await act(async () =>
      preparing.resolve({
        state: "preparation",
        operation: `sha256:${hex("1")}`,
        localRole: "source",
        lifecycle: "prepared",
        expiresAt: FAR / 1000,
      }),
    );
    await act(async () => {});
    expect(screen.queryByText(WAITING)).toBeNull();
    expect(scripted.calls.filter((call) => call.name === "nativeReplicaApproval")).toHaveLength(2);
    expect(choice().value).toBe("1");
    expect(choice().disabled).toBe(false);
    expect(within(exchange()!).getByText(/^Preparation was attempted\./)).toBeTruthy();
    expect(within(exchange()!).getByText(PREPARED_LINE)).toBeTruthy();
    expect(screen.queryByText(LIVE_CEREMONY)).toBeNull();
    expect(button("Request approval review").disabled).toBe(true);
    expect(screen.queryByRole("alert")).toBeNull();
    // Not chosen, it is still the ceremony this pairing prepared with.
    await userEvent.selectOptions(choice(), "");
    expect(screen.queryByText(LIVE_CEREMONY)).toBeNull();
    expect(button("Request approval review").disabled).toBe(true);
  });
});

describe("fewer presses", () => {
  const RECORDED =
    "Protected local approval recorded. No active replica, preparation send, or remote admission is established.";
  const NOT_LOADED = "Load approvals for this account and scope before requesting or signing.";
  const exchangeHeading = () => screen.queryByRole("heading", { name: "Exchange approvals and prepare" });

  it.each([
    ["as mounted", false],
    ["under development's double mount", true],
  ])("lists once by itself when it opens %s", async (_case, strict) => {
    const panel = renderPanel(() => listed(record("a", "pending")), undefined, { strict });
    await opened();
    await act(async () => {});
    expect(panel.requests()).toEqual([{ action: "list", scope: SCOPE }]);
    expect(choice().disabled).toBe(false);
    expect(screen.queryByText(NOT_LOADED)).toBeNull();
  });

  it("sends no second list while the opening one runs, and a failed opening is reloaded by the press", async () => {
    const opening = deferred<unknown>();
    let lists = 0;
    const panel = renderPanel(() => (++lists === 1 ? opening.promise : listed()));
    await screen.findByText(/^Waiting for the native approval operation/);
    expect(button("Load approvals").disabled).toBe(true);
    fireEvent.click(button("Load approvals"));
    expect(panel.requests()).toHaveLength(1);
    await act(async () => opening.reject(new Error("unavailable")));
    expect(screen.getByRole("alert").textContent).toBe(FAILED);
    expect(screen.getByText(NOT_LOADED)).toBeTruthy();
    await userEvent.click(button("Load approvals"));
    expect(await screen.findByText("No local approval ceremonies in this scope.")).toBeTruthy();
    expect(panel.requests()).toHaveLength(2);
  });

  // What the approve answers beside the records the panel holds, and the
  // record then chosen with its exchange open, or none where the answer fails
  // its check. No list is sent after the approval. The list goes newest first
  // by each intent's end: "c", "a", "b".
  const beside = [record("b", "expired", FAR - 1000), record("a", "pending"), record("c", "cancelled", FAR + 1000)];
  it.each([
    ["this record approved, alone", [record("a", "pending")], record("a", "approved"), "0"],
    ["this record approved, among others", beside, record("a", "approved"), "1"],
    ["another record approved", beside, record("b", "approved"), null],
    ["this record still pending", beside, record("a", "pending"), null],
  ])("after approving, with the answer %s", async (_case, held, answer, chosen) => {
    const panel = renderPanel((request) => {
      if (request.action === "list") return listed(...held);
      if (request.action === "resume") return { state: "review", review: review("a") };
      return { state: "completed", approval: answer };
    });
    await opened();
    await userEvent.selectOptions(choice(), screen.getByRole("option", { name: /^Approval \d: Pending review/ }));
    await userEvent.click(button("Resume selected approval"));
    await screen.findByText("Approve private Actor synchronization");
    await paste(textbox("Protected replica approval confirmation"), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    if (chosen !== null) {
      expect(await screen.findByText(RECORDED)).toBeTruthy();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByRole("option", { name: `Approval ${Number(chosen) + 1}: Approved locally only, ends ${ends(FAR)}` })).toBeTruthy();
      expect(screen.getAllByRole("option")).toHaveLength(held.length + 1);
    } else {
      // An answer that fails its check is a signature of unknown outcome.
      expect((await screen.findByRole("alert")).textContent).toBe(SIGNING_FAILED);
      expect(screen.queryByText(RECORDED)).toBeNull();
    }
    expect(panel.requests().map((request) => request.action)).toEqual(["list", "resume", "approve"]);
    if (chosen !== null) expect(choice().value).toBe(chosen);
    expect(choice().disabled).toBe(chosen === null);
    expect(screen.queryByText(NOT_LOADED) === null).toBe(chosen !== null);
    expect(exchangeHeading() !== null).toBe(chosen !== null);
  });
});

describe("the time left", () => {
  // Minutes and seconds on screen, and the instant they count down to.
  const timer = () => screen.getByRole("timer").textContent;

  it.each([
    ["the pairing ends first", Date.parse("2030-01-01T00:04:10Z"), Date.parse("2030-01-01T00:09:00Z"), "4:10", "4:09", "Jan 1, 2030, 00:04:10 UTC"],
    ["the intent ends first", Date.parse("2030-01-01T00:04:10Z"), Date.parse("2030-01-01T00:02:05Z"), "2:05", "2:04", "Jan 1, 2030, 00:02:05 UTC"],
  ])("counts down to the earlier deadline when %s, in the approval and its exchange", async (_case, pairingEnd, intentEnd, left, tick, until) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    let list = listed(record("a", "pending", intentEnd));
    renderPanel((request) => {
      if (request.action === "approve") {
        list = listed(record("a", "approved", intentEnd));
        return { state: "completed", approval: record("a", "approved", intentEnd) };
      }
      return request.action === "list" ? list : { state: "review", review: review("a", intentEnd) };
    }, pairingEnd);
    const press = (name: string) => act(async () => fireEvent.click(button(name)));
    // Before any approval record, the pairing's end alone counts.
    expect(timer()).toBe("Time left for both approvals and their exchange: 4:10 (until Jan 1, 2030, 00:04:10 UTC).");
    await act(async () => {});
    fireEvent.change(choice(), { target: { value: "0" } });
    await press("Resume selected approval");
    expect(timer()).toBe(`Time left for both approvals and their exchange: ${left} (until ${until}).`);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(timer()).toBe(`Time left for both approvals and their exchange: ${tick} (until ${until}).`);
    fireEvent.change(textbox("Protected replica approval confirmation"), { target: { value: REPLICA_PHRASES.approve } });
    await press("Approve with OS presence");
    const exchange = screen.getByRole("region", { name: "Exchange approvals and prepare" });
    expect(within(exchange).getByRole("timer").textContent).toBe(
      `Time left for both approvals and their exchange: ${tick} (until ${until}).`,
    );
  });
});

describe("requesting a review", () => {
  it.each([
    ["the new record is not listed", listed(), review("a")],
    ["the issued review has another intent expiry than the listed record", listed(record("a", "pending")), review("a", FAR - 1000)],
    ["the issued record is listed as no longer pending", listed(record("a", "signing")), review("a")],
  ])("shows no review and asks for a load when %s", async (_case, list, issued) => {
    let lists = 0;
    renderPanel((request) => {
      if (request.action === "issue") return { state: "review", review: issued };
      return ++lists > 1 ? list : listed();
    });
    await screen.findByText("No local approval ceremonies in this scope.");
    await userEvent.click(button("Request approval review"));
    expect((await screen.findByRole("alert")).textContent).toBe(FAILED);
    expect(screen.queryByText("Approve private Actor synchronization")).toBeNull();
    expect(screen.getByText("Load approvals for this account and scope before requesting or signing.")).toBeTruthy();
  });
});

describe("after a successful press", () => {
  it("says nothing of another ceremony under a successful request or approval, and says it where a request is refused", async () => {
    approving();
    await screen.findByText("No local approval ceremonies in this scope.");
    await userEvent.click(button("Request approval review"));
    await screen.findByText("Approve private Actor synchronization");
    expect(screen.queryByText(LIVE_CEREMONY)).toBeNull();
    await paste(textbox("Protected replica approval confirmation"), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    await screen.findByText(/^Protected local approval recorded\./);
    expect(screen.queryByText(LIVE_CEREMONY)).toBeNull();
    // Listed again, the approved record stays chosen with its exchange: it
    // blocks a new request without being called another live ceremony.
    await load();
    expect(choice().value).toBe("0");
    expect(screen.getByRole("heading", { name: "Exchange approvals and prepare" })).toBeTruthy();
    expect(screen.queryByText(LIVE_CEREMONY)).toBeNull();
    expect(button("Request approval review").disabled).toBe(true);
    // With nothing chosen it is one this panel is not working on.
    await userEvent.selectOptions(choice(), "");
    expect(screen.getByText(LIVE_CEREMONY)).toBeTruthy();
    expect(button("Request approval review").disabled).toBe(true);
  });

  it.each([
    ["prepares the folder", false, "prepare_files"],
    ["lists the folder this page prepared before", true, "list_files"],
  ])("writes the approval file into the exchange folder as the exchange opens, and names it with a copy press: it %s", async (_case, prepared, first) => {
    const exchanged: Request[] = [];
    const path = `/home/ada/approvals/${carrier("c")}`;
    approving(
      undefined,
      (request) => {
        exchanged.push(request);
        return request.action === "export_approval"
          ? { state: "exported", path }
          : approvalFiles("/home/ada/approvals", []);
      },
      prepared,
    );
    await screen.findByText("No local approval ceremonies in this scope.");
    await userEvent.click(button("Request approval review"));
    await paste(await screen.findByRole("textbox", { name: "Protected replica approval confirmation" }), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    expect(await screen.findByText(`Exported approval: ${path}`)).toBeTruthy();
    expect(button("Copy exported approval path")).toBeTruthy();
    expect(screen.getByText("Approval folder: /home/ada/approvals")).toBeTruthy();
    expect(exchanged).toEqual([
      { action: first, scope: SCOPE, peer: PEER },
      { action: "export_approval", scope: SCOPE, peer: PEER, localCeremony: ceremony("a") },
    ]);
  });
});

describe("the files the exchange previews as this pairing's", () => {
  // The pairing began 100 s ago by the target's clock; by this computer's
  // clock the files came in 70 s and 30 s after that, and a minute before it
  // (a clock stepped back, or a file system stamping by another clock).
  const DEADLINE = Date.now() + PAIRING_WINDOW_MS - 100_000;
  const START = DEADLINE - PAIRING_WINDOW_MS;
  const incoming = [
    { name: carrier("a"), arrivedAt: START + 70_000 },
    { name: carrier("b"), arrivedAt: START + 30_000 },
    { name: carrier("c"), arrivedAt: START - 60_000 },
  ];
  it("are those the listing for this pairing offers, in its order, whatever their times", async () => {
    const previewed: string[] = [];
    const listings: Array<Record<string, unknown>> = [];
    approving(
      DEADLINE,
      (request) => {
        if (request.action === "export_approval") return { state: "exported", path: `/home/ada/approvals/${carrier("f")}` };
        if (request.action !== "preview_peer_approval") {
          listings.push(request);
          return approvalFiles("/home/ada/approvals", [...incoming.map((file) => file.name), carrier("d")].sort(), incoming);
        }
        previewed.push(request.fileName);
        return Promise.reject(new Error("expired"));
      },
      true,
    );
    await screen.findByText("No local approval ceremonies in this scope.");
    await userEvent.click(button("Request approval review"));
    await paste(await screen.findByRole("textbox", { name: "Protected replica approval confirmation" }), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    await screen.findByText(`Exported approval: /home/ada/approvals/${carrier("f")}`);
    // Every one refused, the opening says so once it has tried them all.
    await screen.findByText("No file has been previewed as the target's approval for this pairing yet.");
    expect(previewed).toEqual(incoming.map((file) => file.name));
    // The listing names the pairing, whose files it tells by what they hold.
    expect(listings.map((request) => request.peer)).toEqual([PEER]);
  });
});

describe("a refused approval folder", () => {
  it("names the folder this page prepared where the exchange's opening is refused, with what to do", async () => {
    approving(
      undefined,
      () => Promise.reject(new Error("Native replica exchange failed or was denied.")),
      true,
      "/home/ada/approvals",
    );
    await screen.findByText("No local approval ceremonies in this scope.");
    await userEvent.click(button("Request approval review"));
    await paste(await screen.findByRole("textbox", { name: "Protected replica approval confirmation" }), REPLICA_PHRASES.approve);
    await userEvent.click(button("Approve with OS presence"));
    expect(
      (await screen.findByText(/^The approval folder \/home\/ada\/approvals may be what was refused/)).textContent,
    ).toContain("chmod 600 <file>");
  });
});

describe("at the pairing's end", () => {
  it("takes away every press that needs the pairing, keeps loading and cancelling, and says once that both computers start again", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const end = Date.parse("2030-01-01T00:00:03Z");
    const panel = renderPanel(
      (request) => (request.action === "list" ? listed(record("a", "pending")) : { state: "review", review: review("a") }),
      end,
    );
    await act(async () => {});
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => fireEvent.click(button("Resume selected approval")));
    fireEvent.change(textbox("Protected replica approval confirmation"), { target: { value: REPLICA_PHRASES.approve } });
    expect(button("Approve with OS presence").disabled).toBe(false);
    await act(async () => vi.advanceTimersByTime(3000));
    for (const name of ["Approve with OS presence", "Resume selected approval", "Request approval review"]) {
      expect(screen.queryByRole("button", { name }), name).toBeNull();
    }
    expect(screen.queryByRole("textbox", { name: "Protected replica approval confirmation" })).toBeNull();
    expect(screen.queryByText("Approve private Actor synchronization")).toBeNull();
    expect(button("Load approvals").disabled).toBe(false);
    expect(textbox("Local approval cancellation confirmation").disabled).toBe(false);
    expect(screen.getAllByText(PAIRING_EXPIRED)).toHaveLength(1);
    expect(screen.queryByText("This review is expired or no longer signable. Load approvals again.")).toBeNull();
    expect(panel.requests().map((request) => request.action)).toEqual(["list", "resume"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says it once, in the exchange open under the approval", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    renderPanel(
      () => listed(record("a", "approved")),
      Date.parse("2030-01-01T00:00:03Z"),
      { exchange: () => approvalFiles("/home/ada/approvals", []) },
    );
    await act(async () => {});
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => {});
    const exchange = screen.getByRole("region", { name: "Exchange approvals and prepare" });
    await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.getAllByText(APPROVED_AT_END)).toHaveLength(1);
    expect(within(exchange).getByText(APPROVED_AT_END)).toBeTruthy();
  });

  it("keeps the exchange of a preparation made here open past the approval's own end, through a reload, saying what comes next", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    // The approval's intent ends with the pairing.
    const end = Date.parse("2030-01-01T00:00:03Z");
    renderPanel(
      () => listed(record("a", "approved", end)),
      end,
      {
        exchange: (request) => {
          if (request.action === "preview_peer_approval") return approvalPreview();
          if (request.action === "prepare") {
            return { state: "preparation", operation: `sha256:${hex("1")}`, localRole: "source", lifecycle: "prepared", expiresAt: FAR / 1000 };
          }
          return approvalFiles("/home/ada/approvals", [carrier("c")]);
        },
      },
    );
    await act(async () => {});
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => {});
    await act(async () => {});
    fireEvent.change(textbox("Read-only preparation confirmation"), { target: { value: REPLICA_PHRASES.prepare } });
    await act(async () => fireEvent.click(button("Prepare inactive replica")));
    // A reload of the approvals opens the exchange afresh: it still knows.
    await act(async () => fireEvent.click(button("Load approvals")));
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => {});
    await act(async () => vi.advanceTimersByTime(3000));
    const exchange = screen.getByRole("region", { name: "Exchange approvals and prepare" });
    expect(within(exchange).getByText(/^The pairing has ended after this computer's preparation \(local observation: prepared\)/)).toBeTruthy();
    expect(screen.queryByText(PAIRING_EXPIRED)).toBeNull();
  });

  it("takes the request away once the pairing has ended", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:10Z"));
    renderPanel(() => listed(), Date.parse("2030-01-01T00:00:05Z"));
    await act(async () => {});
    expect(screen.getByText("No local approval ceremonies in this scope.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Request approval review" })).toBeNull();
    expect(screen.getByText(PAIRING_EXPIRED)).toBeTruthy();
  });
});

describe("a page opened anew after the pairing's end", () => {
  const START = Date.parse("2030-01-01T00:00:00Z");
  const END = START + PAIRING_WINDOW_MS;
  const PREPARED =
    "The pairing has ended after this computer's preparation (local observation: prepared). If the target prepared too, next load each computer's preparation status and refresh its receipt: Native replica preparation status for source / fam / lane. If the target did not prepare before the end, both computers start again: Start target pairing on the target, then join it on the source; this computer's preparation is of no use without the target's: it stays an inactive preparation, activates nothing, and lapses to expired at its grant expiry.";
  // An approved record made `at`, whose intent ends with the pairing.
  const approved = (digit: string, at: number) => record(digit, "approved", END, { createdAt: at });
  const preparations = (...lifecycles: string[]) => ({
    state: "retained",
    preparations: lifecycles.map((lifecycle, index) => ({
      operation: `sha256:${hex(String(index + 1))}`,
      localRole: "source",
      lifecycle,
      expiresAt: FAR / 1000,
    })),
  });
  // The panel mounted past the end over what the journals hold: `listed` the
  // approvals, `journal` what each ceremony retains. A request naming the
  // pairing is refused, as by a native side whose pairing journal no longer
  // confirms it: past the end the page needs none.
  const reopened = async (listed_: unknown[], journal: Record<string, unknown>) => {
    vi.useFakeTimers();
    vi.setSystemTime(END + 60000);
    const panel = renderPanel(
      () => listed(...listed_),
      END,
      {
        exchange: (request) =>
          request.action === "list_retained"
            ? journal[request.localCeremony.ceremonyId] ?? preparations()
            : request.peer !== undefined
              ? Promise.reject(new Error(EXCHANGE_REFUSED))
              : approvalFiles("/home/ada/approvals", []),
      },
    );
    await act(async () => {});
    await act(async () => {});
    const retainedAsked = () =>
      panel.calls
        .filter((call) => call.name === "nativeReplicaExchange" && (call.args[0] as Request).action === "list_retained")
        .map((call) => (call.args[0] as Request).localCeremony?.ceremonyId);
    const said = () =>
      screen
        .getAllByRole("status")
        .filter((line) => line.classList.contains("time-left"))
        .map((line) => line.textContent);
    return { retainedAsked, said };
  };

  it.each<[string, unknown[], Record<string, unknown>, string | null, string]>([
    [
      "says the preparation the journal retains for this pairing's approval",
      [approved("a", START + 90000)],
      { [hex("a")]: preparations("prepared") },
      hex("a"),
      PREPARED,
    ],
    [
      "says the latest one's observation where it retains several",
      [approved("a", START + 90000)],
      { [hex("a")]: preparations("unknown", "prepared") },
      hex("a"),
      PREPARED,
    ],
    [
      "says both computers start again where it retains none, and that a target's lone preparation is of no use",
      [approved("a", START + 90000)],
      {},
      hex("a"),
      APPROVED_AT_END,
    ],
    [
      "reads this pairing's approval, not an earlier pairing's listed beside it",
      [approved("b", START - 5000), approved("a", START + 90000)],
      { [hex("b")]: preparations("prepared") },
      hex("a"),
      APPROVED_AT_END,
    ],
    [
      "says both computers start again over only an earlier pairing's prepared approval",
      [approved("b", START - 5000)],
      { [hex("b")]: preparations("prepared") },
      null,
      PAIRING_EXPIRED,
    ],
    [
      "reads no journal where another pairing's approval shares the five minutes, rather than guess",
      [approved("a", START + 90000), approved("b", START + 100000)],
      { [hex("a")]: preparations("prepared"), [hex("b")]: preparations("prepared") },
      null,
      PAIRING_EXPIRED,
    ],
  ])("%s", async (_case, approvals, journal, asked, shown) => {
    const { retainedAsked, said } = await reopened(approvals, journal);
    expect(said()).toEqual([shown]);
    expect(retainedAsked()).toEqual(asked === null ? [] : [asked]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // A reload soon after the end lists this pairing's ceremony, whose intent
  // outlives the pairing by a minute and a half, with nothing chosen.
  it.each<[string, string, number, boolean]>([
    ["calls an approved one live before the end, where it blocks a request", "approved", -10000, true],
    ["does not call an approved one live past the end", "approved", 1000, false],
    ["does not call a pending one live past the end", "pending", 1000, false],
  ])("%s", async (_case, state, at, shown) => {
    vi.useFakeTimers();
    vi.setSystemTime(END + at);
    renderPanel(
      () => listed(record("a", state, END + 90000, { createdAt: START + 90000 })),
      END,
      { exchange: () => preparations() },
    );
    await act(async () => {});
    await act(async () => {});
    expect(screen.queryByText(LIVE_CEREMONY) !== null).toBe(shown);
  });

  it("reads, through a reload, the approval made on this page beside another pairing's in the same five minutes", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(START + 90000);
    let list = listed();
    const first = renderPanel(
      (request) => {
        switch (request.action) {
          case "list":
            return list;
          case "issue":
            list = listed(record("a", "pending", END, { createdAt: START + 90000 }));
            return { state: "review", review: review("a", END) };
          default:
            return { state: "completed", approval: approved("a", START + 90000) };
        }
      },
      END,
      { exchange: () => approvalFiles("/home/ada/approvals", []) },
    );
    await act(async () => {});
    await act(async () => fireEvent.click(button("Request approval review")));
    fireEvent.change(textbox("Protected replica approval confirmation"), { target: { value: REPLICA_PHRASES.approve } });
    await act(async () => fireEvent.click(button("Approve with OS presence")));
    expect(screen.getByText(/^Protected local approval recorded\./)).toBeTruthy();
    first.view.unmount();

    const { retainedAsked, said } = await reopened([approved("a", START + 90000), approved("b", START + 100000)], {
      [hex("a")]: preparations("prepared"),
    });
    expect(retainedAsked()).toEqual([hex("a")]);
    expect(said()).toEqual([PREPARED]);
  });

  it("opens the exchange of the retained preparation when chosen, saying it there once, and nothing of a refusal", async () => {
    const { said } = await reopened([approved("a", START + 90000)], { [hex("a")]: preparations("prepared") });
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => {});
    await act(async () => {});
    const exchange = screen.getByRole("region", { name: "Exchange approvals and prepare" });
    expect(said()).toEqual([PREPARED]);
    expect(within(exchange).getByText(/^The pairing has ended after this computer's preparation/)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/may be what was refused/)).toBeNull();
  });

  it("says what the journal retains in the exchange that stays open as the end passes", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(END - 3000);
    // The approval's intent outlives the pairing, so its exchange stays open.
    renderPanel(
      () => listed(record("a", "approved", END + 60000, { createdAt: START + 90000 })),
      END,
      {
        exchange: (request) =>
          request.action === "list_retained"
            ? preparations("prepared")
            : approvalFiles("/home/ada/approvals", []),
      },
    );
    await act(async () => {});
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => {});
    const exchange = screen.getByRole("region", { name: "Exchange approvals and prepare" });
    await act(async () => vi.advanceTimersByTime(3000));
    await act(async () => {});
    expect(within(exchange).getByText(/^The pairing has ended after this computer's preparation \(local observation: prepared\)/)).toBeTruthy();
    expect(screen.queryByText(PAIRING_EXPIRED)).toBeNull();
  });
});
