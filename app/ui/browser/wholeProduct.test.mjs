// The whole product from a fresh home the way scripts/run starts it: the local
// services, a signed copy of the bundle with the test host as its application,
// no command scripted and the presence prompts approving at once. The steps are
// the ones the application's own window walks (wholeProductWalk.mjs).

import { after, before, describe, it } from "node:test";
import { openNewcomer } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";
import { pageDriver } from "./walkDriver.mjs";
import { WALK_ENVIRONMENT, walkWholeProduct } from "./wholeProductWalk.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("the whole product through scripts/run-local", () => {
  it("walks the gate and every destination with its panels' main actions", async () => {
    const started = Date.now();
    const opened = await openNewcomer(browser, {}, WALK_ENVIRONMENT);
    const { page, host } = opened;
    try {
      await walkWholeProduct(pageDriver(opened), { prefix: "browser-walk" });
      await host.close();
    } catch (error) {
      console.log(JSON.stringify(host.reports.slice(-20)));
      throw error;
    } finally {
      console.log(`browser walk: ${Math.round((Date.now() - started) / 1000)} s`);
      await page.close();
    }
  });
});
