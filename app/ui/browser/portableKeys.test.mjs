// The portable key panel of a newcomer's shell, against the application's own
// commands: a key is made, a recovery phrase installed after its three words
// are typed back, a key relabelled, archived and removed. Every answer comes
// from the native vault behind the registered-client gate.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { answered, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// The panel's key chooser: the one list with an empty choice.
const chooser = (panel) => panel.locator("select:has(option[value=''])");

// The option texts of the key chooser, without its empty choice.
async function keyChoices(panel) {
  const texts = await chooser(panel).locator("option").allTextContents();
  return texts.filter((text) => text !== "Choose a key").sort();
}

describe("portable key panel", () => {
  it("creates a key, installs a phrase, relabels, archives and removes a key", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, " Ada Newcomer ");
      const panel = page.locator("section", { has: page.locator("#portable-keys-title") });
      await panel.waitFor();

      await panel.getByLabel("Key label").fill("Walk key");
      const generated = answered(host, "portable_key_generate");
      const inventoried = answered(host, "portable_key_inventory");
      await panel.getByRole("button", { name: "Generate independent key" }).click();
      await generated;
      await inventoried;
      await panel.getByRole("option", { name: "Walk key · testnet" }).waitFor({ state: "attached" });

      await press(host, panel.getByRole("button", { name: "Create a 12-word recovery phrase" }), "portable_key_prepare_recovery_phrase");
      const phrase = (await panel.locator(".recovery-phrase").textContent()).trim();
      const words = phrase.split(" ");
      assert.equal(words.length, 12);
      for (const position of [3, 8, 12]) {
        // Typed back loosely: the vault trims and lower-cases the confirmation words.
        await panel.getByLabel(`Word ${position}`, { exact: true }).fill(` ${words[position - 1].toUpperCase()} `);
      }
      await panel.getByLabel("Key label").fill("Phrase key");
      await press(host, panel.getByRole("button", { name: "Confirm and install phrase" }), "portable_key_import_recovery_phrase");
      await panel.getByRole("option", { name: "Phrase key · testnet" }).waitFor({ state: "attached" });
      assert.equal(await panel.locator(".recovery-phrase").count(), 0);
      assert.deepEqual(await keyChoices(panel), ["Phrase key · testnet", "Walk key · testnet"]);

      await chooser(panel).selectOption({ label: "Walk key · testnet" });
      await panel.getByLabel("Label", { exact: true }).fill("Renamed key");
      await press(host, panel.getByRole("button", { name: "Save label" }), "portable_key_update");
      await panel.getByRole("option", { name: "Renamed key · testnet" }).waitFor({ state: "attached" });

      await press(host, panel.getByRole("button", { name: "Archive" }), "portable_key_update");
      await panel.getByRole("button", { name: "Reactivate" }).waitFor();

      const removal = (await panel.locator("code").textContent()).trim();
      assert.match(removal, /^REMOVE key_[0-9a-f]{32}$/);
      await panel.getByLabel("Portable key removal confirmation").fill(removal);
      await press(host, panel.getByRole("button", { name: "Remove key permanently" }), "portable_key_remove");
      await panel.getByRole("option", { name: "Renamed key · testnet" }).waitFor({ state: "detached" });
      assert.deepEqual(await keyChoices(panel), ["Phrase key · testnet"]);
      await page.screenshot({ path: join(artefactDir, "portable-keys.png"), fullPage: true });

      // What the page sent: the removal text exactly; the phrase is never printed.
      const calls = host.calls();
      const phraseImport = calls.find((call) => call.call === "portable_key_import_recovery_phrase");
      assert.equal(phraseImport.args.phrase, "<redacted>");
      assert.equal(host.reports.some((report) => JSON.stringify(report).includes(phrase)), false);
      assert.equal(phraseImport.args.expectedWords.length, 3);
      const removed = calls.find((call) => call.call === "portable_key_remove");
      assert.equal(removed.args.confirmationText, removal);
      const archived = calls.filter((call) => call.call === "portable_key_update").at(-1);
      assert.deepEqual(archived.args, { keyRef: removal.slice("REMOVE ".length), label: "Renamed key", status: "archived" });
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
