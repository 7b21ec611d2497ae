// How much memory the page's web process holds over many refresh cycles in
// the application's own window, beside a bare WebKitGTK window showing a static
// page. From a fresh home through the gate to the shell, then one cycle at a
// time: the next side-bar destination, the native side's activation event (the
// page reloads its state and every shown panel reloads its own), and every call
// answered. Prints the web process's PSS and RSS after the given cycles.
// Run inside a display and a session bus (app/bench/page_memory.sh).
// Usage: node pageMemory.mjs APPLICATION BARE_WINDOW [CYCLES]

import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { callsSettled } from "./newcomerRoad.mjs";
import { openWindow } from "./windowSession.mjs";
import { DESTINATIONS, GATE_STEPS, WALK_ENVIRONMENT } from "./wholeProductWalk.mjs";

const ACTIVATION_EVENT = "corvanthel://lantrove-broker-activation";
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

// The WebKit web processes started, at any depth, under `ancestor`.
function webProcessesUnder(ancestor) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let command;
    try {
      command = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
    } catch {
      continue;
    }
    if (!command.endsWith("WebKitWebProcess")) continue;
    for (let pid = parentOf(Number(entry)); pid > 1; pid = parentOf(pid)) {
      if (pid === ancestor) {
        found.push(Number(entry));
        break;
      }
    }
  }
  return found;
}

// PSS and RSS in MiB, from the kernel's summary of the process's mappings.
function memoryOf(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? NaN) / 1024;
  return { pss: field("Pss"), rss: field("Rss") };
}

// The web process that holds the page: the largest under `ancestor`. Sampled
// after a quiet moment, the lowest of a few readings, so a collection about to
// run does not count.
async function webProcessMemory(ancestor) {
  const pids = webProcessesUnder(ancestor);
  if (pids.length === 0) throw new Error(`no web process under process ${ancestor}`);
  const pid = pids.map((p) => [p, memoryOf(p).rss]).sort((a, b) => b[1] - a[1])[0][0];
  await pause(2000);
  let best = null;
  for (let sample = 0; sample < 5; sample++) {
    const now = memoryOf(pid);
    if (best === null || now.pss < best.pss) best = now;
    await pause(500);
  }
  return { pid, ...best };
}

// The bare window's web process once its static page has painted.
async function bareWindowMemory(bare) {
  const child = spawn(bare, [], {
    env: { ...process.env, CORVANTHEL_FIRST_PAINT_REPORT: "1" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  try {
    await new Promise((done, fail) => {
      let text = "";
      const timer = setTimeout(() => fail(new Error("the bare window did not paint within 60 s")), 60_000);
      child.stderr.on("data", (chunk) => {
        text += chunk;
        if (text.includes("first paint at")) {
          clearTimeout(timer);
          done();
        }
      });
      child.once("exit", (code) => fail(new Error(`the bare window ended with ${code}`)));
    });
    return await webProcessMemory(child.pid);
  } finally {
    child.kill();
  }
}

// The side bar's press by a script that hands back no element: the driver keeps
// every element it hands back alive in the page, which would count as the page's.
async function go(d, destination) {
  const pressed = await d.script(
    `const button = [...document.querySelectorAll("nav button")]
       .find((b) => b.querySelector(".nav-name")?.textContent === arguments[0]);
     button?.click();
     return button !== undefined;`,
    [destination],
  );
  if (!pressed) throw new Error(`no ${destination} button`);
  const deadline = Date.now() + 30_000;
  while (
    !(await d.script(
      `return document.querySelector('nav button[aria-current="page"]')?.innerText.includes(arguments[0]) ?? false;`,
      [destination],
    ))
  ) {
    if (Date.now() > deadline) throw new Error(`${destination} not marked current`);
    await pause(50);
  }
}

async function main() {
  const [application, bare, cyclesText] = process.argv.slice(2);
  if (!application || !bare) throw new Error("usage: node pageMemory.mjs APPLICATION BARE_WINDOW [CYCLES]");
  const cycles = Number(cyclesText ?? 500);
  const early = Math.min(50, cycles);
  const baseline = await bareWindowMemory(bare);
  const window = await openWindow(application, { name: "page-memory", env: WALK_ENVIRONMENT });
  const d = window.driver;
  const host = {
    get reports() {
      return d.reports();
    },
  };
  const figures = [];
  const started = Date.now();
  try {
    await d.waitForText("Create private account", { timeout: 60_000 });
    for (const step of GATE_STEPS) await step.run(d);
    await d.settle();
    for (let cycle = 1; cycle <= cycles; cycle++) {
      await go(d, DESTINATIONS[cycle % DESTINATIONS.length]);
      await d.script("window.__CORVANTHEL_NATIVE_DELIVER__(arguments[0], null);", [ACTIVATION_EVENT]);
      await callsSettled(host, 150);
      if (cycle === early || cycle === cycles) {
        figures.push({ cycle, ...(await webProcessMemory(window.runPid())) });
      }
    }
    const errors = await d.errorLines();
    if (errors.length > 0) throw new Error(`error lines after the cycles: ${JSON.stringify(errors)}`);
  } catch (error) {
    await window.report();
    throw error;
  } finally {
    await window.close();
  }
  const mib = (value) => `${value.toFixed(1).padStart(7)} MiB`;
  console.log(`page memory, web process after refresh cycles in the real window (${Math.round((Date.now() - started) / 1000)} s)`);
  console.log(`  baseline (bare WebKitGTK window, static page)  PSS ${mib(baseline.pss)}  RSS ${mib(baseline.rss)}`);
  for (const figure of figures) {
    console.log(`  after ${String(figure.cycle).padStart(4)} cycles                          PSS ${mib(figure.pss)}  RSS ${mib(figure.rss)}`);
  }
  if (figures.length === 2) {
    const [first, last] = figures;
    const growth = (name) => ((last[name] / first[name] - 1) * 100).toFixed(1);
    console.log(`  growth from ${first.cycle} to ${last.cycle} cycles: PSS ${growth("pss")} %, RSS ${growth("rss")} % (goal: at most 10 %)`);
  }
}

await main();
