// @vitest-environment jsdom
// Every press of the page, whatever panel holds it, says after two seconds
// that it waits for the services and stops saying so once it is answered:
// the presses are found by a search of every view, and those behind a typed
// field are listed. A press the services did not answer is said with the
// page's own outage sentence, which stays until they answer again, and in the
// page's words beside it, which go then.
import { type ReactNode, useEffect, useMemo, useState } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import AppRoot from "./AppRoot";
import { IDLE_PARTITION, IDLE_SELF_UNLINK } from "./broker";
import { SERVICE_UNANSWERED_LEAD } from "./display";
import { guardedCalls, GuardedCallsContext, PRESS_UNANSWERED, SERVICES_WAITING } from "./guardedCalls";
import { type Adapter, STATUS_UNANSWERED_NOTICE } from "./model";
import { ActorTakeoverPanel } from "./panels/ActorTakeoverPanel";
import { PortableKeyManager } from "./panels/PortableKeyManager";
import { RemoteSetupPanel } from "./panels/RemoteSetupPanel";
import { ReplicaPairingPanel } from "./panels/ReplicaPairingPanel";
import { SignInMethodRemoval } from "./panels/SignInMethodRemoval";
import { TransitionRecoveryPanel } from "./panels/TransitionRecoveryPanel";
import { type NativeScript, removeNative } from "./testing/heldNative";
import { searchPresses } from "./testing/pressSearch";
import {
  CONNECTED,
  connectedScript,
  deferred,
  fails,
  READY_PERSONA,
  scriptedBroker,
  type Script,
} from "./testing/scriptedBroker";

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const waitingLines = () => screen.queryAllByText(SERVICES_WAITING);
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

// A panel on a page that counts its presses and says, as the root does, while
// one waits for the services.
function CountedPage({ children }: { children: ReactNode }) {
  const calls = useMemo(guardedCalls, []);
  const [waiting, setWaiting] = useState(false);
  useEffect(() => calls.watchWaiting(setWaiting), [calls]);
  return (
    <GuardedCallsContext.Provider value={calls}>
      {waiting ? <p role="status">{SERVICES_WAITING}</p> : null}
      {children}
    </GuardedCallsContext.Provider>
  );
}

const PROTECTED = { state: "lantrove_approval_required", accountLabel: "Ada", accountPosture: "protected_on_this_computer" };
const gate = (changes: Script = {}) =>
  connectedScript({
    connectionStatus: PROTECTED,
    enrollLantroveHostPresence: null,
    refreshDeviceNativeSession: null,
    activateFirstNativeLantroveHost: null,
    ...changes,
  });

interface Row {
  // The action the press waits on; the rest of the script answers at once.
  held: string;
  script?: Script;
  // The page holding the press, over the scripted adapter: the whole root, or
  // a panel on a page that counts its presses.
  page: (broker: Adapter) => ReactNode;
  root?: boolean;
  // Brings the page to its press; then the press.
  open?: () => Promise<void>;
  press: () => void;
}

