// What a walk does from outside the application against the run's local
// services: reads the settings they printed and opens requests at their
// by-hand addresses, as a web page or an installed application would.

import { lookup } from "node:dns";
import { readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request } from "node:https";
import { join } from "node:path";
import { buildDir } from "./testHost.mjs";

// A value as the services print it for a shell: as it is, or single-quoted.
const unquoted = (value) =>
  value.startsWith("'") && value.endsWith("'") ? value.slice(1, -1).replaceAll("'\\''", "'") : value;

// The settings the run's local services printed (a shell file of assignments).
export function localSettings() {
  return Object.fromEntries(
    readFileSync(join(buildDir, "run-home/local-services.env"), "utf8")
      .split("\n")
      .filter((line) => /^[A-Z0-9_]+=/.test(line))
      .map((line) => [line.slice(0, line.indexOf("=")), unquoted(line.slice(line.indexOf("=") + 1))]),
  );
}

// The comment lines the run's local services printed with the given word
// first, "# " and the word taken off.
function printedLines(word) {
  return readFileSync(join(buildDir, "run-home/local-services.env"), "utf8")
    .split("\n")
    .filter((line) => line.startsWith(`# ${word} `))
    .map((line) => line.slice(word.length + 3));
}

// The actor registration of the installation the run's local services linked last.
export function linkedRegistration() {
  return printedLines("linked-installation").at(-1)?.split(" ")[1];
}

// The partition carriers the local services wrote for the run's last link
// (with CORVANTHEL_LOCAL_ACCOUNT_SPACE=1): the review, then the standing-by
// members' approvals.
export function writtenCarriers() {
  return printedLines("account-space-carrier").slice(-3);
}

// The short label the page gives a carrier.
export const carrierLabel = (name) => name.slice(-13, -5);

// Resolves the names a named run serves under ("name:port:address,..."), as
// the application's own requests do; any other name is looked up as usual.
function namedLookup(hosts) {
  const addresses = new Map(
    (hosts ?? "")
      .split(",")
      .filter(Boolean)
      .map((entry) => {
        const [name, , address] = entry.split(":");
        return [name, address];
      }),
  );
  return (hostname, options, callback) => {
    const address = addresses.get(hostname);
    if (address === undefined) return lookup(hostname, options, callback);
    if (options?.all) return callback(null, [{ address, family: 4 }]);
    return callback(null, address, 4);
  };
}

// POSTs `body` to the by-hand address the local services print as `setting`; its answer.
export function openLocally(setting, body) {
  const settings = localSettings();
  const ca = readFileSync(settings.CORVANTHEL_TRUST_CA_FILE);
  return new Promise((done, fail) => {
    const sent = request(
      settings[setting],
      {
        method: "POST",
        ca,
        headers: { "content-type": "application/json" },
        lookup: namedLookup(settings.CORVANTHEL_TEST_HOSTS),
      },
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

// GETs `url` as a browser on this computer would, with the run's names and
// CA, following a redirect to this computer's loopback (where the listener
// takes only 127.0.0.1); the last answer's status, type and body.
export function browse(url) {
  const settings = localSettings();
  const ca = readFileSync(settings.CORVANTHEL_TRUST_CA_FILE);
  const target = new URL(url);
  const loopback = target.protocol === "http:" && ["localhost", "127.0.0.1"].includes(target.hostname);
  const lookup = loopback ? namedLookup(`${target.hostname}:0:127.0.0.1`) : namedLookup(settings.CORVANTHEL_TEST_HOSTS);
  return new Promise((done, fail) => {
    const send = target.protocol === "https:" ? request : httpRequest;
    const sent = send(target, { method: "GET", ca, lookup }, (reply) => {
      let text = "";
      reply.on("data", (chunk) => (text += chunk));
      reply.on("end", () => {
        const location = reply.headers.location;
        if (reply.statusCode === 302 && location?.startsWith("http://") && !loopback) {
          browse(location).then(done, fail);
          return;
        }
        done({ status: reply.statusCode, type: reply.headers["content-type"] ?? "", body: text });
      });
    });
    sent.on("error", fail);
    sent.end();
  });
}
