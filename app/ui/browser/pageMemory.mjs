// How much memory the page's web process and the application's own process hold
// over many refresh cycles in the application's window, beside a bare WebKitGTK
// window showing a static page. From a fresh home through the gate to the shell,
// then one cycle at a time: the next side-bar destination, the native side's
// activation event (the page reloads its state and every shown panel reloads its
// own), and every call answered. Prints, at checkpoints up to the given cycles,
// the web process's anonymous memory, PSS and RSS beside the application's
// private memory and its heap as the allocator counts it (bytes in use, bytes
// held from the system), read through gdb, then per interval between
// checkpoints the bytes per cycle of the web process's anonymous memory and of
// the application's heap in use: a leak keeps that slope above zero, the
// allocators' own growth flattens out. After the last checkpoint the
// application's heap is trimmed, to show how much of what it holds is free.
// With PAGE_MEMORY_HEAP_PROFILE=FILE, heaptrack attaches to the application
// after the first checkpoint and records its allocations, with where each was
// made, to FILE until the application ends (read it with heaptrack_print).
// Run inside a display and a session bus (app/bench/page_memory.sh).
// Usage: node pageMemory.mjs APPLICATION BARE_WINDOW [CYCLES]

import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { basename } from "node:path";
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

// PSS, RSS, private and anonymous memory in MiB, from the kernel's summary of
// the process's mappings. The anonymous memory (the heaps, the script engine's
// among them) is the process's own: unlike PSS it does not move when other
// programs map or drop the same libraries, so a leak shows in it as a slope.
function memoryOf(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? NaN) / 1024;
  let anonymous = field(rollup, "Anonymous");
  if (Number.isNaN(anonymous)) {
    anonymous = field(readFileSync(`/proc/${pid}/status`, "utf8"), "RssAnon");
  }
  return {
    pss: field(rollup, "Pss"),
    rss: field(rollup, "Rss"),
    private: field(rollup, "Private_Clean") + field(rollup, "Private_Dirty"),
    anonymous,
  };
}

// The application's own process under `ancestor` (scripts/run-local runs it
// from a copy of the bundle, so it is found by its executable's name).
function applicationUnder(ancestor, application) {
  const name = basename(application);
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let command;
    try {
      command = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
    } catch {
      continue;
    }
    if (basename(command) !== name) continue;
    for (let pid = parentOf(Number(entry)); pid > 1; pid = parentOf(pid)) {
      if (pid === ancestor) return Number(entry);
    }
  }
  throw new Error(`no ${name} under process ${ancestor}`);
}

// Runs `commands` in the stopped process through gdb, with only the C
// library's symbols loaded (the application maps hundreds of libraries).
function inProcess(pid, commands) {
  const args = ["-p", String(pid), "-batch", "-nx", "-iex", "set auto-solib-add off", "-ex", "sharedlibrary libc\\.so"];
  for (const command of commands) args.push("-ex", command);
  return execFileSync("gdb", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], timeout: 120_000 });
}

// The allocator's count of the process's heap, in MiB: bytes handed out and
// not yet freed, and bytes it holds from the system (handed out or free).
// The application cannot be traced but by root (it keeps its memory from other
// processes of its user): without that the count is left out, once said why.
let heapUnavailable = null;
function heapOf(pid) {
  if (heapUnavailable) return { inUse: NaN, held: NaN };
  let text = "";
  try {
    text = inProcess(pid, ["print mallinfo2()"]);
  } catch (error) {
    text = String(error.message);
  }
  const field = (name) => Number(new RegExp(`\\b${name} = (\\d+)`).exec(text)?.[1] ?? NaN) / 1024 / 1024;
  const heap = { inUse: field("uordblks") + field("hblkhd"), held: field("arena") + field("hblkhd") };
  if (Number.isNaN(heap.inUse)) {
    heapUnavailable = `gdb could not read the application's heap (it needs root): ${text.trim().split("\n").at(-1)}`;
    console.error(heapUnavailable);
  }
  return heap;
}

// The checkpoints: after 50 cycles, then at each doubling from 250, and the last.
function checkpoints(cycles) {
  const marks = new Set([Math.min(50, cycles), cycles]);
  for (let mark = 250; mark < cycles; mark *= 2) marks.add(mark);
  return marks;
}

