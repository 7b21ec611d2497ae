// The first screen: every way in that the native side reports for this
// computer's connection state, then the Persona step.

import { type ReactNode, useContext, useEffect, useRef, useState } from "react";
import {
  type Answer,
  readyPresentation,
  type Root,
  STATUS_UNANSWERED_KEY,
  UNKNOWN_LINK_KEY,
  UNKNOWN_LINK_NOTICE,
} from "./model";
import { failureText, passingFailure } from "./display";
import { GuardedCallsContext, SERVICES_WAITING_KEY } from "./guardedCalls";
import appIcon from "./assets/app-icon.svg";
import heroArt from "./assets/web-hero.svg";
import { LantroveQrCode } from "./panels/CarrierFramePlayer";
import {
  AccountRefresh,
  type LaterHostSteps,
  LocalApprovalSetup,
  ProtectedHostActivation,
} from "./panels/HostActivation";
import { LinkToCopy } from "./panels/LinkToCopy";
import { RemoteSetupPanel } from "./panels/RemoteSetupPanel";
import { usePressLine } from "./sections/parts";
import { isText } from "./validation";

const POSTURE_LABELS: Readonly<Record<string, string>> = {
  lantrove_host_approved: "Lantrove host approved",
  verified_account: "Verified Corvanthel account",
  verified_on_this_computer: "Verified on this computer",
  protected_on_this_computer: "Protected on this computer",
};

export function postureLabel(connection: Answer | null): string {
  return POSTURE_LABELS[connection?.accountPosture] ?? "Account connected";
}

// A browser sign-in links this computer to the account, and only a host
// already holding the account approves it for Lantrove: for a new account
// there is none, so the road is said before it is taken.
const ROAD_NEEDS_DEVICE =
  "To finish, this road needs the Corvanthel app on another device already signed in to the same account, which approves this computer.";
const ROAD_ALONE =
  "“Start with this computer as the only point of access” is the road that finishes on this computer alone.";
const APPROVER_IS_DEVICE =
  "That host is the Corvanthel app on another device already signed in to this account. Without such a device this computer cannot finish here; an account started with “Start with this computer as the only point of access” finishes on this computer alone.";

// States in which an alignment can no longer be approved; the native side
// has let go of it, so a new code is the way on. The refusal is what every
// check of a code past its time answers.
const ALIGNMENT_ENDED = new Set(["rejected", "revoked", "consumed", "expired"]);
const ALIGNMENT_REFUSED = "desktop Lantrove alignment bootstrap is invalid or mismatched";
const ALIGNMENT_ENDED_LINE = "That approval code has ended and can no longer be approved. Show a new approval QR to try again.";
const ALIGNMENT_WAITING_LINE =
  "This installation is not approved yet. The Corvanthel app on another device already signed in to this account approves it: scan this QR code there, compare the code, then check again.";

// The hub refused to read this computer's host (a session it did not accept,
// a refused read, no host there yet): the state stands, and the refusal is said
// where the press that reads it again is.
export function hostReadRefused(text: string): string {
  return `Actor did not confirm this computer's Lantrove host: ${text}. Set up local approval if it is not set up yet, then refresh this account to ask again.`;
}