// Presses by hand, each with the action it waits on; the search does not
// reach those behind a typed field or in a panel shown alone.
const ROWS: Record<string, Row> = {
  "the gate's Refresh this account": {
    held: "refreshDeviceNativeSession",
    script: gate(),
    page: (broker) => <AppRoot broker={broker} />,
    root: true,
    press: () => click("Refresh this account"),
  },
  "the gate's local approval": {
    held: "enrollLantroveHostPresence",
    script: gate(),
    page: (broker) => <AppRoot broker={broker} />,
    root: true,
    open: async () => {
      fireEvent.click(screen.getByLabelText("I approve setting up local approval for this account."));
    },
    press: () => click("Set up local approval"),
  },
  "the gate's Persona": {
    held: "activatePersona",
    script: connectedScript({
      personaPresentation: { contract: "ready", state: "setup_required", personas: [], suggestions: [], manualEntryAvailable: true },
    }),
    page: (broker) => <AppRoot broker={broker} />,
    root: true,
    open: async () => {
      fireEvent.change(screen.getByLabelText("Display name"), { target: { value: "Ada" } });
    },
    press: () => click("Continue to Corvanthel"),
  },
  "the setup invitation": {
    held: "begin",
    script: { review: null, finish: null, cancel: null },
    page: (broker) => (
      <RemoteSetupPanel
        onComplete={() => undefined}
        actions={{ begin: broker.begin!, review: broker.review!, finish: broker.finish!, cancel: broker.cancel! }}
      />
    ),
    open: async () => {
      fireEvent.change(screen.getByLabelText("Setup invitation"), { target: { value: "invitation" } });
    },
    press: () => click("Review setup invitation"),
  },
  "a pairing press": {
    held: "nativeReplicaPairing",
    page: (broker) => <ReplicaPairingPanel broker={broker} accountKey="da_1" sessionKey={0} journalsReady />,
    press: () => click("Load pairing files"),
  },
  "the transition recovery's retry": {
    held: "retryActorAuthorityTransition",
    script: { resumeActorAuthorityTransition: fails("actor-hub request failed") },
    page: (broker) => <TransitionRecoveryPanel broker={broker} />,
    press: () => click("Retry retained transition"),
  },
  "the takeover's preparation": {
    held: "beginRecoveryPromotionPreparation",
    script: { resumeRecoveryPromotionPreparation: { state: "idle", review: null }, pendingRecoveryPromotion: null },
    page: (broker) => <ActorTakeoverPanel broker={broker} sessionKey={0} />,
    press: () => click("Prepare protected Actor recovery"),
  },
  "a portable key's generation": {
    held: "portableKeyGenerate",
    page: (broker) => <PortableKeyManager broker={broker} keys={[]} onChanged={() => undefined} />,
    press: () => click("Generate independent key"),
  },
  "a sign-in method's removal": {
    held: "signInMethods",
    script: { reviewSignInMethodRemoval: null, confirmSignInMethodRemoval: null, cancelSignInMethodRemoval: null },
    page: (broker) => <SignInMethodRemoval broker={broker} />,
    press: () => click("Remove a way to sign in"),
  },
};

beforeEach(() => {
  vi.useFakeTimers();
  // A notice's "Show" scrolls to what it names.
  Element.prototype.scrollIntoView ??= () => undefined;
});

afterEach(() => {
  removeNative();
  vi.useRealTimers();
});

