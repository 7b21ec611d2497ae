// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { instantText } from "../display";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { REPLICA_PHRASES } from "../replicaChecks";
import { approvalFiles, carrier, hex } from "../testing/fixtures";
import { fails, scriptedBroker } from "../testing/scriptedBroker";
import { PAIRING_EXPIRED } from "./pairingWindow";
import {
  APPROVAL_FOLDER_AHEAD,
  JOURNALS_FIRST,
  NEEDS_APART,
  ReplicaPairingPanel,
  WINDOW_AHEAD,
  writtenToCarry,
} from "./ReplicaPairingPanel";
import { CARRIER_FOLDER_BUSY } from "./replicaText";

const FAR = 4102444800;
// How an entry of "Local pairing" names its pairing's end.
const ends = (seconds: number) => instantText(seconds * 1000);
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
const JOURNAL_STORAGE_UNAVAILABLE = "Native replica journal storage is unavailable; explicit operator repair is required";
const FILES = { state: "files", directory: "/home/ada/pairing", files: [carrier("a")], entries: 1 };

type Request = Record<string, unknown>;
type Native = (request: Request) => unknown;

function renderPanel(native: Native, journalsReady = true, exchange?: Native) {
  const scripted = scriptedBroker({
    nativeReplicaPairing: (request: Request) => native(request),
    nativeReplicaExchange: exchange && ((request: Request) => exchange(request)),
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

const START_HERE =
  "Start here, export the target candidate below, and copy it to the source. Later import the returned source candidate into this same pairing.";
const LIVE_ELSEWHERE =
  "An unexpired local pairing already exists. Resume it, cancel it locally, or wait for expiry before creating another.";

afterEach(() => {
  vi.useRealTimers();
});

const loadPairings = async () => {
  await userEvent.click(button("Load pairings"));
  await screen.findByText("No local pairings in this scope.");
};

describe("target start", () => {
  it("starts only after the pairings were listed, with a whole lifetime and a store", async () => {
    const panel = renderPanel((request) =>
      request.action === "list"
        ? { state: "candidates", candidates: [] }
        : request.action === "export"
          ? { state: "exported", path: `/home/ada/pairing/${carrier("b")}` }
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
    await screen.findByRole("option", { name: `Pairing 1: Candidate only, ends ${ends(FAR)}` });
    const sent = panel.requests().find((request) => request.action === "begin_target")!;
    expect(sent.stores).toEqual(["continuity_application_state", "profiles"]);
    expect(Number(sent.replicaExpiresAt) - before - 7 * 86400).toBeLessThanOrEqual(1);
    expect(textbox("Pairing start or join confirmation").value).toBe("");
  });

  it("blocks another start after a failed one until the pairings are listed again", async () => {
    let fail = true;
    renderPanel((request) => {
      if (request.action === "begin_target" && fail) {
        return Promise.reject(new Error("journal locked"));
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
      if (request.action === "export") return { state: "exported", path: `/home/ada/pairing/${carrier("b")}` };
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
    expect(screen.getByRole("option", { name: `Pairing 1: Local comparison recorded only, ends ${ends(FAR)}` })).toBeTruthy();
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
      return fails ? Promise.reject(new Error("Native replica pairing failed or was denied.")) : FILES;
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

describe("a clock that is wrong", () => {
  const FILE_AHEAD =
    "This pairing file was made 1 minute later than this computer's clock reads, so the two computers' clocks disagree and it cannot be taken. Set the clocks of both computers right (turn on automatic date and time on each), then start the pairing again.";
  const JOURNAL_AHEAD =
    "This computer's replica journal was last written 2 minutes later than its clock reads now: the clock was set back, or set right after running ahead. Every replica command is refused until this computer's clock reads Dec 28, 2026, 10:05:00 UTC (in 2 minutes), and works again then by itself; nothing needs repairing. Keep this computer's clock right (turn on automatic date and time).";

  it.each([
    ["a pairing file made ahead, previewed with the load", "Load pairing files", "preview_file", FILE_AHEAD],
    ["a pairing file made ahead, previewed by hand", "Preview selected file", "preview_file", FILE_AHEAD],
    ["a journal last written ahead, at the folder's load", "Load pairing files", "list_files", JOURNAL_AHEAD],
    ["a journal last written ahead, at the pairings' load", "Load pairings", "list", JOURNAL_AHEAD],
  ])("is said as the native side says it: %s", async (_case, press, refused, line) => {
    renderPanel((request) => {
      if (request.action === refused) return Promise.reject(new Error(line));
      // Two new files are not previewed with the load: one is chosen.
      if (request.action === "list_files") return press === "Preview selected file" ? { ...FILES, files: [carrier("a"), carrier("b")], entries: 2 } : FILES;
      return { state: "candidates", candidates: [] };
    });
    await scope("source");
    if (press === "Preview selected file") {
      await userEvent.click(button("Load pairing files"));
      await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Incoming candidate file" }), "0");
    }
    await userEvent.click(button(press));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(line));
  });
});

describe("the folders a file is carried through", () => {
  it("names the pairing folder with a press that copies its path", async () => {
    const user = userEvent.setup();
    renderPanel(() => ({ ...FILES, files: [] }));
    await user.click(button("Prepare pairing folder"));
    await screen.findByText("Native pairing folder: /home/ada/pairing");
    await user.click(button("Copy native pairing folder path"));
    await screen.findByText("Copied.");
    expect(await navigator.clipboard.readText()).toBe("/home/ada/pairing");
  });

  it.each<[string, Native, boolean]>([
    ["names the approval folder too, prepared in the same press", () => approvalFiles("/home/ada/approvals", []), true],
    ["leaves the approval folder to the exchange where preparing it fails", () => Promise.reject(new Error("hub down")), false],
  ])("%s", async (_case, exchange, named) => {
    const panel = renderPanel(() => ({ ...FILES, files: [] }), true, exchange);
    await userEvent.click(button("Prepare pairing folder"));
    await screen.findByText("Native pairing folder: /home/ada/pairing");
    await waitFor(() => expect(screen.queryByText("Waiting for the native pairing operation.")).toBeNull());
    expect(panel.calls.filter((call) => call.name === "nativeReplicaExchange").map((call) => call.args[0])).toEqual([
      { action: "prepare_files", scope: { role: "target", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" } },
    ]);
    expect(screen.queryByText("Native approval folder: /home/ada/approvals") !== null).toBe(named);
    expect(screen.queryByRole("button", { name: "Copy native approval folder path" }) !== null).toBe(named);
    expect(screen.queryByText(APPROVAL_FOLDER_AHEAD) !== null).toBe(named);
    expect(screen.queryByRole("alert")).toBeNull();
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

  it("says a folder busy with another operation as it is", async () => {
    renderPanel(() => Promise.reject(new Error(CARRIER_FOLDER_BUSY)));
    await userEvent.click(button("Prepare pairing folder"));
    expect((await screen.findByRole("alert")).textContent).toBe(CARRIER_FOLDER_BUSY);
  });
});

describe("a page opened anew", () => {
  const PRESSES = ["Prepare pairing folder", "Load pairing files", "Load pairings"];
  const DEFAULT_SCOPE = { runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" };

  // The panel as a reload mounts it: the page knows of no journals, and the
  // native side answers a status read with `status`.
  function mountAfresh(status: Native) {
    const scripted = scriptedBroker({
      nativeReplicaPairing: () => ({ state: "candidates", candidates: [] }),
      nativeReplicaPreparationStatus: (scope: Request) => status(scope),
    });
    render(<ReplicaPairingPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} journalsReady={false} />);
    const asked = () => scripted.calls.filter((call) => call.name === "nativeReplicaPreparationStatus").map((call) => call.args[0]);
    const settled = () => waitFor(() => expect(asked()).toHaveLength(1)).then(() => act(async () => undefined));
    return { ...scripted, asked, settled };
  }

  it.each<[string, Native, boolean]>([
    ["lets pairing begin with no press where the native side reads the journals", () => [], true],
    ["keeps waiting, with no failure shown, where the journals cannot be read", fails(JOURNAL_STORAGE_UNAVAILABLE), false],
  ])("%s", async (_case, status, ready) => {
    const panel = mountAfresh(status);
    await panel.settled();
    expect(panel.asked()).toEqual([{ role: "target", ...DEFAULT_SCOPE }]);
    expect(screen.queryByText(JOURNALS_FIRST) === null).toBe(ready);
    for (const name of PRESSES) {
      expect(button(name).disabled, name).toBe(!ready);
    }
    expect(screen.queryByRole("alert")).toBeNull();
    expect(panel.names().filter((name) => name === "nativeReplicaPairing")).toEqual([]);
  });

  it("keeps the role a person chose, and reads the journals in it", async () => {
    mountAfresh(() => []);
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Pairing role" }), "source");
    cleanup();
    const again = mountAfresh(() => []);
    expect((screen.getByRole("combobox", { name: "Pairing role" }) as HTMLSelectElement).value).toBe("source");
    await again.settled();
    expect(again.asked()).toEqual([{ role: "source", ...DEFAULT_SCOPE }]);
    expect(screen.queryByText(JOURNALS_FIRST)).toBeNull();
  });
});

describe("a folder's one new file", () => {
  const folder = (...names: string[]) => ({ state: "files", directory: "/home/ada/pairing", files: names, entries: names.length });
  const targetPreview = preview();
  const live = { handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: FAR, expired: false };

  it.each<[string, "source" | "target", string[], string[], string | null]>([
    ["is picked and previewed in a fresh folder", "source", [], [carrier("a")], carrier("a")],
    ["is picked beside the files the folder held when prepared", "source", ["prepare"], [carrier("a"), carrier("b")], carrier("b")],
    ["is picked beside this computer's own export", "target", ["export"], [carrier("a"), carrier("b")], carrier("b")],
    ["is not picked when two files are new", "source", [], [carrier("a"), carrier("b")], null],
    ["is not picked when nothing is new", "source", ["prepare"], [carrier("a")], null],
  ])("%s", async (_case, role, before, listed, picked) => {
    const panel = renderPanel((request) => {
      switch (request.action) {
        case "prepare_files":
          return folder(carrier("a"));
        case "list_files":
          return folder(...listed);
        case "list":
          return { state: "candidates", candidates: [live] };
        case "export":
          return { state: "exported", path: `/home/ada/pairing/${carrier("a")}` };
        default:
          return role === "target" ? preview({ role: "source", origin: "https://source.example" }) : targetPreview;
      }
    });
    await scope(role);
    if (before.includes("prepare")) {
      await userEvent.click(button("Prepare pairing folder"));
      await screen.findByText("Native pairing folder: /home/ada/pairing");
    }
    if (before.includes("export")) {
      await userEvent.click(button("Load pairings"));
      await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Local pairing" }), "0");
      await userEvent.click(button("Export selected candidate"));
      await screen.findByText(`Exported candidate file: /home/ada/pairing/${carrier("a")}`);
    }
    await userEvent.click(button("Load pairing files"));
    const choice = (await screen.findByRole("combobox", { name: "Incoming candidate file" })) as HTMLSelectElement;
    const previews = () => panel.requests().filter((request) => request.action === "preview_file");
    if (picked === null) {
      expect(choice.value).toBe("");
      expect(previews()).toEqual([]);
      expect(screen.queryByText("Advertised peer candidate")).toBeNull();
    } else {
      await screen.findByText("Advertised peer candidate");
      expect(choice.value).toBe(String(listed.indexOf(picked)));
      expect(previews()).toEqual([{ action: "preview_file", fileName: picked }]);
      expect(screen.queryByRole("alert")).toBeNull();
    }
  });
});

describe("the fingerprint read aloud", () => {
  const FINGERPRINT = "0123456789abcdef".repeat(4);
  const GROUPED = Array(4).fill("0123 4567 89ab cdef").join(" ");

  async function joined() {
    const panel = renderPanel((request) => {
      if (request.action === "list_files") return FILES;
      if (request.action === "preview_file") return preview();
      if (request.action === "join_target") return { state: "review", review: reviewOf({ fingerprint: FINGERPRINT }) };
      if (request.action === "confirm") {
        return { state: "comparison_recorded", review: reviewOf({ fingerprint: FINGERPRINT, comparisonRecorded: true }) };
      }
      return { state: "candidates", candidates: [] };
    });
    await scope("source");
    await userEvent.click(button("Load pairing files"));
    await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Incoming candidate file" }), "0");
    await userEvent.click(button("Preview selected file"));
    await screen.findByText("Advertised peer candidate");
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.joinTarget);
    await userEvent.click(button("Join reviewed target"));
    await screen.findByText("4. Compare both trusted screens");
    return panel;
  }

  it("shows the fingerprint in groups of four", async () => {
    await joined();
    expect(screen.getByText(GROUPED).tagName).toBe("CODE");
  });

  it.each([
    ["with the group spaces", GROUPED, true],
    ["without them", FINGERPRINT, true],
    ["with two groups swapped", GROUPED.replace("0123 4567", "4567 0123"), false],
    ["with one group in capitals", GROUPED.replace("89ab", "89AB"), false],
    ["one group short", GROUPED.slice(0, -5), false],
  ])("compares what was typed %s", async (_case, typed, accepted) => {
    const panel = await joined();
    await paste(textbox("Fingerprint independently read from the other trusted screen"), typed);
    expect(button("Confirm independent comparison").disabled).toBe(!accepted);
    expect(screen.queryByText("Fingerprints do not match. Do not confirm; check both trusted hosts.") === null).toBe(accepted);
    if (accepted) {
      await userEvent.click(button("Confirm independent comparison"));
      await screen.findByText(/^Local comparison recorded/);
      // The journal is handed the 64 characters alone.
      expect(panel.requests().at(-1)).toMatchObject({ displayedFingerprint: FINGERPRINT, independentlyCompared: FINGERPRINT });
    }
  });
});

describe("the five minutes", () => {
  it("says what the window holds before the start, then counts down from the pairing's end on both computers", async () => {
    const end = Math.floor(Date.now() / 1000) + 250;
    const until = `(until ${instantText(end * 1000)}).`;
    renderPanel((request) => {
      if (request.action === "list_files") return FILES;
      if (request.action === "preview_file") return preview({ pairingExpiresAt: end });
      if (request.action === "join_target") return { state: "review", review: reviewOf({ pairingExpiresAt: end }) };
      if (request.action === "begin_target") {
        return { state: "started", candidate: { handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: end, expired: false } };
      }
      return { state: "candidates", candidates: [] };
    });
    // The target: the sentence before the press, the time left after it.
    await scope("target");
    expect(screen.getByText(WINDOW_AHEAD)).toBeTruthy();
    expect(screen.queryByRole("timer")).toBeNull();
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
    await userEvent.click(button("Start target pairing"));
    await screen.findByRole("option", { name: `Pairing 1: Candidate only, ends ${ends(end)}` });
    expect(screen.getByRole("timer").textContent).toMatch(/^Time left in this pairing: 4:[01]\d /);
    expect(screen.getByRole("timer").textContent).toContain(until);
    // The source: from the previewed file on, before it joins.
    await scope("source");
    expect(screen.queryByRole("timer")).toBeNull();
    await userEvent.click(button("Load pairing files"));
    await screen.findByText("Advertised peer candidate");
    expect(screen.getByRole("timer").textContent).toContain(until);
    await loadPairings();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.joinTarget);
    await userEvent.click(button("Join reviewed target"));
    await screen.findByText("4. Compare both trusted screens");
    expect(screen.getByRole("timer").textContent).toContain(until);
  });
});

describe("a folder's only file written by this computer", () => {
  it("is previewed but never picked: the other computer's file has the other role", async () => {
    // After a reload the page no longer knows the names it exported.
    const panel = renderPanel((request) =>
      request.action === "list_files" ? FILES : preview({ role: "target", origin: "https://target.example" }),
    );
    await scope("target");
    await userEvent.click(button("Load pairing files"));
    const choice = (await screen.findByRole("combobox", { name: "Incoming candidate file" })) as HTMLSelectElement;
    await waitFor(() => expect(panel.requests().map((request) => request.action)).toEqual(["list_files", "preview_file"]));
    await waitFor(() => expect(button("Load pairing files").disabled).toBe(false));
    expect(choice.value).toBe("");
    expect(screen.queryByText("Advertised peer candidate")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Preview selected file").disabled).toBe(true);
  });

  it("is left unpicked, with no failure shown, when its preview cannot be read", async () => {
    renderPanel((request) => (request.action === "list_files" ? FILES : Promise.reject(new Error("expired file"))));
    await scope("source");
    await userEvent.click(button("Load pairing files"));
    const choice = (await screen.findByRole("combobox", { name: "Incoming candidate file" })) as HTMLSelectElement;
    await waitFor(() => expect(button("Load pairing files").disabled).toBe(false));
    expect(choice.value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

// The source up to its join, with the pairing ending at `end` (seconds) and
// `more` answering the rest; typed through fireEvent so fake timers may run.
async function joinedBy(end: number, more: Native = () => ({ state: "candidates", candidates: [] })) {
  const panel = renderPanel((request) => {
    if (request.action === "list_files") return FILES;
    if (request.action === "preview_file") return preview({ pairingExpiresAt: end });
    if (request.action === "join_target") return { state: "review", review: reviewOf({ pairingExpiresAt: end }) };
    if (request.action === "export") return { state: "exported", path: `/home/ada/pairing/${carrier("b")}` };
    return more(request);
  });
  const press = (name: string) => act(async () => fireEvent.click(button(name)));
  fireEvent.change(screen.getByRole("combobox", { name: "Pairing role" }), { target: { value: "source" } });
  fireEvent.change(textbox("Pairing runtime family"), { target: { value: "fam" } });
  fireEvent.change(textbox("Pairing runtime lane"), { target: { value: "lane" } });
  await press("Load pairing files");
  await press("Load pairings");
  fireEvent.change(textbox("Pairing start or join confirmation"), { target: { value: REPLICA_PHRASES.joinTarget } });
  await press("Join reviewed target");
  return { ...panel, press };
}

describe("after a join", () => {
  it("shows the fingerprint and its field at once, and keeps them through the export and a load of the pairings", async () => {
    const live = { handle: hex("d"), state: "reviewing", localRole: "source", pairingExpiresAt: FAR, expired: false };
    let lists = 0;
    const panel = await joinedBy(FAR, (request) =>
      request.action === "export"
        ? { state: "exported", path: `/home/ada/pairing/${carrier("b")}` }
        : { state: "candidates", candidates: ++lists > 1 ? [live] : [] },
    );
    const field = () => textbox("Fingerprint independently read from the other trusted screen");
    expect(screen.getByText("Full 256-bit comparison fingerprint")).toBeTruthy();
    fireEvent.change(field(), { target: { value: "eeee" } });
    await panel.press("Export reviewed candidate");
    await panel.press("Load pairings");
    expect(screen.getByText("Full 256-bit comparison fingerprint")).toBeTruthy();
    expect(field().value).toBe("eeee");
    expect(field().disabled).toBe(false);
    expect((screen.getByRole("combobox", { name: "Local pairing" }) as HTMLSelectElement).value).toBe("0");
    expect(panel.requests().map((request) => request.action)).not.toContain("review");
  });
});

describe("after a successful start or join", () => {
  const started = { handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: FAR, expired: false };
  const other = { ...started, handle: hex("a") };

  it.each<[string, () => Promise<unknown>]>([
    [
      "Start target pairing",
      async () => {
        renderPanel((request) =>
          request.action === "list" ? { state: "candidates", candidates: [started, other] } : { state: "started", candidate: started },
        );
        await scope("target");
        await userEvent.click(button("Load pairings"));
        // A live pairing nobody resumed yet: the second start is refused, and why.
        await screen.findByText(LIVE_ELSEWHERE);
        await userEvent.selectOptions(screen.getByRole("combobox", { name: "Local pairing" }), "0");
      },
    ],
    [
      "Join reviewed target",
      async () => {
        await joinedBy(FAR);
      },
    ],
  ])("says nothing of another pairing after %s", async (_case, walk) => {
    await walk();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Local pairing" })).toBeTruthy());
    expect(screen.queryByText(LIVE_ELSEWHERE)).toBeNull();
  });

  it.each<[string, "target" | "source", string]>([
    ["a start", "target", hex("b")],
    ["a join", "source", hex("d")],
  ])("writes this computer's candidate file in the same press as %s, named with a press that copies its path", async (_case, role, handle) => {
    // The native side of a start or a join, whose export answers `exported`.
    const startOrJoinNative = (exported: () => unknown) => (request: Request) => {
      switch (request.action) {
        case "list_files":
          return FILES;
        case "preview_file":
          return preview();
        case "begin_target":
          return { state: "started", candidate: started };
        case "join_target":
          return { state: "review", review: reviewOf() };
        case "export":
          return exported();
        default:
          return { state: "candidates", candidates: [] };
      }
    };
    const panel = renderPanel(startOrJoinNative(() => ({ state: "exported", path: `/home/ada/pairing/${carrier("f")}` })));
    const press = role === "target" ? "Start target pairing" : "Join reviewed target";
    const startOrJoin = async () => {
      await scope(role);
      if (role === "source") {
        await userEvent.click(button("Load pairing files"));
        await screen.findByText("Advertised peer candidate");
      }
      await loadPairings();
      await paste(textbox("Pairing start or join confirmation"), role === "target" ? REPLICA_PHRASES.beginTarget : REPLICA_PHRASES.joinTarget);
      await userEvent.click(button(press));
      await screen.findByRole("option", { name: /^Pairing 1: / });
    };
    await startOrJoin();
    expect(await screen.findByText(`Exported candidate file: /home/ada/pairing/${carrier("f")}`)).toBeTruthy();
    expect(button("Copy exported candidate file path")).toBeTruthy();
    // The line under the answer names that file as the one to carry, and
    // nothing asks for another export: the card's own sentence stands above
    // a press that already exported.
    const carry = screen.getByText(writtenToCarry(role));
    expect(carry.textContent).toMatch(role === "target" ? /the file to carry into the source's pairing folder/ : /the file to carry into the target's pairing folder/);
    expect(carry.compareDocumentPosition(screen.getByText(/^Exported candidate file: /)) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    const asking = [...document.querySelectorAll("p")].map((line) => line.textContent ?? "").filter((line) => /\bexport\b/i.test(line));
    expect(asking).toEqual(role === "target" ? [START_HERE] : []);
    expect(screen.queryByText(/^Candidate file exported\./)).toBeNull();
    expect(panel.requests().slice(-2).map((request) => request.action)).toEqual([role === "target" ? "begin_target" : "join_target", "export"]);
    expect(panel.requests().at(-1)).toEqual({ action: "export", handle, scope: { role, runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane" } });
    expect(screen.queryByRole("alert")).toBeNull();

    // A failed export leaves the start or join standing, and its press for another try.
    cleanup();
    renderPanel(startOrJoinNative(() => Promise.reject(new Error("folder vanished"))));
    await startOrJoin();
    expect((await screen.findByRole("alert")).textContent).toMatch(/^Pairing operation failed, was denied, or returned invalid data\./);
    expect(screen.queryByText(/^Exported candidate file:/)).toBeNull();
    expect(screen.queryByText(/^Pairing outcome unknown or denied\./)).toBeNull();
    expect(button(role === "target" ? "Export selected candidate" : "Export reviewed candidate").disabled).toBe(false);
  });

  it("says it where a live pairing blocks a start", async () => {
    renderPanel(() => ({ state: "candidates", candidates: [started] }));
    await scope("target");
    await userEvent.click(button("Load pairings"));
    expect(await screen.findByText(LIVE_ELSEWHERE)).toBeTruthy();
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
    expect(button("Start target pairing").disabled).toBe(true);
  });
});

describe("at the pairing's end", () => {
  it("keeps the fingerprint field typing, turns the presses off and says once that both computers start again", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const end = Date.parse("2030-01-01T00:00:03Z") / 1000;
    await joinedBy(end);
    const field = textbox("Fingerprint independently read from the other trusted screen");
    field.focus();
    fireEvent.change(field, { target: { value: "eeee eeee" } });
    await act(async () => vi.advanceTimersByTime(3000));
    expect(field.disabled).toBe(false);
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "eeee eeee ee" } });
    expect(field.value).toBe("eeee eeee ee");
    for (const name of ["Confirm independent comparison", "Export reviewed candidate", "Export selected candidate", "Review selected pairing"]) {
      expect(button(name).disabled, name).toBe(true);
    }
    expect(screen.getAllByText(PAIRING_EXPIRED)).toHaveLength(1);
    expect(screen.queryByRole("timer")).toBeNull();
    expect(screen.queryByRole("alert", { name: /./ })).toBeNull();
  });

  it("leaves the sentence to the approval open under a recorded comparison, so it shows once", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const end = Date.parse("2030-01-01T00:00:03Z") / 1000;
    const panel = await joinedBy(end, (request) =>
      request.action === "confirm"
        ? { state: "comparison_recorded", review: reviewOf({ pairingExpiresAt: end, comparisonRecorded: true }) }
        : { state: "candidates", candidates: [] },
    );
    fireEvent.change(textbox("Fingerprint independently read from the other trusted screen"), { target: { value: hex("e") } });
    await panel.press("Confirm independent comparison");
    const approval = screen.getByRole("region", { name: "Protected replica approval" });
    await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.getAllByText(PAIRING_EXPIRED)).toHaveLength(1);
    expect(approval.textContent).toContain(PAIRING_EXPIRED);
  });
});

describe("a preview the pairing's end passes under", () => {
  const started = (end: number) => ({ handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: end, expired: false });
  const press = (name: string) => act(async () => fireEvent.click(button(name)));
  const scopeOf = (role: "target" | "source") => {
    fireEvent.change(screen.getByRole("combobox", { name: "Pairing role" }), { target: { value: role } });
    fireEvent.change(textbox("Pairing runtime family"), { target: { value: "fam" } });
    fireEvent.change(textbox("Pairing runtime lane"), { target: { value: "lane" } });
  };

  it.each<[string, (end: number) => Promise<unknown>]>([
    [
      "on the source before its join",
      async (end) => {
        renderPanel((request) => (request.action === "list_files" ? FILES : preview({ pairingExpiresAt: end })));
        scopeOf("source");
        await press("Load pairing files");
      },
    ],
    ["on the source after its join", (end) => joinedBy(end)],
    [
      "on the target after its start, with the source's file previewed",
      async (end) => {
        renderPanel((request) => {
          switch (request.action) {
            case "list":
              return { state: "candidates", candidates: [] };
            case "begin_target":
              return { state: "started", candidate: started(end) };
            case "export":
              return { state: "exported", path: `/home/ada/pairing/${carrier("b")}` };
            case "list_files":
              return { ...FILES, files: [carrier("b"), carrier("a")], entries: 2 };
            default:
              return preview({ role: "source", origin: "https://source.example", pairingExpiresAt: end });
          }
        });
        scopeOf("target");
        await press("Load pairings");
        fireEvent.change(textbox("Pairing start or join confirmation"), { target: { value: REPLICA_PHRASES.beginTarget } });
        await press("Start target pairing");
        await press("Load pairing files");
      },
    ],
  ])("goes quiet %s, and the time left says the pairing ended", async (_case, walk) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const end = Date.parse("2030-01-01T00:00:03Z") / 1000;
    await walk(end);
    expect(screen.getByText("Advertised peer candidate")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getAllByText(PAIRING_EXPIRED)).toHaveLength(1);
    expect(screen.queryByRole("timer")).toBeNull();
  });
});

describe("a page opened anew after the pairing's end", () => {
  const END = Date.parse("2030-01-01T00:05:00Z");
  const SCOPE_OF = (role: string) => ({ role, runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" });
  const FOLDER = "/home/ada/approvals";
  const CEREMONY = { ceremonyId: hex("a"), reviewDigest: hex("b") };
  // Approved two minutes before the end; its intent outlives the pairing.
  const approved = { ceremony: CEREMONY, state: "approved", createdAt: END - 120000, expiresAt: END + 80000, expired: false };
  const prepared = (role: string) => ({ operation: `sha256:${hex("1")}`, localRole: role, lifecycle: "prepared", expiresAt: FAR });
  // What the exchange refuses once the pairing is over, as the native side does.
  const EXCHANGE_REFUSED =
    "Native replica exchange failed or was denied. Preparation may already be reserved or sent; load preparation status and refresh its receipt before another attempt.";
  const preparedAtEnd = (other: string, role: string) =>
    new RegExp(
      `^The pairing has ended after this computer's preparation \\(local observation: prepared\\)\\. If the ${other} prepared too, next load each computer's preparation status and refresh its receipt: Native replica preparation status for ${role} / palavorin / prod\\.`,
    );

  // The journals of one computer a minute past the end: `pairing` as its
  // pairing journal lists it, `approvals` its approvals, `retained` what the
  // ceremony journal keeps for the approval. The page is opened anew: nothing
  // kept from before but the role a person chose.
  const reopened = async (role: "source" | "target", pairing: Request, approvals: unknown[], retained: unknown[]) => {
    vi.useFakeTimers();
    vi.setSystemTime(END + 60000);
    const scripted = scriptedBroker({
      nativeReplicaPairing: (request: Request) =>
        request.action === "list"
          ? { state: "candidates", candidates: [{ handle: hex("d"), localRole: role, pairingExpiresAt: END / 1000, expired: true, ...pairing }] }
          : Promise.reject(new Error("Native replica pairing failed or was denied.")),
      nativeReplicaApproval: (request: Request) =>
        request.action === "list" ? { state: "ceremonies", ceremonies: approvals } : Promise.reject(new Error("refused")),
      nativeReplicaExchange: (request: Request) =>
        request.action === "list_retained"
          ? { state: "retained", preparations: retained }
          : String(request.action).endsWith("_files")
            ? approvalFiles(FOLDER, [carrier("e"), carrier("f")])
            : Promise.reject(new Error(EXCHANGE_REFUSED)),
    });
    render(<ReplicaPairingPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} journalsReady />);
    if (role === "source") {
      fireEvent.change(screen.getByRole("combobox", { name: "Pairing role" }), { target: { value: "source" } });
    }
    await act(async () => fireEvent.click(button("Load pairings")));
    fireEvent.change(screen.getByRole("combobox", { name: "Local pairing" }), { target: { value: "0" } });
    for (let i = 0; i < 4; i += 1) {
      await act(async () => {});
    }
    const exchangeCalls = scripted.calls
      .filter((call) => call.name === "nativeReplicaExchange")
      .map((call) => call.args[0] as Request);
    const said = screen
      .getAllByRole("status")
      .filter((line) => line.classList.contains("time-left"))
      .map((line) => line.textContent);
    return { exchangeCalls, said };
  };

  // "Load pairings" and choosing the pairing open its approval, which says
  // what comes next from what the journals retain; its approval is chosen and
  // its exchange lists the approval folder without naming the pairing, so
  // nothing is refused or blamed on the folder.
  it.each<[string, "source" | "target", unknown[], RegExp | string]>([
    ["finished: the target prepared last", "target", [prepared("target")], preparedAtEnd("source", "target")],
    [
      "ran out: the target approved but did not prepare",
      "target",
      [],
      `${PAIRING_EXPIRED} If the source prepared before the end, its preparation is of no use without this computer's: it stays an inactive preparation, activates nothing, and lapses to expired at its grant expiry.`,
    ],
    ["this side prepared: the source, before the target ran out", "source", [prepared("source")], preparedAtEnd("target", "source")],
  ])("%s, follows the README's road", async (_case, role, retained, shown) => {
    const { exchangeCalls, said } = await reopened(role, { state: "confirmed" }, [approved], retained);
    expect(screen.getByRole("region", { name: "Protected replica approval" })).toBeTruthy();
    expect(said).toEqual([typeof shown === "string" ? shown : expect.stringMatching(shown)]);
    expect((screen.getByRole("combobox", { name: "Local approval ceremony" }) as HTMLSelectElement).value).toBe("0");
    const exchange = screen.getByRole("region", { name: "Exchange approvals and prepare" });
    expect(within(exchange).getByText(`Approval folder: ${FOLDER}`)).toBeTruthy();
    expect(within(exchange).getByText(/^The approval folder holds 2 carrier files\./)).toBeTruthy();
    expect(exchangeCalls).toEqual(
      expect.arrayContaining([
        { action: "list_retained", scope: SCOPE_OF(role), localCeremony: CEREMONY },
        { action: "prepare_files", scope: SCOPE_OF(role) },
      ]),
    );
    expect(exchangeCalls.filter((request) => request.peer !== undefined)).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/may be what was refused/)).toBeNull();
  });

  // Where the pairing left nothing to open, the page says why.
  it.each<[string, Request, unknown[], RegExp]>([
    ["ended before this computer approved", { state: "confirmed" }, [{ ...approved, state: "pending" }], /^This computer completed no approval of this pairing before it ended/],
    ["ended before the comparison was recorded", { state: "reviewing" }, [], /^This pairing ended before this computer recorded its comparison/],
    ["was cancelled here", { state: "cancelled" }, [], /^This pairing was cancelled on this computer/],
  ])("says why nothing opens for a pairing that %s", async (_case, pairing, approvals, why) => {
    const { exchangeCalls } = await reopened("target", pairing, approvals, []);
    expect(screen.getByText(why).getAttribute("role")).toBe("status");
    expect(screen.queryByRole("region", { name: "Exchange approvals and prepare" })).toBeNull();
    expect(exchangeCalls).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("a refused pairing folder", () => {
  // What the page receives for any refusal of the pairing command's body.
  const REFUSED = "Native replica pairing failed or was denied. Keep this account selected and check the current pairing, file and expiry.";
  const PAIRING_FAILED = /^Pairing operation failed, was denied, or returned invalid data\./;
  const many = (count: number) =>
    Array.from({ length: count }, (_, i) => `rpcf_${i.toString(16).padStart(32, "0")}.corvanthel-replica.json`);
  const live = { handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: FAR, expired: false };
  const NAMED = /^The pairing folder \/home\/ada\/pairing may be what was refused/;
  const UNNAMED =
    /^This account's pairing folder \(in ~\/Library\/Application Support\/Corvanthel\/Broker\/private-replica-journals-v1\/candidate-carriers\/\) may be what was refused/;
  const card = () => screen.getByRole("heading", { name: "1. Prepare the file exchange" }).parentElement!;
  const line = () => screen.queryByText(/may be what was refused/);
  // The folder as listed with `held`; `refusing` makes every request fail
  // with `refusal`.
  const folder = (held: string[]) => {
    const state = { refusing: false, refusal: REFUSED };
    const native = (request: Request) => {
      if (state.refusing) return Promise.reject(new Error(state.refusal));
      return request.action === "list"
        ? { state: "candidates", candidates: [live] }
        : { state: "files", directory: "/home/ada/pairing", files: held, entries: held.length };
    };
    return { state, native };
  };

  // `held`: what "Prepare pairing folder" lists before the refused press, or
  // null when that press is the refused one.
  it.each<[string, string[] | null, string, RegExp]>([
    ["where a 0755 copy refuses the load", [carrier("a")], "Load pairing files", NAMED],
    ["where a folder of 64 entries refuses the export", many(64), "Export selected candidate", NAMED],
    ["by where it lies where no answer has named it yet", null, "Prepare pairing folder", UNNAMED],
  ])("names the folder and the three causes with their remedies %s, beside the failure sentence", async (_case, held, press, shown) => {
    const { state, native } = folder(held ?? []);
    renderPanel(native);
    if (held !== null) {
      await userEvent.click(button("Prepare pairing folder"));
      await screen.findByText("Native pairing folder: /home/ada/pairing");
    }
    if (press === "Export selected candidate") {
      await userEvent.click(button("Load pairings"));
      await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Local pairing" }), "0");
    }
    state.refusing = true;
    await userEvent.click(button(press));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toMatch(PAIRING_FAILED);
    expect(line()?.textContent).toMatch(shown);
    for (const remedy of [
      "mode 0755",
      "chmod 600 <file>",
      "remove the files of ended pairings",
      "or the candidate-carriers folder above it, is not a folder of your own with mode 0700: run chmod 700 <folder>",
    ]) {
      expect(line()?.textContent).toContain(remedy);
    }
    // In whichever card the failure sentence shows.
    expect(line()?.parentElement).toBe(alert.parentElement);
    expect(card().contains(line())).toBe(press !== "Export selected candidate");
  });

  // The account has one pairing folder whatever the scope: one heard under
  // another role (or lane) is named in full, and so is the one a start's
  // written file lies in.
  it.each<[string, (state: { refusing: boolean }) => Promise<void>]>([
    [
      "heard before the role changed",
      async () => {
        await userEvent.click(button("Prepare pairing folder"));
        await screen.findByText("Native pairing folder: /home/ada/pairing");
        await scope("source");
      },
    ],
    [
      "holding the file a start wrote",
      async () => {
        await userEvent.click(button("Load pairings"));
        await paste(await screen.findByRole("textbox", { name: "Pairing start or join confirmation" }), REPLICA_PHRASES.beginTarget);
        await userEvent.click(button("Start target pairing"));
        await screen.findByText(`Exported candidate file: /home/ada/pairing/${carrier("b")}`);
      },
    ],
  ])("names the account's pairing folder in full where it was %s", async (_case, before) => {
    const state = { refusing: false };
    renderPanel((request) => {
      if (state.refusing) return Promise.reject(new Error(REFUSED));
      switch (request.action) {
        case "list":
          return { state: "candidates", candidates: [] };
        case "begin_target":
          return { state: "started", candidate: live };
        case "export":
          return { state: "exported", path: `/home/ada/pairing/${carrier("b")}` };
        default:
          return { state: "files", directory: "/home/ada/pairing", files: [], entries: 0 };
      }
    });
    await before(state);
    state.refusing = true;
    await userEvent.click(button("Load pairing files"));
    await screen.findByRole("alert");
    expect(line()?.textContent).toMatch(NAMED);
  });

  it("names the folder only where the folder may be what was refused: not while it is busy, nor for refused pairings", async () => {
    const { state, native } = folder([carrier("a")]);
    renderPanel(native);
    await userEvent.click(button("Prepare pairing folder"));
    await screen.findByText("Native pairing folder: /home/ada/pairing");
    state.refusing = true;
    await userEvent.click(button("Load pairing files"));
    await screen.findByRole("alert");
    expect(line()?.textContent).toMatch(NAMED);

    state.refusal = CARRIER_FOLDER_BUSY;
    await userEvent.click(button("Load pairing files"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(CARRIER_FOLDER_BUSY));
    expect(line()).toBeNull();

    state.refusal = REFUSED;
    await userEvent.click(button("Load pairings"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toMatch(PAIRING_FAILED));
    expect(line()).toBeNull();

    // Refused beside another operation, nothing was read.
    state.refusal = "A native account operation is already running.";
    for (const press of ["Prepare pairing folder", "Load pairing files"]) {
      await userEvent.click(button(press));
      await waitFor(() => expect(screen.getByRole("alert").textContent).toMatch(PAIRING_FAILED));
      expect(line()).toBeNull();
    }
  });

  // Each listing counts its folder's entries of any name, as the limit does:
  // 40 carrier files among 64 entries refuse the next export.
  it("says from the prepared folders' counts of entries which nears its 64", async () => {
    let counts = { pairing: [47, 47], approval: [10, 10] };
    renderPanel(
      () => ({ state: "files", directory: "/home/ada/pairing", files: many(counts.pairing[0]), entries: counts.pairing[1] }),
      true,
      () => approvalFiles("/home/ada/approvals", many(counts.approval[0]), [], counts.approval[1]),
    );
    const filling = () =>
      screen
        .queryAllByRole("status")
        .map((status) => status.textContent ?? "")
        .filter((text) => / folder holds \d+ of the 64 entries .* Remove the files of ended pairings/.test(text))
        .map((text) => text.split(" of the 64")[0]);
    for (const [now, said] of [
      [{ pairing: [47, 47], approval: [10, 10] }, []],
      [{ pairing: [48, 48], approval: [10, 10] }, ["The pairing folder holds 48"]],
      [{ pairing: [64, 64], approval: [50, 50] }, ["The pairing folder holds 64", "The approval folder holds 50"]],
      [{ pairing: [40, 64], approval: [2, 48] }, ["The pairing folder holds 64", "The approval folder holds 48"]],
      [{ pairing: [3, 47], approval: [0, 47] }, []],
    ] as const) {
      counts = { pairing: [...now.pairing], approval: [...now.approval] };
      await userEvent.click(button("Prepare pairing folder"));
      await screen.findByText("Native approval folder: /home/ada/approvals");
      await waitFor(() => expect(screen.queryByText("Waiting for the native pairing operation.")).toBeNull());
      expect(filling()).toEqual(said);
    }
  });
});

describe("the local pairings to choose from", () => {
  // Four pairings of the two computers as each one's journal lists them, in
  // its own order under its own handles; each pairing ends alike on both.
  const now = Math.floor(Date.now() / 1000);
  const ended = [now - 3000, now - 1000, now - 2000];
  const entry = (digit: string, pairingExpiresAt: number, localRole: string, state = "confirmed") => ({
    handle: hex(digit),
    state,
    localRole,
    pairingExpiresAt,
    expired: pairingExpiresAt <= now,
  });
  const journals = {
    target: [entry("1", ended[0], "target"), entry("2", now + 200, "target", "reviewing"), entry("3", ended[1], "target"), entry("4", ended[2], "target", "cancelled")],
    source: [entry("9", ended[1], "source"), entry("8", ended[2], "source", "cancelled"), entry("7", ended[0], "source"), entry("6", now + 200, "source", "reviewing")],
  };
  const shown = [
    `Pairing 1: Awaiting comparison, ends ${ends(now + 200)}`,
    `Pairing 2: Expired, ended ${ends(now - 1000)}`,
    `Pairing 3: Cancelled locally, ended ${ends(now - 2000)}`,
    `Pairing 4: Expired, ended ${ends(now - 3000)}`,
  ];

  it.each(["target", "source"] as const)("are named by when each ends, newest first, on the %s as on the other", async (role) => {
    renderPanel(() => ({ state: "candidates", candidates: journals[role] }));
    await scope(role);
    await userEvent.click(button("Load pairings"));
    const choice = await screen.findByRole("combobox", { name: "Local pairing" });
    const options = Array.from((choice as HTMLSelectElement).options).map((option) => option.textContent);
    expect(options).toEqual(["Choose a pairing", ...shown]);
  });

  it("puts a pairing just started among earlier ones by its end, chosen", async () => {
    const started = { handle: hex("b"), state: "candidate", localRole: "target", pairingExpiresAt: now + 300, expired: false };
    renderPanel((request) =>
      request.action === "list"
        ? { state: "candidates", candidates: journals.target.filter((pairing) => pairing.state !== "reviewing") }
        : request.action === "export"
          ? { state: "exported", path: `/home/ada/pairing/${carrier("b")}` }
          : { state: "started", candidate: started },
    );
    await scope("target");
    await userEvent.click(button("Load pairings"));
    await screen.findByRole("combobox", { name: "Local pairing" });
    await paste(textbox("Pairing start or join confirmation"), REPLICA_PHRASES.beginTarget);
    await userEvent.click(button("Start target pairing"));
    const choice = (await screen.findByRole("option", { name: `Pairing 1: Candidate only, ends ${ends(now + 300)}` })).closest("select")!;
    expect(choice.value).toBe("0");
    expect(Array.from(choice.options).slice(2).map((option) => option.textContent)).toEqual(shown.slice(1).map((text, at) => text.replace(/^Pairing \d/, `Pairing ${at + 2}`)));
  });
});
