// Direct device transfer between two computers: two test hosts, each the
// application of a run with a home of its own, against one run of the local
// services (the second runs beside the first), every answer the application's
// own. The carriers, the codes and the receipt cross from one page to the other
// as a person would copy them.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { answered, callsSettled, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

const transferPanel = (page) => page.locator("section", { has: page.locator("#device-transfer-title") });
const keyPanel = (page) => page.locator("section", { has: page.locator("#portable-keys-title") });

async function generateKey(page, host, label) {
  const panel = keyPanel(page);
  await panel.getByLabel("Key label").fill(label);
  const inventoried = answered(host, "portable_key_inventory");
  await press(host, panel.getByRole("button", { name: "Generate independent key" }), "portable_key_generate");
  await inventoried;
  await panel.getByRole("option", { name: `${label} · testnet` }).waitFor({ state: "attached" });
}

async function keyChoices(page) {
  const texts = await keyPanel(page).locator("select:has(option[value='']) option").allTextContents();
  return texts.filter((text) => text !== "Choose a key").sort();
}

// A computer beside another shares its actor hub, so the pairing's first step
// is refused at once with the page's sentence naming the run apart.
async function pairingRefused(page, host) {
  await page.getByRole("button", { name: "Recovery", exact: true }).click();
  await callsSettled(host);
  const preparation = page.getByRole("region", { name: "Native replica preparation status" });
  await preparation.getByLabel("Local journal setup confirmation").fill("INITIALIZE LOCAL REPLICA JOURNALS");
  await press(host, preparation.getByRole("button", { name: "Initialize local journals" }), "initialize_native_replica_journals");
  const pairing = page.getByRole("region", { name: "Compare two native hosts" });
  const from = host.reports.length;
  const refused = host.waitFor(
    (report) => report.answered === "native_replica_pairing" && host.reports.indexOf(report) >= from,
    "an answer to native_replica_pairing",
    90_000,
  );
  await pairing.getByRole("button", { name: "Prepare pairing folder", exact: true }).click();
  assert.notEqual((await refused).error, undefined);
  const shown = await pairing.getByRole("alert").textContent();
  assert.match(shown, /shares its actor hub.*Start the second computer with CORVANTHEL_RUN_APART=1/);
  assert.equal(await pairing.getByText(/^Native pairing folder:/).count(), 0);
}

describe("direct device transfer between two computers", () => {
  it("moves the source's keys into the target's vault, the source verifies the receipt, and cannot pair", async () => {
    const target = await openNewcomer(browser);
    let source;
    try {
      await walkToShell(target.page, target.host, "Ada Target");
      source = await openNewcomer(browser, {}, { CORVANTHEL_RUN_BESIDE: "1" });
      assert.match(source.line, / beside the live run /);
      assert.notEqual(source.home, target.home);
      await walkToShell(source.page, source.host, "Ada Source");
      await generateKey(source.page, source.host, "First transfer key");
      await generateKey(source.page, source.host, "Second transfer key");
      const sourceKeys = await keyChoices(source.page);
      assert.deepEqual(await keyChoices(target.page), []);

      // Target: a one-use invitation and its comparison code.
      const onTarget = transferPanel(target.page);
      await press(target.host, onTarget.getByRole("button", { name: "Begin receiving keys" }), "portable_key_begin_receive_transfer");
      const comparisonCode = (await onTarget.locator(".short-code").textContent()).trim();
      assert.match(comparisonCode, /^\d{6}$/);
      const invitation = await onTarget.getByRole("textbox", { name: "Invitation carrier frames", exact: true }).inputValue();

      // Source: the invitation pasted, the code compared, the keys sealed for it.
      const onSource = transferPanel(source.page);
      await onSource.getByLabel("Paste invitation carrier frames").fill(invitation);
      await onSource.getByLabel("Comparison code", { exact: true }).fill(comparisonCode);
      await onSource.getByLabel(/I authorize transferring all 2 selected/).check();
      await press(source.host, onSource.getByRole("button", { name: "Create encrypted transfer" }), "portable_key_create_device_transfer");
      const transferCode = (await onSource.locator(".short-code").textContent()).trim();
      assert.match(transferCode, /^\d{6}$/);
      const envelope = await onSource.getByRole("textbox", { name: "Encrypted transfer carrier frames", exact: true }).inputValue();

      // Target: review, then import exactly what was reviewed.
      await onTarget.getByLabel("Paste encrypted transfer carrier frames").fill(envelope);
      await onTarget.getByLabel("Original comparison code").fill(comparisonCode);
      await onTarget.getByLabel("Final transfer code").fill(transferCode);
      await press(target.host, onTarget.getByRole("button", { name: "Review encrypted transfer" }), "portable_key_device_transfer_import_preview");
      const review = onTarget.locator(".import-review");
      assert.match(await review.locator("p").first().textContent(), /^2 add, 0 identical, 0 conflict\.$/);
      const importButton = onTarget.getByRole("button", { name: "Import and consume recipient" });
      await onTarget.getByLabel("I reviewed every effect", { exact: false }).check();
      assert.equal(await importButton.isDisabled(), true, "the import waits for the typed confirmation");
      const phrase = (await review.locator("code").textContent()).trim();
      await onTarget.getByLabel("Device transfer import confirmation text").fill(phrase);
      await press(target.host, importButton, "portable_key_import_device_transfer");
      await onTarget.getByText("Imported 2 and preserved 0 identical key(s)", { exact: false }).waitFor();
      await keyPanel(target.page).getByRole("option", { name: "Second transfer key · testnet" }).waitFor({ state: "attached" });
      assert.deepEqual(await keyChoices(target.page), sourceKeys);
      const receipt = await onTarget.getByRole("textbox", { name: "Generated target import receipt" }).inputValue();
      await target.page.screenshot({ path: join(artefactDir, "device-transfer-two-hosts-target.png"), fullPage: true });

      // Source: the target's receipt verified against its ledger.
      await onSource.getByLabel("Target import receipt").fill(receipt);
      await onSource.getByLabel("Source transfer confirmation text").fill("I VERIFIED THE TARGET IMPORT");
      await press(source.host, onSource.getByRole("button", { name: "Confirm durable replica" }), "portable_key_confirm_source_transfer");
      await onSource.getByText(/^Target import verified\. Receipt \S+ is now consumed\.$/).waitFor();
      assert.deepEqual(await keyChoices(source.page), sourceKeys);
      await source.page.screenshot({ path: join(artefactDir, "device-transfer-two-hosts-source.png"), fullPage: true });
      await pairingRefused(source.page, source.host);
      assert.deepEqual(target.violations, []);
      assert.deepEqual(source.violations, []);
    } finally {
      // The run beside ends first: the first run owns the services it uses.
      await source?.host.close();
      await source?.page.close();
      await target.host.close();
      await target.page.close();
    }
  });
});
