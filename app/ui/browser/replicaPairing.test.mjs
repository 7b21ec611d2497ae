// Read-only replica pairing between two browser contexts standing for the
// target and the source host. Candidate file names and the fingerprint are
// carried from one page to the other the way the user would.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { connectedScript, initializeJournals, nativeCalls, rescript, startHarness } from "./harness.mjs";

const FAR = 4102444800;
const hex = (digit) => digit.repeat(64);
const TARGET_FILE = `rpcf_${"a".repeat(32)}.corvanthel-replica.json`;
const SOURCE_FILE = `rpcf_${"b".repeat(32)}.corvanthel-replica.json`;
const FOLDER = "/home/ada/.corvanthel/pairing";
const view = {
  runtimeFamilyId: "palavorin",
  runtimeNetworkLaneId: "prod",
  stores: ["profiles"],
  mode: "read-only-mirror",
  pairingExpiresAt: FAR,
  replicaExpiresAt: FAR + 86400,
};
const review = (localRole, comparisonRecorded = false) => ({
  state: comparisonRecorded ? "comparison_recorded" : "review",
  review: {
    ...view,
    handle: hex("d"),
    fingerprint: hex("f"),
    sourceOrigin: "https://source.example",
    targetOrigin: "https://target.example",
    localRole,
    comparisonRecorded,
  },
});
const preview = (role, origin, digit) => ({
  state: "preview",
  preview: { ...view, candidateDigest: hex(digit), role, origin },
});

async function openRecovery(open, role) {
  const page = await open(
    connectedScript({
      native_replica_pairing: { state: "candidates", candidates: [] },
      native_replica_approval: { state: "ceremonies", ceremonies: [] },
    }),
  );
  await page.getByTestId("corvanthel-product-shell").waitFor();
  await page.getByRole("button", { name: "Recovery", exact: true }).click();
  await initializeJournals(page);
  const panel = page.getByRole("region", { name: "Compare two native hosts" });
  await panel.getByLabel("Pairing role").selectOption(role);
  await panel.getByLabel("Pairing runtime family").fill("palavorin");
  await panel.getByLabel("Pairing runtime lane").fill("prod");
  return { page, panel };
}

// Answers the next pairing request and presses the button that sends it.
async function step(host, answer, button) {
  await rescript(host.page, { native_replica_pairing: answer });
  await host.panel.getByRole("button", { name: button, exact: true }).click();
  await host.panel.getByText("Waiting for the native pairing operation.").waitFor({ state: "detached" });
}

const lastRequest = async (page, action) =>
  (await nativeCalls(page))
    .filter((call) => call.command === "native_replica_pairing" && (action === undefined || call.args.request.action === action))
    .at(-1).args;

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("replica pairing", () => {
  it("pairs a target and a source context up to both recorded comparisons", async () => {
    const target = await openRecovery((script) => harness.open(script), "target");
    const source = await openRecovery((script) => harness.openApart(script), "source");

    await step(target, { state: "candidates", candidates: [] }, "Load pairings");
    await target.panel.getByLabel("Pairing start or join confirmation").fill("START READ-ONLY TARGET PAIRING");
    const candidate = { handle: hex("d"), state: "candidate", localRole: "target", pairingExpiresAt: FAR, expired: false };
    // The start exports the new candidate in the same press.
    const exporting = (file) => ({ state: "exported", path: `${FOLDER}/${file}` });
    await step(target, { sequence: [{ state: "started", candidate }, exporting(TARGET_FILE)] }, "Start target pairing");
    const started = await lastRequest(target.page, "begin_target");
    assert.equal(started.expectedDeviceAccountId, "da_browser");
    assert.deepEqual(started.request.stores, ["profiles"]);
    assert.equal((await lastRequest(target.page)).request.action, "export");
    const exported = await target.panel.getByText(/^Exported candidate file: /).textContent();
    const carried = exported.replace("Exported candidate file: ", "").split("/").at(-1);

    // The folder's one new file is chosen and previewed with the load.
    const carriedIn = (files, answer) => ({ sequence: [{ state: "files", directory: FOLDER, files, entries: files.length }, answer] });
    await step(source, carriedIn([carried], preview("target", "https://target.example", "c")), "Load pairing files");
    await source.panel.getByRole("heading", { name: "Advertised peer candidate" }).waitFor();
    assert.equal(await source.panel.getByLabel("Incoming candidate file").inputValue(), "0");
    await step(source, { state: "candidates", candidates: [] }, "Load pairings");
    await source.panel.getByLabel("Pairing start or join confirmation").fill("JOIN READ-ONLY TARGET PAIRING");
    await step(source, { sequence: [review("source"), exporting(SOURCE_FILE)] }, "Join reviewed target");
    assert.deepEqual((await lastRequest(source.page, "join_target")).request, {
      action: "join_target",
      fileName: TARGET_FILE,
      candidateDigest: hex("c"),
      confirmation: "JOIN READ-ONLY TARGET PAIRING",
    });
    await source.panel.getByText(`Exported candidate file: ${FOLDER}/${SOURCE_FILE}`).waitFor();

    // The target's own export is not new to it: the source's file is the one picked.
    await step(target, carriedIn([SOURCE_FILE, TARGET_FILE], preview("source", "https://source.example", "e")), "Load pairing files");
    await target.panel.getByRole("heading", { name: "Advertised peer candidate" }).waitFor();
    assert.equal(await target.panel.getByLabel("Incoming candidate file").inputValue(), "0");
    assert.equal((await lastRequest(target.page)).request.fileName, SOURCE_FILE);
    await target.panel.getByLabel("Local pairing").selectOption({ index: 1 });
    await step(target, review("target"), "Import reviewed source candidate");

    // Each host types what it reads on the other host's screen.
    for (const [here, there] of [
      [target, source],
      [source, target],
    ]) {
      const shown = await there.panel.locator("code.fingerprint").textContent();
      const field = here.panel.getByLabel("Fingerprint independently read from the other trusted screen");
      await field.fill(shown.slice(0, 8));
      await here.panel.getByText("Fingerprints do not match. Do not confirm; check both trusted hosts.").waitFor();
      await field.fill(shown);
      const role = here === target ? "target" : "source";
      await step(here, review(role, true), "Confirm independent comparison");
      await here.panel.getByText(/^Local comparison recorded. The other host must confirm independently/).waitFor();
      const confirm = (await lastRequest(here.page)).request;
      assert.equal(confirm.independentlyCompared, hex("f"));
      // The recorded comparison opens the approval with its list loaded.
      const approval = here.page.getByRole("region", { name: "Protected replica approval" });
      await approval.getByText("No local approval ceremonies in this scope.").waitFor();
    }
    await source.page.close();
    await target.page.close();
  });
});
