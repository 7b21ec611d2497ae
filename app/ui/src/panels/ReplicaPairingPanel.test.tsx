// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { REPLICA_PHRASES } from "../replicaChecks";
import { carrier, hex } from "../testing/fixtures";
import { scriptedBroker } from "../testing/scriptedBroker";
import { JOURNALS_FIRST, NEEDS_APART, ReplicaPairingPanel } from "./ReplicaPairingPanel";

const FAR = 4102444800;
const view = { runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane", stores: ["profiles"], mode: "read-only-mirror", pairingExpiresAt: FAR, replicaExpiresAt: FAR + 100 };
const preview = (changes: Record<string, unknown> = {}) => ({
  state: "preview",
  preview: { ...view, candidateDigest: hex("c"), role: "target", origin: "https://target.example", ...changes },
});
const reviewOf = (changes: Record<string, unknown> = {}) => ({
  ...view,
  handle: hex("d"),
  fingerprint: hex("e"),
  sourceOrigin: "https://source.example",
  targetOrigin: "https://target.example",
  localRole: "source",
  comparisonRecorded: false,
  ...changes,
});
const FILES = { state: "files", directory: "/home/ada/pairing", files: [carrier("a")] };

type Request = Record<string, unknown>;
type Native = (request: Request) => unknown;

function renderPanel(native: Native, journalsReady = true) {
  const scripted = scriptedBroker({
    nativeReplicaPairing: (request: Request) => native(request),
  });
  render(<ReplicaPairingPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} journalsReady={journalsReady} />);
  const requests = () => scripted.calls.map((call) => call.args[0] as Request);
  return { ...scripted, requests };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const textbox = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const paste = async (element: HTMLElement, text: string) => {
  await userEvent.click(element);
  await userEvent.paste(text);
};

async function scope(role: "target" | "source") {
  if (role === "source") {
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Pairing role" }), "source");
  }
  await userEvent.clear(textbox("Pairing runtime family"));
  await paste(textbox("Pairing runtime family"), "fam");
  await userEvent.clear(textbox("Pairing runtime lane"));
  await paste(textbox("Pairing runtime lane"), "lane");
}

const loadPairings = async () => {
  await userEvent.click(button("Load pairings"));
  await screen.findByText("No local pairings in this scope.");
};

describe("target start", () => {
  it("starts only after the pairings were listed, with a whole lifetime and a store", async () => {
    const panel = renderPanel((request) =>
      request.action === "list"
        ? { state: "candidates", candidates: [] }
        : { state: "started", candidate: { handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: FAR, expired: false } },
    );
    await scope("target");
    expect(textbox("Pairing start or join confirmation").disabled).toBe(true);
    await loadPairings();
    const lifetime = screen.getByRole("spinbutton", { name: "Replica lifetime in days" });
    for (const days of ["0", "91", "2.5", ""]) {
      await userEvent.clear(lifetime);
      if (days) await userEvent.type(lifetime, days);
      await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
      expect(button("Start target pairing").disabled).toBe(true);
    }
    await userEvent.clear(lifetime);
    await userEvent.type(lifetime, "7");
    await userEvent.click(screen.getByRole("checkbox", { name: "Profiles" }));
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
    expect(button("Start target pairing").disabled).toBe(true);
    await userEvent.click(screen.getByRole("checkbox", { name: "Profiles" }));
    await userEvent.click(screen.getByRole("checkbox", { name: "Continuity application state" }));
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
    const before = Math.floor(Date.now() / 1000);
    await userEvent.click(button("Start target pairing"));
    await screen.findByRole("option", { name: "Pairing 1: Candidate only" });
    const sent = panel.requests().at(-1)!;
    expect(sent.stores).toEqual(["continuity_application_state", "profiles"]);
    expect(Number(sent.replicaExpiresAt) - before - 7 * 86400).toBeLessThanOrEqual(1);
    expect(textbox("Pairing start or join confirmation").value).toBe("");
  });

  it("blocks another start after a failed one until the pairings are listed again", async () => {
    let fail = true;
    renderPanel((request) => {
      if (request.action === "begin_target" && fail) {
        return Promise.reject("journal locked");
      }
      return { state: "candidates", candidates: [] };
    });
    await scope("target");
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
    await userEvent.click(button("Start target pairing"));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^Pairing outcome unknown or denied/);
    expect(screen.getByText(/^Load pairings before retrying a start or join/)).toBeTruthy();
    expect(textbox("Pairing start or join confirmation").disabled).toBe(true);
    fail = false;
    await userEvent.click(button("Load pairings"));
    await waitFor(() => expect(textbox("Pairing start or join confirmation").disabled).toBe(false));
  });

  it("drops every list and typed field when the scope is edited", async () => {
    renderPanel((request) => (request.action === "list_files" ? FILES : { state: "candidates", candidates: [] }));
    await scope("target");
    await userEvent.click(button("Load pairing files"));
    await loadPairings();
    await paste(textbox("Expired pairing retirement confirmation"), "RETIRE");
    await userEvent.type(textbox("Pairing runtime family"), "x");
    expect(screen.queryByRole("combobox", { name: "Incoming candidate file" })).toBeNull();
    expect(screen.queryByText("No local pairings in this scope.")).toBeNull();
    expect(textbox("Expired pairing retirement confirmation").value).toBe("");
  });
});

