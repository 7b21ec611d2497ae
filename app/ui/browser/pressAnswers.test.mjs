// Presses whose only answer is a line of text when their native call fails:
// the line shows beside the press, inside the window, at the window's default
// size.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir, connectedScript, initializeJournals, rescript, startHarness } from "./harness.mjs";

// The application window's default content size.
const WINDOW = { width: 960, height: 640 };

// Whether the element lies wholly inside the window, and how far it is from
// the pressed button (pixels between the button's bottom and its top).
function placement(line, button) {
  return line.evaluate((element, pressed) => {
    const a = element.getBoundingClientRect();
    const b = pressed.getBoundingClientRect();
    return { inWindow: a.top >= 0 && a.bottom <= window.innerHeight, below: Math.round(a.top - b.bottom) };
  }, button);
}

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("presses answered beside themselves", () => {
  const cases = [
    {
      press: "Add another device",
      region: "Add another device",
      failing: { open_phone_enrollment: { error: "xdg-open failed with status 3" } },
      line: "Could not open device setup. Your account is unchanged.",
    },
    {
      press: "Add a way to sign in · Recommended",
      region: "Use this account on other devices",
      failing: { open_desktop_sign_in_method_management: { error: "403 from the auth host" } },
      line: "Ways to sign in could not be opened. Check your connection and try again.",
    },
    {
      press: "Add or manage sign-in methods",
      region: "Ways to sign in",
      failing: { open_desktop_sign_in_method_management: { error: "403 from the auth host" } },
      line: "Ways to sign in could not be opened. Check your connection and try again.",
    },
    {
      press: "Review identity separation",
      region: "Separate this identity",
      failing: { review_account_space_self_unlink: { error: "Actor answered 403" } },
      line: "Actor answered 403",
    },
    {
      destination: "Recovery",
      // The pairing presses wait for this computer's journals, as a person sets them up first.
      first: initializeJournals,
      press: "Prepare pairing folder",
      region: "Compare two native hosts",
      failing: { native_replica_pairing: { error: "Native replica pairing failed or was denied." } },
      line: /^Pairing operation failed, was denied, or returned invalid data\./,
    },
    {
      script: {
        account_space_partition_status: {
          state: "reviewed",
          membershipCount: 3,
          groupCounts: [2, 1],
          approvalCount: 1,
          requiredApprovalCount: 3,
          expiresAt: "2027-01-01T00:00:00Z",
          requiredConfirmation: "PARTITION CONNECTED VIEW",
          invitationFile: null,
          consentFile: null,
        },
      },
      press: "Approve this exact grouping",
      region: "Partition a connected view",
      failing: { approve_account_space_partition: { error: "Actor hub unavailable" } },
      line: "Actor hub unavailable",
    },
    {
      script: {
        lantrove_signer_status: { state: "setup_required", deviceAccountId: "da_browser", accountAlignmentState: "aligned" },
      },
      press: "Protect and bind this device",
      region: "Lantrove signer",
      failing: { enable_lantrove_signer: { error: "Presence was cancelled" } },
      line: "Presence was cancelled",
    },
    {
      press: "Enable private files on this device",
      region: "Private Palavorin files",
      failing: { private_object_recipient: { error: "Actor hub unavailable" } },
      line: "Actor hub unavailable",
    },
    {
      press: "Generate independent key",
      region: "Create and manage portable keys",
      failing: { portable_key_generate: { error: "Keyring locked" } },
      line: "Keyring locked",
    },
    {
      press: "Begin receiving keys",
      region: "Move portable keys with two visible codes",
      failing: { portable_key_begin_receive_transfer: { error: "Actor hub unavailable" } },
      line: "Actor hub unavailable",
    },
  ];
  for (const { script, destination, first, press, region, failing, line } of cases) {
    it(`shows the answer of ${press} beside it`, async () => {
      const page = await harness.open(connectedScript(script));
      try {
        await page.setViewportSize(WINDOW);
        await page.getByTestId("corvanthel-product-shell").waitFor();
        if (destination) await page.getByRole("button", { name: destination, exact: true }).click();
        if (first) await first(page);
        const section = page.getByRole("region", { name: region });
        const button = section.getByRole("button", { name: press, exact: true });
        await button.waitFor();
        await rescript(page, failing);
        await button.click();
        const alert = section.getByRole("alert");
        await alert.waitFor();
        if (typeof line === "string") assert.equal(await alert.textContent(), line);
        else assert.match(await alert.textContent(), line);
        assert.equal(await section.getByRole("alert").count(), 1, "the line shows once, beside the press");
        const where = await placement(alert, await button.elementHandle());
        await page.screenshot({ path: join(artefactDir, `press-${press.replace(/[^A-Za-z]+/g, "-")}.png`) });
        assert.ok(where.inWindow && where.below >= 0 && where.below < WINDOW.height / 2, JSON.stringify(where));
      } finally {
        await page.close();
      }
    });
  }
});

describe("a sign-in method or device setup page that no browser opened", () => {
  const PAGE = "https://auth.corvanthel.test/api/account/sign-in-methods/installed-handoff/h1";
  const MANAGE = "open_desktop_sign_in_method_management";
  const cases = [
    { press: "Add a way to sign in · Recommended", region: "Use this account on other devices", command: MANAGE, label: "Sign-in methods link" },
    { press: "Add or manage sign-in methods", region: "Ways to sign in", command: MANAGE, label: "Sign-in methods link" },
    { press: "Add another device", region: "Add another device", command: "open_phone_enrollment", label: "Device setup link" },
  ];
  for (const { press, region, command, label } of cases) {
    it(`is offered to copy beside ${press}, inside the window`, async () => {
      const page = await harness.open(connectedScript());
      try {
        await page.setViewportSize(WINDOW);
        const section = page.getByRole("region", { name: region });
        const button = section.getByRole("button", { name: press, exact: true });
        await button.waitFor();
        await rescript(page, {
          [command]: { error: "the desktop browser authorization was rejected or did not return safely" },
          browser_sign_in_link: PAGE,
        });
        await button.click();
        const line = section.getByText(/^Corvanthel could not open a browser\./);
        await line.waitFor();
        assert.equal(await section.getByRole("textbox", { name: label }).inputValue(), PAGE);
        assert.equal(await page.getByRole("alert").count(), 0);
        const where = await placement(line, await button.elementHandle());
        await page.screenshot({ path: join(artefactDir, `no-browser-${press.replace(/[^A-Za-z]+/g, "-")}.png`) });
        assert.ok(where.inWindow && where.below >= 0 && where.below < WINDOW.height / 2, JSON.stringify(where));
      } finally {
        await page.close();
      }
    });
  }
});
