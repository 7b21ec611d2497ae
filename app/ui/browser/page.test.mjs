// The page on the native test host: the application's dispatcher with the
// bodies that exist (direct navigation, the badge) and scripted answers for
// the others.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir, connectedScript } from "./harness.mjs";
import { startBrowser } from "./testHost.mjs";

// The connected account's answers, leaving the bodies the application has to
// the application.
const hostScript = (changes = {}) => {
  const script = connectedScript(changes);
  for (const own of ["claim_direct_navigation", "set_app_badge"]) {
    if (!Object.hasOwn(changes, own)) {
      delete script[own];
    }
  }
  return script;
};

const gateScript = (state, changes = {}) =>
  hostScript({
    desktop_connection_status: { state, accountLabel: "No account", accountPosture: "verified_account" },
    list_device_account_choices: [{ deviceAccountId: "da_1", label: "Work account" }],
    ...changes,
  });

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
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
      const { page } = await browser.open(gateScript(state));
      await page.getByRole("heading", { name: heading }).waitFor();
      assert.equal(await page.getByTestId("corvanthel-account-gate").count(), 1);
      if (state === "device_native_start_available") {
        await page.screenshot({ path: join(artefactDir, "account-gate.png"), fullPage: true });
      }
      await page.close();
    });
  }

  it("takes a new Persona into the shell", async () => {
    const { page, host } = await browser.open(
      hostScript({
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
    const activation = host.calls().find((call) => call.call === "activate_desktop_persona");
    assert.deepEqual(activation.args, { displayName: "Grace", acceptedSuggestionSource: "manual" });
    await page.screenshot({ path: join(artefactDir, "product-shell.png"), fullPage: true });
    await page.close();
  });
});

describe("shell", () => {
  it("reloads on the activation event", async () => {
    const { page, host } = await browser.open(gateScript("link_required"));
    await page.getByRole("button", { name: "Choose how to continue" }).waitFor();
    await host.listening();
    await host.rescript(hostScript());
    await host.control({ event: true });
    await page.getByTestId("corvanthel-product-shell").waitFor();
    await page.close();
  });

  const recoveryNotice =
    "Native recovery opened without exposing a locator or recovery secret to the browser.";

  it("selects Recovery when launched with corvanthel://recovery", async () => {
    const { page } = await browser.open(hostScript(), "/", { links: ["corvanthel://recovery"] });
    await page.getByText(recoveryNotice).waitFor();
    assert.equal(await page.getByRole("button", { name: /Recovery/ }).getAttribute("aria-current"), "page");
    await page.close();
  });

  it("selects Recovery when corvanthel://recovery opens while it runs", async () => {
    const { page, host } = await browser.open(hostScript());
    await page.getByTestId("corvanthel-product-shell").waitFor();
    await host.listening();
    const delivered = await host.deliverLink("corvanthel://recovery");
    assert.equal(delivered.delivered, true, JSON.stringify(delivered));
    await page.getByText(recoveryNotice).waitFor();
    assert.equal(await page.getByRole("button", { name: /Recovery/ }).getAttribute("aria-current"), "page");
    await page.close();
  });

  it("approves a web sign-in, removes its section and lowers the badge", async () => {
    const signin = {
      requestId: "nws_browser_test_request_0001",
      targetOrigin: "https://shop.example",
      displayCode: "K7Q2",
      expiresAt: "2027-03-01T09:00:00Z",
    };
    const { page, host } = await browser.open(
      hostScript({
        pending_native_web_signin: signin,
        pending_approvals: [
          { requestId: "r1", intentId: "i1", appName: "mail", title: "Sign", effect: "One", risk: "low" },
        ],
        approve_native_web_signin: { requestId: "nws_browser_test_request_0001", state: "approved" },
      }),
    );
    await page.getByLabel("2 pending actions").waitFor();
    await host.waitFor((report) => report.badge === 2, "badge 2");
    await page.getByRole("button", { name: "Approve web sign-in" }).click();
    await page.getByLabel("1 pending actions").waitFor();
    assert.equal(await page.getByText("Sign in to https://shop.example?").count(), 0);
    await host.waitFor((report) => report.badge === 1, "badge 1");
    assert.equal(host.badges().at(-1), 1);
    await page.close();
  });
});
