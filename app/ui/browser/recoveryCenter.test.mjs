// The recovery center of a newcomer's shell, against the application's own
// commands: a key is backed up into an encrypted file in the run's home, the
// file is listed, the key is removed, and the backup is previewed and restored
// merge-only, bringing the key back. Every answer comes from the native vault
// and the backup folder behind the registered-client gate.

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

const PASSPHRASE = "a passphrase kept apart from the file";

describe("desktop recovery center", () => {
  it("exports, lists, previews and restores an encrypted backup file", async () => {
    const { page, host, violations, home } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Restorer");
      const keys = page.locator("section", { has: page.locator("#portable-keys-title") });
      const center = page.locator("section", { has: page.locator("#desktop-recovery-title") });
      await center.waitFor();

      await keys.getByLabel("Key label").fill("Backed up key");
      const inventoried = answered(host, "portable_key_inventory");
      await press(host, keys.getByRole("button", { name: "Generate independent key" }), "portable_key_generate");
      await inventoried;
      const option = keys.getByRole("option", { name: "Backed up key · testnet" });
      await option.waitFor({ state: "attached" });
      const keyRef = await option.getAttribute("value");

      await center.getByLabel("Backup passphrase", { exact: true }).fill(PASSPHRASE);
      await center.getByLabel("Confirm backup passphrase").fill(PASSPHRASE);
      await center.getByRole("checkbox", { name: /I understand this creates an encrypted/ }).check();
      const listed = answered(host, "portable_key_list_backup_files");
      const exported = await press(
        host,
        center.getByRole("button", { name: "Create encrypted local backup bundle" }),
        "portable_key_export_backup_file",
      );
      await listed;
      const saved = (await center.getByRole("status").first().textContent()).trim();
      assert.match(saved, /^Saved 1 key\(s\) to \/.*\/Corvanthel Lantrove Backups\/corvanthel-lantrove-backup-pkb_[0-9a-f]{32}\.json\.$/);
      if (home) {
        assert.ok(saved.includes(`${home}/Corvanthel Lantrove Backups/`), `${saved} outside ${home}`);
      }
      const bundleId = /corvanthel-lantrove-backup-(pkb_[0-9a-f]{32})\.json/.exec(saved)[1];
      const file = center.locator(".backup-file", { hasText: bundleId });
      await file.waitFor();
      assert.match(await file.textContent(), /1 key\(s\) · keys only/);

      // The key leaves the vault; the backup brings it back.
      await keys.locator("select:has(option[value=''])").selectOption({ label: "Backed up key · testnet" });
      const removal = (await keys.locator("code").textContent()).trim();
      await keys.getByLabel("Portable key removal confirmation").fill(removal);
      await press(host, keys.getByRole("button", { name: "Remove key permanently" }), "portable_key_remove");
      await option.waitFor({ state: "detached" });

      await center.getByLabel("Backup passphrase to restore").fill(PASSPHRASE);
      await press(host, file.getByRole("button", { name: "Review restore" }), "portable_key_backup_file_import_preview");
      const review = center.locator(".import-review");
      await review.waitFor();
      assert.match((await review.locator("p").first().textContent()).replace(/\s+/g, " "), /1 add, 0 already present, 0 conflict\./);
      const confirmation = (await review.locator("code").textContent()).trim();
      assert.equal(confirmation, `IMPORT ${bundleId.slice(-8).toUpperCase()}`);
      await review.getByRole("checkbox", { name: /I reviewed every add/ }).check();
      await review.getByLabel("Local backup restore confirmation text").fill(confirmation);
      const reloaded = answered(host, "portable_key_inventory");
      await press(host, review.getByRole("button", { name: "Restore merge-only" }), "portable_key_import_backup_file");
      await reloaded;
      await center.getByText(/^Restored 1 key\(s\); skipped 0\. Receipt kir_[0-9a-f]{32}\.$/).waitFor();
      await keys.getByRole("option", { name: "Backed up key · testnet" }).waitFor({ state: "attached" });
      await page.screenshot({ path: join(artefactDir, "recovery-center.png"), fullPage: true });

      // What the page sent: the reviewed descriptor and hash back, the words it was asked for.
      const calls = host.calls();
      const exportCall = calls.find((call) => call.call === "portable_key_export_backup_file");
      assert.deepEqual(exportCall.args.keyRefs, [keyRef]);
      assert.equal(exportCall.args.includeSeed, false);
      const previewed = calls.find((call) => call.call === "portable_key_backup_file_import_preview");
      assert.equal(previewed.args.bundleId, bundleId);
      const imported = calls.find((call) => call.call === "portable_key_import_backup_file");
      assert.equal(imported.args.bundleId, bundleId);
      assert.equal(imported.args.expectedDescriptor.bundleId, bundleId);
      assert.deepEqual(imported.args.expectedDescriptor.keyRefs, [keyRef]);
      assert.match(imported.args.expectedComparisonHash, /^sha256:[0-9a-f]{64}$/);
      assert.deepEqual(imported.args.acknowledgements, ["private_keys_will_be_added"]);
      assert.equal(imported.args.confirmationText, confirmation);
      assert.equal(exported.error, undefined);
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
