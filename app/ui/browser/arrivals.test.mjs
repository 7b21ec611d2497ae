// What a link or a later launch brings while the person is low on a long page,
// at the window's default size: a card is announced at the top of the view
// and its notice brings the view to it; a failure to read one is said there,
// and a later unrelated press does not say it again.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir, connectedScript, emitActivation, nativeCalls, rescript, startHarness } from "./harness.mjs";

// The application window's default content size.
const WINDOW = { width: 960, height: 640 };

const inWindow = (locator) =>
  locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  });

// Resolves once a refresh started after this call has read its last slot.
async function refreshed(page, start) {
  const reads = async () => (await nativeCalls(page)).filter((call) => call.command === "desktop_sign_in_methods").length;
  const before = await reads();
  await start();
  for (let tries = 0; (await reads()) === before; tries += 1) {
    assert.ok(tries < 100, "the refresh finished");
    await page.waitForTimeout(50);
  }
}

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

describe("an arrival while the page is scrolled low", () => {
  const cases = [
    {
      name: "a web sign-in card by link",
      arrives: {
        pending_native_web_signin: {
          requestId: "nws_browser_arrival_request_0001",
          targetOrigin: "https://shop.example",
          displayCode: "K7Q2",
          expiresAt: "2030-03-01T09:00:00Z",
        },
      },
      notice: "A web sign-in request for https://shop.example is waiting for your answer.",
      show: "Show request",
      card: "Sign in to https://shop.example?",
    },
    {
      name: "a private file by a later launch",
      arrives: {
        pending_private_object_review: {
          originalFilename: "letter.txt",
          contentType: "text/plain",
          originalSize: 35,
          recipientKeyRef: "ckr_browser",
          attachmentManifestId: "att_browser-letter",
        },
      },
      notice: "A private file, letter.txt, is waiting to be opened.",
      show: "Show file",
      card: "Open letter.txt?",
    },
    {
      name: "a web sign-in error by link",
      arrives: {
        pending_native_web_signin: {
          error: "Vidudovu did not accept this computer's session (401 Unauthorized); the request is kept.",
        },
      },
      alert:
        "The web sign-in request could not be shown: Vidudovu did not accept this computer's session (401 Unauthorized); the request is kept.",
    },
    {
      name: "a private-object error by a later launch",
      arrives: { pending_private_object_review: { error: "private-object carrier is invalid" } },
      alert: "The private file could not be opened: private-object carrier is invalid",
    },
  ];
  for (const { name, arrives, notice, show, card, alert } of cases) {
    it(`says ${name} where the person is`, async () => {
      const page = await harness.open(connectedScript());
      try {
        await page.setViewportSize(WINDOW);
        await page.getByTestId("corvanthel-product-shell").waitFor();
        await page.getByRole("button", { name: "Recovery", exact: true }).click();
        await page.getByRole("region", { name: "Create and manage portable keys" }).waitFor();
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        const low = await page.evaluate(() => window.scrollY);
        assert.ok(low > 2 * WINDOW.height, `the page is scrolled low: ${low}`);

        await rescript(page, arrives);
        await emitActivation(page);
        // The notices stand in the page's column, under its header.
        const notices = page.locator("main > .view-notices");
        const line = alert ? notices.getByRole("alert") : notices.getByRole("status").filter({ hasText: notice });
        await line.waitFor();
        if (alert) assert.equal(await line.textContent(), alert);
        assert.equal(await inWindow(line), true, "the line is in the window");
        await page.screenshot({ path: join(artefactDir, `arrival-${name.replace(/[^A-Za-z]+/g, "-")}.png`) });

        if (card) {
          await notices.getByRole("button", { name: show, exact: true }).click();
          const heading = page.getByRole("heading", { name: card });
          assert.equal(await inWindow(heading), true, "the card is brought into the window");
          assert.equal(await heading.evaluate((element) => element === document.activeElement), true);
          assert.equal(await page.getByText(notice).count(), 0, "the notice is gone once followed");
        } else {
          // Said once: an unrelated press reads the same failure again and says nothing.
          await notices.getByRole("button", { name: "Dismiss", exact: true }).click();
          await refreshed(page, () => page.getByRole("button", { name: "Refresh carrier folder" }).click());
          assert.equal(await page.getByText(alert).count(), 0);
        }
      } finally {
        await page.close();
      }
    });
  }
});