// The native side as each view of the page reads it, by command. A command
// left out fails as a definite refusal.
const READS: NativeScript = {
  claim_direct_navigation: null,
  claim_unknown_link: false,
  browser_sign_in_link: null,
  claim_home_native_operation_activation: null,
  claim_refused_web_signin: null,
  fresh_identity_status: null,
  pending_native_web_signin: null,
  pending_private_object_review: null,
  set_app_badge: null,
};
const gateView = (connection: Record<string, unknown>, script: NativeScript = {}): NativeScript => ({
  ...READS,
  desktop_connection_status: { accountLabel: "Ada", accountPosture: "verified_account", ...connection },
  ...script,
});
const ALIGNMENT = { state: "awaiting_approval", deepLink: "corvanthel://align/AB12", shortCode: "AB12", expiresAt: "2999-01-01T00:00:00Z" };
const persona = (state: string, changes: Record<string, unknown> = {}) => ({
  desktop_persona_presentation: { contract: "ready", state, personas: [], suggestions: [], manualEntryAvailable: true, ...changes },
});
// A connected account with something in every section.
const SHELL: NativeScript = {
  ...READS,
  desktop_connection_status: CONNECTED,
  desktop_persona_presentation: READY_PERSONA,
  pending_approvals: [{ requestId: "r1", intentId: "i1", appName: "mail", title: "Sign the letter", effect: "One", risk: "low" }],
  pending_device_account_bootstraps: [{ requestId: "b1", appName: "notes", deviceAccountId: "da_1" }],
  lantrove_signer_status: { state: "ready", deviceAccountId: "da_1", accountAlignmentState: "aligned" },
  portable_key_inventory: [{ keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" }],
  portable_key_list_backup_files: [],
  device_access_closure_operations: [],
  security_dependency_inventory: { items: [], allOwnersFreshComplete: true },
  account_space_self_unlink_status: IDLE_SELF_UNLINK,
  account_space_partition_status: IDLE_PARTITION,
  list_account_space_partition_carriers: { carriers: ["rpcf_review_ab12cd34.json"], folder: "/home/ada/carriers", unread: 0, removable: [] },
  desktop_sign_in_methods: {
    methods: [{ id: "google", label: "Google", state: "available" }],
    deviceAccess: { label: "This computer" },
    canManageInBrowser: true,
  },
  pending_native_web_signin: { requestId: "nws_1", targetOrigin: "https://shop.example", displayCode: "12345678", expiresAt: "2999-01-01T00:00:00Z" },
  pending_private_object_review: {
    originalFilename: "plan.pdf",
    contentType: "application/pdf",
    originalSize: 2048,
    recipientKeyRef: "rk_1",
    attachmentManifestId: "am_7f3a",
  },
};
const VIEWS: Record<string, NativeScript> = {
  "the gate to link": gateView({ state: "link_required" }),
  "the gate to start": gateView({ state: "device_native_start_available" }),
  "the gate to Palavorin": gateView({ state: "palavorin_approval_available" }, { begin_device_account_bootstrap: { state: "waiting_for_palavorin" } }),
  "the gate's account choice": gateView({ state: "account_choice_required" }, { list_device_account_choices: [{ deviceAccountId: "da_2", label: "Work" }] }),
  "the gate to authenticate": gateView({ state: "reauthentication_required" }),
  "the gate to approve a protected host": gateView(
    { state: "lantrove_approval_required", accountPosture: "protected_on_this_computer" },
    { begin_lantrove_host_alignment: ALIGNMENT },
  ),
  "the gate to approve a linked host": gateView({ state: "lantrove_approval_required" }, { begin_lantrove_host_alignment: ALIGNMENT }),
  "the gate to refresh": gateView({ state: "session_refresh_required", accountPosture: "protected_on_this_computer" }),
  "the gate's Persona to name": gateView(CONNECTED, persona("setup_required", { suggestions: [{ value: "Ada", source: "account" }] })),
  "the gate's Persona to choose": gateView(CONNECTED, persona("choose", { personas: [{ personaId: "p1", displayName: "Ada", isDefault: true }] })),
  "the gate's Persona unread": gateView(CONNECTED, { desktop_persona_presentation: fails("Persona presentation is unreadable") }),
  "the shell": SHELL,
  "the shell before its signer is bound": {
    ...SHELL,
    lantrove_signer_status: { state: "binding_required", deviceAccountId: "da_1" },
    fresh_identity_status: { status: "pending", checkpoint: "candidate_created", expiresAt: "2999-01-01T00:00:00Z" },
  },
};

describe("every press a search of the page finds", () => {
  it.each(Object.entries(VIEWS))("on %s says after two seconds that it waits, until it is answered, and that the services did not answer, until they do", async (_view, script) => {
    const { waiting, wrong } = await searchPresses(script);
    expect(waiting).not.toEqual([]);
    expect(wrong).toEqual([]);
  });
});

describe("a press that waits for the services", () => {
  it.each(Object.entries(ROWS))("of %s says so after two seconds, until it is answered", async (_name, row) => {
    let answer = deferred<unknown>();
    const held = () => answer.promise;
    const scripted = scriptedBroker({ ...row.script, [row.held]: held });
    const page = row.page(scripted.broker);
    render(row.root ? page : <CountedPage>{page}</CountedPage>);
    await settle();
    await row.open?.();
    await settle();
    row.press();
    await pass(1_900);
    expect(scripted.names()).toContain(row.held);
    expect(waitingLines()).toHaveLength(0);
    await pass(200);
    expect(waitingLines()).toHaveLength(1);
    answer.resolve(null);
    answer = deferred<unknown>();
    await settle();
    expect(waitingLines()).toHaveLength(0);
  });
});

// As the native side words a failure the services did not answer.
const NO_ANSWER = `${SERVICE_UNANSWERED_LEAD}actor-hub request failed: Timeout was reached: Connection timed out after 10000 milliseconds`;
const HUB_DOWN = `${SERVICE_UNANSWERED_LEAD}actor-hub rejected the request (503 Service Unavailable): Actor rejected the bounded native approval read`;
const outageNotices = () => screen.queryAllByText(STATUS_UNANSWERED_NOTICE);
const noAnswer = (failure = NO_ANSWER) => Promise.reject(new Error(failure));

describe("a gate press the services did not answer", () => {
  // A browser-linked account's status is read from this computer's account
  // service alone, which answers while the hub does not.
  it.each([
    { status: "unanswered too", linked: false },
    { status: "answered by this computer alone", linked: true },
  ])("is said with the page's outage sentence while the status is $status, which goes once they answer", async ({ linked }) => {
    let stopped = false;
    const scripted = scriptedBroker(
      gate({
        connectionStatus: () => (stopped && !linked ? noAnswer() : PROTECTED),
        beginLantroveAlignment: ALIGNMENT,
        completeLantroveAlignment: () => (stopped ? noAnswer() : ALIGNMENT),
      }),
    );
    render(<AppRoot broker={scripted.broker} />);
    await settle();
    click("Show approval QR");
    await settle();
    stopped = true;
    click("Check trusted-host approval");
    await settle();
    expect(screen.getAllByText(STATUS_UNANSWERED_NOTICE)).toHaveLength(1);
    expect(screen.queryByText(NO_ANSWER)).toBeNull();
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
    // The code stays for another check.
    expect(screen.getByText("AB12")).toBeTruthy();

    await pass(15_000);
    expect(screen.getAllByText(STATUS_UNANSWERED_NOTICE)).toHaveLength(1);
    stopped = false;
    await pass(10_000);
    expect(screen.queryAllByText(STATUS_UNANSWERED_NOTICE)).toHaveLength(0);
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Check trusted-host approval" })).toBeTruthy();
  });

  it("as the first host's activation says so, and what its retry needs, until they answer", async () => {
    let stopped = false;
    const scripted = scriptedBroker(
      gate({
        connectionStatus: () => (stopped ? noAnswer() : PROTECTED),
        activateFirstNativeLantroveHost: () => (stopped ? noAnswer() : { state: "active" }),
      }),
    );
    render(<AppRoot broker={scripted.broker} />);
    await settle();
    const approve = () => fireEvent.click(screen.getByLabelText("I approve activating protected Lantrove for this account."));
    const activation = () => screen.getByRole("region", { name: "Activate protected Lantrove" });
    const line = /^Corvanthel's service did not answer, so activation did not finish\. Once it answers, tick the approval box again to retry/;
    stopped = true;
    approve();
    click("Establish this as the first native Lantrove host");
    await settle();
    expect(outageNotices()).toHaveLength(1);
    expect(within(activation()).getByRole("alert").textContent).toMatch(line);
    expect(screen.queryByText(/^Activation did not finish/)).toBeNull();
    expect(screen.queryByText(NO_ANSWER)).toBeNull();
    expect(screen.getByRole("button", { name: "Retry protected activation" })).toHaveProperty("disabled", true);

    await pass(15_000);
    expect(outageNotices()).toHaveLength(1);
    expect(screen.getByText(line)).toBeTruthy();
    stopped = false;
    await pass(10_000);
    expect(outageNotices()).toHaveLength(0);
    expect(screen.queryByText(line)).toBeNull();
    expect(within(activation()).queryAllByRole("alert")).toHaveLength(0);

    approve();
    click("Establish this as the first native Lantrove host");
    await settle();
    expect(screen.getByText(/^Actor confirmed this protected signer/)).toBeTruthy();
  });
});

describe("a shell press the services did not answer", () => {
  // The hub stops; this computer's account service still answers the status.
  it.each([
    { press: "Enable private files on this device", section: "Private Palavorin files", action: "privateObjectRecipient", failure: NO_ANSWER },
    { press: "Approve in Lantrove", section: "Pending approvals", action: "decide", failure: NO_ANSWER },
    { press: "Review identity separation", section: "Separate this identity", action: "reviewAccountSpaceSelfUnlink", failure: NO_ANSWER },
    { press: "Generate independent key", section: "Create and manage portable keys", action: "portableKeyGenerate", failure: HUB_DOWN },
  ])("$press is said in the page's words beside it until the services answer, with the outage notice", async ({ press, section, action, failure }) => {
    let stopped = false;
    const hub = (answer: unknown) => () => (stopped ? noAnswer(failure) : answer);
    const scripted = scriptedBroker(
      connectedScript({
        pending: hub([{ requestId: "r1", intentId: "i1", appName: "mail", title: "Sign the letter", effect: "One", risk: "low" }]),
        [action]: hub(null),
      }),
    );
    render(<AppRoot broker={scripted.broker} />);
    await settle();
    const region = () => screen.getByRole("region", { name: section });
    stopped = true;
    click(press);
    await settle();
    expect(outageNotices()).toHaveLength(1);
    expect(within(region()).getByRole("alert").textContent).toBe(PRESS_UNANSWERED);
    expect(screen.queryByText(failure)).toBeNull();

    // The page reads again by itself meanwhile, and the hub still does not answer.
    await pass(15_000);
    expect(scripted.names().filter((name) => name === "pending").length).toBeGreaterThan(2);
    expect(outageNotices()).toHaveLength(1);
    expect(within(region()).getByRole("alert").textContent).toBe(PRESS_UNANSWERED);
    stopped = false;
    await pass(10_000);
    expect(outageNotices()).toHaveLength(0);
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
  });
});
