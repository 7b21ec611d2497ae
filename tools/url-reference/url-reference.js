"use strict";
// Reads JSON lines {"input": "...", "base": "..." | null} on stdin and writes, for
// each, one JSON line with the fields the reference URL parser gives, or
// {"ok": false} when it refuses the input.
const readline = require("node:readline");
const { URL } = require("whatwg-url");

const fields = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
  "pathname", "search", "hash"];

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
lines.on("line", (line) => {
  if (line.trim() === "") {
    return;
  }
  const { input, base } = JSON.parse(line);
  let result;
  try {
    const url = base === null || base === undefined ? new URL(input) : new URL(input, base);
    result = { ok: true };
    for (const f of fields) {
      result[f] = url[f];
    }
  } catch {
    result = { ok: false };
  }
  out.push(JSON.stringify(result));
});
lines.on("close", () => {
  process.stdout.write(out.join("\n") + "\n");
});
