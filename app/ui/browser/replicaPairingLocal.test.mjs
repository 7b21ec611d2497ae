// Replica pairing between two computers as the README starts them: the first
// run, and a run apart with local services of its own (so each computer's
// binding names its own actor hub origin, as the replica rules want two), with
// no other setting. Every answer is the application's own; the candidate files
// and the fingerprints cross from one page to the other as a person would
// carry them.

import assert from "node:assert/strict";
import { copyFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { callsSettled, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

// What the panel shows for the command's one failure text.
const SHOWN = "Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed.";
const JOURNALS_FIRST = /^The pairing folder and pairings wait for this computer's local journals/;
const FINGERPRINT_FIELD = "Fingerprint independently read from the other trusted screen";
const MISMATCH = "Fingerprints do not match. Do not confirm; check both trusted hosts.";
const PAIRING = "native_replica_pairing";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// One computer in the shell, on the Recovery destination, with its pairing
// panel scoped to `role` on the family and lane it starts on.
async function computer(env, role, name) {
  const opened = await openNewcomer(browser, {}, env);
  const { page, host } = opened;
  await walkToShell(page, host, name);
  await page.getByRole("button", { name: "Recovery", exact: true }).click();
  await callsSettled(host);
  const panel = page.getByRole("region", { name: "Compare two native hosts" });
  await panel.getByLabel("Pairing role").selectOption(role);
  assert.equal(await panel.getByLabel("Pairing runtime family").inputValue(), "palavorin");
  assert.equal(await panel.getByLabel("Pairing runtime lane").inputValue(), "prod");
  return { ...opened, role, panel };
}

async function initializeJournals({ page, host }) {
  const preparation = page.getByRole("region", { name: "Native replica preparation status" });
  await preparation.getByLabel("Local journal setup confirmation").fill("INITIALIZE LOCAL REPLICA JOURNALS");
  await press(host, preparation.getByRole("button", { name: "Initialize local journals" }), "initialize_native_replica_journals");
  await preparation.getByText("Local journals initialized.", { exact: false }).waitFor();
}

const button = (side, name) => side.panel.getByRole("button", { name, exact: true });

// Prepares the side's pairing folder; its path.
async function pairingFolder(side) {
  await press(side.host, button(side, "Prepare pairing folder"), PAIRING);
  const shown = await side.panel.getByText(/^Native pairing folder: \/.+$/).textContent();
  return shown.replace("Native pairing folder: ", "").trim();
}

// The file the side's last export wrote.
async function exportedFile(side) {
  const shown = await side.panel.getByText(/^Exported candidate file: \/.+$/).textContent();
  return shown.replace("Exported candidate file: ", "").trim();
}

// Copies `file` into the other side's folder, lists it there and previews it.
async function carry(file, to) {
  copyFileSync(file, join(to.folder, basename(file)));
  await press(to.host, button(to, "Load pairing files"), PAIRING);
  // The folder also holds the files this side exported; files are numbered in name order.
  const choice = to.panel.getByLabel("Incoming candidate file");
  const labels = await choice.locator("option").allTextContents();
  const carried = labels.find((label) => label.endsWith(`: ${basename(file)}`));
  assert.ok(carried, `${basename(file)} is not listed: ${labels.join(", ")}`);
  await choice.selectOption({ label: carried });
  await press(to.host, button(to, "Preview selected file"), PAIRING);
  await to.panel.getByRole("heading", { name: "Advertised peer candidate" }).waitFor();
}

// Clicks `name` in `region` and waits for `command`'s answer, failing on an error.
const pressIn = (side, region, name, command) =>
  press(side.host, region.getByRole("button", { name, exact: true }), command);

// Approves the recorded pairing on `side` under presence, up to its exchange panel.
async function approveLocally(side) {
  const approval = side.page.getByRole("region", { name: "Protected replica approval" });
  const approving = (name) => pressIn(side, approval, name, "native_replica_approval");
  await approving("Load approvals");
  await approval.getByText("No local approval ceremonies in this scope.").waitFor();
  await approving("Request approval review");
  await approval.getByText(/^Approval requested, not signed/).waitFor();
  await approving("Load approvals");
  await approval.getByLabel("Local approval ceremony").selectOption({ label: "Approval 1: Pending review" });
  await approving("Resume selected approval");
  await approval.getByLabel("Protected replica approval confirmation").fill("APPROVE READ-ONLY REPLICA");
  await approving("Approve with OS presence");
  await approval.getByText(/^Protected local approval recorded\./).waitFor();
  await approving("Load approvals");
  await approval.getByLabel("Local approval ceremony").selectOption({ label: "Approval 1: Approved locally only" });
  await side.page.getByRole("region", { name: "Exchange approvals and prepare" }).waitFor();
}

// Prepares `side`'s approval folder and exports its approval there; the folder and the file.
async function exportApproval(side) {
  const exchange = side.page.getByRole("region", { name: "Exchange approvals and prepare" });
  const exchanging = (name) => pressIn(side, exchange, name, "native_replica_exchange");
  await exchanging("Prepare approval folder");
  const folder = (await exchange.getByText(/^Approval folder: \/.+$/).textContent()).replace("Approval folder: ", "").trim();
  await exchanging("Export local approval");
  const shown = await exchange.getByText(/^Exported approval: \/.+/).textContent();
  const file = /^Exported approval: (\/.+?)\. Copy this file/.exec(shown)[1];
  assert.equal(file.startsWith(`${folder}/`), true, file);
  return { exchange, exchanging, folder, file };
}

// Copies the peer's exported approval into `side`'s folder and previews it
// there; the folder also holds the side's own export, and files are numbered
// in name order.
async function previewPeerApproval(side, mine, theirs) {
  copyFileSync(theirs.file, join(mine.folder, basename(theirs.file)));
  await mine.exchanging("Load approval files");
  const names = [basename(mine.file), basename(theirs.file)].sort();
  await mine.exchange.getByLabel("Incoming approval file").selectOption({ label: `Approval file ${names.indexOf(basename(theirs.file)) + 1}` });
  await mine.exchanging("Preview peer approval");
  await mine.exchange.getByRole("heading", { name: "Verified peer approval" }).waitFor();
  await mine.exchange.getByText(`Peer role: ${side.role === "source" ? "Target" : "Source"}.`, { exact: false }).waitFor();
}

describe("replica pairing between two computers", () => {
  it("pairs a target and a source, both approve under presence, and the source prepares", async () => {
    const target = await computer({}, "target", "Ada Target");
    let source;
    try {
      source = await computer({ CORVANTHEL_RUN_APART: "1" }, "source", "Ada Source");
      assert.match(source.line, / with the separate home /);
      assert.notEqual(source.home, target.home);

      // No journals yet: the first step waits for them and says so.
      await target.panel.getByText(JOURNALS_FIRST).waitFor();
      assert.equal(await button(target, "Prepare pairing folder").isDisabled(), true);

      for (const side of [target, source]) {
        await initializeJournals(side);
        side.folder = await pairingFolder(side);
        assert.equal(await side.panel.getByText(SHOWN).count(), 0);
        await press(side.host, button(side, "Load pairings"), PAIRING);
        await side.panel.getByText("No local pairings in this scope.").waitFor();
      }
      assert.notEqual(source.folder, target.folder);

      // Target: a new candidate, exported for the source.
      await target.panel.getByLabel("Pairing start or join confirmation").fill("START READ-ONLY TARGET PAIRING");
      await press(target.host, button(target, "Start target pairing"), PAIRING);
      await target.panel.getByLabel("Local pairing").getByRole("option", { name: "Pairing 1: Candidate only" }).waitFor({ state: "attached" });
      await press(target.host, button(target, "Export selected candidate"), PAIRING);
      const targetFile = await exportedFile(target);
      assert.equal(targetFile.startsWith(`${target.folder}/rpcf_`), true, targetFile);

      // Source: the target's file previewed, joined, and its own candidate exported.
      await carry(targetFile, source);
      await source.panel.getByText("Peer role: Target").waitFor();
      assert.equal(await source.panel.getByRole("alert").filter({ hasText: "It cannot be joined" }).count(), 0);
      await press(source.host, button(source, "Load pairings"), PAIRING);
      await source.panel.getByLabel("Pairing start or join confirmation").fill("JOIN READ-ONLY TARGET PAIRING");
      await press(source.host, button(source, "Join reviewed target"), PAIRING);
      await source.panel.getByText("Full 256-bit comparison fingerprint").waitFor();
      await press(source.host, button(source, "Export reviewed candidate"), PAIRING);
      const sourceFile = await exportedFile(source);

      // Target: the source's file imported into the same pairing.
      await carry(sourceFile, target);
      await target.panel.getByText("Peer role: Source").waitFor();
      await target.panel.getByLabel("Local pairing").selectOption({ index: 1 });
      await press(target.host, button(target, "Import reviewed source candidate"), PAIRING);
      await target.panel.getByText("Full 256-bit comparison fingerprint").waitFor();

      // Both screens show one fingerprint, each from its own journal.
      const shown = async (side) => (await side.panel.locator("code.wrap-anywhere").textContent()).trim();
      const fingerprint = await shown(target);
      assert.match(fingerprint, /^[0-9a-f]{64}$/);
      assert.equal(await shown(source), fingerprint);

      // Each host types what it reads on the other's screen; confirm waits for
      // the whole of it, typed exactly.
      for (const [here, there] of [
        [target, source],
        [source, target],
      ]) {
        const field = here.panel.getByLabel(FINGERPRINT_FIELD);
        const confirm = button(here, "Confirm independent comparison");
        assert.equal(await field.inputValue(), "");
        assert.equal(await confirm.isDisabled(), true);
        const read = await shown(there);
        // A beginning, one digit short, one digit off, and in capitals.
        const lastOff = `${read.slice(0, 63)}${read.endsWith("0") ? "1" : "0"}`;
        const wrong = [read.slice(0, 8), read.slice(0, 63), lastOff, read.toUpperCase()].filter((typed) => typed !== read);
        for (const typed of wrong) {
          await field.fill(typed);
          await here.panel.getByText(MISMATCH).waitFor();
          assert.equal(await confirm.isDisabled(), true, `confirm is off for ${typed}`);
        }
        await field.fill(read);
        assert.equal(await here.panel.getByText(MISMATCH).count(), 0);
        assert.equal(await confirm.isDisabled(), false);
        await press(here.host, confirm, PAIRING);
        await here.panel.getByText(/^Local comparison recorded\. The other host must confirm independently/).waitFor();
        assert.equal(await shown(here), fingerprint);
        await here.page.getByRole("region", { name: "Protected replica approval" }).waitFor();
      }

      await target.page.screenshot({ path: join(artefactDir, "replica-pairing-target.png"), fullPage: true });
      await source.page.screenshot({ path: join(artefactDir, "replica-pairing-source.png"), fullPage: true });

      // Both approve under presence at once, as two people at two computers would, and
      // the exchange panels open for their approvals; everything up to the preparation
      // has to fit in the confirmed pairing's five minutes.
      await Promise.all([approveLocally(target), approveLocally(source)]);
      await target.page.screenshot({ path: join(artefactDir, "replica-approved-target.png"), fullPage: true });

      // The approvals cross in files, each side previews the other's, and the
      // source prepares the inactive replica once.
      const targetApproval = await exportApproval(target);
      const sourceApproval = await exportApproval(source);
      assert.notEqual(targetApproval.folder, sourceApproval.folder);
      await previewPeerApproval(target, targetApproval, sourceApproval);
      await previewPeerApproval(source, sourceApproval, targetApproval);
      const exchange = sourceApproval.exchange;
      await exchange.getByLabel("Read-only preparation confirmation").fill("PREPARE READ-ONLY REPLICA");
      await sourceApproval.exchanging("Prepare inactive replica");
      await exchange.getByText(/^Local preparation observation: prepared\. This is not an active replica\./).waitFor();
      await exchange.getByText("Preparation was attempted.", { exact: false }).waitFor();
      await source.page.screenshot({ path: join(artefactDir, "replica-prepared-source.png"), fullPage: true });
      assert.deepEqual(target.violations, []);
      assert.deepEqual(source.violations, []);
    } finally {
      // Each run owns its own services: either may end first.
      await source?.host.close();
      await source?.page.close();
      await target.host.close();
      await target.page.close();
    }
  });
});
