// The whole-product walk in the application's own window: WebKitWebDriver
// starts the application through scripts/run-local with --automation (a build
// with the test option hands the session its window "main"), and the walk's
// steps run over the same driver interface as in the browser. The window
// writes every call and its answer's kind to CORVANTHEL_AUTOMATION_REPORTS.
// Run inside a display and a session bus (app/tests/window_walk_test.sh).
// Usage: node windowWalk.mjs APPLICATION

import { openWindow } from "./windowSession.mjs";
import { WALK_ENVIRONMENT, walkWholeProduct } from "./wholeProductWalk.mjs";

async function main() {
  const application = process.argv[2];
  if (!application) throw new Error("usage: node windowWalk.mjs APPLICATION");
  const started = Date.now();
  const window = await openWindow(application, { name: "window-walk", env: WALK_ENVIRONMENT });
  try {
    await window.driver.waitForText("Create private account", { timeout: 60_000 });
    await walkWholeProduct(window.driver, { prefix: "window-walk" });
    console.log(`window walk passed in ${Math.round((Date.now() - started) / 1000)} s`);
  } catch (error) {
    await window.report();
    throw error;
  } finally {
    await window.close();
  }
}

await main();
