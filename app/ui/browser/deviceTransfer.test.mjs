// Direct device transfer between two browser contexts standing for the target
// and the source computer, each with its own scripted native side. Carrier
// frames and the receipt cross from one page to the other as copied text.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir, connectedScript, nativeCalls, rescript, startHarness } from "./harness.mjs";

const FORMAT = "corvanthel-lantrove-key-replication-frame-v1";
const frame = (index, count) => ({ format: FORMAT, index, count, chunk: `chunk-${index}` });
const KEYS = [
  { keyRef: "pk_identity", label: "Identity", network: "testnet", status: "active" },
  { keyRef: "pk_payment", label: "Payments", network: "mainnet", status: "active" },
];
const CONFIRMATION = "IMPORT 2 PORTABLE KEYS";
const RECEIPT_JSON = '{"receiptId":"tr_browser_1","added":["pk_identity","pk_payment"]}';

const targetScript = () =>
  connectedScript({
    portable_key_begin_receive_transfer: {
      comparisonCode: "482913",
      expiresAt: "2100-01-01T00:10:00Z",
      invitationFrames: [frame(0, 2), frame(1, 2)],
    },
    portable_key_device_transfer_import_preview: {
      replicationId: "rep_browser",
      envelopeSha256: "e".repeat(64),
      comparison: {
        summary: { addCount: 2, alreadyPresentCount: 0, conflictCount: 0 },
        confirmationText: CONFIRMATION,
        descriptor: { keyRefs: ["pk_identity", "pk_payment"] },
        comparisonHash: "c".repeat(64),
        requiredAcknowledgements: ["merge_only", "high_risk_keys"],
      },
    },
    portable_key_import_device_transfer: {
      receipt: { addedKeyRefs: ["pk_identity", "pk_payment"], skippedKeyRefs: [] },
      receiptJson: RECEIPT_JSON,
    },
  });

const sourceScript = () =>
  connectedScript({
    portable_key_inventory: KEYS,
    portable_key_create_device_transfer: {
      transferCode: "771204",
      expiresAt: "2100-01-01T00:20:00Z",
      envelopeFrames: [frame(0, 3), frame(1, 3), frame(2, 3)],
      sourceReceiptId: "sr_browser",
    },
    portable_key_confirm_source_transfer: { confirmed: true, receiptId: "tr_browser_1" },
  });

const callOf = async (page, command) =>
  (await nativeCalls(page)).filter((call) => call.command === command).at(-1);

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("direct device transfer", () => {
  it("moves the keys from the source context to the target context and confirms the receipt", async () => {
    const target = await harness.open(targetScript());
    const source = await harness.openApart(sourceScript());
    await target.getByTestId("corvanthel-product-shell").waitFor();
    await source.getByTestId("corvanthel-product-shell").waitFor();

    await target.getByRole("button", { name: "Begin receiving keys" }).click();
    await target.getByText("482913").waitFor();
    const invitation = await target.getByRole("textbox", { name: "Invitation carrier frames", exact: true }).inputValue();

    await source.getByLabel("Paste invitation carrier frames").fill(invitation);
    await source.getByLabel("Comparison code", { exact: true }).fill("482913");
    const seal = source.getByRole("button", { name: "Create encrypted transfer" });
    assert.equal(await seal.isDisabled(), true);
    await source.getByLabel(/I authorize transferring all 2 selected/).check();
    await seal.click();
    await source.getByText("771204").waitFor();
    const created = await callOf(source, "portable_key_create_device_transfer");
    assert.deepEqual(created.args, {
      invitationFrames: [frame(0, 2), frame(1, 2)],
      comparisonCode: "482913",
      keyRefs: ["pk_identity", "pk_payment"],
      includeSeed: false,
      highRiskConfirmed: true,
    });
    const envelope = await source.getByRole("textbox", { name: "Encrypted transfer carrier frames", exact: true }).inputValue();

    await target.getByLabel("Paste encrypted transfer carrier frames").fill(envelope);
    await target.getByLabel("Original comparison code").fill("482913");
    await target.getByLabel("Final transfer code").fill("771204");
    await target.getByRole("button", { name: "Review encrypted transfer" }).click();
    await target.getByLabel("I reviewed every effect", { exact: false }).check();
    await target.getByLabel("Device transfer import confirmation text").fill(CONFIRMATION);
    await rescript(target, { portable_key_inventory: KEYS });
    await target.getByRole("button", { name: "Import and consume recipient" }).click();
    await target.getByText("Imported 2 and preserved 0 identical key(s)", { exact: false }).waitFor();
    const imported = await callOf(target, "portable_key_import_device_transfer");
    assert.deepEqual(imported.args.envelopeFrames, [frame(0, 3), frame(1, 3), frame(2, 3)]);
    assert.deepEqual(imported.args.acknowledgements, ["merge_only", "high_risk_keys"]);
    assert.equal(imported.args.confirmationText, CONFIRMATION);
    await target.getByRole("button", { name: "Begin receiving keys" }).waitFor();
    await target.getByRole("option", { name: "Payments · mainnet" }).waitFor({ state: "attached" });
    const receipt = await target.getByRole("textbox", { name: "Generated target import receipt" }).inputValue();
    await target.screenshot({ path: join(artefactDir, "device-transfer-target.png"), fullPage: true });

    await source.getByLabel("Target import receipt").fill(receipt);
    await source.getByLabel("Source transfer confirmation text").fill("I VERIFIED THE TARGET IMPORT");
    await source.getByRole("button", { name: "Confirm durable replica" }).click();
    await source.getByText("Target import verified. Receipt tr_browser_1 is now consumed.").waitFor();
    const confirmed = await callOf(source, "portable_key_confirm_source_transfer");
    assert.deepEqual(confirmed.args, {
      sourceReceiptId: "sr_browser",
      targetReceiptJson: RECEIPT_JSON,
      confirmationText: "I VERIFIED THE TARGET IMPORT",
    });
    await source.close();
    await target.close();
  });

  it("refuses a paste that is not carrier frames before any native call", async () => {
    const source = await harness.open(sourceScript());
    await source.getByLabel("Paste invitation carrier frames").fill('[{"format":"other"}]');
    await source.getByLabel("Comparison code", { exact: true }).fill("482913");
    await source.getByLabel(/I authorize transferring all 2 selected/).check();
    await source.getByRole("button", { name: "Create encrypted transfer" }).click();
    await source.getByText("Paste only checked Corvanthel key-transfer carrier frames", { exact: true }).waitFor();
    assert.equal(await callOf(source, "portable_key_create_device_transfer"), undefined);
    await source.close();
  });
});