describe("source join and comparison", () => {
  async function previewFile() {
    await userEvent.click(button("Load pairing files"));
    await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Incoming candidate file" }), "0");
    await userEvent.click(button("Preview selected file"));
    await screen.findByText("Advertised peer candidate");
  }

  it.each([
    ["the same role as this host", { role: "source" }],
    ["another lane", { runtimeNetworkLaneId: "other" }],
    ["a passed pairing expiry", { pairingExpiresAt: 1 }],
  ])("refuses a previewed file with %s", async (_case, changes) => {
    renderPanel((request) => {
      if (request.action === "list_files") return FILES;
      if (request.action === "preview_file") return preview(changes);
      return { state: "candidates", candidates: [] };
    });
    await scope("source");
    await previewFile();
    expect(screen.getByRole("alert").textContent).toMatch(/^This file is expired, has the wrong role/);
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.joinTarget);
    expect(button("Join reviewed target").disabled).toBe(true);
  });

  it("refuses a join answer whose stores differ from the previewed file", async () => {
    renderPanel((request) => {
      if (request.action === "list_files") return FILES;
      if (request.action === "preview_file") return preview();
      if (request.action === "join_target") return { state: "review", review: reviewOf({ stores: ["continuity_application_state", "profiles"] }) };
      return { state: "candidates", candidates: [] };
    });
    await scope("source");
    await previewFile();
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.joinTarget);
    await userEvent.click(button("Join reviewed target"));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^Pairing outcome unknown or denied/);
    expect(screen.queryByText("4. Compare both trusted screens")).toBeNull();
  });

  it("joins, then records the comparison only for the exact lower-case fingerprint", async () => {
    const panel = renderPanel((request) => {
      if (request.action === "list_files") return FILES;
      if (request.action === "preview_file") return preview();
      if (request.action === "join_target") return { state: "review", review: reviewOf() };
      if (request.action === "confirm") return { state: "comparison_recorded", review: reviewOf({ comparisonRecorded: true }) };
      return { state: "candidates", candidates: [] };
    });
    await scope("source");
    await previewFile();
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.joinTarget);
    await userEvent.click(button("Join reviewed target"));
    await screen.findByText("4. Compare both trusted screens");
    const field = textbox("Fingerprint independently read from the other trusted screen");
    await userEvent.type(field, "ee");
    expect(screen.getByRole("alert").textContent).toBe("Fingerprints do not match. Do not confirm; check both trusted hosts.");
    await userEvent.clear(field);
    await paste(field, hex("E"));
    expect(button("Confirm independent comparison").disabled).toBe(true);
    await userEvent.clear(field);
    await paste(field, hex("e"));
    expect(screen.queryByRole("heading", { name: "Protected replica approval" })).toBeNull();
    await userEvent.click(button("Confirm independent comparison"));
    expect(await screen.findByText(/^Local comparison recorded. The other host must confirm independently/)).toBeTruthy();
    expect(panel.requests().at(-1)).toEqual({
      action: "confirm",
      scope: { role: "source", runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane" },
      handle: hex("d"),
      displayedFingerprint: hex("e"),
      independentlyCompared: hex("e"),
    });
    expect(screen.getByRole("option", { name: "Pairing 1: Local comparison recorded only" })).toBeTruthy();
    // The recorded comparison opens the approval of this pairing, for this scope.
    expect(screen.getByRole("heading", { name: "Protected replica approval" })).toBeTruthy();
    expect(screen.getByText("Runtime: fam / lane. Local role: Source.")).toBeTruthy();
  });
});

describe("file exchange", () => {
  it.each([
    ["Prepare pairing folder", "prepare_files"],
    ["Load pairing files", "list_files"],
  ])("answers %s in its own card: the folder, or the failure", async (name, action) => {
    let fails = true;
    renderPanel((request) => {
      // The folder's one new file is previewed with the load.
      if (request.action === "preview_file") return preview({ role: "source", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" });
      expect(request.action).toBe(action);
      return fails ? Promise.reject("Native replica pairing failed or was denied.") : FILES;
    });
    const card = () => screen.getByRole("heading", { name: "1. Prepare the file exchange" }).parentElement!;
    await userEvent.click(button(name));
    expect((await screen.findByRole("alert")).parentElement).toBe(card());
    fails = false;
    await userEvent.click(button(name));
    await screen.findByText("Native pairing folder: /home/ada/pairing");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(card().textContent).toContain("Native pairing folder: /home/ada/pairing");
  });
});

describe("before the first step", () => {
  it("starts on the configured family and lane, so the pairings load as they stand", async () => {
    const panel = renderPanel(() => ({ state: "candidates", candidates: [] }));
    expect(textbox("Pairing runtime family").value).toBe("palavorin");
    expect(textbox("Pairing runtime lane").value).toBe("prod");
    await loadPairings();
    expect(panel.requests()).toEqual([
      { action: "list", scope: { role: "target", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" } },
    ]);
  });

  it("keeps the folder and load presses waiting, and says why, until the journals exist", async () => {
    const panel = renderPanel(() => FILES, false);
    expect(screen.getByText(JOURNALS_FIRST)).toBeTruthy();
    for (const name of ["Prepare pairing folder", "Load pairing files", "Load pairings"]) {
      expect(button(name).disabled, name).toBe(true);
    }
    expect(panel.requests()).toEqual([]);
  });

  it("names the run apart when this computer shares its hub, and keeps the one text otherwise", async () => {
    let refusal = "This computer shares its actor hub with another; a pairing needs a hub of its own.";
    renderPanel(() => Promise.reject(new Error(refusal)));
    await userEvent.click(button("Prepare pairing folder"));
    expect((await screen.findByRole("alert")).textContent).toBe(NEEDS_APART);
    expect(NEEDS_APART).toContain("CORVANTHEL_RUN_APART=1");
    refusal = "Native replica pairing failed or was denied. Keep this account selected and check the current pairing, file and expiry.";
    await userEvent.click(button("Prepare pairing folder"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toMatch(/^Pairing operation failed, was denied/));
  });
});
