// The whole product walked once from a fresh home, written over the driver of
// walkDriver.mjs so the browser and the application's own window take the same
// steps. After every step: no error line, no page text saying something is
// not available, every command called answered without an error (but for the
// refusals a step provokes on purpose), and no content-policy violation.

import assert from "node:assert/strict";
import { carrierLabel, localSettings, openLocally, writtenCarriers } from "./localServices.mjs";

// The local services the walk needs: in an account space shared with two
// members, so the partition screen has a review.
export const WALK_ENVIRONMENT = { CORVANTHEL_LOCAL_ACCOUNT_SPACE: "1" };

export const DESTINATIONS = ["Home", "Lantrove", "Activity", "Apps", "Recovery", "Settings"];

const PASSPHRASE = "a passphrase kept apart from the file";

// Resolves once `test` holds, polling; fails after `timeout`.
async function until(test, what, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`no ${what} within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// From the gate to the shell: a private account, local approval, a refresh,
// the first native host and a Persona.
export const GATE_STEPS = [
  {
    name: "create a private account",
    run: async (d) => {
      await d.click("button", "Create private account");
      await d.waitForText("This session cannot enable Lantrove custody");
      await d.waitForText("Account connection: Protected on this computer");
    },
  },
  {
    name: "set up local approval",
    run: async (d) => {
      await d.check("I approve setting up local approval for this account.");
      await d.click("button", "Set up local approval");
      await d.waitForText("Local approval is enrolled.");
    },
  },
  {
    name: "refresh the account",
    run: async (d) => {
      await d.click("button", "Refresh this account");
      await d.settle();
    },
  },
  {
    name: "make this computer the first native host",
    run: async (d) => {
      await d.check("I approve activating protected Lantrove for this account.");
      await d.click("button", "Establish this as the first native Lantrove host");
      await d.waitForText("How should people see you?");
    },
  },
  {
    name: "name the Persona",
    run: async (d) => {
      await d.fill("Display name", "Ada Walker");
      await d.click("button", "Continue to Corvanthel");
      await d.waitForText("Where would you like to go?", { timeout: 60_000 });
    },
  },
];

async function decideWebSignin(d, button, gone) {
  const opened = await openLocally("CORVANTHEL_WEB_SIGNIN_OPEN_URL", { targetOrigin: "https://shop.example" });
  await d.deliverLink(opened.link);
  await d.waitForText("Sign in to https://shop.example?");
  await d.waitForText(opened.displayCode);
  await d.settle();
  await d.click("button", button);
  await d.waitForText(gone, { gone: true });
}

// The steps of each destination, in the order the walk visits them.
export const DESTINATION_STEPS = {
  Home: [
    {
      // Both are read-only; the local services hold one closure and two owners' evidence.
      name: "look at the access closure and the dependency inventory",
      run: async (d) => {
        const closure = "Device access closure";
        await d.waitForText("Vidudovu is delivered.", { within: closure });
        await d.waitForText("vidudovu · sessions: pending.", { within: closure });
        await d.waitForText("Still required: portable key rotation.", { within: closure });
        const readiness = "Security dependency readiness";
        await d.waitForText("Every configured owner supplied a fresh complete snapshot.", { within: readiness });
        for (const owner of ["owner-1 · main", "owner-2 · main"]) {
          await d.waitForText(owner, { within: readiness });
        }
        await d.waitForText("Credentials: none. Sessions: one.", { within: readiness });
      },
    },
    {
      // The services split this installation off two standing-by members; the
      // review is approved here, then cancelled so the walk goes on in one space.
      name: "review a partition, approve it here and cancel it",
      run: async (d) => {
        const within = "Partition a connected view";
        const [review] = writtenCarriers();
        assert.match(review ?? "", /^corvanthel-account-partition-review-[0-9a-f]{64}\.json$/);
        const button = `Review partition carrier ${carrierLabel(review)}`;
        if (!(await d.has("button", button, { within }))) {
          await d.click("button", "Refresh carrier folder", { within });
          await d.settle();
        }
        await d.click("button", button, { within });
        await d.settle();
        await d.waitForText("Reviewed result: 3 identities in 2 groups.", { within });
        await d.waitForText("Group 1: 2 identities", { within });
        await d.waitForText("Group 2: 1 identity", { within });
        await d.click("button", "Approve this exact grouping", { within });
        await d.settle();
        await d.waitForText("Approvals collected: 1 of 3.", { within });
        await d.waitForText("This identity’s approval carrier was written to", { within });
        await d.click("button", "Cancel partition review", { within });
        await d.settle();
        await d.waitForText("Reviewed result:", { within, gone: true });
      },
    },
    {
      name: "approve a web sign-in",
      run: (d) => decideWebSignin(d, "Approve web sign-in", "Sign in to https://shop.example?"),
    },
    {
      name: "cancel a web sign-in",
      run: (d) => decideWebSignin(d, "Cancel sign-in", "Sign in to https://shop.example?"),
    },
  ],
  Lantrove: [
    {
      name: "decide two queued approvals",
      run: async (d) => {
        const queued = [
          await openLocally("CORVANTHEL_BROKER_REQUEST_OPEN_URL", {}),
          await openLocally("CORVANTHEL_BROKER_REQUEST_OPEN_URL", {}),
        ];
        await d.click("button", "Refresh");
        for (const entry of queued) {
          await d.waitForText(entry.intentId, { within: "Pending approvals" });
        }
        await d.settle();
        await d.click("button", "Reject", { within: "Pending approvals" });
        await d.settle();
        await d.click("button", "Approve in Lantrove", { within: "Pending approvals" });
        await d.settle();
        for (const entry of queued) {
          await d.waitForText(entry.intentId, { within: "Pending approvals", gone: true });
        }
      },
    },
    {
      name: "generate a portable key",
      run: async (d) => {
        await d.fill("Key label", "Walk key");
        await d.click("button", "Generate independent key");
        await d.settle();
        await until(() => d.has("option", "Walk key · testnet"), "the new key listed");
      },
    },
  ],
  Activity: [],
  Apps: [],
  Recovery: [
    {
      // The Recovery panels need a bound signer; the host activation may have bound it already.
      name: "bind the signer",
      run: async (d) => {
        if (await d.has("button", "Protect and bind this device")) {
          await d.click("button", "Protect and bind this device");
        }
        await d.waitForText("Lantrove signer is ready on this device");
        await d.waitForText("Public contact points");
        await d.settle();
      },
    },
    {
      name: "back up the portable key and preview the restore",
      run: async (d) => {
        await d.fill("Backup passphrase", PASSPHRASE);
        await d.fill("Confirm backup passphrase", PASSPHRASE);
        await d.check(/I understand this creates an encrypted/, { exact: false });
        await d.click("button", "Create encrypted local backup bundle");
        await d.settle();
        await d.waitForText(/^Saved 1 key\(s\) to /);
        await d.fill("Backup passphrase to restore", PASSPHRASE);
        await d.click("button", "Review restore");
        await d.settle();
        await d.waitForText(/\d+ add, \d+ already present, \d+ conflict\./);
      },
    },
    {
      name: "initialise the replica journals",
      run: async (d) => {
        const within = "Native replica preparation status";
        await d.fill("Local journal setup confirmation", "INITIALIZE LOCAL REPLICA JOURNALS", { within });
        await d.click("button", "Initialize local journals", { within });
        await d.waitForText("Local journals initialized.", { within });
        await d.fill("Runtime family", "palavorin", { within });
        await d.fill("Runtime lane", "prod", { within });
        await d.click("button", "Load preparation status", { within });
        await d.waitForText("Status loaded.", { within });
      },
    },
    {
      name: "begin a replica pairing and export its candidate",
      run: async (d) => {
        const within = "Compare two native hosts";
        await d.fill("Pairing runtime family", "palavorin", { within });
        await d.fill("Pairing runtime lane", "prod", { within });
        await d.click("button", "Prepare pairing folder", { within });
        await d.waitForText(/^Native pairing folder: \/.+$/, { within });
        await d.click("button", "Load pairings", { within });
        await d.waitForText("No local pairings in this scope.", { within });
        await d.fill("Pairing start or join confirmation", "START READ-ONLY TARGET PAIRING", { within });
        // The start exports the new candidate in the same press.
        await d.click("button", "Start target pairing", { within });
        await d.settle();
        // The started pairing is the one selected, with no sentence of another.
        await d.waitForText("Export selected candidate", { within });
        assert.equal((await d.pageText()).includes("An unexpired local pairing already exists."), false);
        await d.waitForText(/^Exported candidate file: \/.+\/rpcf_[0-9a-f]{32}\.corvanthel-replica\.json$/, { within });
      },
    },
    {
      // With the contact point the run printed, as the README's example types it.
      name: "add a public contact point",
      run: async (d) => {
        const within = "Public contact points";
        const printed = localSettings();
        await d.waitForText("0 contact sets on this Actor.", { within });
        await d.click("button", "Prepare a new public contact-point set", { within });
        await d.fill("Contact subject", "ada", { within });
        await d.fill("Context id", "friends", { within });
        await d.fill("Point id", "p1", { within });
        await d.fill("Actor ref", printed.CORVANTHEL_CONTACT_ACTOR_REF, { within });
        await d.fill("HTTPS origin", printed.CORVANTHEL_ACTOR_HUB_URL.replace(/\/$/, ""), { within });
        await d.fill("Proof public key", printed.CORVANTHEL_CONTACT_PROOF_PUBLIC_KEY, { within });
        await d.click("button", "Review exact change", { within });
        await d.settle();
        const phrase = "APPROVE PUBLIC CONTACT POINT CHANGE";
        await d.fill(`Type ${phrase} to continue`, phrase, { within });
        await d.click("button", "Approve with Lantrove", { within });
        await d.settle();
        await d.waitForText("Contact-point change recorded", { within });
        await d.waitForText("1 contact set on this Actor.", { within });
      },
    },
    {
      name: "approve the member's protected enrollment and resume to Protected",
      run: async (d) => {
        const within = "Protect this account across Actors";
        await d.click("button", "Protect this account", { within });
        await d.waitForText("Enrollment pending", { within });
        await d.waitForText("member-device-1", { within });
        await d.click("button", "Review", { within });
        await d.waitForText("Type AUTHORIZE PROTECTED ACTOR to approve", { within });
        await d.fill("Protected Actor confirmation", "AUTHORIZE PROTECTED ACTOR", { within });
        await d.click("button", "Approve with OS presence", { within });
        await d.waitForText("This Actor member now holds your protected local consent.", { within });
        await d.settle();
        await d.click("button", "Resume protection setup", { within });
        await d.waitForText("This account is protected by its enrolled equal-standing Actors.", { within });
      },
    },
    {
      name: "prepare and approve the takeover to completion",
      run: async (d) => {
        await d.click("button", "Prepare protected Actor recovery", { within: "Protected Actor takeover" });
        const preparation = "Prepare protected Actor recovery";
        // The field has no visible name: its sentence says the review is shown.
        await d.waitForText("to authorize only this preparation.", { within: preparation });
        const phrase = await d.readText("code", { within: preparation });
        assert.match(phrase, /^PREPARE TAKEOVER AS /);
        await d.fill("Recovery preparation confirmation", phrase, { within: preparation });
        await d.click("button", "Approve preparation with OS presence", { within: preparation });
        const final = "Replace the protected Actor writer";
        await d.waitForText("to continue.", { within: final });
        const finalPhrase = await d.readText("code", { within: final });
        assert.match(finalPhrase, /^TAKE OVER AS /);
        await d.fill("Protected takeover confirmation", finalPhrase, { within: final });
        await d.click("button", "Install replacement with second OS presence", { within: final });
        await d.settle();
      },
    },
    {
      name: "resume the transition panel with nothing retained",
      needs: ["resume_actor_authority_transition"],
      // The panel resumes by itself when shown; with nothing retained it stays quiet.
      run: async (d) => {
        await d.waitForText("Corvanthel automatically resumes an exact transition", {
          within: "Approved transition recovery",
        });
        await d.settle();
      },
    },
    {
      name: "open the device transfer invitation",
      run: async (d) => {
        await d.click("button", "Begin receiving keys");
        await d.settle();
        await until(() => d.has("textbox", "Invitation carrier frames"), "the invitation's carrier frames");
      },
    },
  ],
  Settings: [
    {
      name: "enable private files",
      run: async (d) => {
        await d.click("button", "Enable private files on this device");
        await d.waitForText(/^Protected recipient .* is registered for 1 active persona\.$/);
      },
    },
    {
      name: "start fresh last",
      run: async (d) => {
        const within = "Start fresh on this computer";
        await d.fill("Fresh identity confirmation", "START FRESH ON THIS DEVICE", { within });
        await d.click("button", "Start fresh without copying data", { within });
        await d.settle();
        const persona = () => d.has("heading", "How should people see you?");
        const shell = () => d.has("navigation", "Corvanthel");
        await until(async () => (await persona()) || (await shell()), "the shell or the Persona step", 90_000);
        if (await persona()) {
          await d.fill("Display name", "Ada Fresh");
          await d.click("button", "Continue to Corvanthel");
          await until(shell, "the shell", 60_000);
        }
        await d.settle();
        // Connected again, as the fresh candidate: the side bar names its account.
        await until(
          async () => (await d.readText(".identity span")) !== "Checking connection",
          "the connected account named in the side bar",
          60_000,
        );
      },
    },
  ],
};

// Kinds of the answers since report `from`, per command.
function answersSince(d, from) {
  const seen = new Map();
  for (const report of d.reports().slice(from)) {
    if (report.answered === undefined) continue;
    const kinds = seen.get(report.answered) ?? new Set();
    kinds.add(report.error === undefined ? report.kind ?? "answer" : "error");
    seen.set(report.answered, kinds);
  }
  return [...seen].map(([command, kinds]) => `${command} (${[...kinds].join(", ")})`);
}

// Panels whose feature may not be in this build yet, by region, with the
// commands they wait for: while any is without a body, the panel's own error
// line is reported, not failed.
const PANELS_WAITING_FOR = {
  "Approved transition recovery": [
    "resume_actor_authority_transition",
    "retry_actor_authority_transition",
    "actor_authority_transition_completion_evidence",
    "export_actor_authority_transition_completion_evidence",
  ],
  "Exchange approvals and prepare": ["native_replica_exchange"],
};

// The answer a command without a body gives while its feature is not merged.
const unboundText = (command) => `The command ${command} is not available in this build of Corvanthel.`;

// Refusals a fresh account meets before a step changes that: the hub keeps no
// protection workflow for it until the account is protected, and says so.
const FRESH_ACCOUNT_REFUSALS = [
  {
    command: "protected_profile_enrollment_workflow_status",
    error: /^actor-hub rejected the request \(404 Not Found\): /,
    until: "approve the member's protected enrollment and resume to Protected",
  },
  {
    // The pairing panel asks at its opening whether this computer's journals exist.
    command: "native_replica_preparation_status",
    error: /^Native replica journal storage is unavailable; explicit operator repair is required$/,
    until: "initialise the replica journals",
  },
];

async function assertClean(d, from, step, log, walk) {
  const unbound = d.unbound();
  const expected = (report) =>
    (step.provoked ?? []).includes(report.answered) ||
    walk.refusals.some((refusal) => refusal.command === report.answered && refusal.error.test(report.error));
  const failed = d
    .reports()
    .slice(from)
    .filter((report) => report.answered !== undefined && report.error !== undefined)
    .filter((report) => !expected(report));
  const waiting = failed.filter((report) => unbound.includes(report.answered) && report.error === unboundText(report.answered));
  for (const command of new Set(waiting.map((report) => report.answered))) {
    log(`  "${step.name}" waits for ${command}, which this build has no body for`);
  }
  assert.deepEqual(
    failed.filter((report) => !waiting.includes(report)).map((report) => `${report.answered}: ${report.error}`),
    [],
    `${step.name}: commands failed`,
  );
  // Until those commands land, their own answer may stand on a panel; nothing else may.
  const pending = unbound.map(unboundText);
  const strip = (text) => pending.reduce((rest, waitingText) => rest.replaceAll(waitingText, ""), text);
  const errors = [];
  for (const line of await d.errorLines()) {
    const waitsFor = (PANELS_WAITING_FOR[line.region] ?? []).filter((command) => unbound.includes(command));
    if (waitsFor.length > 0) {
      log(`  "${step.name}": the panel ${line.region} waits for ${waitsFor.join(", ")}: ${line.text}`);
    } else if (strip(line.text).trim() !== "") {
      errors.push(`${line.region ?? "page"}: ${line.text}`);
    }
  }
  assert.deepEqual(errors, [], `${step.name}: the error line`);
  const text = strip(await d.pageText());
  assert.ok(!text.includes("not available"), `${step.name}: the page says something is not available`);
  assert.deepEqual(d.violations(), [], `${step.name}: content-policy violations`);
}

async function runStep(d, step, log, walk) {
  const missing = (step.needs ?? []).filter((command) => d.unbound().includes(command));
  if (missing.length > 0) {
    log(`  skipped "${step.name}": this build has no body for ${missing.join(", ")}`);
    return;
  }
  const from = d.reports().length;
  try {
    await step.run(d);
    await d.settle();
  } catch (error) {
    const errors = (await d.errorLines().catch(() => [])).map((line) => `${line.region ?? "page"}: ${line.text}`);
    throw new Error(`${step.name}: ${error.message}${errors.length ? `\nerror line: ${errors.join(" | ")}` : ""}`, {
      cause: error,
    });
  }
  await assertClean(d, from, step, log, walk);
  walk.refusals = walk.refusals.filter((refusal) => refusal.until !== step.name);
}

// Walks the gate, then every destination with its steps; `prefix` names the
// snapshots. Prints per destination the commands called and their answers' kinds.
export async function walkWholeProduct(d, { prefix, log = console.log }) {
  const walk = { refusals: [...FRESH_ACCOUNT_REFUSALS] };
  let from = d.reports().length;
  for (const step of GATE_STEPS) {
    await runStep(d, step, log, walk);
  }
  await d.snapshot(`${prefix}-gate-done`);
  log(`gate: ${answersSince(d, from).join("; ")}`);
  for (const destination of DESTINATIONS) {
    from = d.reports().length;
    const arrival = { name: `open ${destination}` };
    await d.go(destination);
    await d.settle();
    await assertClean(d, from, arrival, log, walk);
    for (const step of DESTINATION_STEPS[destination]) {
      await runStep(d, step, log, walk);
    }
    await d.snapshot(`${prefix}-${destination.toLowerCase()}`);
    log(`${destination}: ${answersSince(d, from).join("; ")}`);
  }
}
