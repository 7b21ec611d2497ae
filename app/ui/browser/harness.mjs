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
// and keeps every call and the event handlers for the test. A failure is
// rejected with `new Error(text)`, as both bridges reject.
function installBridge(initial) {
  const state = { script: initial, calls: [], handlers: [] };
  window.__nativeTest = state;
  window.__CORVANTHEL_NATIVE__ = {
    invoke(command, args) {
      state.calls.push({ command, args });
      if (!Object.hasOwn(state.script, command)) {
        return Promise.reject(new Error(`unscripted command ${command}`));
      }
      let answer = state.script[command];
      if (answer !== null && typeof answer === "object" && Array.isArray(answer.sequence)) {
        answer = answer.sequence.length > 1 ? answer.sequence.shift() : answer.sequence[0];
      }
      if (answer !== null && typeof answer === "object" && typeof answer.error === "string") {
        return Promise.reject(new Error(answer.error));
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

// Debian's Chromium, headless, with nothing of its own reaching the network.
export const chromiumOptions = {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1180, height: 860 },
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    // Shared memory goes to the temporary folder: a container's small /dev/shm ends the browser
    // mid-run, and the launcher's own check for it can fail to add this flag.
    "--disable-dev-shm-usage",
    "--disable-background-networking",
    "--no-first-run",
    "--disable-component-update",
    "--disable-sync",
  ],
};

export async function startHarness() {
  const work = await mkdtemp(join(tmpdir(), "corvanthel-ui-browser-"));
  const dist = join(work, "dist");
  await build({ root: uiRoot, logLevel: "error", build: { outDir: dist, emptyOutDir: true } });
  await mkdir(artefactDir, { recursive: true });
  const server = await serve(dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const options = chromiumOptions;
  const context = await chromium.launchPersistentContext(join(work, "profile"), options);

  // Further contexts, each with a profile of its own, stand for other computers.
  const apart = [];
  const openIn = async (where, script, path) => {
    const page = await where.newPage();
    await page.addInitScript(installBridge, script);
    await page.goto(origin + path);
    return page;
  };

  return {
    // Opens a fresh page whose bridge answers from the script.
    open(script, path = "/") {
      return openIn(context, script, path);
    },
    // Opens a page in a browser context of its own, as on a second computer.
    async openApart(script, path = "/") {
      const other = await chromium.launchPersistentContext(join(work, `profile-${apart.length + 1}`), options);
      apart.push(other);
      return openIn(other, script, path);
    },
    async close() {
      for (const other of apart) {
        await other.close();
      }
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

// Sets up this computer's replica journals as a person does before pairing,
// since the pairing presses wait for them.
export async function initializeJournals(page) {
  await rescript(page, { initialize_native_replica_journals: null });
  const preparation = page.getByRole("region", { name: "Native replica preparation status" });
  await preparation.getByLabel("Local journal setup confirmation").fill("INITIALIZE LOCAL REPLICA JOURNALS");
  await preparation.getByRole("button", { name: "Initialize local journals" }).click();
  await preparation.getByText("Local journals initialized.", { exact: false }).waitFor();
}

// Opens the review of the one pairing recorded in `scope` for `role`, the way
// a person does once the comparison is recorded; `alongside` scripts other
// native answers in the same step. Returns the pairing region.
export async function openRecordedPairingReview(page, { role, scope, handle, fingerprint, expiresAt, alongside = {} }) {
  const pairing = page.getByRole("region", { name: "Compare two native hosts" });
  await pairing.getByLabel("Pairing role").selectOption(role);
  await pairing.getByLabel("Pairing runtime family").fill(scope.runtimeFamilyId);
  await pairing.getByLabel("Pairing runtime lane").fill(scope.runtimeNetworkLaneId);
  await pairing.getByRole("button", { name: "Load pairings", exact: true }).click();
  // The entry names when its pairing ends after its label.
  const recorded = pairing.getByRole("option", { name: /^Pairing 1: Local comparison recorded only, ends / });
  await pairing.getByLabel("Local pairing").selectOption({ label: await recorded.textContent() });
  await rescript(page, {
    native_replica_pairing: {
      state: "review",
      review: {
        ...scope,
        stores: ["profiles"],
        mode: "read-only-mirror",
        pairingExpiresAt: expiresAt,
        replicaExpiresAt: expiresAt + 86400,
        handle,
        fingerprint,
        sourceOrigin: "https://source.example",
        targetOrigin: "https://target.example",
        localRole: role,
        comparisonRecorded: true,
      },
    },
    ...alongside,
  });
  await pairing.getByRole("button", { name: "Review selected pairing", exact: true }).click();
  return pairing;
}

// The native side's review of a replica approval between the two example
// hosts; `role` is this host's side of it.
export function replicaApprovalReview({ ceremony, role, scope, replicaExpiresAt, intentExpiresAt }) {
  const digest = (digit) => `sha256:${digit.repeat(64)}`;
  return {
    ceremony,
    peer: { peerConsentId: "d".repeat(64) },
    localRole: role,
    title: "Approve private Actor synchronization",
    risk: "high",
    sourceActorRealm: "realm-source",
    sourceOrigin: "https://source.example",
    sourceControllerFingerprint: digest("1"),
    sourceApplicationFingerprint: digest("2"),
    targetActorRealm: "realm-target",
    targetOrigin: "https://target.example",
    targetControllerFingerprint: digest("3"),
    targetApplicationFingerprint: digest("4"),
    stores: ["profiles"],
    mode: "read-only-mirror",
    ...scope,
    replicaExpiresAt,
    intentExpiresAt,
  };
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

const READY_PERSONA = {
  contract: "ready",
  state: "ready",
  personas: [{ personaId: "p1", displayName: "Ada", isDefault: true }],
  suggestions: [],
  manualEntryAvailable: true,
};

// Commands of a connected account with a ready Persona and nothing pending.
export function connectedScript(changes = {}) {
  return {
    desktop_connection_status: { state: "connected", accountLabel: "Ada", accountPosture: "verified_account" },
    desktop_persona_presentation: READY_PERSONA,
    claim_direct_navigation: null,
    claim_unknown_link: false,
    claim_refused_web_signin: null,
    claim_home_native_operation_activation: null,
    pending_native_web_signin: null,
    pending_private_object_review: null,
    fresh_identity_status: null,
    pending_approvals: [],
    pending_device_account_bootstraps: [],
    lantrove_signer_status: { state: "ready", deviceAccountId: "da_browser", accountAlignmentState: "aligned" },
    portable_key_inventory: [],
    portable_key_list_backup_files: [],
    device_access_closure_operations: [],
    security_dependency_inventory: { allOwnersFreshComplete: true, items: [] },
    account_space_self_unlink_status: { state: "idle", membershipCount: null, requiredConfirmation: null },
    account_space_partition_status: { state: "idle", groupCounts: [], approvalCount: 0, requiredApprovalCount: 0 },
    list_account_space_partition_carriers: { carriers: [], folder: "/home/browser/Corvanthel Account Space Carriers", unread: 0, removable: [] },
    desktop_sign_in_methods: { methods: [], deviceAccess: { label: "This computer" }, canManageInBrowser: true },
    set_app_badge: null,
    ...changes,
  };
}
