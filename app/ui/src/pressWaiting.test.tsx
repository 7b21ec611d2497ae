// @vitest-environment jsdom
// Every press of the page, whatever panel holds it, says after two seconds
// that it waits for the services and stops saying so once it is answered; a
// gate press the services did not answer is said with the page's own outage
// sentence, which goes once they answer again.
import { type ReactNode, useEffect, useMemo, useState } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import AppRoot from "./AppRoot";
import { SERVICE_UNANSWERED_LEAD } from "./display";
import { guardedCalls, GuardedCallsContext, SERVICES_WAITING } from "./guardedCalls";
import { type Adapter, STATUS_UNANSWERED_NOTICE } from "./model";
import { ActorTakeoverPanel } from "./panels/ActorTakeoverPanel";
import { PortableKeyManager } from "./panels/PortableKeyManager";
import { RemoteSetupPanel } from "./panels/RemoteSetupPanel";
import { ReplicaPairingPanel } from "./panels/ReplicaPairingPanel";
import { SignInMethodRemoval } from "./panels/SignInMethodRemoval";
import { TransitionRecoveryPanel } from "./panels/TransitionRecoveryPanel";
import { connectedScript, deferred, fails, scriptedBroker, type Script } from "./testing/scriptedBroker";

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
});

afterEach(() => {
  vi.useRealTimers();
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

describe("a gate press the services did not answer", () => {
  it("is said with the page's outage sentence, which goes once they answer", async () => {
    const NO_ANSWER = `${SERVICE_UNANSWERED_LEAD}actor-hub request failed: Timeout was reached: Connection timed out after 10000 milliseconds`;
    let stopped = false;
    const scripted = scriptedBroker(
      gate({
        connectionStatus: () => (stopped ? Promise.reject(new Error(NO_ANSWER)) : PROTECTED),
        beginLantroveAlignment: { state: "awaiting_approval", deepLink: "corvanthel://align/AB12", shortCode: "AB12", expiresAt: "2999-01-01T00:00:00Z" },
        completeLantroveAlignment: () => (stopped ? Promise.reject(new Error(NO_ANSWER)) : null),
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
});
