// The built page in headless Chromium with a scripted native side.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  artefactDir,
  connectedScript,
  emitActivation,
  nativeCalls,
  rescript,
  startHarness,
} from "./harness.mjs";

const gateScript = (state, changes = {}) =>
  connectedScript({
    desktop_connection_status: { state, accountLabel: "No account", accountPosture: "verified_account" },
    list_device_account_choices: [{ deviceAccountId: "da_1", label: "Work account" }],
    ...changes,
  });

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("account gate", () => {
  const cases = [
    ["link_required", "Create a new Corvanthel account or continue with an existing account"],
    ["device_native_start_available", "Start with this computer as the only point of access"],
    ["palavorin_approval_available", "Continue with Palavorin"],
    ["account_choice_required", "Continue with an account on this computer"],
    ["reauthentication_required", "Authenticate the selected account"],
    ["lantrove_approval_required", "This session cannot enable Lantrove custody"],
    ["session_refresh_required", "Refresh this session"],
  ];
  for (const [state, heading] of cases) {
    it(`shows the card of ${state}`, async () => {
      const page = await harness.open(gateScript(state));
      await page.getByRole("heading", { name: heading }).waitFor();
      assert.equal(await page.getByTestId("corvanthel-account-gate").count(), 1);
      if (state === "device_native_start_available") {
        await page.screenshot({ path: join(artefactDir, "account-gate.png"), fullPage: true });
      }
      await page.close();
    });
  }

  it("takes a new Persona into the shell", async () => {
    const page = await harness.open(
      connectedScript({
        desktop_persona_presentation: {
          contract: "v1",
          state: "setup_required",
          personas: [],
          suggestions: [],
          manualEntryAvailable: true,
        },
        activate_desktop_persona: { personaId: "p2", displayName: "Grace" },
      }),
    );
    await page.getByLabel("Display name").fill("  Grace ");
    await page.getByRole("button", { name: "Continue to Corvanthel" }).click();
    await page.getByTestId("corvanthel-product-shell").waitFor();
    const calls = await nativeCalls(page);
    const activation = calls.find((call) => call.command === "activate_desktop_persona");
    assert.deepEqual(activation.args, { displayName: "Grace", acceptedSuggestionSource: "manual" });
    await page.screenshot({ path: join(artefactDir, "product-shell.png"), fullPage: true });
    await page.close();
  });
});

describe("shell", () => {
  it("reloads on the activation event", async () => {
    const page = await harness.open(gateScript("link_required"));
    await page.getByRole("button", { name: "Choose how to continue" }).waitFor();
    await rescript(page, connectedScript());
    await emitActivation(page);
    await page.getByTestId("corvanthel-product-shell").waitFor();
    await page.close();
  });

  it("selects Recovery on a direct navigation", async () => {
    const page = await harness.open(connectedScript({ claim_direct_navigation: "Recovery" }), "/recovery");
    await page
      .getByText("Native recovery opened without exposing a locator or recovery secret to the browser.")
      .waitFor();
    assert.equal(await page.getByRole("button", { name: /Recovery/ }).getAttribute("aria-current"), "page");
    await page.close();
  });

  it("approves a web sign-in, removes its section and lowers the badge", async () => {
    const page = await harness.open(
      connectedScript({
        pending_native_web_signin: {
          requestId: "nws_browser_test_request_0001",
          targetOrigin: "https://shop.example",
          displayCode: "K7Q2",
          expiresAt: "2027-03-01T09:00:00Z",
        },
        pending_approvals: [
          { requestId: "r1", intentId: "i1", appName: "mail", title: "Sign", effect: "One", risk: "low" },
        ],
        approve_native_web_signin: { requestId: "nws_browser_test_request_0001", state: "approved" },
      }),
    );
    await page.getByLabel("2 pending actions").waitFor();
    await page.getByRole("button", { name: "Approve web sign-in" }).click();
    await page.getByLabel("1 pending actions").waitFor();
    assert.equal(await page.getByText("Sign in to https://shop.example?").count(), 0);
    const badges = (await nativeCalls(page)).filter((call) => call.command === "set_app_badge");
    assert.deepEqual(badges.at(-1).args, { count: 1 });
    await page.close();
  });
});
