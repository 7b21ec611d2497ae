// The replica pairing panel of a newcomer's shell against the application's own
// commands and the local services. The local hub is served from 127.0.0.1, which
// no replica binding may name as its origin, so the walk goes as far as the
// services allow: the folder is refused before the journals exist, prepared and
// listed after they are initialised, and the pairings (which need the hub's
// binding) are refused with the one text the user sees, leaving start closed.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { callsSettled, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

// The command's one failure text, and what the panel shows for it.
const REFUSED =
  "Native replica pairing failed or was denied. Keep this account selected and check the current pairing, file and expiry.";
const SHOWN = "Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed.";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// Clicks `button` and resolves with the answer to its `native_replica_pairing` call.
async function pairing(host, button) {
  const from = host.reports.length;
  const done = host.waitFor(
    (report) => report.answered === "native_replica_pairing" && host.reports.indexOf(report) >= from,
    "an answer to native_replica_pairing",
    90_000,
  );
  await button.click();
  return done;
}

describe("replica pairing against the local services", () => {
  it("prepares the pairing folder once journals exist and shows the binding's refusal", async () => {
    const { page, host, violations } = await openNewcomer(browser);
    try {
      await walkToShell(page, host, "Ada Pairing");
      await page.getByRole("button", { name: "Recovery", exact: true }).click();
      await callsSettled(host);
      const panel = page.getByRole("region", { name: "Compare two native hosts" });
      await panel.getByLabel("Pairing role").selectOption("target");
      await panel.getByLabel("Pairing runtime family").fill("palavorin");
      await panel.getByLabel("Pairing runtime lane").fill("prod");
      const prepare = panel.getByRole("button", { name: "Prepare pairing folder" });

      // No journals yet: refused, and nothing is created on the way.
      const early = await pairing(host, prepare);
      assert.equal(early.error, REFUSED);
      await panel.getByText(SHOWN).waitFor();

      const preparation = page.getByRole("region", { name: "Native replica preparation status" });
      await preparation.getByLabel("Local journal setup confirmation").fill("INITIALIZE LOCAL REPLICA JOURNALS");
      await press(host, preparation.getByRole("button", { name: "Initialize local journals" }), "initialize_native_replica_journals");
      await preparation.getByText("Local journals initialized.", { exact: false }).waitFor();

      const prepared = await pairing(host, prepare);
      assert.equal(prepared.error, undefined, `prepare_files failed: ${prepared.error}`);
      await panel.getByText(/^Native pairing folder: \/\S+/).waitFor();
      assert.equal(await panel.getByText(SHOWN).count(), 0);
      const listed = await pairing(host, panel.getByRole("button", { name: "Load pairing files" }));
      assert.equal(listed.error, undefined, `list_files failed: ${listed.error}`);
      await panel.getByText("No candidate files found.", { exact: false }).waitFor();

      // Listing pairings asks the hub for this host's replica binding, whose origin
      // is the loopback address here: refused with the fixed text.
      const pairings = await pairing(host, panel.getByRole("button", { name: "Load pairings" }));
      assert.equal(pairings.error, REFUSED);
      await panel.getByText(SHOWN).waitFor();
      await panel.getByText("Load pairings for this account and scope before starting or joining.").waitFor();
      assert.equal(await panel.getByRole("button", { name: "Start target pairing" }).isDisabled(), true);
      assert.equal(
        host.calls().filter((call) => call.call === "native_replica_pairing" && call.args.request?.action === "begin_target").length,
        0,
      );
      await page.screenshot({ path: join(artefactDir, "replica-pairing-local.png"), fullPage: true });
      assert.deepEqual(violations, []);
      await host.close();
    } finally {
      await page.close();
    }
  });
});
