// Browser tests against the application's own page and dispatcher: each page
// gets a native test host of its own (build/app/corvanthel-test-host), which
// serves the embedded assets over http://127.0.0.1 and carries the page's
// command calls to the real dispatcher. Bodies named in a test's script answer
// from it; every other command runs the application's own body.

import { spawn } from "node:child_process";
import { access, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumOptions } from "./harness.mjs";

export const repoRoot = resolve(fileURLToPath(new URL("../../..", import.meta.url)));

// The build scripts/run-local runs from (CORVANTHEL_BUILD_DIR, as it reads it).
export const buildDir = resolve(repoRoot, process.env.CORVANTHEL_BUILD_DIR ?? "build");

export const testHostPath = resolve(
  process.env.CORVANTHEL_TEST_HOST ?? join(repoRoot, "build/app/corvanthel-test-host"),
);

// One running test host: its origin, what it reported, and its control line.
class TestHost {
  constructor(child, lines) {
    this.child = child;
    this.reports = [];
    // Lines that are not reports, such as a launcher's own.
    this.text = [];
    this.waiters = [];
    // When each report arrived, for the walks that time their native calls.
    this.arrived = new WeakMap();
    lines.on("line", (line) => {
      let report;
      try {
        report = JSON.parse(line);
      } catch {
        this.text.push(line);
        return;
      }
      if (report !== null && typeof report === "object") {
        this.arrived.set(report, performance.now());
      }
      this.reports.push(report);
      const waiting = this.waiters;
      this.waiters = [];
      for (const waiter of waiting) {
        if (waiter.test(report)) {
          waiter.done(report);
        } else {
          this.waiters.push(waiter);
        }
      }
    });
  }

  // Resolves with the first report, past or future, that passes `test`.
  waitFor(test, what = "a report", timeout = 10_000) {
    const seen = this.reports.find(test);
    if (seen) {
      return Promise.resolve(seen);
    }
    return new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`test host: no ${what} within ${timeout} ms`)), timeout);
      this.waiters.push({
        test,
        done: (report) => {
          clearTimeout(timer);
          done(report);
        },
      });
    });
  }

  control(line) {
    this.child.stdin.write(`${JSON.stringify(line)}\n`);
  }
  async rescript(changes) {
    const before = this.reports.filter((report) => report.scripted).length;
    this.control({ script: changes });
    await this.waitFor(() => this.reports.filter((report) => report.scripted).length > before, "rescript");
  }
  // Opens a link while the application runs, as the system would.
  async deliverLink(url) {
    this.control({ link: url });
    return this.waitFor((report) => report.link === url, `delivery of ${url}`);
  }
  // Waits until the page follows the event channel.
  listening() {
    return this.waitFor((report) => report.listening !== undefined, "event subscription");
  }
  calls() {
    return this.reports.filter((report) => report.call !== undefined);
  }
  badges() {
    return this.reports.filter((report) => report.badge !== undefined).map((report) => report.badge);
  }
  async close() {
    if (this.child.exitCode === null) {
      const ended = new Promise((done) => this.child.once("exit", done));
      this.child.stdin.end();
      await ended;
    }
  }
}

// `program`, `args` and `env` start a host other than the build's, such as one
// laid into a copy of the bundle; its home is then the caller's to give and remove.
// `launcher` names a command that runs the host itself, given the host's path
// and arguments after its own (scripts/run-local).
export async function startTestHost(
  script = {},
  links = [],
  { program = testHostPath, args: extra = [], env, launcher = [], startTimeout = 10_000 } = {},
) {
  try {
    await access(program);
  } catch {
    throw new Error(`${program} is missing: build the application first (scripts/build build)`);
  }
  const work = await mkdtemp(join(tmpdir(), "corvanthel-test-host-"));
  const scriptFile = join(work, "script.json");
  await writeFile(scriptFile, JSON.stringify(script));
  const args = ["--script", scriptFile, ...links.flatMap((link) => ["--link", link]), ...extra];
  // Its own home, so nothing of the user's is read or written.
  const [command, ...commandArgs] = [...launcher, program, ...args];
  const child = spawn(command, commandArgs, {
    env: env ?? { ...process.env, HOME: work, XDG_RUNTIME_DIR: work },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const host = new TestHost(child, createInterface({ input: child.stdout }));
  // Its error stream (a launcher's terminal) still reaches ours, and is kept.
  host.errors = [];
  child.stderr.pipe(process.stderr, { end: false });
  createInterface({ input: child.stderr }).on("line", (line) => host.errors.push(line));
  child.once("exit", () => rm(work, { recursive: true, force: true }).catch(() => undefined));
  const started = await Promise.race([
    host.waitFor((report) => report.origin !== undefined, "origin", startTimeout),
    new Promise((_, fail) => child.once("exit", (code) => fail(new Error(`test host ended with ${code}`)))),
  ]);
  host.origin = started.origin;
  host.unbound = started.unbound ?? [];
  return host;
}

// One browser for a test file; each page opened on a test host of its own.
export async function startBrowser() {
  const work = await mkdtemp(join(tmpdir(), "corvanthel-ui-host-browser-"));
  const context = await chromium.launchPersistentContext(join(work, "profile"), chromiumOptions);
  const hosts = [];
  return {
    context,
    // A fresh test host answering from `script`, and the page opened on it.
    async open(script = {}, path = "/", { links = [], start } = {}) {
      const host = await startTestHost(script, links, start);
      hosts.push(host);
      const page = await context.newPage();
      const violations = [];
      page.on("console", (message) => {
        if (message.type() === "error" && message.text().includes("Content Security Policy")) {
          violations.push(message.text());
        }
      });
      await page.goto(host.origin + path);
      return { page, host, violations };
    },
    async close() {
      for (const host of hosts) {
        await host.close();
      }
      await context.close();
      await rm(work, { recursive: true, force: true });
    },
  };
}