// The web process that holds the page: the largest under `ancestor`. Sampled
// after a quiet moment, the reading with the least anonymous memory of a few,
// so a collection about to run does not count.
async function webProcessMemory(ancestor) {
  const pids = webProcessesUnder(ancestor);
  if (pids.length === 0) throw new Error(`no web process under process ${ancestor}`);
  const pid = pids.map((p) => [p, memoryOf(p).rss]).sort((a, b) => b[1] - a[1])[0][0];
  await pause(2000);
  let best = null;
  for (let sample = 0; sample < 5; sample++) {
    const now = memoryOf(pid);
    if (best === null || now.anonymous < best.anonymous) best = now;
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
  const cycles = Number(cyclesText ?? 4000);
  const marks = checkpoints(cycles);
  const baseline = await bareWindowMemory(bare);
  const window = await openWindow(application, { name: "page-memory", env: WALK_ENVIRONMENT });
  const d = window.driver;
  const host = {
    get reports() {
      return d.reports();
    },
  };
  const figures = [];
  let trimmed = null;
  let profiler = null;
  let errors = [];
  const started = Date.now();
  try {
    await d.waitForText("Create private account", { timeout: 60_000 });
    for (const step of GATE_STEPS) await step.run(d);
    await d.settle();
    const app = applicationUnder(window.runPid(), application);
    for (let cycle = 1; cycle <= cycles; cycle++) {
      await go(d, DESTINATIONS[cycle % DESTINATIONS.length]);
      await d.script("window.__CORVANTHEL_NATIVE_DELIVER__(arguments[0], null);", [ACTIVATION_EVENT]);
      await callsSettled(host, 150);
      if (marks.has(cycle)) {
        const web = await webProcessMemory(window.runPid());
        figures.push({ cycle, seconds: (Date.now() - started) / 1000, web, app: { ...memoryOf(app), ...heapOf(app) } });
        console.error(`page memory: ${cycle} cycles, ${JSON.stringify(figures.at(-1))}`);
        if (process.env.PAGE_MEMORY_HEAP_PROFILE && profiler === null) {
          profiler = spawn("heaptrack", ["-o", process.env.PAGE_MEMORY_HEAP_PROFILE, "-p", String(app)], {
            stdio: ["ignore", "ignore", "inherit"],
          });
          profiler.ended = new Promise((done) => profiler.once("exit", done));
        }
      }
    }
    if (!heapUnavailable) {
      inProcess(app, ["call (int) malloc_trim(0)"]);
      trimmed = { ...memoryOf(app), ...heapOf(app) };
    }
    errors = await d.errorLines();
  } catch (error) {
    await window.report();
    throw error;
  } finally {
    await window.close();
    // heaptrack writes the rest of its record once the application has ended.
    if (profiler) await Promise.race([profiler.ended, pause(120_000)]);
  }
  const mib = (value) => (Number.isNaN(value) ? "     n/a   " : `${value.toFixed(1).padStart(6)} MiB`);
  console.log(`page memory after refresh cycles in the real window (${Math.round((Date.now() - started) / 1000)} s)`);
  console.log(
    `  baseline (bare WebKitGTK window, static page): web process anonymous ${mib(baseline.anonymous)}  PSS ${mib(baseline.pss)}  RSS ${mib(baseline.rss)}`,
  );
  console.log("  cycles    web anonymous      web PSS      web RSS  | app private      app PSS  app heap in use   heap held");
  for (const { cycle, web, app } of figures) {
    console.log(
      `  ${String(cycle).padStart(6)}       ${mib(web.anonymous)}  ${mib(web.pss)}  ${mib(web.rss)}  | ${mib(app.private)}  ${mib(app.pss)}       ${mib(app.inUse)}  ${mib(app.held)}`,
    );
  }
  if (trimmed) {
    console.log(
      `  trimmed                                            | ${mib(trimmed.private)}  ${mib(trimmed.pss)}       ${mib(trimmed.inUse)}  ${mib(trimmed.held)}`,
    );
  }
  // Each interval's slope: what a leak keeps above zero however long the run,
  // while the allocators' own growth flattens out.
  const perCycle = (from, to, value) =>
    Number.isNaN(value(from)) || Number.isNaN(value(to))
      ? "n/a"
      : `${(((value(to) - value(from)) * 1024 * 1024) / (to.cycle - from.cycle)).toFixed(0)} bytes`;
  if (figures.length >= 2) {
    console.log("  per cycle, by interval: web anonymous | app heap in use");
  }
  for (let index = 1; index < figures.length; index++) {
    const [from, to] = [figures[index - 1], figures[index]];
    console.log(
      `  ${String(from.cycle).padStart(6)} to ${String(to.cycle).padStart(6)}: ${perCycle(from, to, (f) => f.web.anonymous).padStart(12)} | ${perCycle(from, to, (f) => f.app.inUse).padStart(12)}`,
    );
  }
  if (figures.length >= 2) {
    const [first, last] = [figures[0], figures.at(-1)];
    const growth = (a, b) => `${((b / a - 1) * 100).toFixed(1)} %`;
    console.log(
      `  growth from ${first.cycle} to ${last.cycle} cycles: web anonymous ${growth(first.web.anonymous, last.web.anonymous)}, ` +
        `PSS ${growth(first.web.pss, last.web.pss)}, RSS ${growth(first.web.rss, last.web.rss)} (goal: at most 10 %); ` +
        `app private ${growth(first.app.private, last.app.private)}, heap in use ${growth(first.app.inUse, last.app.inUse)}, held ${growth(first.app.held, last.app.held)}`,
    );
    // Bytes in use per cycle over the second half of the run: a leak keeps it
    // above zero however long the run is.
    const middle = figures.find((f) => f.cycle >= last.cycle / 2) ?? first;
    if (middle !== last && !heapUnavailable) {
      const perCycle = ((last.app.inUse - middle.app.inUse) * 1024 * 1024) / (last.cycle - middle.cycle);
      console.log(`  app heap in use from ${middle.cycle} to ${last.cycle} cycles: ${perCycle.toFixed(0)} bytes per cycle`);
    }
  }
  if (heapUnavailable) console.log(`  ${heapUnavailable}`);
  // After the figures, so a long run's figures are not lost to a panel's error.
  if (errors.length > 0) throw new Error(`error lines after the cycles: ${JSON.stringify(errors)}`);
}

await main();
