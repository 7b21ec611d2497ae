// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { REPLICA_PHRASES } from "../replicaChecks";
import { digestRef } from "../testing/fixtures";
import { deferred, fails, scriptedBroker, type Script } from "../testing/scriptedBroker";
import { ReplicaPreparationPanel } from "./ReplicaPreparationPanel";

const PHRASE = REPLICA_PHRASES.initializeJournals;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const preparation = (digit: string, lifecycle: string, expiresAt: number, localRole = "source") => ({
  operation: digestRef(digit),
  localRole,
  lifecycle,
  expiresAt,
});
const FAR = 4102444800; // 2100-01-01

function renderPanel(script: Script) {
  const scripted = scriptedBroker(script);
  render(<ReplicaPreparationPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} />);
  return scripted;
}

async function loadScope(role = "source", family = "fam", lane = "lane") {
  if (role !== "source") {
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Local role" }), role);
  }
  await userEvent.type(field("Runtime family"), family);
  await userEvent.type(field("Runtime lane"), lane);
  await userEvent.click(button("Load preparation status"));
}

afterEach(() => {
  vi.useRealTimers();
});

describe("journal setup", () => {
  it.each([
    ["lower case", PHRASE.toLowerCase()],
    ["trailing space", `${PHRASE} `],
    ["a word missing", PHRASE.replace("LOCAL ", "")],
  ])("keeps the setup disabled for a phrase with %s", async (_case, typed) => {
    renderPanel({ initializeNativeReplicaJournals: null, nativeReplicaPreparationStatus: [] });
    await userEvent.type(field("Local journal setup confirmation"), typed);
    expect(button("Initialize local journals").disabled).toBe(true);
  });

  it("initializes only on the exact phrase, never loads, and empties the field after success and failure", async () => {
    let outcome: unknown = null;
    const scripted = renderPanel({
      initializeNativeReplicaJournals: () => (outcome instanceof Error ? Promise.reject(outcome) : null),
      nativeReplicaPreparationStatus: [],
    });
    await userEvent.type(field("Local journal setup confirmation"), PHRASE);
    await userEvent.click(button("Initialize local journals"));
    expect(
      await screen.findByText(
        "Local journals initialized. Load status separately. No replica was enrolled or activated.",
      ),
    ).toBeTruthy();
    expect(field("Local journal setup confirmation").value).toBe("");
    expect(scripted.calls).toEqual([{ name: "initializeNativeReplicaJournals", args: [PHRASE] }]);

    outcome = new Error("journal root is busy");
    await userEvent.type(field("Local journal setup confirmation"), PHRASE);
    await userEvent.click(button("Initialize local journals"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Setup failed or was denied. Existing or partial journals were not reset; inspect status or arrange repair.",
    );
    expect(screen.queryByText(/journal root is busy/)).toBeNull();
    expect(field("Local journal setup confirmation").value).toBe("");
  });

  it("says so and disables the controls when the adapter lacks the actions", () => {
    renderPanel({});
    expect(field("Local journal setup confirmation").disabled).toBe(true);
    expect(screen.getByText("Native preparation status is unavailable.")).toBeTruthy();
  });
});

describe("preparation status", () => {
  it.each([
    ["a space inside", "fa m"],
    ["129 characters", "f".repeat(129)],
    ["only blanks", "   "],
  ])("keeps the load disabled for a family with %s", async (_case, family) => {
    renderPanel({ nativeReplicaPreparationStatus: [] });
    await userEvent.type(field("Runtime family"), family);
    await userEvent.type(field("Runtime lane"), "lane");
    expect(button("Load preparation status").disabled).toBe(true);
  });

  it("trims the scope, shows an empty list as no coverage, and refreshes one receipt", async () => {
    let answer: unknown[] = [];
    const scripted = renderPanel({ nativeReplicaPreparationStatus: () => answer });
    await loadScope("source", "  fam ", " lane  ");
    expect(
      await screen.findByText("No preparation records in this scope. This is not evidence of backup coverage."),
    ).toBeTruthy();
    expect(scripted.calls[0].args).toEqual([
      { role: "source", runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane" },
    ]);

    answer = [preparation("a", "prepared", FAR), preparation("b", "revoked", 1)];
    await userEvent.click(button("Load preparation status"));
    expect(await screen.findByText("Prepared only. Not evidence of activation.")).toBeTruthy();
    expect(screen.getByText("Revoked. Not evidence of activation.")).toBeTruthy();
    expect(screen.getByText("Recorded expiry: Jan 1, 2100, 00:00:00 UTC")).toBeTruthy();
    expect(screen.queryByText("Inspect a prepared recovery copy")).toBeNull();

    answer = [preparation("b", "expired", FAR)];
    await userEvent.click(button("Refresh preparation 1 receipt status"));
    expect(await screen.findByText("Preparation receipt status refreshed.")).toBeTruthy();
    expect(scripted.calls[2].args).toEqual([
      { role: "source", runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane", refreshOperation: digestRef("a") },
    ]);
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
    expect(screen.getByText("Expired. Not evidence of activation.")).toBeTruthy();
  });

  it.each([
    ["a failed call", fails("native host gone")],
    ["a record of the other role", [preparation("a", "prepared", FAR, "target")]],
    ["a repeated operation", [preparation("a", "prepared", FAR), preparation("a", "revoked", FAR)]],
  ])("shows the failure text and no list after %s", async (_case, answer) => {
    renderPanel({ nativeReplicaPreparationStatus: answer });
    await loadScope();
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Status unavailable or denied. Check the native host and scope. Reading never initializes journals.",
    );
    expect(screen.queryByRole("list")).toBeNull();
  });

  it("drops the answer of a load that was running when the role changed", async () => {
    const pending = deferred<unknown>();
    renderPanel({ nativeReplicaPreparationStatus: () => pending.promise });
    await loadScope();
    expect(screen.getByText("Waiting for native preparation operation.")).toBeTruthy();
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Local role" }), "target");
    expect(screen.queryByText("Waiting for native preparation operation.")).toBeNull();
    await act(async () => pending.resolve([preparation("a", "prepared", FAR)]));
    expect(screen.queryByRole("list")).toBeNull();
    expect(screen.queryByText("Status loaded.")).toBeNull();
    expect(button("Load preparation status").disabled).toBe(false);
  });

  it("turns a prepared record to expired when its expiry passes, without a reload", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const expiresAt = Date.parse("2030-01-01T00:00:02Z") / 1000;
    const scripted = renderPanel({ nativeReplicaPreparationStatus: [preparation("a", "prepared", expiresAt)] });
    fireEvent.change(field("Runtime family"), { target: { value: "fam" } });
    fireEvent.change(field("Runtime lane"), { target: { value: "lane" } });
    await act(async () => fireEvent.click(button("Load preparation status")));
    expect(screen.getByText("Prepared only. Not evidence of activation.")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(screen.getByText("Expired. Not evidence of activation.")).toBeTruthy();
    expect(scripted.calls).toHaveLength(1);
  });
});

describe("recovery-copy inventory", () => {
  const review = (changes: Record<string, unknown> = {}) => ({
    sourceOrigin: "https://source.example",
    targetOrigin: "https://target.example",
    checkpointSequence: 7,
    records: 5,
    bytes: 4096,
    manifestDigest: digestRef("c"),
    reviewDigest: digestRef("d"),
    restoreAuthorized: false,
    stores: { profiles: { puts: 3, deletions: 1 }, contacts: { puts: 1, deletions: 0 } },
    ...changes,
  });

  async function renderInventory(answer: unknown) {
    const scripted = renderPanel({
      nativeReplicaPreparationStatus: [preparation("a", "prepared", FAR, "target")],
      nativeReplicaReconstructionReview: answer,
    });
    await loadScope("target");
    await screen.findByText("Inspect a prepared recovery copy");
    return scripted;
  }

  async function select(checkpoint: string) {
    // Pasting: typing 71 characters key by key is slow.
    await userEvent.click(field("Descriptor digest"));
    await userEvent.paste(digestRef("b"));
    await userEvent.click(field("Manifest digest"));
    await userEvent.paste(digestRef("c"));
    await userEvent.clear(field("Checkpoint sequence"));
    await userEvent.type(field("Checkpoint sequence"), checkpoint);
  }

  it.each([["0"], ["007"], ["1e3"], ["9007199254740993"], [" 7"]])(
    "keeps the review disabled for the checkpoint %j",
    async (checkpoint) => {
      await renderInventory(review());
      await select(checkpoint);
      expect(button("Review recovery inventory").disabled).toBe(true);
    },
  );

  it("sends the selection and shows the verified inventory with its stores in order", async () => {
    const scripted = await renderInventory(review());
    await select("7");
    await userEvent.click(button("Review recovery inventory"));
    expect(await screen.findByText("Verified inventory, not restore approval")).toBeTruthy();
    expect(scripted.calls[1].args).toEqual([
      {
        expectedDeviceAccount: "da_1",
        runtimeFamilyId: "fam",
        runtimeNetworkLaneId: "lane",
        operation: digestRef("a"),
        descriptorDigest: digestRef("b"),
        manifestDigest: digestRef("c"),
        throughSequence: 7,
      },
    ]);
    expect(screen.getByText("Checkpoint 7: 5 retained records, 4096 bytes.")).toBeTruthy();
    const rows = screen.getAllByRole("row").map((row) => row.textContent);
    expect(rows).toEqual(["Data classValuesDeletions", "profiles31", "contacts10"]);
    await userEvent.type(field("Checkpoint sequence"), "1");
    expect(screen.queryByText("Verified inventory, not restore approval")).toBeNull();
  });

  it.each([
    ["stores that do not add up", review({ records: 6 })],
    ["a restore marked authorized", review({ restoreAuthorized: true })],
    ["another checkpoint", review({ checkpointSequence: 8 })],
  ])("refuses an answer with %s", async (_case, answer) => {
    await renderInventory(answer);
    await select("7");
    await userEvent.click(button("Review recovery inventory"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Inventory unavailable or denied. Check the prepared-copy selection and native account. No data was restored.",
    );
    expect(screen.queryByRole("table")).toBeNull();
  });
});
