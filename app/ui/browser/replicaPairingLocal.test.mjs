// Replica pairing between two computers as the README starts them: the first
// run, and a run apart with local services of its own (so each computer's
// binding names its own actor hub origin, as the replica rules want two), with
// no other setting. Every answer is the application's own; the candidate files
// and the fingerprints cross from one page to the other as a person would
// carry them. From "Start target pairing" to the target's preparation
// everything must fit in the pairing's five minutes: the walk counts what a
// person does in that time and prints the product's own share of it beside a
// person's at three paces. Each computer prepares with the other's approval
// beside its own: the target's travels to the source with the walk that
// carries the target's fingerprint, the source prepares, and the source's
// approval travels back to the target, which prepares last.
//
// CORVANTHEL_PAIRING_ROUNDS pairs the same two computers that many times in a
// row, each once the one before has ended, on the same pages; with
// CORVANTHEL_PAIRING_EARLIER, each approval folder is filled after the first
// pairing up to that many files of earlier pairings, this computer's own
// exports and the other's, before the next pairing starts. With
// CORVANTHEL_PAIRING_CARRY=stick each approval is carried as a person who keeps
// every approval on one stick carries it: the new file is put on the stick
// beside those of earlier pairings (from the second pairing on, the files the
// folder was filled with), and the whole stick is copied into the folder, so
// every one of them comes in anew.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { performance } from "node:perf_hooks";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactDir } from "./harness.mjs";
import { callsSettled, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

// What the panel shows for the command's one failure text.
const SHOWN = "Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed.";
const JOURNALS_FIRST = /^The pairing folder and pairings wait for this computer's local journals/;
const FINGERPRINT_FIELD = "Fingerprint independently read from the other trusted screen";
const MISMATCH = "Fingerprints do not match. Do not confirm; check both trusted hosts.";
const PAIRING = "native_replica_pairing";
const WINDOW_AHEAD =
  "Pressing Start target pairing gives both computers five minutes to carry both candidate files, compare the fingerprint on both, approve on both, carry the target's approval to the source and prepare there, then carry the source's approval to the target and prepare there, so first initialize the local journals and prepare the pairing folders on both computers.";
// What each exchange says of its approval file once written.
const EXPORTED = {
  target: /^Carry this file into the source's approval folder: the source prepares with it\. Then carry the source's approval file back into this approval folder/,
  source: /^Carry this file into the target's approval folder once this computer has prepared: the target prepares with it\./,
};
// The least of the fingerprint's size on screen, in CSS pixels, to be read
// across a desk.
const FINGERPRINT_PX = 24;

// What a person does inside the five minutes, as this walk does it, and the
// product's own time: each press from the click to its outcome on screen,
// with the page in front (a page behind others has its timers slowed).
const tally = { open: false, presses: 0, choices: 0, phrases: 0, fingerprints: 0, carries: 0, productMs: 0 };
// Each press of the window: its computer, its name, its product time and the
// native calls it made.
const pressTimes = [];

async function timedPress(side, name, work) {
  await side.page.bringToFront();
  const started = performance.now();
  const from = side.host.reports.length;
  await work();
  if (tally.open) {
    const ms = performance.now() - started;
    tally.presses += 1;
    tally.productMs += ms;
    pressTimes.push({ side: side.role, name, ms, calls: nativeCalls(side.host, from) });
    await personPause("answer");
  }
}

// The native calls answered since `host`'s report `from`, each named with
// its request's action and timed from its call to its answer.
function nativeCalls(host, from) {
  const open = [];
  const done = [];
  for (const report of host.reports.slice(from)) {
    if (report.call !== undefined) {
      const action = report.args?.request?.action;
      open.push({ command: report.call, name: action ? `${report.call} ${action}` : report.call, at: host.arrived.get(report) });
    } else if (report.answered !== undefined) {
      const index = open.findIndex((call) => call.command === report.answered);
      if (index >= 0) {
        const [call] = open.splice(index, 1);
        done.push(`${call.name} ${((host.arrived.get(report) - call.at) / 1000).toFixed(2)} s`);
      }
    }
  }
  return done;
}

// A typed phrase, counted while the window runs.
async function typePhrase(field, phrase) {
  if (tally.open) await personPause("phrase");
  await field.fill(phrase);
  if (tally.open) tally.phrases += 1;
}

// A person's pace, in seconds: each carry, each fingerprint read off one
// screen and typed into the other, each phrase, each answer read (one per
// press or choice).
const PACES = [
  ["brisk", { carry: 20, fingerprint: 30, phrase: 6, answer: 2 }],
  ["average", { carry: 25, fingerprint: 37, phrase: 8, answer: 3 }],
  ["slow", { carry: 30, fingerprint: 45, phrase: 10, answer: 4 }],
];

// With CORVANTHEL_PAIRING_PACE naming one of them (scripts/bench sets it),
// the walk really spends that pace's seconds inside the window, between the
// presses as a person would, so whatever runs or lapses while a person pauses
// is met; unset, it only adds them up.
const PACED = process.env.CORVANTHEL_PAIRING_PACE;
const pacedAt = PACED && Object.fromEntries(PACES)[PACED];
if (PACED && !pacedAt) {
  throw new Error(`CORVANTHEL_PAIRING_PACE is ${PACED}, not one of ${PACES.map(([name]) => name).join(", ")}`);
}

// The paced walk keeps to a person's schedule from the window's start: each
// pause ends when the person's seconds so far and the product's have passed,
// so what the walk itself does between presses (its checks, the wrong
// fingerprints it tries, screenshots) is spent inside the person's seconds.
const paced = { from: 0, personMs: 0 };

// A person's `kind` of pause at the paced walk's pace; none in the plain walk.
async function personPause(kind) {
  if (!pacedAt) return;
  paced.personMs += pacedAt[kind] * 1000;
  const left = paced.from + paced.personMs + tally.productMs - performance.now();
  if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
}

// What a person adds to the product's time for `counts` at `pace`.
function personSeconds({ presses, choices, phrases, fingerprints, carries }, { carry, fingerprint, phrase, answer }) {
  return carries * carry + fingerprints * fingerprint + phrases * phrase + (presses + choices) * answer;
}

// The part of the walk after `from`, a copy of the tally taken then.
function since(from) {
  return Object.fromEntries(Object.entries(tally).map(([key, value]) => [key, typeof value === "number" ? value - from[key] : value]));
}

// The product's time beside what a person adds to it at each pace; with
// `tail` (the target's own part after the source prepared), the time left on
// the countdown by which that part has to start at each pace.
function paceReport(wallMs, tail) {
  const { presses, choices, phrases, fingerprints, carries, productMs } = tally;
  const product = productMs / 1000;
  const answers = presses + choices;
  const starts = PACES.map(
    ([name, pace]) => `${name} ${Math.round(tail.productMs / 1000 + personSeconds(tail, pace))} s`,
  ).join(", ");
  const paces = PACES.map(([name, pace]) => {
    const { carry, fingerprint, phrase, answer } = pace;
    const person = personSeconds(tally, pace);
    const total = Math.round(product + person);
    return (
      `${name} ${total} s = product ${product.toFixed(1)} + person ${person} ` +
      `(${carries}x${carry} + ${fingerprints}x${fingerprint} + ${phrases}x${phrase} + ${answers}x${answer}), ` +
      `${total <= 300 ? `${300 - total} s left` : `${total - 300} s OVER`}`
    );
  });
  return (
    `replica pairing window: product ${product.toFixed(1)} s over ${presses} presses (walk ${(wallMs / 1000).toFixed(1)} s); ` +
    `a person adds ${carries} carries, ${fingerprints} fingerprints, ${phrases} phrases, ${answers} answers read ` +
    `(${choices} of them choices), against 300 s: ${paces.join("; ")}; the target's preparation, from the ` +
    `source's approval carried back, takes ${starts}`
  );
}

// The seconds a countdown's text shows left.
function secondsLeft(timer) {
  const shown = /(\d+):(\d\d)/.exec(timer ?? "");
  return shown ? Number(shown[1]) * 60 + Number(shown[2]) : NaN;
}

// The paced walk's own figures: each press's product time, and what each
// computer's countdown showed as its preparation was answered.
function pacedReport(wallMs, left) {
  const product = pressTimes.reduce((sum, { ms }) => sum + ms, 0) / 1000;
  const presses = pressTimes.map(
    ({ side, name, ms, calls }) => `  ${side} "${name}": ${(ms / 1000).toFixed(1)} s (${calls.join(", ") || "no native call"})`,
  );
  const lefts = ["source", "target"].map((side) =>
    left[side] === undefined ? `${side} not prepared` : `${side} ${secondsLeft(left[side])} s left`,
  );
  const least = Math.min(...["source", "target"].map((side) => secondsLeft(left[side])));
  return [
    `replica pairing paced at ${PACED} (the person's seconds really waited): product ${product.toFixed(1)} s over ${pressTimes.length} presses, walk ${(wallMs / 1000).toFixed(1)} s`,
    ...presses,
    `  at each preparation: ${lefts.join(", ")} (${least >= 20 ? "both with at least 20 s left" : "NOT BOTH WITH 20 s LEFT"})`,
  ].join("\n");
}

// How many pairings in a row, and how many files of earlier pairings each
// approval folder holds from the second on.
const ROUNDS = Number(process.env.CORVANTHEL_PAIRING_ROUNDS ?? 1);
const EARLIER = Number(process.env.CORVANTHEL_PAIRING_EARLIER ?? 0);
if (!Number.isInteger(ROUNDS) || ROUNDS < 1) {
  throw new Error(`CORVANTHEL_PAIRING_ROUNDS is ${process.env.CORVANTHEL_PAIRING_ROUNDS}, not a number of pairings`);
}
// The first pairing leaves two files in each folder, and an export needs a free entry of the 64.
if (!Number.isInteger(EARLIER) || (EARLIER !== 0 && (ROUNDS < 2 || EARLIER < 2 || EARLIER > 60))) {
  throw new Error(`CORVANTHEL_PAIRING_EARLIER is ${process.env.CORVANTHEL_PAIRING_EARLIER}: 2 to 60, with at least two rounds`);
}
// How an approval file is carried: "plain", the one file, or "stick", the
// whole stick holding it and the earlier ones.
const CARRY = process.env.CORVANTHEL_PAIRING_CARRY ?? "plain";
if (CARRY !== "plain" && CARRY !== "stick") {
  throw new Error(`CORVANTHEL_PAIRING_CARRY is ${CARRY}: plain or stick`);
}
const CARRIER_NAME = /^rpcf_[0-9a-f]{32}\.corvanthel-replica\.json$/;
const carriersIn = (folder) => readdirSync(folder).filter((name) => CARRIER_NAME.test(name));

// Fills `folder` up to `count` carrier files with copies of the files the
// pairings before left there (this computer's own export and the other's),
// each under a transfer id of its own, which its frames carry as a carrier
// written for it would: the approval folder of an account that paired that
// often before.
function fillWithEarlier(folder, count) {
  const earlier = carriersIn(folder).map((name) => readFileSync(join(folder, name), "utf8"));
  for (let made = carriersIn(folder).length; made < count; made += 1) {
    const frames = JSON.parse(earlier[made % earlier.length]);
    const id = `rpcf_${randomBytes(16).toString("hex")}`;
    const copy = JSON.stringify(frames.map((frame) => ({ ...frame, transferId: id })));
    writeFileSync(join(folder, `${id}.corvanthel-replica.json`), copy, { mode: 0o600, flag: "wx" });
  }
}

// Starts the paced walk's tallies afresh for a pairing.
function freshTally() {
  Object.assign(tally, { open: false, presses: 0, choices: 0, phrases: 0, fingerprints: 0, carries: 0, productMs: 0 });
  pressTimes.length = 0;
  Object.assign(paced, { from: 0, personMs: 0 });
}

// The instant a shown "... (until Jan 1, 2030, 00:00:00 UTC)." or "Intent
// expiry: ... UTC." text names, in milliseconds: the last of its shown second,
// since the page shows whole seconds.
function shownInstant(text) {
  const instant = /([A-Z][a-z]{2} \d{1,2}, \d{4}, \d\d:\d\d:\d\d [A-Z]+)\)?\.$/.exec(text?.trim() ?? "");
  assert.ok(instant, `no instant in ${text}`);
  const millis = Date.parse(instant[1]);
  assert.ok(Number.isFinite(millis), `no instant in ${text}`);
  return millis + 999;
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// One computer in the shell, on the Recovery destination, with its pairing
// panel scoped to `role` on the family and lane it starts on.
async function computer(env, role, name) {
  const opened = await openNewcomer(browser, {}, env);
  const { page, host } = opened;
  await walkToShell(page, host, name);
  await page.getByRole("button", { name: "Recovery", exact: true }).click();
  await callsSettled(host);
  const panel = page.getByRole("region", { name: "Compare two native hosts" });
  await panel.getByLabel("Pairing role").selectOption(role);
  assert.equal(await panel.getByLabel("Pairing runtime family").inputValue(), "palavorin");
  assert.equal(await panel.getByLabel("Pairing runtime lane").inputValue(), "prod");
  return { ...opened, role, panel };
}

async function initializeJournals({ page, host }) {
  await page.bringToFront();
  const preparation = page.getByRole("region", { name: "Native replica preparation status" });
  await preparation.getByLabel("Local journal setup confirmation").fill("INITIALIZE LOCAL REPLICA JOURNALS");
  await press(host, preparation.getByRole("button", { name: "Initialize local journals" }), "initialize_native_replica_journals");
  await preparation.getByText("Local journals initialized.", { exact: false }).waitFor();
}

const button = (side, name) => side.panel.getByRole("button", { name, exact: true });

// Prepares the side's pairing folder, and its approval folder with it; their paths.
async function prepareFolders(side) {
  await side.page.bringToFront();
  await press(side.host, button(side, "Prepare pairing folder"), PAIRING);
  const path = async (label) =>
    (await side.panel.getByText(new RegExp(`^${label}: /.+$`)).textContent()).replace(`${label}: `, "").trim();
  side.folder = await path("Native pairing folder");
  side.approvalFolder = await path("Native approval folder");
  assert.ok(await button(side, "Copy native approval folder path").isVisible());
}

// The file the side's last export wrote, named with a press that copies its path.
async function exportedFile(side) {
  const shown = await side.panel.getByText(/^Exported candidate file: \/.+$/).textContent();
  assert.ok(await button(side, "Copy exported candidate file path").isVisible());
  return shown.replace("Exported candidate file: ", "").trim();
}

// Copies `file` into the other side's folder and loads the folder there, which
// picks and previews the one file new to it.
async function carry(file, to) {
  await personPause("carry");
  copyFileSync(file, join(to.folder, basename(file)));
  if (tally.open) tally.carries += 1;
  const choice = to.panel.getByLabel("Incoming candidate file");
  await timedPress(to, "Load pairing files", async () => {
    await press(to.host, button(to, "Load pairing files"), PAIRING);
    // The list is read only once the page drew the carried file in it.
    await choice.locator("option", { hasText: basename(file) }).waitFor({ state: "attached" });
    await to.panel.getByRole("heading", { name: "Advertised peer candidate" }).waitFor();
  });
  const chosen = await choice.locator("option:checked").textContent();
  assert.ok(chosen.endsWith(`: ${basename(file)}`), `the carried ${basename(file)} is not the one picked: ${chosen}`);
}

// Clicks `name` in `region`, waits for `command`'s answer and then for
// `outcome` on screen, timed as one press.
const pressIn = (side, region, name, command, outcome) =>
  timedPress(side, name, async () => {
    await press(side.host, region.getByRole("button", { name, exact: true }), command);
    await outcome?.waitFor();
  });

// Approves the recorded pairing on `side` under presence, up to its exchange
// panel, which opens with its folder prepared and the approval written into
// it; that folder and file. The panel opened with its list loaded (the
// comparison's press waited for it).
async function approveLocally(side, round) {
  const approval = side.page.getByRole("region", { name: "Protected replica approval" });
  const approving = (name, outcome) => pressIn(side, approval, name, "native_replica_approval", outcome);
  const chosen = () => approval.getByLabel("Local approval ceremony").locator("option:checked").textContent();
  // Earlier pairings' ceremonies stay listed, each ended.
  if (round === 1) assert.ok(await approval.getByText("No local approval ceremonies in this scope.").isVisible());
  // The request lists the record it made in the same press and opens its review.
  await approving("Request approval review", approval.getByRole("heading", { name: "Approve private Actor synchronization" }));
  // The one just made comes first, before those of earlier pairings, which ended.
  assert.match(await chosen(), /^Approval 1: Pending review, ends .+$/);
  await typePhrase(approval.getByLabel("Protected replica approval confirmation"), "APPROVE READ-ONLY REPLICA");
  // The approved record the answer names stays chosen, and its exchange
  // opens, prepares its folder and writes the approval there.
  const exchange = side.page.getByRole("region", { name: "Exchange approvals and prepare" });
  const written = exchange.getByText(/^Exported approval: \/.+$/);
  const from = side.host.reports.length;
  await approving("Approve with OS presence", written);
  await approval.getByText(/^Protected local approval recorded\./).waitFor();
  // The press ends on the approve, with no list after it, and the exchange
  // lists the folder "Prepare pairing folder" prepared before writing there.
  const actions = (command, since = 0) =>
    side.host.reports
      .slice(since)
      .filter((report) => report.call === command)
      .map((call) => call.args.request.action);
  assert.equal(actions("native_replica_approval").at(-1), "approve");
  if (round === 1) {
    assert.deepEqual(actions("native_replica_exchange").slice(0, 3), ["prepare_files", "list_files", "export_approval"]);
  }
  assert.deepEqual(actions("native_replica_exchange", from).slice(0, 2), ["list_files", "export_approval"]);
  assert.match(await chosen(), /^Approval 1: Approved locally only, ends .+$/);
  // Until then a new approval for another pairing cannot be requested.
  side.intentEnds = shownInstant(await approval.getByText(/^Created: .+ Intent expiry: .+\.$/).textContent());
  const folder = (await exchange.getByText(/^Approval folder: \/.+$/).textContent()).replace("Approval folder: ", "").trim();
  const file = (await written.textContent()).replace("Exported approval: ", "").trim();
  assert.equal(file.startsWith(`${folder}/`), true, file);
  assert.equal(folder, side.approvalFolder);
  assert.ok(await exchange.getByRole("button", { name: "Copy exported approval path" }).isVisible());
  assert.ok(await exchange.getByRole("button", { name: "Copy approval folder path" }).isVisible());
  await exchange.getByText(EXPORTED[side.role]).waitFor();
  const exchanging = (name, outcome) => pressIn(side, exchange, name, "native_replica_exchange", outcome);
  return { exchange, exchanging, folder, file };
}

// Copies `file` into the other computer's approval folder: alone, or on the
// stick for that folder with every file already on it, in the order a shell's
// `cp stick/* folder/` copies them.
async function carryApproval(file, to) {
  await personPause("carry");
  if (CARRY === "stick") {
    to.stick ??= mkdtempSync(join(tmpdir(), "corvanthel-stick-"));
    copyFileSync(file, join(to.stick, basename(file)));
    for (const name of carriersIn(to.stick).sort()) copyFileSync(join(to.stick, name), join(to.approvalFolder, name));
  } else {
    copyFileSync(file, join(to.approvalFolder, basename(file)));
  }
  if (tally.open) tally.carries += 1;
}

// The stick for `side`'s folder holds, beside what was carried to it, the
// files of earlier pairings the folder was filled with.
function earlierOnStick(side) {
  side.stick ??= mkdtempSync(join(tmpdir(), "corvanthel-stick-"));
  for (const name of carriersIn(side.approvalFolder)) copyFileSync(join(side.approvalFolder, name), join(side.stick, name));
}

// Prepares the inactive replica once with the other computer's approval, which
// the exchange shows previewed; what the timer showed as it was answered.
async function prepareWith(mine, peerRole) {
  const { exchange } = mine;
  await exchange.getByText(`Peer role: ${peerRole}.`, { exact: false }).waitFor();
  await typePhrase(exchange.getByLabel("Read-only preparation confirmation"), "PREPARE READ-ONLY REPLICA");
  await mine.exchanging("Prepare inactive replica", exchange.getByText(/^Local preparation observation: prepared\. This is not an active replica\./));
  const left = await exchange.getByRole("timer").textContent();
  await exchange.getByText("Preparation was attempted.", { exact: false }).waitFor();
  return left;
}

// Loads the approval folder into which the other computer's approval was
// carried after the exchange opened: the one file new to it is picked and
// previewed (the folder also holds this computer's own approval, which is not
// offered).
async function loadCarried(mine) {
  const choice = mine.exchange.getByLabel("Incoming approval file");
  await mine.exchanging("Load approval files", mine.exchange.getByRole("heading", { name: "Verified peer approval" }));
  assert.equal(await choice.inputValue(), "0");
  // Files of earlier pairings are not offered either.
  assert.equal(await choice.locator("option").count(), 2);
}

// One pairing of the two computers, from "Start target pairing" to the
// target's preparation; `round` counts the pairings of these two pages. What
// each countdown showed at its preparation, each approve's product time, and
// when this pairing's approvals can no longer be in the way of another's.
async function pairOnce(target, source, round) {
  freshTally();
  const countdowns = {};
  const earlierFiles = { target: carriersIn(target.approvalFolder).length, source: carriersIn(source.approvalFolder).length };
  let windowStarted;
  try {
    // Target: a new candidate, exported for the source in the same press. The
    // press starts the five minutes; the phrase before it is typed outside them.
    const startPress = button(target, "Start target pairing");
    assert.ok(await target.panel.getByText(WINDOW_AHEAD).isVisible());
    await target.panel.getByLabel("Pairing start or join confirmation").fill("START READ-ONLY TARGET PAIRING");
    tally.open = true;
    windowStarted = performance.now();
    paced.from = windowStarted;
    await timedPress(target, "Start target pairing", async () => {
      await press(target.host, startPress, PAIRING);
      await target.panel.getByLabel("Local pairing").getByRole("option", { name: "Pairing 1: Candidate only" }).waitFor({ state: "attached" });
      await target.panel.getByText(/^Exported candidate file: \/.+$/).waitFor();
    });
    const timer = target.panel.getByRole("timer").filter({ hasText: /^Time left in this pairing: [45]:\d\d / });
    await timer.waitFor();
    const pairingEnds = shownInstant(await timer.textContent());
    const targetFile = await exportedFile(target);
    assert.equal(targetFile.startsWith(`${target.folder}/rpcf_`), true, targetFile);

    // Source: the target's file previewed with the load, joined (its pairings
    // were loaded before the window), and its own candidate exported with the join.
    await carry(targetFile, source);
    await source.panel.getByText("Peer role: Target", { exact: true }).waitFor();
    assert.equal(await source.panel.getByRole("alert").filter({ hasText: "It cannot be joined" }).count(), 0);
    await source.panel.getByRole("timer").filter({ hasText: /^Time left in this pairing: [0-5]:\d\d / }).waitFor();
    await typePhrase(source.panel.getByLabel("Pairing start or join confirmation"), "JOIN READ-ONLY TARGET PAIRING");
    await timedPress(source, "Join reviewed target", async () => {
      await press(source.host, button(source, "Join reviewed target"), PAIRING);
      await source.panel.getByText("Full 256-bit comparison fingerprint").waitFor();
      await source.panel.getByText(/^Exported candidate file: \/.+$/).waitFor();
    });
    // The comparison is open at once, with no press to review the pairing.
    assert.equal(await source.panel.getByLabel(FINGERPRINT_FIELD).isEditable(), true);
    const sourceFile = await exportedFile(source);

    // Target: the source's file imported into the pairing still selected.
    await carry(sourceFile, target);
    await target.panel.getByText("Peer role: Source", { exact: true }).waitFor();
    assert.match(await target.panel.getByLabel("Local pairing").locator("option:checked").textContent(), /^Pairing 1: Candidate only, ends /);
    await timedPress(target, "Import reviewed source candidate", async () => {
      await press(target.host, button(target, "Import reviewed source candidate"), PAIRING);
      await target.panel.getByText("Full 256-bit comparison fingerprint").waitFor();
    });

    // Both screens show one fingerprint, each from its own journal, in
    // groups of four to read aloud.
    const shown = async (side) => (await side.panel.locator("code.fingerprint").textContent()).trim();
    const grouped = await shown(target);
    for (const side of [target, source]) {
      const px = await side.panel.locator("code.fingerprint").evaluate((code) => parseFloat(getComputedStyle(code).fontSize));
      assert.ok(px >= FINGERPRINT_PX, `the fingerprint is set at ${px}px`);
    }
    assert.match(grouped, /^[0-9a-f]{4}( [0-9a-f]{4}){15}$/);
    assert.equal(await shown(source), grouped);
    const fingerprint = grouped.replaceAll(" ", "");

    // Each host types what it reads on the other's screen, groups and all
    // (confirm waits for the whole of it, typed exactly), and approves under
    // presence, its page in front: the target first, whose approval the
    // source prepares with.
    const approvals = {};
    for (const [here, there] of [
      [target, source],
      [source, target],
    ]) {
      await here.page.bringToFront();
      // The target's approval travels to the source with the walk that
      // brings the target's fingerprint, into the folder named since the
      // folders were prepared.
      if (here === source) {
        await carryApproval(approvals.target.file, source);
      }
      const field = here.panel.getByLabel(FINGERPRINT_FIELD);
      const confirm = button(here, "Confirm independent comparison");
      assert.equal(await field.inputValue(), "");
      assert.equal(await confirm.isDisabled(), true);
      const read = await shown(there);
      // A beginning, one group short, one digit off, and in capitals.
      const lastOff = `${read.slice(0, -1)}${read.endsWith("0") ? "1" : "0"}`;
      const wrong = [read.slice(0, 9), read.slice(0, -5), lastOff, read.toUpperCase()].filter((typed) => typed !== read);
      for (const typed of wrong) {
        await field.fill(typed);
        await here.panel.getByText(MISMATCH).waitFor();
        assert.equal(await confirm.isDisabled(), true, `confirm is off for ${typed}`);
      }
      await personPause("fingerprint");
      await field.fill(read);
      tally.fingerprints += 1;
      assert.equal(await here.panel.getByText(MISMATCH).count(), 0);
      assert.equal(await confirm.isDisabled(), false);
      // The press ends once the approval under it has loaded its list.
      const approval = here.page.getByRole("region", { name: "Protected replica approval" });
      await timedPress(here, "Confirm independent comparison", async () => {
        await press(here.host, confirm, PAIRING);
        await here.panel.getByText(/^Local comparison recorded\. The other host must confirm independently/).waitFor();
        await (round === 1
          ? approval.getByText("No local approval ceremonies in this scope.")
          : approval.getByLabel("Local approval ceremony")
        ).waitFor();
      });
      assert.equal((await shown(here)).replaceAll(" ", ""), fingerprint);
      await here.page.screenshot({ path: join(artefactDir, `replica-pairing-${here.role}.png`), fullPage: true });
      approvals[here.role] = await approveLocally(here, round);
    }
    await target.page.screenshot({ path: join(artefactDir, "replica-approved-target.png"), fullPage: true });
    const approveTimes = Object.fromEntries(
      pressTimes.filter(({ name }) => name === "Approve with OS presence").map(({ side, ms }) => [side, ms]),
    );

    // The source's exchange opened with the target's approval in its folder
    // and previewed it with no press: the source prepares the inactive
    // replica once. Its approval is carried back to the target, whose
    // exchange loads and previews it, and the target prepares the same way.
    assert.notEqual(approvals.target.folder, approvals.source.folder);
    const sourceLeft = await prepareWith(approvals.source, "Target");
    countdowns.source = sourceLeft;
    await source.page.screenshot({ path: join(artefactDir, "replica-prepared-source.png"), fullPage: true });
    const tailFrom = { ...tally };
    await carryApproval(approvals.source.file, target);
    await loadCarried(approvals.target);
    const targetLeft = await prepareWith(approvals.target, "Source");
    countdowns.target = targetLeft;
    const wallMs = performance.now() - windowStarted;
    tally.open = false;
    await target.page.screenshot({ path: join(artefactDir, "replica-prepared-target.png"), fullPage: true });
    console.log(`${paceReport(wallMs, since(tailFrom))}; on screen at the source's preparation: ${sourceLeft}; at the target's: ${targetLeft}`);
    assert.deepEqual(target.violations, []);
    assert.deepEqual(source.violations, []);
    return {
      round,
      earlierFiles,
      approveTimes,
      countdowns,
      over: Math.max(pairingEnds, target.intentEnds, source.intentEnds),
    };
  } finally {
    // What the paced walk met, also when a preparation did not come.
    if (PACED && windowStarted !== undefined) console.log(pacedReport(performance.now() - windowStarted, countdowns));
  }
}

// Each pairing's approve times and the target's time left, beside the first's.
function roundsReport(rounds) {
  const seconds = (ms) => (ms / 1000).toFixed(1);
  const [first] = rounds;
  const lines = rounds.map(
    ({ round, earlierFiles, approveTimes, countdowns }) =>
      `  pairing ${round}, approval folders holding ${earlierFiles.target} (target) and ${earlierFiles.source} (source) earlier files: ` +
      `"Approve with OS presence" ${seconds(approveTimes.target)} s on the target, ${seconds(approveTimes.source)} s on the source; ` +
      `at each preparation: target ${secondsLeft(countdowns.target)} s left, source ${secondsLeft(countdowns.source)} s left`,
  );
  const within = rounds.every(({ approveTimes }) =>
    ["target", "source"].every((side) => Math.abs(approveTimes[side] - first.approveTimes[side]) <= 1000),
  );
  const kept = rounds.every(({ countdowns }) => secondsLeft(countdowns.target) >= 20);
  return [
    `replica pairings in a row on the same two computers${PACED ? ` at ${PACED}` : ""}, each approval carried ${CARRY === "stick" ? "on a stick with the earlier files" : "alone"}:`,
    ...lines,
    `  ${within ? "every approve within 1 s of the first pairing's" : "AN APPROVE MORE THAN 1 s FROM THE FIRST PAIRING'S"}; ` +
      `${kept ? "the target with at least 20 s left in each" : "THE TARGET WITH LESS THAN 20 s LEFT IN ONE"}`,
  ].join("\n");
}

describe("replica pairing between two computers", () => {
  it("pairs a target and a source, both approve under presence, and both prepare", async () => {
    const target = await computer({}, "target", "Ada Target");
    let source;
    const rounds = [];
    try {
      source = await computer({ CORVANTHEL_RUN_APART: "1" }, "source", "Ada Source");
      assert.match(source.line, / with the separate home /);
      assert.notEqual(source.home, target.home);

      // No journals yet: the first step waits for them and says so.
      await target.panel.getByText(JOURNALS_FIRST).waitFor();
      assert.equal(await button(target, "Prepare pairing folder").isDisabled(), true);

      for (const side of [target, source]) {
        await initializeJournals(side);
        await prepareFolders(side);
        assert.equal(await side.panel.getByText(SHOWN).count(), 0);
        await press(side.host, button(side, "Load pairings"), PAIRING);
        await side.panel.getByText("No local pairings in this scope.").waitFor();
      }
      assert.notEqual(source.folder, target.folder);
      rounds.push(await pairOnce(target, source, 1));

      for (let round = 2; round <= ROUNDS; round += 1) {
        // The next pairing starts once this one has ended and its approvals'
        // intents lapsed, as a live one keeps a new start or request off.
        const left = rounds.at(-1).over + 1000 - Date.now();
        if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
        if (round === 2 && EARLIER > 0) {
          for (const side of [target, source]) {
            fillWithEarlier(side.approvalFolder, EARLIER);
            if (CARRY === "stick") earlierOnStick(side);
          }
        }
        // As before the first, outside the five minutes: the folders, and the
        // pairings, which now list the ended ones.
        for (const side of [target, source]) {
          await prepareFolders(side);
          await press(side.host, button(side, "Load pairings"), PAIRING);
          await side.panel.getByLabel("Local pairing").waitFor();
        }
        rounds.push(await pairOnce(target, source, round));
      }
    } finally {
      if (rounds.length > 1) console.log(roundsReport(rounds));
      // Each run owns its own services: either may end first.
      await source?.host.close();
      await source?.page.close();
      await target.host.close();
      await target.page.close();
      for (const side of [target, source]) if (side?.stick) rmSync(side.stick, { recursive: true, force: true });
    }
  });
});
