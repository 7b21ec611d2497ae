// What a walk does from outside the application against the run's local
// services: reads the settings they printed and opens requests at their
// by-hand addresses, as a web page or an installed application would.

import { readFileSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { repoRoot } from "./testHost.mjs";

// The settings the run's local services printed.
export function localSettings() {
  return Object.fromEntries(
    readFileSync(join(repoRoot, "build/run-home/local-services.env"), "utf8")
      .split("\n")
      .filter((line) => line.includes("="))
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
}

// POSTs `body` to the by-hand address the local services print as `setting`; its answer.
export function openLocally(setting, body) {
  const settings = localSettings();
  const ca = readFileSync(settings.CORVANTHEL_TRUST_CA_FILE);
  return new Promise((done, fail) => {
    const sent = request(
      settings[setting],
      { method: "POST", ca, headers: { "content-type": "application/json" } },
      (reply) => {
        let text = "";
        reply.on("data", (chunk) => (text += chunk));
        reply.on("end", () =>
          reply.statusCode === 201 ? done(JSON.parse(text)) : fail(new Error(`${setting}: ${text}`)),
        );
      },
    );
    sent.on("error", fail);
    sent.end(JSON.stringify(body));
  });
}