// Before this computer's first activation the hub has no host for it and
// answers the read 404: nothing is wrong, and the step that helps is the
// activation, whose press is on the card.
const NO_HOST_YET = /^actor-hub rejected the request \(404\b/;
const NO_HOST_LEAD = "Actor has no Lantrove host for this computer yet, as before its first activation.";
const ACTIVATION = "“Establish this as the first native Lantrove host” below";

export function hostReadLine(text: string, steps: LaterHostSteps & { enrollments: number }): string {
  if (steps.activated || !NO_HOST_YET.test(text)) {
    return hostReadRefused(text);
  }
  return steps.enrollments > 0 && steps.refreshed
    ? `${NO_HOST_LEAD} The next step is ${ACTIVATION}.`
    : `${NO_HOST_LEAD} Once local approval is set up and this account is refreshed, the next step is ${ACTIVATION}.`;
}

const PERSONA_SAVE_FAILED = "Your Persona could not be saved. Nothing was published; try again.";
const PERSONA_SELECT_FAILED = "That Persona could not be selected. Try again.";

function reloadPage() {
  window.location.reload();
}

function Card({
  mark,
  heading,
  recommended = false,
  children,
}: {
  mark: string;
  heading: string;
  recommended?: boolean;
  children?: ReactNode;
}) {
  return (
    <article className="gate-card">
      <span className="gate-mark" aria-hidden="true">
        {mark}
      </span>
      <div className="gate-card-body">
        <h2>
          {heading}
          {recommended ? <span className="gate-tag">Recommended</span> : null}
        </h2>
        {children}
      </div>
    </article>
  );
}

export function AccountGate({ root }: { root: Root }) {
  const { state, broker, update, refreshState, refreshQuietly, servicesUnanswered, loadPersonaPresentation } = root;
  // A press the services did not answer says nothing of this computer: the
  // page says so with its own outage sentence, which goes once they answer
  // again, and the card stays for the same press. A press that only reads
  // (`rereads`) is made again with the page's own reads meanwhile, while the
  // state stays, since those may not reach the services it needs.
  const act = (work: () => Promise<unknown>, rereads = false) =>
    root.act(async () => {
      const shown = state.connection?.state;
      try {
        await work();
      } catch (failure) {
        if (!passingFailure(failure)) {
          throw failure;
        }
        servicesUnanswered(rereads ? (now) => (now?.state === shown ? work() : Promise.resolve()) : undefined);
      }
    });
  const connection = state.connection;
  const signingIn = state.browserSigninRunning;

  // Each sign-in gets a round; "Cancel setup" starts a new one, so the sign-in
  // it ended neither shows its failure nor touches the running mark again.
  const signInRound = useRef(0);
  const browserSignIn = () =>
    act(async () => {
      const round = ++signInRound.current;
      update({ browserSigninRunning: true, signInLinkToCopy: "" });
      try {
        const answer = await broker.linkExistingAccount!();
        update({ connection: answer });
        if (answer?.state === "connected") {
          await refreshState();
        }
      } catch (failure) {
        if (round === signInRound.current) {
          throw failure;
        }
      } finally {
        if (round === signInRound.current) {
          update({ browserSigninRunning: false, signInLinkToCopy: "" });
        }
      }
    });
  // A cancelled setup leaves nothing of the sign-in on the page, its failure
  // included.
  const cancelBrowserSignIn = () => {
    signInRound.current += 1;
    update({ browserSigninRunning: false, signInLinkToCopy: "", error: "" });
  };
  const linkToCopy = signingIn ? state.signInLinkToCopy : "";

  const privateStart = () =>
    act(async () => {
      const answer = await broker.startDeviceNativeAccount!();
      update({ connection: answer });
      if (answer?.state === "connected") {
        await loadPersonaPresentation();
      }
    });

  const selectAccount = (deviceAccountId: string) =>
    act(async () => {
      update((previous) => ({
        sessionKey: previous.sessionKey + 1,
        selectingAccount: deviceAccountId,
      }));
      try {
        const answer = await broker.selectDeviceAccount!(deviceAccountId);
        update({ connection: answer });
        update({
          deviceAccountChoices:
            answer?.state === "account_choice_required" ? await broker.deviceAccountChoices!() : [],
        });
        if (answer?.state === "connected") {
          await refreshState();
        }
      } finally {
        update({ selectingAccount: "" });
      }
    });

  const bootstrap = (action: "beginAccountBootstrap" | "completeAccountBootstrap") =>
    act(async () => {
      const answer = await broker[action]!();
      update({ bootstrapState: answer?.state });
      if (answer?.state === "session_ready") {
        await refreshState();
      }
    });

  const [alignmentLine, sayAlignment] = usePressLine(root);
  // That a code ended is what "Show approval QR" is there for, so it stands
  // beside that press for as long as the press does.
  const [codeEnded, setCodeEnded] = useState(false);
  const awaitingApproval = state.connection?.state === "lantrove_approval_required";
  useEffect(() => {
    if (!awaitingApproval) {
      setCodeEnded(false);
    }
  }, [awaitingApproval]);
  const endCode = () => {
    update({ alignment: null });
    sayAlignment("");
    setCodeEnded(true);
  };
  const beginAlignment = () =>
    act(async () => {
      const answer = await broker.beginLantroveAlignment!();
      setCodeEnded(false);
      update({ alignment: answer });
      if (answer?.state === "session_ready") {
        await refreshState();
      }
    });
  const checkAlignment = () =>
    act(async () => {
      let answer: Answer;
      try {
        answer = await broker.completeLantroveAlignment!();
      } catch (failure) {
        if (failureText(failure) === ALIGNMENT_REFUSED) {
          endCode();
        }
        throw failure;
      }
      if (ALIGNMENT_ENDED.has(answer?.state)) {
        endCode();
        return;
      }
      update({ alignment: answer });
      if (answer?.state === "session_ready") {
        await refreshState();
      } else if (answer?.state === "awaiting_approval") {
        sayAlignment(ALIGNMENT_WAITING_LINE);
      }
    }, true);

  const toggleChoices = () => update((previous) => ({ choicesOpen: !previous.choicesOpen }));

  const chooseButton = (
    <button type="button" className="approve" onClick={toggleChoices} aria-expanded={state.choicesOpen}>
      Choose how to continue
    </button>
  );
  const remoteSetup = (
    <RemoteSetupPanel onComplete={reloadPage} onCancel={cancelBrowserSignIn} onUnanswered={() => servicesUnanswered()} />
  );

  // The host steps this page saw finish, so that no sentence still asks for a
  // step that is done. An enrollment asks for a refresh after it, so it starts
  // the refresh panel afresh.
  const [hostSteps, setHostSteps] = useState<LaterHostSteps & { enrollments: number }>({
    enrollments: 0,
    refreshed: false,
    activated: false,
  });
  const enrollAction = broker.enrollLantroveHostPresence
    ? async () => {
        const answer = await broker.enrollLantroveHostPresence!();
        setHostSteps((steps) => ({ ...steps, enrollments: steps.enrollments + 1, refreshed: false }));
        return answer;
      }
    : undefined;
  const refreshAction = broker.refreshDeviceNativeSession
    ? async () => {
        try {
          await broker.refreshDeviceNativeSession!();
        } catch (failure) {
          // Read the status again: if the service did not answer it either,
          // the page says so and reads on until it does, and the failed
          // refresh's alert goes with the outage.
          refreshQuietly();
          throw failure;
        }
        await refreshState();
        setHostSteps((steps) => ({ ...steps, refreshed: true }));
      }
    : undefined;
  const activationReady = async () => {
    await refreshState();
    setHostSteps((steps) => ({ ...steps, activated: true }));
  };
  const accountRefresh = (
    <AccountRefresh key={hostSteps.enrollments} refresh={refreshAction} answeredAgain={state.statusReturns} />
  );

  let cards: ReactNode = null;
  switch (connection?.state) {
    case undefined:
      cards = (
        <Card mark="⌛" heading="Checking this computer">
          <p>Looking for a validated Corvanthel session and aligned Device Account…</p>
        </Card>
      );
      break;
    case "link_required":
      cards = (
        <>
          <Card
            mark="→"
            heading="Create a new Corvanthel account or continue with an existing account "
            recommended
          >
            <p>Use a sign-in method, or approve this computer from an account you already use.</p>
            {chooseButton}
          </Card>
          {state.choicesOpen ? (
            <div className="gate-grid">
              <Card mark="↗" heading="Continue with a sign-in method">
                <p>
                  Use Google or another provider. The same verified identity reconnects its
                  account, or creates one if needed.
                </p>
                <p>{ROAD_NEEDS_DEVICE}</p>
                <button type="button" className="approve" disabled={signingIn} onClick={browserSignIn}>
                  {signingIn ? "Waiting for browser approval…" : "Continue in browser"}
                </button>
              </Card>
              <Card mark="QR" heading="Approve from another device">
                <p>
                  Use a trusted signed-in Corvanthel device. This computer receives its own
                  session; private keys are not copied.
                </p>
                <button type="button" className="quiet" disabled={signingIn} onClick={browserSignIn}>
                  Show approval code
                </button>
                {remoteSetup}
              </Card>
            </div>
          ) : null}
        </>
      );
      break;
    case "device_native_start_available":
      cards = (
        <div className="gate-grid">
          <Card
            mark="→"
            heading="Create a new Corvanthel account or continue with an existing account "
            recommended
          >
            <p>Use a sign-in method, or approve this computer from an account you already use.</p>
            {chooseButton}
            {state.choicesOpen ? (
              <>
                <p>
                  {ROAD_NEEDS_DEVICE} {ROAD_ALONE}
                </p>
                <div className="gate-actions">
                  <button type="button" className="approve" disabled={signingIn} onClick={browserSignIn}>
                    Continue with a sign-in method
                  </button>
                  <button type="button" className="quiet" disabled={signingIn} onClick={browserSignIn}>
                    Approve from another device
                  </button>
                </div>
                {remoteSetup}
              </>
            ) : null}
          </Card>
          <Card mark="◇" heading="Start with this computer as the only point of access">
            <p>Create a private account without a name or email. Add another way to sign in later.</p>
            <details>
              <summary>About this option</summary>
              <p>
                This is a durable online account. Until another sign-in or recovery method is
                added, access depends on this computer.
              </p>
            </details>
            <button type="button" className="quiet" disabled={signingIn} onClick={privateStart}>
              Create private account
            </button>
          </Card>
        </div>
      );
      break;
    case "palavorin_approval_available":
      cards = (
        <Card mark="PV" heading="Continue with Palavorin " recommended>
          <p>
            Use the account already verified by Palavorin on this computer. Corvanthel receives
            its own private session.
          </p>
          {state.bootstrapState === "idle" ? (
            <button type="button" className="approve" onClick={() => bootstrap("beginAccountBootstrap")}>
              Request approval in Palavorin
            </button>
          ) : null}
          {state.bootstrapState === "waiting_for_palavorin" ? (
            <>
              <p role="status">Open Palavorin and approve this exact Corvanthel installation.</p>
              <button
                type="button"
                className="approve"
                onClick={() => bootstrap("completeAccountBootstrap")}
              >
                I've approved it
              </button>
            </>
          ) : null}
        </Card>
      );
      break;
    case "account_choice_required":
      cards = (
        <Card mark="⌁" heading="Continue with an account on this computer " recommended>
          <p>Choose the aligned Device Account this installation should use.</p>
          {state.deviceAccountChoices.length === 0 ? (
            <p role="status">No aligned Device Account is currently available.</p>
          ) : (
            <ul className="account-choice-list" aria-label="Aligned Device Accounts">
              {state.deviceAccountChoices.map((choice) => (
                <li key={choice.deviceAccountId}>
                  <div>
                    <strong>{choice.label}</strong>
                    {choice.detail ? <span>{choice.detail}</span> : null}
                  </div>
                  <button
                    type="button"
                    className="approve"
                    aria-label={`Use ${choice.label}`}
                    disabled={state.selectingAccount !== ""}
                    onClick={() => selectAccount(choice.deviceAccountId)}
                  >
                    Use this account
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" className="quiet" onClick={root.refreshQuietly}>
            Refresh accounts
          </button>
        </Card>
      );
      break;
    case "reauthentication_required":
      cards = (
        <Card mark="↻" heading="Authenticate the selected account">
          <p>
            Fresh Vidudovu consent is required; an account identifier is never accepted as a
            credential.
          </p>
          <button type="button" className="approve" onClick={browserSignIn}>
            Authenticate selected account
          </button>
        </Card>
      );
      break;
    case "lantrove_approval_required": {
      const protectedHere = connection.accountPosture === "protected_on_this_computer";
      const browserLinked = connection.accountPosture === "verified_account";
      const rendezvous = state.alignment;
      cards = (
        <Card mark="◈" heading="This session cannot enable Lantrove custody">
          <p>
            {protectedHere
              ? "The account is verified, but Lantrove custody and signing remain off until separately activated."
              : "Approve this installation from an existing Corvanthel Lantrove host before creating or using signing keys."}
          </p>
          {browserLinked ? <p>{APPROVER_IS_DEVICE}</p> : null}
          <p>Account connection: {postureLabel(connection)}</p>
          {protectedHere ? (
            <>
              <LocalApprovalSetup enroll={enrollAction} later={hostSteps} />
              {isText(connection.hostReadFailure) ? (
                <p role="status">{hostReadLine(connection.hostReadFailure, hostSteps)}</p>
              ) : null}
              {accountRefresh}
              <ProtectedHostActivation
                activate={broker.activateFirstNativeLantroveHost}
                onReady={activationReady}
              />
            </>
          ) : null}
          {rendezvous === null ? (
            <>
              {codeEnded ? <p role="status">{ALIGNMENT_ENDED_LINE}</p> : null}
              {alignmentLine ? <p role="status">{alignmentLine}</p> : null}
              <button type="button" className="approve" onClick={beginAlignment}>
                Show approval QR
              </button>
            </>
          ) : null}
          {rendezvous !== null && rendezvous.state !== "session_ready" ? (
            <div className="alignment-rendezvous">
              <LantroveQrCode
                value={String(rendezvous.deepLink ?? "")}
                title="Opaque Lantrove host approval QR"
              />
              <div>
                <p>Scan with an existing Corvanthel Lantrove host and compare this code.</p>
                <p className="short-code">{rendezvous.shortCode}</p>
                <button type="button" className="approve" onClick={checkAlignment}>
                  Check trusted-host approval
                </button>
                {alignmentLine ? <p role="status">{alignmentLine}</p> : null}
              </div>
            </div>
          ) : null}
        </Card>
      );
      break;
    }
    case "session_refresh_required":
      cards = (
        <Card mark="↻" heading="Refresh this session">
          {accountRefresh}
        </Card>
      );
      break;
    case "connected":
      cards = state.persona ? <PersonaCard root={root} /> : <PreparingCard root={root} />;
      break;
    default:
      cards = null;
  }

  return (
    <main className="account-gate corvanthel-account-gate" data-testid="corvanthel-account-gate">
      <section className="gate-frame" aria-labelledby="gate-heading">
        <div className="gate-brand">
          <div className="gate-art" aria-hidden="true">
            <img className="gate-hero" src={heroArt} alt="" />
            <img className="gate-product-icon" src={appIcon} alt="" />
          </div>
          <div className="gate-brand-text">
            <p className="eyebrow">CORVANTHEL FOR DESKTOP</p>
            <h1 id="gate-heading">Choose how to continue</h1>
          </div>
          <p className="gate-intro">
            Connect this app to your Corvanthel account. If you don't have an account already, a
            new one will be automatically created for you.
          </p>
        </div>
        <div className="gate-options">
          {/* Of the page's notices only these are so on the gate: the
              others say where the shell opened. */}
          {state.viewNotices
            .filter((notice) => notice.key === STATUS_UNANSWERED_KEY || notice.key === SERVICES_WAITING_KEY)
            .map((notice) => (
              <p key={notice.key} role="status">
                {notice.text}
              </p>
            ))}
          {state.viewNotices.some((notice) => notice.key === UNKNOWN_LINK_KEY) ? (
            <p role="status">{UNKNOWN_LINK_NOTICE}</p>
          ) : null}
          {cards}
          {/* The native side goes on waiting for the sign-in to come back
              from a browser opened by hand. */}
          {linkToCopy ? (
            <LinkToCopy
              link={linkToCopy}
              label="Sign-in link"
              instruction="Open this sign-in link in a browser on this computer and approve within five minutes."
            />
          ) : null}
          {signingIn && !linkToCopy ? (
            <p role="status">
              Your browser is open. Keep Corvanthel running and approve within five minutes.
            </p>
          ) : null}
          {state.error ? (
            <p className="error" role="alert">
              {state.error}
            </p>
          ) : null}
        </div>
      </section>
    </main>
  );
}

function PreparingCard({ root }: { root: Root }) {
  const { state, act, loadPersonaPresentation } = root;
  return (
    <Card mark="◌" heading="Preparing Corvanthel">
      <p>{state.personaError || "Checking whether this account already has a Persona…"}</p>
      {state.personaError ? (
        <button type="button" className="quiet" onClick={() => void act(loadPersonaPresentation)}>
          Try again
        </button>
      ) : (
        <p role="status">Loading…</p>
      )}
    </Card>
  );
}

function PersonaCard({ root }: { root: Root }) {
  const { state, broker, update } = root;
  const persona = state.persona as Answer;
  const choosing = persona.state === "choose";
  const busy = state.personaBusy;
  const suggestion = Array.isArray(persona.suggestions) ? persona.suggestions[0] : undefined;

  // A press like every other of the page: one that waits long for the
  // services says so.
  const calls = useContext(GuardedCallsContext);
  const run = async (action: () => Promise<Answer>, failure: string) => {
    update({ personaBusy: true, personaError: "" });
    try {
      const answer = await calls.press(action);
      update({ persona: readyPresentation(answer) });
    } catch {
      update({ personaError: failure });
    } finally {
      update({ personaBusy: false });
    }
  };

  const activate = () => {
    const name = state.displayName.trim();
    if (name === "" || !broker.activatePersona) {
      return;
    }
    void run(() => broker.activatePersona!(name, state.suggestionSource), PERSONA_SAVE_FAILED);
  };

  const select = (personaId: string) => {
    if (!broker.selectPersona) {
      return;
    }
    void run(() => broker.selectPersona!(personaId), PERSONA_SELECT_FAILED);
  };

  return (
    <Card mark="☺" heading={choosing ? "Choose your Persona" : "How should people see you?"}>
      <p>Your Persona is the name people see; it is separate from login and Lantrove.</p>
      {choosing ? (
        <div className="gate-actions">
          {(persona.personas ?? []).map((entry: Answer) => (
            <button
              key={entry.personaId}
              type="button"
              className="approve"
              disabled={busy}
              onClick={() => select(entry.personaId)}
            >
              Continue as {entry.displayName}
            </button>
          ))}
        </div>
      ) : (
        <>
          {suggestion ? (
            <button
              type="button"
              className="quiet"
              onClick={() =>
                update({ displayName: String(suggestion.value), suggestionSource: suggestion.source })
              }
            >
              Use suggested name: {suggestion.value}
            </button>
          ) : null}
          <label className="gate-field">
            Display name
            <input
              value={state.displayName}
              maxLength={80}
              onChange={(event) => update({ displayName: event.target.value })}
            />
          </label>
          <button
            type="button"
            className="approve"
            disabled={busy || state.displayName.trim() === ""}
            onClick={activate}
          >
            {busy ? "Saving…" : "Continue to Corvanthel"}
          </button>
        </>
      )}
      {state.personaError ? (
        <p className="error" role="alert">
          {state.personaError}
        </p>
      ) : null}
    </Card>
  );
}
