// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { digestRef } from "../testing/fixtures";
import { fails, scriptedBroker } from "../testing/scriptedBroker";
import { CONTACT_FAILED, CONTACT_PHRASES, PublicContactPointsPanel, REVIEW_EXPIRED } from "./PublicContactPointsPanel";

const SCOPE = { kind: "relationship", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod", contextId: "ctx1" };
const POINT = { pointId: "p1", actorRef: "actor-1", baseUrl: "https://a.example", publicKey: `${"A".repeat(43)}=` };
const item = (disabled = false, revision = 1) => ({
  disabled,
  set: { subjectId: "alice", scope: SCOPE, points: [POINT], revision, digest: digestRef(String(revision)), expiresAt: 1893456000 },
});
const records = (items: unknown[], pending: unknown = null) => ({ state: "records", items, pending });
const reviewView = (operation: string, approvalAvailable = true, intentExpiresAt = "2030-01-01T00:05:00Z") => ({
  state: "review",
  operationId: "op1",
  reviewDigest: digestRef("r"),
  intentExpiresAt,
  approvalAvailable,
  approvalBlocker: approvalAvailable ? null : "typed_contact_intent_signer_unavailable",
  review: {
    operation,
    risk: "high",
    principalId: "principal-1",
    subjectId: "alice",
    scope: SCOPE,
    effect: "Publishes one contact point",
    ...(operation === "revoke"
      ? { currentRevision: 1, currentSetDigest: digestRef("1") }
      : { revision: 2, setDigest: digestRef("2"), expiresAt: 1893456000, points: [POINT] }),
  },
});

type Handler = (request: Record<string, unknown>) => unknown;

function renderPanel(handler: Handler) {
  const scripted = scriptedBroker({
    nativePublicContactPoints: (request: Record<string, unknown>) => handler(request),
  });
  const panel = (refreshKey: number) => (
    <PublicContactPointsPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} refreshKey={refreshKey} />
  );
  const view = render(panel(0));
  const requests = () => scripted.calls.map((call) => call.args[0] as Record<string, unknown>);
  // What a refresh of the page does to the panel.
  const refresh = (refreshKey: number) => view.rerender(panel(refreshKey));
  return { ...scripted, requests, refresh };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const paste = async (name: string, text: string) => {
  await userEvent.click(field(name));
  await userEvent.paste(text);
};

afterEach(() => {
  vi.useRealTimers();
});

describe("public contact points", () => {
  it("enrolls a new set: a context id is needed, the review is approved with its phrase, then lists again", async () => {
    vi.setSystemTime(new Date("2030-01-01T00:00:00.700Z"));
    let listed = records([]);
    const panel = renderPanel((request) => {
      switch (request.action) {
        case "list":
          return listed;
        case "prepare_enroll":
          return reviewView("enroll");
        default:
          listed = records([item(false, 2)]);
          return { state: "applied", receipt: { operation: "enroll", resultingRevision: 2, disabled: false } };
      }
    });
    expect(await screen.findByText("No public contact-point sets yet")).toBeTruthy();
    await userEvent.click(button("Prepare a new public contact-point set"));
    await paste("Contact subject", "alice");
    for (const [label, value] of [["Point id", "p1"], ["Actor ref", "actor-1"], ["HTTPS origin", "https://a.example"], ["Proof public key", POINT.publicKey]]) {
      await paste(label, value);
    }
    expect(button("Review exact change").disabled).toBe(true);
    await paste("Context id", "ctx1");
    await userEvent.click(button("Review exact change"));
    expect(await screen.findByRole("heading", { name: "Publish account contact points" })).toBeTruthy();
    expect(panel.requests()[1]).toEqual({
      action: "prepare_enroll",
      subjectId: "alice",
      scope: SCOPE,
      points: [POINT],
      expiresAt: Math.floor(Date.parse("2030-01-01T00:00:00Z") / 1000) + 2592000 - 60,
    });
    await paste("Type APPROVE PUBLIC CONTACT POINT CHANGE to continue", CONTACT_PHRASES.enroll);
    await userEvent.click(button("Approve with Lantrove"));
    expect(await screen.findByText("Contact-point change recorded")).toBeTruthy();
    expect(screen.getByText(/enroll produced immutable receipt for revision 2. The signed set is active./)).toBeTruthy();
    await waitFor(() => expect(panel.requests().map((request) => request.action)).toEqual(["list", "prepare_enroll", "apply", "list"]));
    expect(panel.requests()[2]).toMatchObject({ operationId: "op1", displayedReviewDigest: digestRef("r"), confirmation: CONTACT_PHRASES.enroll });
    expect(await screen.findByText("1 contact set on this Actor.")).toBeTruthy();

  });

  it("sends a public scope with a null context and caps the points at eight", async () => {
    renderPanel(() => records([]));
    await screen.findByText("No public contact-point sets yet");
    await userEvent.click(button("Prepare a new public contact-point set"));
    expect(screen.queryByRole("button", { name: /Remove contact point/ })).toBeNull();
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Scope" }), "public");
    expect(screen.queryByRole("textbox", { name: "Context id" })).toBeNull();
    for (let count = 1; count < 8; count += 1) {
      await userEvent.click(button("Add another contact point"));
    }
    expect(screen.getAllByRole("textbox", { name: "Point id" })).toHaveLength(8);
    expect(button("Add another contact point").disabled).toBe(true);
    await userEvent.click(button("Remove contact point 8"));
    expect(button("Add another contact point").disabled).toBe(false);
  });

  it("locks subject and scope when updating, and needs the rehome phrase for a controller change", async () => {
    renderPanel((request) => (request.action === "list" ? records([item()]) : reviewView("rehome")));
    await userEvent.click(await screen.findByRole("button", { name: "Prepare update" }));
    expect(field("Contact subject").disabled).toBe(true);
    expect((screen.getByRole("combobox", { name: "Scope" }) as HTMLSelectElement).disabled).toBe(true);
    expect(field("Point id").disabled).toBe(false);
    await userEvent.click(button("Cancel"));
    await userEvent.click(button("Replace controller"));
    await userEvent.click(button("Review exact change"));
    const phraseField = await screen.findByRole("textbox", { name: /to continue/ });
    await userEvent.click(phraseField);
    await userEvent.paste(CONTACT_PHRASES.enroll);
    expect(button("Approve with Lantrove").disabled).toBe(true);
    await userEvent.clear(phraseField);
    await userEvent.paste(CONTACT_PHRASES.rehome);
    expect(button("Approve with Lantrove").disabled).toBe(false);
  });

  it("blocks every change while one is retained, offers the retry only before the hub's review", async () => {
    const pending = { operationId: "op9", operation: "advance", reviewDigest: digestRef("9"), intentExpiresAt: "awaiting Actor review" };
    const panel = renderPanel((request) => (request.action === "list" ? records([item(), item(true, 3)], pending) : { state: "cancelled", operationId: "op9" }));
    expect(await screen.findByRole("heading", { name: "Retained preparation" })).toBeTruthy();
    expect(screen.getByText("A advance request is retained unchanged. Preparing another request is blocked.")).toBeTruthy();
    await userEvent.click(button("Refresh contact points"));
    await screen.findByRole("button", { name: "Retry exact preparation" });
    expect(button("Prepare a new public contact-point set").disabled).toBe(true);
    const rows = screen.getAllByText(/^Revision /).map((row) => row.parentElement!);
    for (const row of rows) {
      expect(within(row).getAllByRole("button").every((entry) => (entry as HTMLButtonElement).disabled)).toBe(true);
    }
    expect(within(rows[1]).getByText("Revoked")).toBeTruthy();
    await userEvent.click(button("Cancel retained review"));
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Retained preparation" })).toBeNull());
    expect(panel.requests().at(-1)).toEqual({ action: "cancel", operationId: "op9" });
    expect(button("Prepare a new public contact-point set").disabled).toBe(false);
    expect(within(rows[1]).getByRole("button", { name: "Prepare update" }).hasAttribute("disabled")).toBe(true);
  });

  it("changes nothing above an open review when a refresh finds it retained", async () => {
    let pending: unknown = null;
    const panel = renderPanel((request) => {
      if (request.action === "list") {
        return records([item()], pending);
      }
      pending = { operationId: "op1", operation: "revoke", reviewDigest: digestRef("r"), intentExpiresAt: "2030-01-01T00:05:00Z" };
      return reviewView("revoke");
    });
    await userEvent.click(await screen.findByRole("button", { name: "Prepare terminal revoke" }));
    const phrase = (await screen.findByRole("textbox", { name: /to continue$/ })) as HTMLInputElement;
    await userEvent.type(phrase, "PERMANENTLY REV");
    const section = phrase.closest("section")!;
    const above = () => section.textContent!.slice(0, section.textContent!.indexOf("Type PERMANENTLY"));
    const shown = above();
    panel.refresh(1);
    await waitFor(() => expect(panel.requests().filter((request) => request.action === "list")).toHaveLength(2));
    await waitFor(() => expect(button("Prepare a new public contact-point set").disabled).toBe(true));
    expect(screen.queryByRole("heading", { name: "Retained review" })).toBeNull();
    expect(above()).toBe(shown);
    expect(document.activeElement).toBe(phrase);
    expect(phrase.value).toBe("PERMANENTLY REV");
  });

  it.each([
    ["once its intent's deadline passes while it is open", "2030-01-01T00:00:02Z", true],
    ["whose intent expired two minutes before it was shown", "2029-12-31T23:58:00Z", false],
  ])("closes the approval of a review %s, keeping the phrase", async (_case, intentExpiresAt, open) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    renderPanel((request) => (request.action === "list" ? records([item()]) : reviewView("revoke", true, intentExpiresAt)));
    await act(async () => undefined);
    fireEvent.click(button("Prepare terminal revoke"));
    await act(async () => undefined);
    const phrase = screen.getByRole("textbox", { name: /to continue$/ }) as HTMLInputElement;
    phrase.focus();
    fireEvent.change(phrase, { target: { value: CONTACT_PHRASES.revoke } });
    expect(button("Approve with Lantrove").disabled).toBe(!open);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(button("Approve with Lantrove").disabled).toBe(true);
    expect(screen.getByText(REVIEW_EXPIRED)).toBeTruthy();
    expect(phrase.disabled).toBe(false);
    expect(phrase.value).toBe(CONTACT_PHRASES.revoke);
    expect(document.activeElement).toBe(phrase);
    expect(button("Cancel retained review").disabled).toBe(false);
  });

  it("offers only the cancel for a review the signer cannot approve", async () => {
    renderPanel((request) => (request.action === "list" ? records([item()]) : reviewView("revoke", false)));
    await userEvent.click(await screen.findByRole("button", { name: "Prepare terminal revoke" }));
    expect(await screen.findByText(/cannot yet pass its contact-bound intent/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Approve with Lantrove" })).toBeNull();
    expect(button("Cancel retained review")).toBeTruthy();
  });

  it.each([
    ["a failed call", fails("hub down"), CONTACT_FAILED],
    ["a list in another state", { state: "review" }, "Actor returned an unexpected contact view."],
  ])("shows its failure text after %s", async (_case, answer, text) => {
    renderPanel(typeof answer === "function" ? (answer as Handler) : () => answer);
    expect((await screen.findByRole("alert")).textContent).toBe(text);
  });

  it("offers to set aside an unreadable retained operation after a failed list, with its exact phrase", async () => {
    let listed = 0;
    const { requests } = renderPanel((request) => {
      if (request.action === "list") {
        listed += 1;
        return listed === 1 ? Promise.reject(new Error("Retained contact operation is invalid.")) : records([item()]);
      }
      return { state: "discarded", count: 1 };
    });
    expect((await screen.findByRole("alert")).textContent).toBe(CONTACT_FAILED);
    const setAside = button("Set aside unreadable operation");
    await paste("Type SET ASIDE UNREADABLE CONTACT OPERATION to continue", "set aside unreadable contact operation");
    expect(setAside.disabled).toBe(true);
    await userEvent.clear(field("Type SET ASIDE UNREADABLE CONTACT OPERATION to continue"));
    await paste("Type SET ASIDE UNREADABLE CONTACT OPERATION to continue", "SET ASIDE UNREADABLE CONTACT OPERATION");
    await userEvent.click(setAside);
    expect(await screen.findByText("One unreadable operation was set aside.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Set aside unreadable operation" })).toBeNull();
    expect(requests().map((r) => r.action)).toEqual(["list", "discard_retained", "list"]);
    expect(requests()[1].confirmation).toBe("SET ASIDE UNREADABLE CONTACT OPERATION");
  });

  it("shows verification material and says so when it is unavailable", async () => {
    let verification: unknown = { state: "verification", controllerPublicKey: `${"B".repeat(43)}=`, item: item() };
    renderPanel((request) => (request.action === "list" ? records([item()]) : verification));
    await userEvent.click(await screen.findByRole("button", { name: "Verification material" }));
    expect(await screen.findByText("palavorin / prod / ctx1")).toBeTruthy();
    const material = JSON.parse((screen.getByRole("textbox", { name: "Public verification material" }) as HTMLTextAreaElement).value);
    expect(Object.keys(material)).toEqual(["controllerPublicKey", "set"]);
    await userEvent.click(button("Close verification material"));
    verification = { state: "records" };
    await userEvent.click(button("Verification material"));
    expect((await screen.findByRole("alert")).textContent).toBe("Native verification material is unavailable.");
  });
});
