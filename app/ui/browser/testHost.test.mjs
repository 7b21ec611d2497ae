// The application's page on the native test host: the real assets and the real
// dispatcher, reached only from the host's own origin with its invocation key.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { startBrowser, startTestHost } from "./testHost.mjs";

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("native test host", () => {
  it("loads the page and shows the account gate", async () => {
    const { page, host, violations } = await browser.open();
    await page.getByTestId("corvanthel-account-gate").waitFor();
    // No body is scripted: the application's own dispatcher answers the page.
    for (let i = 0; i < 300 && !host.calls().some((c) => c.call === "desktop_connection_status"); i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.ok(host.calls().some((call) => call.call === "desktop_connection_status"));
    assert.deepEqual(violations, []);
    await page.close();
  });

  it("refuses calls from another origin and calls without the key", async () => {
    const { page, host } = await browser.open();
    await page.getByTestId("corvanthel-account-gate").waitFor();
    const served = await (await fetch(host.origin + "/")).text();
    const key = /name="corvanthel-invocation-key" content="([0-9a-f]+)"/.exec(served)[1];
    const invoke = `${host.origin}/__corvanthel/invoke`;
    const body = JSON.stringify({ command: "set_app_badge", args: { count: 5 } });

    const other = createServer((_, response) => {
      response.writeHead(200, { "content-type": "text/html" });
      response.end("<html><body>another site</body></html>");
    });
    await new Promise((done) => other.listen(0, "127.0.0.1", done));
    const elsewhere = await browser.context.newPage();
    try {
      await elsewhere.goto(`http://127.0.0.1:${other.address().port}/`);
      const attempts = await elsewhere.evaluate(
        async ({ invoke, body, key }) => {
          const outcome = (call) =>
            call.then(
              (response) => (response.type === "opaque" ? "opaque" : String(response.status)),
              () => "failed",
            );
          return {
            // A call with the key header needs the host's consent first, which it never gives.
            keyed: await outcome(
              fetch(invoke, {
                method: "POST",
                headers: { "Content-Type": "application/json", "X-Corvanthel-Invocation-Key": key },
                body,
              }),
            ),
            // A plain form-like post reaches the host, which sees the foreign origin.
            plain: await outcome(fetch(invoke, { method: "POST", mode: "no-cors", body })),
          };
        },
        { invoke, body, key },
      );
      assert.deepEqual(attempts, { keyed: "failed", plain: "opaque" });

      const unkeyed = await page.evaluate(
        async (body) => (await fetch("/__corvanthel/invoke", { method: "POST", body })).status,
        body,
      );
      assert.equal(unkeyed, 403);
      await host.waitFor((report) => report.refused === "foreign origin", "origin refusal");
      await host.waitFor((report) => report.refused === "missing or wrong invocation key", "key refusal");
      const refusedCall = (call) => call.call === "set_app_badge" && call.args.count === 5;
      assert.ok(!host.calls().some(refusedCall), "no refused call reached the dispatcher");
      assert.ok(!host.badges().includes(5));
    } finally {
      await elsewhere.close();
      // The browser keeps its connections open; they are not waited for.
      other.closeAllConnections();
      await new Promise((done) => other.close(done));
    }

    // The page's own bridge still works.
    assert.equal(await page.evaluate(() => window.__CORVANTHEL_NATIVE__.invoke("set_app_badge", { count: 3 })), null);
    await host.waitFor((report) => report.badge === 3, "badge 3");
    await page.close();
  });

  it("refuses a call larger than any command needs before reading it", async () => {
    const { page, host } = await browser.open();
    await page.getByTestId("corvanthel-account-gate").waitFor();
    const served = await (await fetch(host.origin + "/")).text();
    const key = /name="corvanthel-invocation-key" content="([0-9a-f]+)"/.exec(served)[1];
    const invoke = `${host.origin}/__corvanthel/invoke`;
    const padding = "x".repeat(33 * 1024 * 1024);
    const response = await fetch(invoke, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: host.origin, "X-Corvanthel-Invocation-Key": key },
      body: `{"command":"set_app_badge","args":{"count":7,"padding":"${padding}"}}`,
    });
    assert.equal(response.status, 413);
    assert.deepEqual(await response.json(), { error: "command call is too large" });
    assert.ok(!host.calls().some((call) => call.call === "set_app_badge" && call.args.count === 7));
    assert.equal(await page.evaluate(() => window.__CORVANTHEL_NATIVE__.invoke("set_app_badge", { count: 4 })), null);
    await page.close();
  });

  it("answers the page's calls when the stack limit is small", async () => {
    // Threads take stacks of the limit's size too, so the task command runs on one.
    const phrase = { phrase: "legal winner thank year", wordCount: 4, confirmationPositions: [1, 4] };
    const host = await startTestHost(
      { portable_key_prepare_recovery_phrase: phrase },
      [],
      { launcher: ["sh", "-c", 'ulimit -s 64 && exec "$@"', "sh"] },
    );
    try {
      const served = await (await fetch(host.origin + "/")).text();
      const key = /name="corvanthel-invocation-key" content="([0-9a-f]+)"/.exec(served)[1];
      const call = async (command, args) => {
        const response = await fetch(`${host.origin}/__corvanthel/invoke`, {
          method: "POST",
          headers: { "Content-Type": "application/json", Origin: host.origin, "X-Corvanthel-Invocation-Key": key },
          body: JSON.stringify({ command, args }),
        });
        return [response.status, await response.json()];
      };
      assert.deepEqual(await call("set_app_badge", { count: 6 }), [200, { result: null }]);
      await host.waitFor((report) => report.badge === 6, "badge 6");
      assert.deepEqual(await call("portable_key_prepare_recovery_phrase", {}), [200, { result: phrase }]);
    } finally {
      await host.close();
    }
    assert.equal(host.child.signalCode, null);
    assert.equal(host.child.exitCode, 0);
  });
});
