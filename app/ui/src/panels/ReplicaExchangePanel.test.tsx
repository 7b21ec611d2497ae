// @vitest-environment jsdom
import { instantText } from "../display";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { REPLICA_PHRASES } from "../replicaChecks";
import { approvalFiles, carrier, digestRef, hex, peerApprovalPreview } from "../testing/fixtures";
import { deferred, scriptedBroker } from "../testing/scriptedBroker";
import { PAIRING_EXPIRED } from "./pairingWindow";
import { EXPORTED_TARGET, listedAtEnd, ReplicaExchangePanel } from "./ReplicaExchangePanel";
import { CARRIER_FOLDER_BUSY } from "./replicaText";

type Request = Record<string, any>;
type Native = (request: Request) => unknown;

const SCOPE = { role: "target", runtimeFamilyId: "fam", runtimeNetworkLaneId: "lane" } as const;
const PEER = { peerConsentId: hex("9") };
const CEREMONY = { ceremonyId: hex("a"), reviewDigest: hex("b") };
const CONTEXT = { scope: SCOPE, peer: PEER, localCeremony: CEREMONY };
const FAR = 4102444800; // 2100-01-01
const FAILED =
  "Approval file or retained operation unavailable, changed, expired, malformed, or denied. Nothing is automatically initialized, repaired, or retried.";
// What the page receives for a refusal of the exchange's body that says nothing more.
const REFUSED =
  "Native replica exchange failed or was denied. Preparation may already be reserved or sent; load preparation status and refresh its receipt before another attempt.";
// The native refusals that name a file and say why.
const modeRefused = (path: string) =>
  `The carrier file ${path} breaks the carrier file rule (a plain file of your own, readable by you, with one link, at most 512 KiB, no execute bit and no write for group or others), so its folder cannot be listed or read until it is put right: run chmod 600 on it, or remove it.`;
const signatureRefused = (path: string) => `The approval file ${path} is refused: its signature does not verify.`;
const PREPARE_FAILED = /^Preparation outcome unknown or denied. It may have been reserved or sent./;
const ATTEMPTED = /^Preparation was attempted. Use Native replica preparation status to load status/;
// Whether a status line, links included, reads as the pattern.
const statusShown = (pattern: RegExp) =>
  screen.queryAllByRole("status").some((line) => pattern.test(line.textContent ?? ""));

const FOLDER = "/home/ada/approvals";
const FILES = approvalFiles(FOLDER, [carrier("c"), carrier("d")]);
const preview = (preparationExpiresAt = FAR - 86400) => peerApprovalPreview("source", preparationExpiresAt);
const preparation = (digit: string, lifecycle: string, expiresAt = FAR) => ({
  operation: digestRef(digit),
  localRole: "target",
  lifecycle,
  expiresAt,
});
const observed = (digit: string, lifecycle: string, expiresAt = FAR) => ({
  state: "preparation",
  ...preparation(digit, lifecycle, expiresAt),
});
const retained = (...preparations: unknown[]) => ({ state: "retained", preparations });
// The two computers' sentences where the pairing ended during the last carry:
// the source had prepared, the target had approved only.
const SOURCE_PREPARED_AT_END =
  "The pairing has ended after this computer's preparation (local observation: prepared). If the target prepared too, next load each computer's preparation status and refresh its receipt: Native replica preparation status for source / fam / lane. If the target did not prepare before the end, both computers start again: Start target pairing on the target, then join it on the source; this computer's preparation is of no use without the target's: it stays an inactive preparation, activates nothing, and lapses to expired at its grant expiry.";
const TARGET_APPROVED_AT_END =
  "This pairing expired, so both computers start again: Start target pairing on the target, then join it on the source. If the source prepared before the end, its preparation is of no use without this computer's: it stays an inactive preparation, activates nothing, and lapses to expired at its grant expiry.";

// `timing`: the pairing's deadline, whether the approval was just made here
// and whether this page prepared the folder before (and heard its path).
function renderPanel(
  native: Native | undefined,
  timing: {
    deadline?: number | null;
    exportAtOnce?: boolean;
    folderPrepared?: boolean;
    knownFolder?: string;
    scope?: { role: "source" | "target"; runtimeFamilyId: string; runtimeNetworkLaneId: string };
  } = {},
) {
  const scripted = scriptedBroker({ nativeReplicaExchange: native && ((request: Request) => native(request)) });
  const element = (broker = scripted.broker) => (
    <ReplicaExchangePanel
      broker={broker}
      accountKey="da_1"
      scope={SCOPE}
      peerConsentId={PEER.peerConsentId}
      ceremony={CEREMONY}
      {...timing}
    />
  );
  const view = render(element());
  const requests = () => scripted.calls.map((call) => call.args[0] as Request);
  return { ...scripted, view, element, requests };
}

// Answers the file actions, the first file being an earlier pairing's that
// the preview refuses; `more` answers the rest.
const exchange = (more: Native = () => Promise.reject(new Error("unexpected"))) => (request: Request) =>
  request.action === "list_files" || request.action === "prepare_files"
    ? FILES
    : request.action === "preview_peer_approval"
      ? request.fileName === carrier("c")
        ? Promise.reject(new Error("another pairing"))
        : preview()
      : more(request);

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const textbox = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const paste = async (element: HTMLElement, text: string) => {
  await userEvent.click(element);
  await userEvent.paste(text);
};
async function previewSecondFile() {
  await userEvent.click(button("Load approval files"));
  await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Incoming approval file" }), "1");
  await userEvent.click(button("Preview peer approval"));
  await screen.findByText("Verified peer approval");
}
async function prepare() {
  await paste(textbox("Read-only preparation confirmation"), REPLICA_PHRASES.prepare);
  await userEvent.click(button("Prepare inactive replica"));
}
async function chooseRetained(index: string) {
  await userEvent.click(button("Load retained preparations"));
  await userEvent.selectOptions(await screen.findByRole("combobox", { name: "Retained preparation" }), index);
}

