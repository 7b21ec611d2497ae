// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { REPLICA_PHRASES } from "../replicaChecks";
import { hex } from "../testing/fixtures";
import { deferred, scriptedBroker } from "../testing/scriptedBroker";
import { approvalStateLabel, ReplicaApprovalPanel } from "./ReplicaApprovalPanel";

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

const ceremony = (digit: string) => ({ ceremonyId: hex(digit), reviewDigest: hex("f") });
const record = (digit: string, state: string, expiresAt = FAR, changes: Request = {}) => ({
  ceremony: ceremony(digit),
  state,
  createdAt: expiresAt - 600000,
  expiresAt,
  expired: false,
  ...changes,
});
const review = (digit: string, intentExpiresAt = FAR, changes: Request = {}) => ({
  ceremony: ceremony(digit),
  peer: PEER,
  localRole: "source",
  title: "Approve private Actor synchronization",
  risk: "high",
  sourceActorRealm: "realm-a",
  sourceOrigin: "https://source.example",
  sourceControllerFingerprint: `sha256:${hex("1")}`,
  sourceApplicationFingerprint: `sha256:${hex("2")}`,
  targetActorRealm: "realm-b",
  targetOrigin: "https://target.example",
  targetControllerFingerprint: `sha256:${hex("3")}`,
  targetApplicationFingerprint: `sha256:${hex("4")}`,
  stores: ["continuity_application_state", "profiles"],
  mode: "read-only-mirror",
  runtimeFamilyId: "fam",
  runtimeNetworkLaneId: "lane",
  replicaExpiresAt: Math.floor(intentExpiresAt / 1000) + 86400,
  intentExpiresAt,
  ...changes,
});
const listed = (...ceremonies: unknown[]) => ({ state: "ceremonies", ceremonies });

function renderPanel(native: Native | undefined) {
  const scripted = scriptedBroker({
    nativeReplicaApproval: native && ((request: Request) => native(request)),
    nativeReplicaExchange: () => new Promise(() => {}),
  });
  const view = render(
    <ReplicaApprovalPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} scope={SCOPE} peerConsentId={PEER.peerConsentId} />,
  );
  const requests = () => scripted.calls.filter((call) => call.name === "nativeReplicaApproval").map((call) => call.args[0] as Request);
  return { ...scripted, view, requests };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const textbox = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const choice = () => screen.getByRole("combobox", { name: "Local approval ceremony" }) as HTMLSelectElement;
const paste = async (element: HTMLElement, text: string) => {
  await userEvent.click(element);
  await userEvent.paste(text);
};
const load = async () => {
  await userEvent.click(button("Load approvals"));
  await screen.findByRole("option", { name: "Choose an approval" });
};
const resumeFirst = async () => {
  await load();
  await userEvent.selectOptions(choice(), "0");
  await userEvent.click(button("Resume selected approval"));
  await screen.findByText("Approve private Actor synchronization");
};

afterEach(() => {
  vi.useRealTimers();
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

describe("protected replica approval", () => {
  it("issues, resumes the listed record and approves it only with the exact phrase", async () => {
    let list = listed();
    const panel = renderPanel((request) => {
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
    });
    expect(screen.getByText("Runtime: fam / lane. Local role: Source.")).toBeTruthy();
    expect(button("Request approval review").disabled).toBe(true);
    await userEvent.click(button("Load approvals"));
    expect(await screen.findByText("No local approval ceremonies in this scope.")).toBeTruthy();
    await userEvent.click(button("Request approval review"));
    expect(
      await screen.findByText(
        "Approval requested, not signed. Load approvals and resume the exact pending record before approving.",
      ),
    ).toBeTruthy();
    expect(screen.queryByText("Approve private Actor synchronization")).toBeNull();
    expect(button("Request approval review").disabled).toBe(true);

    await resumeFirst();
    expect(screen.getByRole("option", { name: "Approval 1: Pending review" })).toBeTruthy();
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
    expect(panel.requests().slice(1)).toEqual([
      { action: "issue", scope: SCOPE, peer: PEER },
      { action: "list", scope: SCOPE },
      { action: "resume", scope: SCOPE, peer: PEER, ceremony: ceremony("a") },
      {
        action: "approve",
        scope: SCOPE,
        peer: PEER,
        ceremony: ceremony("a"),
        displayedReviewDigest: hex("f"),
        confirmation: REPLICA_PHRASES.approve,
      },
    ]);

    // The list is no longer current: the record shows approved, its choice is
    // off and the exchange opens only after another load.
    expect(screen.getByRole("option", { name: "Approval 1: Approved locally only" })).toBeTruthy();
    expect(choice().disabled).toBe(true);
    expect(screen.queryByRole("heading", { name: "Exchange approvals and prepare" })).toBeNull();
    await load();
    await userEvent.selectOptions(choice(), "0");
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
    await load();
    expect(button("Request approval review").disabled).toBe(blocked);
    expect(screen.queryByText(LIVE_CEREMONY) !== null).toBe(blocked);
  });

  it.each([
    ["another ceremony", review("b")],
    ["another intent expiry", review("a", FAR - 1000)],
  ])("refuses a resumed review for %s and shows no review", async (_case, answer) => {
    renderPanel((request) => (request.action === "list" ? listed(record("a", "pending")) : { state: "review", review: answer }));
    await load();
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
          return Promise.reject("presence prompt dismissed");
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
    expect(screen.getByRole("option", { name: "Approval 1: Cancelled locally" })).toBeTruthy();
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
    await act(async () => fireEvent.click(button("Load approvals")));
    fireEvent.change(choice(), { target: { value: "0" } });
    await act(async () => fireEvent.click(button("Resume selected approval")));
    fireEvent.change(textbox("Protected replica approval confirmation"), { target: { value: REPLICA_PHRASES.approve } });
    expect(button("Approve with OS presence").disabled).toBe(false);
    expect(screen.getByText("Approval intent expiry: 2030-01-01T00:00:03.000Z")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(button("Approve with OS presence").disabled).toBe(true);
    expect((textbox("Protected replica approval confirmation") as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByText("This review is expired or no longer signable. Load approvals again.")).toBeTruthy();
    expect(screen.getByRole("option", { name: "Approval 1: Expired" })).toBeTruthy();
    expect(panel.requests()).toHaveLength(2);
  });

  it("drops an answer that arrives after the adapter changed", async () => {
    const pending = deferred<unknown>();
    const panel = renderPanel(() => pending.promise);
    await userEvent.click(button("Load approvals"));
    expect(screen.getByText(/^Waiting for the native approval operation/)).toBeTruthy();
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

  it("says so and starts nothing when the adapter lacks the action", () => {
    renderPanel(undefined);
    expect(screen.getByText("Protected native approval is unavailable on this host.")).toBeTruthy();
    expect(button("Load approvals").disabled).toBe(true);
    expect(button("Request approval review").disabled).toBe(true);
  });
});
