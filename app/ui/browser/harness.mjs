// Browser tests' harness: builds the page once, serves it from 127.0.0.1 the
// way the application's asset scheme does (unknown paths get the page), and
// opens it in headless Chromium with a scripted native bridge installed
// before any script of the page runs.

import { mkdtemp, mkdir, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const uiRoot = resolve(fileURLToPath(new URL("..", import.meta.url)));

export const artefactDir = resolve(
  process.env.CORVANTHEL_UI_ARTEFACTS ?? join(tmpdir(), "corvanthel-ui-artefacts"),
);

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

async function serve(root) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    const candidate = normalize(join(root, path));
    let file = candidate.startsWith(root) && extname(candidate) !== "" ? candidate : join(root, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(root, "index.html");
      body = await readFile(file);
    }
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

// Runs in the page before its scripts: answers each command from the script
// (a value, { error } for a rejection, or { sequence } consumed one by one)
// and keeps every call and the event handlers for the test.
function installBridge(initial) {
  const state = { script: initial, calls: [], handlers: [] };
  window.__nativeTest = state;
  window.__CORVANTHEL_NATIVE__ = {
    invoke(command, args) {
      state.calls.push({ command, args });
      if (!Object.hasOwn(state.script, command)) {
        return Promise.reject(`unscripted command ${command}`);
      }
      let answer = state.script[command];
      if (answer !== null && typeof answer === "object" && Array.isArray(answer.sequence)) {
        answer = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
      }
      if (answer !== null && typeof answer === "object" && typeof answer.error === "string") {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(structuredClone(answer));
    },
    listen(event, handler) {
      const entry = { event, handler };
      state.handlers.push(entry);
      return Promise.resolve(() => {
        state.handlers = state.handlers.filter((other) => other !== entry);
      });
    },
  };
}

export async function startHarness() {
  const work = await mkdtemp(join(tmpdir(), "corvanthel-ui-browser-"));
  const dist = join(work, "dist");
  await build({ root: uiRoot, logLevel: "error", build: { outDir: dist, emptyOutDir: true } });
  await mkdir(artefactDir, { recursive: true });
  const server = await serve(dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 860 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--no-first-run",
      "--disable-component-update",
      "--disable-sync",
    ],
  });

  return {
    // Opens a fresh page whose bridge answers from the script.
    async open(script, path = "/") {
      const page = await context.newPage();
      await page.addInitScript(installBridge, script);
      await page.goto(origin + path);
      return page;
    },
    async close() {
      await context.close();
      await new Promise((done) => server.close(done));
      await rm(work, { recursive: true, force: true });
    },
  };
}

// Changes the scripted answers of a running page.
export function rescript(page, changes) {
  return page.evaluate((patch) => Object.assign(window.__nativeTest.script, patch), changes);
}

export function emitActivation(page) {
  return page.evaluate(() => {
    for (const { event, handler } of window.__nativeTest.handlers) {
      if (event === "corvanthel://lantrove-broker-activation") {
        handler({ event, payload: null });
      }
    }
  });
}

export function nativeCalls(page) {
  return page.evaluate(() => window.__nativeTest.calls);
}