afterEach(() => {
  vi.useRealTimers();
});

describe("approval files", () => {
  it("numbers the files without their names, exports, and previews the chosen one", async () => {
    const panel = renderPanel(
      exchange(() => ({ state: "exported", path: `/home/ada/approvals/${carrier("f")}` })),
    );
    // The folder is prepared as the panel opens.
    expect(await screen.findByText("Approval folder: /home/ada/approvals")).toBeTruthy();
    await waitForIdle();
    const options = screen.getAllByRole("option").map((option) => option.textContent);
    expect(options).toEqual(["Choose an approval file", "Approval file 1", "Approval file 2"]);
    expect(screen.queryByText(new RegExp(carrier("c")))).toBeNull();

    await userEvent.click(button("Export local approval"));
    expect(await screen.findByText(`Exported approval: /home/ada/approvals/${carrier("f")}`)).toBeTruthy();
    // The target's approval is the one the source prepares with.
    expect(screen.getByText(EXPORTED_TARGET)).toBeTruthy();
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Incoming approval file" }), "1");
    expect(screen.queryByText("Verified peer approval")).toBeNull();
    await userEvent.click(button("Preview peer approval"));
    expect(
      await screen.findByText("Peer role: Source. Source: https://source.example. Target: https://target.example."),
    ).toBeTruthy();
    expect(screen.getByText("Read-only mirror. Stores: Profiles.")).toBeTruthy();
    expect(panel.requests()).toEqual([
      { action: "prepare_files", scope: SCOPE, peer: PEER },
      { action: "preview_peer_approval", ...CONTEXT, fileName: carrier("c") },
      { action: "preview_peer_approval", ...CONTEXT, fileName: carrier("d") },
      { action: "export_approval", ...CONTEXT },
      { action: "preview_peer_approval", ...CONTEXT, fileName: carrier("d") },
    ]);

    // Loading files again previews them anew, the one refused before included.
    await userEvent.click(button("Load approval files"));
    await screen.findByText("Verified peer approval");
    expect((screen.getByRole("combobox", { name: "Incoming approval file" }) as HTMLSelectElement).value).toBe("1");
    expect(panel.requests().slice(5)).toEqual([
      { action: "list_files", scope: SCOPE, peer: PEER },
      { action: "preview_peer_approval", ...CONTEXT, fileName: carrier("c") },
      { action: "preview_peer_approval", ...CONTEXT, fileName: carrier("d") },
    ]);
  });

  // The first file offered previews as the panel opens; the second, chosen
  // by hand, is refused with `refusal`.
  it.each([
    ["its signature does not verify", signatureRefused(`${FOLDER}/${carrier("d")}`)],
    ["a file in the folder breaks the carrier file rule", modeRefused(`${FOLDER}/${carrier("e")}`)],
    ["the refusal says nothing more", REFUSED],
  ])("names a file chosen by hand and refused, and why, where %s", async (_case, refusal) => {
    renderPanel((request) =>
      request.action.endsWith("_files")
        ? FILES
        : request.fileName === carrier("c")
          ? preview()
          : Promise.reject(new Error(refusal)),
    );
    await screen.findByText("Verified peer approval");
    await waitForIdle();
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Incoming approval file" }), "1");
    await userEvent.click(button("Preview peer approval"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      `Approval file 2 was not previewed. ${refusal === REFUSED ? FAILED : refusal}`,
    );
  });

  it("drops the preview and shows its own text when loading files fails", async () => {
    let fail = false;
    renderPanel((request) =>
      fail ? Promise.reject(new Error("folder vanished")) : request.action === "list_files" ? FILES : preview(),
    );
    await previewSecondFile();
    fail = true;
    await userEvent.click(button("Load approval files"));
    expect((await screen.findByRole("alert")).textContent).toBe(FAILED);
    expect(screen.queryByText("Verified peer approval")).toBeNull();
    expect(screen.queryByText(/folder vanished/)).toBeNull();
  });

  it("says a folder busy with another operation as it is, so a press again is the remedy", async () => {
    let busy = false;
    renderPanel((request) =>
      busy ? Promise.reject(new Error(CARRIER_FOLDER_BUSY)) : request.action === "list_files" ? FILES : preview(),
    );
    busy = true;
    await userEvent.click(button("Load approval files"));
    expect((await screen.findByRole("alert")).textContent).toBe(CARRIER_FOLDER_BUSY);
    busy = false;
    await userEvent.click(button("Load approval files"));
    await screen.findByRole("combobox", { name: "Incoming approval file" });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("one preparation per panel", () => {
  it.each([
    ["succeeds", () => observed("1", "unknown"), /^Local preparation observation: unknown\. This is not an active replica\./],
    ["fails", () => Promise.reject(new Error("hub timeout")), PREPARE_FAILED],
  ])("when the request %s, never offers another preparation", async (_case, answer, shown) => {
    const panel = renderPanel(exchange(answer));
    await previewSecondFile();
    await paste(textbox("Read-only preparation confirmation"), "PREPARE READ-ONLY REPLICA.");
    expect(button("Prepare inactive replica").disabled).toBe(true);
    await userEvent.clear(textbox("Read-only preparation confirmation"));
    await prepare();
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(panel.requests().at(-1)).toEqual({
      action: "prepare",
      ...CONTEXT,
      fileName: carrier("d"),
      previewDigest: hex("e"),
      confirmation: REPLICA_PHRASES.prepare,
    });
    expect(statusShown(ATTEMPTED)).toBe(true);
    expect(screen.getByRole("link", { name: "Native replica preparation status" }).getAttribute("href")).toBe(
      "#replica-preparation-title",
    );

    await previewSecondFile();
    await paste(textbox("Read-only preparation confirmation"), REPLICA_PHRASES.prepare);
    expect(button("Prepare inactive replica").disabled).toBe(true);
    // The opening's folder and two tries, two loads with two tries each, two
    // previews and the one preparation.
    expect(panel.names().filter((name) => name === "nativeReplicaExchange")).toHaveLength(12);
  });

  it("reports a prepared grant that has already lapsed as expired", async () => {
    renderPanel(exchange(() => observed("1", "prepared", 1700000000)));
    await previewSecondFile();
    await prepare();
    expect(await screen.findByText(/^Local preparation observation: expired\./)).toBeTruthy();
  });

  it("blocks a preparation once retained ones were listed", async () => {
    renderPanel(exchange(() => retained(preparation("1", "revoked"))));
    await previewSecondFile();
    await paste(textbox("Read-only preparation confirmation"), REPLICA_PHRASES.prepare);
    expect(button("Prepare inactive replica").disabled).toBe(false);
    await userEvent.click(button("Load retained preparations"));
    await screen.findByRole("combobox", { name: "Retained preparation" });
    expect(statusShown(ATTEMPTED)).toBe(true);
    await previewSecondFile();
    await paste(textbox("Read-only preparation confirmation"), REPLICA_PHRASES.prepare);
    expect(button("Prepare inactive replica").disabled).toBe(true);
  });

  it("turns preparing off when the preview's deadline passes while it is shown", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const deadline = Date.parse("2030-01-01T00:00:02Z") / 1000;
    const panel = renderPanel((request) => (request.action === "list_files" ? FILES : preview(deadline)));
    await act(async () => fireEvent.click(button("Load approval files")));
    fireEvent.change(screen.getByRole("combobox", { name: "Incoming approval file" }), { target: { value: "0" } });
    await act(async () => fireEvent.click(button("Preview peer approval")));
    fireEvent.change(textbox("Read-only preparation confirmation"), { target: { value: REPLICA_PHRASES.prepare } });
    expect(button("Prepare inactive replica").disabled).toBe(false);
    expect(screen.getByText("Prepare before: Jan 1, 2030, 00:00:02 UTC")).toBeTruthy();
    const sent = panel.requests().length;
    await act(async () => vi.advanceTimersByTime(2000));
    expect(button("Prepare inactive replica").disabled).toBe(true);
    expect(screen.getByText("Preparation deadline expired. This preview cannot be used to prepare.")).toBeTruthy();
    expect(panel.requests()).toHaveLength(sent);
  });
});

describe("retained preparations", () => {
  it.each([
    ["prepared", preparation("1", "prepared"), "Only unknown observations can be explicitly retried here."],
    ["unknown with a lapsed grant", preparation("1", "unknown", 1700000000), "The grant has expired. Retry is unavailable."],
  ])("keeps the retry off for a %s record", async (_case, record, shown) => {
    renderPanel(() => retained(record));
    await chooseRetained("0");
    expect(screen.getByText(shown)).toBeTruthy();
    await paste(textbox("Retained preparation retry confirmation"), REPLICA_PHRASES.retryRetained);
    expect(button("Retry retained preparation").disabled).toBe(true);
  });

  it("retries the chosen unknown record once and needs a fresh list for another", async () => {
    const panel = renderPanel((request) =>
      request.action === "list_retained"
        ? retained(preparation("1", "prepared"), preparation("2", "unknown"))
        : observed("2", "unknown"),
    );
    await chooseRetained("1");
    expect(screen.getByRole("option", { name: "Preparation 2: unknown" })).toBeTruthy();
    expect(screen.getByText("Recorded observation: unknown. Grant expiry: Jan 1, 2100, 00:00:00 UTC.")).toBeTruthy();
    await paste(textbox("Retained preparation retry confirmation"), REPLICA_PHRASES.retryRetained);
    await userEvent.click(button("Retry retained preparation"));
    expect(await screen.findByText(/^Local preparation observation: unknown\./)).toBeTruthy();
    expect(panel.requests()).toEqual([
      { action: "prepare_files", scope: SCOPE, peer: PEER },
      { action: "list_retained", scope: SCOPE, localCeremony: CEREMONY },
      {
        action: "retry_retained",
        ...CONTEXT,
        operation: digestRef("2"),
        confirmation: REPLICA_PHRASES.retryRetained,
      },
    ]);
    expect(screen.queryByRole("combobox", { name: "Retained preparation" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Retry retained preparation" })).toBeNull();
  });

  it("refuses a retry answer for another operation as an unknown outcome", async () => {
    renderPanel((request) =>
      request.action === "list_retained" ? retained(preparation("2", "unknown")) : observed("3", "unknown"),
    );
    await chooseRetained("0");
    await paste(textbox("Retained preparation retry confirmation"), REPLICA_PHRASES.retryRetained);
    await userEvent.click(button("Retry retained preparation"));
    expect((await screen.findByRole("alert")).textContent).toMatch(PREPARE_FAILED);
    expect(screen.queryByText(/^Local preparation observation/)).toBeNull();
  });
});

describe("panel lifetime", () => {
  it("drops an answer that arrives after the adapter changed", async () => {
    const pending = deferred<unknown>();
    const panel = renderPanel(() => pending.promise);
    await userEvent.click(button("Load approval files"));
    expect(screen.getByText("Waiting for the native approval exchange operation.")).toBeTruthy();
    panel.view.rerender(panel.element({ ...panel.broker }));
    await act(async () => pending.resolve(FILES));
    expect(screen.queryByText("Approval folder: /home/ada/approvals")).toBeNull();
    expect(screen.queryByText("Waiting for the native approval exchange operation.")).toBeNull();
  });

  it("says so and disables its buttons when the adapter lacks the action", () => {
    renderPanel(undefined);
    expect(screen.getByText("Native approval exchange is unavailable on this host.")).toBeTruthy();
    for (const name of ["Prepare approval folder", "Load approval files", "Export local approval", "Load retained preparations"]) {
      expect(button(name).disabled).toBe(true);
    }
  });
});

describe("an approval file carried in", () => {
  // Only carrier("d") is the other computer's approval of this pairing; with
  // `exported`, carrier("c") is this computer's own export, which the listing
  // does not count as incoming.
  it.each<[string, boolean, string[], string | null]>([
    ["is previewed with the load when it is the one file beside this computer's export", true, [carrier("c"), carrier("d")], carrier("d")],
    ["is previewed with the load in a folder that held nothing", false, [carrier("d")], carrier("d")],
    ["is previewed with the load beside a file the preview refuses", false, [carrier("c"), carrier("d")], carrier("d")],
    ["is left unpicked, with no failure, when the preview refuses every file", false, [carrier("c")], null],
  ])("%s", async (_case, exported, listed, picked) => {
    const incoming = exported ? listed.filter((name) => name !== carrier("c")) : listed;
    const panel = renderPanel((request) => {
      if (request.action === "export_approval") return { state: "exported", path: `${FOLDER}/${carrier("c")}` };
      if (request.action === "preview_peer_approval") {
        return request.fileName === carrier("d") ? preview() : Promise.reject(new Error("another pairing"));
      }
      return request.action === "prepare_files"
        ? approvalFiles(FOLDER, [])
        : approvalFiles(FOLDER, listed, incoming.map((name, at) => ({ name, arrivedAt: Date.now() - at })));
    });
    await userEvent.click(button("Prepare approval folder"));
    await screen.findByText("Approval folder: /home/ada/approvals");
    if (exported) {
      await userEvent.click(button("Export local approval"));
      await screen.findByText(/^Exported approval: /);
    }
    await userEvent.click(button("Load approval files"));
    const choice = (await screen.findByRole("combobox", { name: "Incoming approval file" })) as HTMLSelectElement;
    const previews = () =>
      panel
        .requests()
        .filter((request) => request.action === "preview_peer_approval")
        .map((request) => request.fileName);
    // This computer's own export is neither offered nor previewed.
    expect(within(choice).getAllByRole("option")).toHaveLength(incoming.length + 1);
    if (picked === null) {
      await waitForIdle();
      expect(choice.value).toBe("");
      expect(previews()).toEqual(incoming);
      expect(screen.queryByRole("alert")).toBeNull();
    } else {
      await screen.findByText("Verified peer approval");
      expect(choice.value).toBe(String(incoming.indexOf(picked)));
      expect(previews()).toEqual(incoming.slice(0, incoming.indexOf(picked) + 1));
      expect(button("Copy approval folder path")).toBeTruthy();
    }
  });
});

describe("a later pairing on the same two computers", () => {
  // This pairing began a minute ago.
  const START = Date.now() - 60_000;
  const DEADLINE = START + 300_000;
  const timing = { deadline: DEADLINE };
  const WRITTEN = carrier("f");
  const ALERT_FREE = () => expect(screen.queryByRole("alert")).toBeNull();
  const OTHERS_ONLY =
    "No approval file from the source for this pairing in this folder yet; this computer's own and those of other pairings stay there and are not offered.";
  const NOT_YET = "No file has been previewed as the source's approval for this pairing yet.";
  // `ours`: the other computer's approval of this pairing, by what it holds.
  type Held = { name: string; ours: boolean; at: number };
  // The approval folder as the native side lists it for the pairing the
  // request names: every file by name, and newest first those that hold the
  // other computer's approval of that pairing. Its preview accepts only
  // `current` once `outages` passing refusals are over; `previewed` records
  // every file it was asked to preview.
  const approvalFolder = (held: Held[], current: string, outages = 0) => {
    const files = [...held];
    const previewed: string[] = [];
    let left = outages;
    const native = (request: Request) => {
      switch (request.action) {
        case "export_approval":
          files.push({ name: WRITTEN, ours: false, at: Date.now() });
          return { state: "exported", path: `${FOLDER}/${WRITTEN}` };
        case "preview_peer_approval":
          previewed.push(request.fileName);
          if (request.fileName !== current) return Promise.reject(new Error("not this pairing's"));
          if (left > 0) {
            left -= 1;
            return Promise.reject(new Error("actor hub unavailable"));
          }
          return preview();
        default:
          if (request.peer?.peerConsentId !== PEER.peerConsentId) return Promise.reject(new Error("no pairing named"));
          return approvalFiles(
            FOLDER,
            files.map((file) => file.name).sort(),
            [...files]
              .sort((left, right) => right.at - left.at)
              .filter((file) => file.ours)
              .map((file) => ({ name: file.name, arrivedAt: file.at })),
          );
      }
    };
    return { files, previewed, native };
  };
  const choice = () => screen.getByRole("combobox", { name: "Incoming approval file" }) as HTMLSelectElement;
  const offered = () => within(choice()).getAllByRole("option").length - 1;
  // Beside this computer's export from an earlier mount of the exchange: its
  // export of this pairing from before a reload, its export of an earlier
  // pairing, and the other computer's approval of that earlier pairing, all
  // touched since this pairing began (a copy of a whole folder, a chmod).
  const earlier: Held[] = [
    { name: carrier("3"), ours: false, at: START + 10_000 },
    { name: carrier("5"), ours: false, at: START + 50_000 },
    { name: carrier("4"), ours: false, at: START + 58_000 },
  ];

  it.each([
    ["sorting first, the oldest file of the folder", carrier("0"), START + 5_000],
    ["sorting first, the newest file but the one written here", carrier("0"), START + 59_000],
    ["sorting last, the oldest file of the folder", carrier("9"), START + 5_000],
    // By this computer's clock before the pairing began: a clock stepped
    // back, or a home whose file system stamps by another clock.
    ["sorting last, come in before the pairing began by this computer's clock", carrier("9"), START - 90_000],
  ])("previews only this pairing's approval from the other computer, %s", async (_case, current, at) => {
    const { files, previewed, native } = approvalFolder(earlier, current);
    // The exchange as the approval here opens it writes the approval and finds
    // nothing of this pairing's to offer yet.
    const first = renderPanel(native, { ...timing, exportAtOnce: true });
    await screen.findByText(`Exported approval: ${FOLDER}/${WRITTEN}`);
    await waitForIdle();
    expect(screen.queryByRole("combobox", { name: "Incoming approval file" })).toBeNull();
    expect(screen.getByText(OTHERS_ONLY)).toBeTruthy();
    first.view.unmount();

    // The other computer's approval comes in, and another mount opens.
    files.push({ name: current, ours: true, at });
    renderPanel(native, { ...timing, folderPrepared: true });
    await screen.findByText("Verified peer approval");
    await waitForIdle();
    expect(offered()).toBe(1);
    expect(choice().value).toBe("0");
    expect(previewed).toEqual([current]);
    expect(statusShown(/^No file has been previewed/)).toBe(false);
    ALERT_FREE();
  });

  it("tries a file whose preview failed again with the next load", async () => {
    const current = carrier("0");
    const { previewed, native } = approvalFolder([...earlier, { name: current, ours: true, at: START + 5_000 }], current, 1);
    renderPanel(native, { ...timing, folderPrepared: true });
    await waitForIdle();
    expect(choice().value).toBe("");
    expect(screen.getByText(NOT_YET)).toBeTruthy();
    ALERT_FREE();

    await userEvent.click(button("Load approval files"));
    await screen.findByText("Verified peer approval");
    expect(choice().value).toBe("0");
    expect(screen.queryByText(NOT_YET)).toBeNull();
    expect(previewed).toEqual([current, current]);
  });
});

describe("the time left in the exchange", () => {
  it("counts down to the approvals' deadline, and to a previewed peer approval's where that is earlier", async () => {
    const soon = Math.floor(Date.now() / 1000) + 100;
    const deadline = (soon + 60) * 1000;
    renderPanel((request) => (request.action === "list_files" ? approvalFiles(FOLDER, [carrier("d")]) : preview(soon)), { deadline });
    expect(screen.getByRole("timer").textContent).toMatch(
      new RegExp(`^Time left for both approvals and their exchange: 2:[34]\\d \\(until ${instantText(deadline)}\\)\\.$`),
    );
    await userEvent.click(button("Load approval files"));
    await screen.findByText("Verified peer approval");
    expect(screen.getByRole("timer").textContent).toContain(`(until ${instantText(soon * 1000)}).`);
  });
});

describe("as the exchange opens", () => {
  // `held`: what the folder holds as the panel opens; `peer`: how a preview of
  // it answers; `folderPrepared`: whether this page prepared the folder before.
  const opening = (
    exportAtOnce: boolean,
    held: string[],
    peer: () => unknown = preview,
    deadline: number | null = null,
    folderPrepared = false,
  ) => {
    const panel = renderPanel(
      (request) => {
        if (request.action === "export_approval") return { state: "exported", path: `/home/ada/approvals/${carrier("f")}` };
        return request.action === "preview_peer_approval" ? peer() : approvalFiles(FOLDER, held);
      },
      { deadline, exportAtOnce, folderPrepared },
    );
    return () => panel.requests().map((request) => request.action);
  };

  it.each<[string, boolean, string[], () => unknown, string[], boolean, boolean?]>([
    ["just approved here, prepares the folder and writes the approval into it", true, [], preview, ["prepare_files", "export_approval"], false],
    [
      "just approved here, its folder prepared before on this page, lists it and writes the approval into it",
      true,
      [],
      preview,
      ["list_files", "export_approval"],
      false,
      true,
    ],
    [
      "just approved here, its folder prepared before with the other computer's approval carried in, lists it and previews that one",
      true,
      [carrier("c")],
      preview,
      ["list_files", "export_approval", "preview_peer_approval"],
      true,
      true,
    ],
    [
      "just approved here with the other computer's approval already carried in, also previews that one",
      true,
      [carrier("c")],
      preview,
      ["prepare_files", "export_approval", "preview_peer_approval"],
      true,
    ],
    [
      "just approved here beside a file left from an earlier pairing, lists it unpicked and shows no failure",
      true,
      [carrier("c")],
      () => Promise.reject(new Error("another pairing")),
      ["prepare_files", "export_approval", "preview_peer_approval"],
      false,
    ],
    ["opened for an earlier approval, prepares the folder only", false, [], preview, ["prepare_files"], false],
    ["opened for an earlier approval, its folder prepared before, lists the folder only", false, [], preview, ["list_files"], false, true],
  ])("%s, with no press", async (_case, exportAtOnce, held, peer, sent, previewed, folderPrepared = false) => {
    const actions = opening(exportAtOnce, held, peer, null, folderPrepared);
    expect(await screen.findByText("Approval folder: /home/ada/approvals")).toBeTruthy();
    await waitForIdle();
    expect(actions()).toEqual(sent);
    expect(screen.queryByText(`Exported approval: /home/ada/approvals/${carrier("f")}`) !== null).toBe(exportAtOnce);
    expect(screen.queryByRole("button", { name: "Copy exported approval path" }) !== null).toBe(exportAtOnce);
    expect(screen.queryByText("Verified peer approval") !== null).toBe(previewed);
    if (held.length > 0) {
      expect((screen.getByRole("combobox", { name: "Incoming approval file" }) as HTMLSelectElement).value).toBe(previewed ? "0" : "");
    }
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // Opened anew past the end, as choosing a prepared ceremony on a page opened
  // after it does: a listing that names the pairing is refused here, as by a
  // native side that checks the pairing before the folder, so nothing but a
  // listing of the folder alone shows no failure.
  it.each([
    ["its folder not prepared on this page", false, "prepare_files"],
    ["its folder prepared before on this page", true, "list_files"],
  ])("writes and previews nothing once the pairing has ended, lists %s naming no pairing, and offers none of the pairing's presses", async (_case, folderPrepared, listing) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:10Z"));
    const panel = renderPanel(
      (request) =>
        request.peer !== undefined && request.action.endsWith("_files")
          ? Promise.reject(new Error(REFUSED))
          : request.action === "preview_peer_approval"
            ? preview()
            : approvalFiles(FOLDER, [carrier("c")]),
      { deadline: Date.parse("2030-01-01T00:00:05Z"), exportAtOnce: true, folderPrepared, knownFolder: FOLDER },
    );
    await act(async () => {});
    expect(panel.requests()).toEqual([{ action: listing, scope: SCOPE }]);
    expect(screen.getByText(TARGET_APPROVED_AT_END)).toBeTruthy();
    for (const name of ["Export local approval", "Load approval files", "Prepare approval folder"]) {
      expect(screen.queryByRole("button", { name }), name).toBeNull();
    }
    expect(button("Load retained preparations").disabled).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/may be what was refused/)).toBeNull();
  });
});

async function waitForIdle() {
  await screen.findByRole("button", { name: "Load approval files" });
  await act(async () => {});
}

describe("at the pairing's end", () => {
  it("takes away the pairing's steps and presses, keeps the retained preparations, and says once what comes next", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    renderPanel(
      (request) =>
        request.action === "export_approval"
          ? { state: "exported", path: `/home/ada/approvals/${carrier("f")}` }
          : request.action.endsWith("_files")
            ? FILES
            : preview(),
      { deadline: Date.parse("2030-01-01T00:00:03Z"), exportAtOnce: true },
    );
    await act(async () => {});
    await act(async () => {});
    fireEvent.change(textbox("Read-only preparation confirmation"), { target: { value: REPLICA_PHRASES.prepare } });
    // What the pairing asks of the person, each shown until the end.
    const presses = ["Prepare approval folder", "Load approval files", "Export local approval", "Preview peer approval", "Prepare inactive replica", "Copy exported approval path"];
    const steps = [/^1\. The approval folder is prepared/, /^2\. Copy the source's approval file/, EXPORTED_TARGET, "Verified peer approval", /^Incoming approval file/];
    const shown = () => [
      ...presses.filter((name) => screen.queryByRole("button", { name }) !== null),
      ...steps.filter((text) => screen.queryAllByText(text).length > 0),
    ];
    expect(shown()).toEqual([...presses, ...steps]);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(shown()).toEqual([]);
    expect(screen.queryByRole("textbox", { name: "Read-only preparation confirmation" })).toBeNull();
    expect(button("Load retained preparations").disabled).toBe(false);
    expect(screen.getAllByText(TARGET_APPROVED_AT_END)).toHaveLength(1);
    // The folder listed stays named, with what it holds, and nothing of it is used.
    expect(screen.getByText(`Approval folder: ${FOLDER}`)).toBeTruthy();
    expect(screen.getByText(listedAtEnd(2)).getAttribute("role")).toBe("status");
    expect(screen.queryByText("Preparation deadline expired. This preview cannot be used to prepare.")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the sentence at the pairing's end", () => {
  // `answer`: how the preparation answers, or null where none was attempted.
  // Each says what comes next on both computers from what this one knows.
  it.each<[string, "source" | "target", (() => unknown) | null, RegExp | string]>([
    ["on the target before it prepared, says both start again and the source's lone preparation is of no use", "target", null, TARGET_APPROVED_AT_END],
    [
      "on the source before it prepared, says both start again and the target's lone preparation is of no use",
      "source",
      null,
      /^This pairing expired, so both computers start again: .* If the target prepared before the end, its preparation is of no use without this computer's: /,
    ],
    [
      "on the source after it prepared, says what comes next whether the target prepared or not",
      "source",
      () => ({ ...observed("1", "prepared"), localRole: "source" }),
      SOURCE_PREPARED_AT_END,
    ],
    [
      "on the target after it prepared, says the same of the source",
      "target",
      () => observed("1", "prepared"),
      /^The pairing has ended after this computer's preparation \(local observation: prepared\)\. If the source prepared too, .*: Native replica preparation status for target \/ fam \/ lane\. If the source did not prepare before the end, both computers start again: .*; this computer's preparation is of no use without the source's: /,
    ],
    [
      "after a preparation whose outcome is unknown, says its status and receipt come next if the other prepared",
      "target",
      () => Promise.reject(new Error("hub timeout")),
      /^The pairing has ended after this computer's preparation was attempted, whose outcome may be unknown\. If the source prepared too, next load each computer's preparation status and refresh its receipt: Native replica preparation status for target .* If the source did not prepare before the end, both computers start again/,
    ],
  ])("%s", async (_case, role, answer, shown) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const peer = () => peerApprovalPreview(role === "source" ? "target" : "source", FAR - 86400);
    renderPanel(
      (request) =>
        request.action.endsWith("_files")
          ? approvalFiles(FOLDER, [carrier("d")])
          : request.action === "preview_peer_approval"
            ? peer()
            : answer!(),
      { deadline: Date.parse("2030-01-01T00:00:03Z"), scope: { ...SCOPE, role } },
    );
    await act(async () => fireEvent.click(button("Load approval files")));
    if (answer !== null) {
      fireEvent.change(textbox("Read-only preparation confirmation"), { target: { value: REPLICA_PHRASES.prepare } });
      await act(async () => fireEvent.click(button("Prepare inactive replica")));
    }
    await act(async () => vi.advanceTimersByTime(3000));
    const said = screen.getAllByRole("status").filter((line) => line.classList.contains("time-left"));
    expect(said.map((line) => line.textContent)).toEqual([typeof shown === "string" ? shown : expect.stringMatching(shown)]);
    if (answer !== null) {
      expect(screen.queryByText(PAIRING_EXPIRED)).toBeNull();
      expect(within(said[0]).getByRole("link", { name: "Native replica preparation status" }).getAttribute("href")).toBe(
        "#replica-preparation-title",
      );
    }
  });
});

describe("a refused approval folder", () => {
  const many = (count: number) =>
    Array.from({ length: count }, (_, i) => `rpcf_${i.toString(16).padStart(32, "0")}.corvanthel-replica.json`);
  const NAMED = /^The approval folder \/home\/ada\/approvals may be what was refused/;
  const UNNAMED =
    /^This account's approval folder \(in ~\/Library\/Application Support\/Corvanthel\/Broker\/private-replica-journals-v1\/approval-carriers\/\) may be what was refused/;
  const line = () => screen.queryByText(/may be what was refused/)?.textContent ?? null;
  // The folder as listed with `held`, its previews refused; `refusing` makes
  // every request fail with `refusal`.
  const folder = (held: () => string[]) => {
    const state = { refusing: false, refusal: REFUSED };
    const native = (request: Request) =>
      state.refusing
        ? Promise.reject(new Error(state.refusal))
        : request.action === "preview_peer_approval"
          ? Promise.reject(new Error("another pairing"))
          : approvalFiles("/home/ada/approvals", held());
    return { state, native };
  };
  // Opens the panel over `native` and has `press` refused once the opening
  // has settled; the opening itself is refused where no press is named.
  const refuse = async (
    state: { refusing: boolean },
    native: (request: Request) => unknown,
    press: string | null,
    timing: Parameters<typeof renderPanel>[1],
  ) => {
    state.refusing = press === null;
    renderPanel(native, timing);
    if (press !== null) {
      await waitForIdle();
      state.refusing = true;
      await userEvent.click(button(press));
    }
    await screen.findByRole("alert");
    await waitForIdle();
  };

  // `press`: the press refused after an opening that listed `held`, with
  // `refusal`; none when the opening itself is refused.
  it.each<[string, string[], string | null, string, RegExp, Parameters<typeof renderPanel>[1]?]>([
    ["where a folder of 64 entries refuses the export", many(64), "Export local approval", REFUSED, NAMED],
    ["by the path this page prepared it at where the opening's listing is refused", [], null, REFUSED, NAMED, { folderPrepared: true, knownFolder: "/home/ada/approvals" }],
    ["by where it lies where no answer has named it yet", [], null, REFUSED, UNNAMED],
  ])("names the folder and the three causes with their remedies %s", async (_case, held, press, refusal, shown, timing = {}) => {
    const { state, native } = folder(() => held);
    state.refusal = refusal;
    await refuse(state, native, press, timing);
    expect(screen.getByRole("alert").textContent).toBe(FAILED);
    expect(line()).toMatch(shown);
    for (const remedy of [
      "mode 0755",
      "chmod 600 <file>",
      "remove the files of ended pairings",
      "or the approval-carriers folder above it, is not a folder of your own with mode 0700: run chmod 700 <folder>",
    ]) {
      expect(line()).toContain(remedy);
    }
  });

  // The refusal of a file a person must put right names it and why, as the
  // terminal does, in place of the folder's three causes; `press` as above.
  it.each<[string, string | null, Parameters<typeof renderPanel>[1]?]>([
    ["the opening's listing", null],
    ["the opening's listing of a folder prepared before", null, { folderPrepared: true, knownFolder: FOLDER }],
    ["a load", "Load approval files"],
    ["a preparation of the folder", "Prepare approval folder"],
    ["an export", "Export local approval"],
  ])("names a 0755 copy and the carrier file rule where it refuses %s", async (_case, press, timing = {}) => {
    const { state, native } = folder(() => [carrier("c")]);
    state.refusal = modeRefused(`${FOLDER}/${carrier("c")}`);
    await refuse(state, native, press, timing);
    expect(screen.getByRole("alert").textContent).toBe(modeRefused(`${FOLDER}/${carrier("c")}`));
    expect(line()).toBeNull();
  });

  // What the opening of an approval just made here leaves where it is refused,
  // and what putting the folder right and exporting then shows.
  const WRITTEN = `${FOLDER}/${carrier("f")}`;
  const UNWRITTEN_FOLDER =
    "This computer's approval was not written into the approval folder. Once the folder is put right, export it with Export local approval.";
  const UNWRITTEN = "This computer's approval was not written into the approval folder. Export it with Export local approval.";
  const BUSY = "A native account operation is already running.";
  it.each<[string, "listing" | "export", string, boolean, string]>([
    ["a 0755 copy refuses the listing", "listing", modeRefused(`${FOLDER}/${carrier("c")}`), false, UNWRITTEN_FOLDER],
    ["a 0755 copy refuses the export", "export", modeRefused(`${FOLDER}/${carrier("c")}`), false, UNWRITTEN_FOLDER],
    ["a folder of 64 entries refuses the export", "export", REFUSED, true, UNWRITTEN_FOLDER],
    ["another operation holds the account", "listing", BUSY, false, UNWRITTEN],
    ["another operation holds the account at the export", "export", BUSY, false, UNWRITTEN],
  ])("says the approval was not written where %s, until an export writes it", async (_case, refused, refusal, folderLine, said) => {
    const state = { refusing: true };
    const native = (request: Request) => {
      const refuses = state.refusing && (refused === "listing" || request.action === "export_approval");
      if (refuses) return Promise.reject(new Error(refusal));
      return request.action === "export_approval" ? { state: "exported", path: WRITTEN } : approvalFiles(FOLDER, []);
    };
    renderPanel(native, { exportAtOnce: true });
    await screen.findByRole("alert");
    await waitForIdle();
    expect(screen.getByRole("alert").textContent).toBe(refusal.startsWith("The carrier file ") ? refusal : FAILED);
    expect(line() !== null).toBe(folderLine);
    expect(screen.getByText(said).getAttribute("role")).toBe("status");

    // A load after the folder is put right still says so: nothing wrote it.
    state.refusing = false;
    await userEvent.click(button("Load approval files"));
    await waitForIdle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(UNWRITTEN)).toBeTruthy();

    await userEvent.click(button("Export local approval"));
    await screen.findByText(`Exported approval: ${WRITTEN}`);
    expect(screen.queryByText(/approval was not written/)).toBeNull();
  });

  it("says nothing of the folder where a load or an export is refused beside another operation", async () => {
    const state = { refusing: false };
    const native = (request: Request) =>
      state.refusing ? Promise.reject(new Error(BUSY)) : request.action === "preview_peer_approval" ? Promise.reject(new Error("another pairing")) : approvalFiles(FOLDER, []);
    renderPanel(native);
    await waitForIdle();
    state.refusing = true;
    for (const press of ["Prepare approval folder", "Load approval files", "Export local approval"]) {
      await userEvent.click(button(press));
      await waitForIdle();
      expect(screen.getByRole("alert").textContent).toBe(FAILED);
      expect(line()).toBeNull();
    }
    // Nothing of the opening's was refused: it wrote no approval and was asked none.
    expect(screen.queryByText(/approval was not written/)).toBeNull();
  });

  it("keeps a preview already shown through an export, so the preparation needs no second load", async () => {
    const native = (request: Request) =>
      request.action === "export_approval"
        ? { state: "exported", path: WRITTEN }
        : request.action === "preview_peer_approval"
          ? preview()
          : approvalFiles(FOLDER, [carrier("c")]);
    renderPanel(native);
    await screen.findByText("Verified peer approval");
    await waitForIdle();
    await userEvent.click(button("Export local approval"));
    await screen.findByText(`Exported approval: ${WRITTEN}`);
    await waitForIdle();
    expect(screen.getByText("Verified peer approval")).toBeTruthy();
    await paste(textbox("Read-only preparation confirmation"), REPLICA_PHRASES.prepare);
    expect(button("Prepare inactive replica").disabled).toBe(false);
  });

  it("names the folder only where the folder may be what was refused: not while it is busy, nor for a refused preview", async () => {
    const { state, native } = folder(() => [carrier("c")]);
    renderPanel(native);
    await waitForIdle();
    state.refusing = true;
    await userEvent.click(button("Load approval files"));
    await waitForIdle();
    expect(line()).toMatch(NAMED);

    state.refusal = CARRIER_FOLDER_BUSY;
    await userEvent.click(button("Load approval files"));
    await waitForIdle();
    expect(screen.getByRole("alert").textContent).toBe(CARRIER_FOLDER_BUSY);
    expect(line()).toBeNull();

    state.refusing = false;
    await userEvent.click(button("Load approval files"));
    await waitForIdle();
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Incoming approval file" }), "0");
    state.refusal = REFUSED;
    state.refusing = true;
    await userEvent.click(button("Preview peer approval"));
    await waitForIdle();
    expect(screen.getByRole("alert").textContent).toBe(`Approval file 1 was not previewed. ${FAILED}`);
    expect(line()).toBeNull();
  });

  // The native listing counts the folder's entries of any name, as the limit
  // does; the line goes by that count, not by the carrier files it names.
  it("says from each listing's count of entries whether the folder nears its 64", async () => {
    let listed = { carriers: 0, entries: 0 };
    renderPanel((request) =>
      request.action === "preview_peer_approval"
        ? Promise.reject(new Error("another pairing"))
        : approvalFiles(FOLDER, many(listed.carriers), undefined, listed.entries),
    );
    const filling = () =>
      screen
        .queryAllByRole("status")
        .map((status) => status.textContent ?? "")
        .filter((text) => /^The approval folder holds \d+ of the 64 entries .* Remove the files of ended pairings before it fills/.test(text))
        .map((text) => Number(text.split(" ")[4]));
    await screen.findByText("Approval folder: /home/ada/approvals");
    await waitForIdle();
    for (const [carriers, entries, said] of [
      [0, 0, []],
      [47, 47, []],
      [40, 64, [64]],
      [0, 48, [48]],
      [48, 48, [48]],
      [3, 47, []],
    ] as const) {
      listed = { carriers, entries };
      await userEvent.click(button("Load approval files"));
      await waitForIdle();
      expect(filling(), `${carriers} carrier files among ${entries} entries`).toEqual(said);
    }
  });
});
