// The three steps that turn an installation protected on this computer into a
// protected signing host: local approval, account refresh, host activation.
// Each shows one fixed sentence per outcome, never the native error text.

import { useContext, useEffect, useState } from "react";
import { passingFailure } from "../display";
import { ServiceReturnsContext, usePress } from "../guardedCalls";
import type { Action } from "../model";

// A step the services did not answer decided nothing: it is said so until
// they answer again, with what a retry needs, and then the step starts over.
type Phase<Steps extends string> = "idle" | Steps | "retry" | "unanswered";

function useUnansweredPhase<Steps extends string>() {
  const [phase, setPhase] = useState<Phase<Steps>>("idle");
  const returns = useContext(ServiceReturnsContext);
  useEffect(() => {
    setPhase((now) => (now === "unanswered" ? "idle" : now));
  }, [returns]);
  const failed = (failure: unknown) => setPhase(passingFailure(failure) ? "unanswered" : "retry");
  return [phase, setPhase, failed] as const;
}

// The later steps the enrolled sentence names as still required, until each is done.
export interface LaterHostSteps {
  refreshed: boolean;
  activated: boolean;
}

function enrolledSentence({ refreshed, activated }: LaterHostSteps): string {
  if (activated) {
    return "Local approval is enrolled.";
  }
  return refreshed
    ? "Local approval is enrolled. Protected host activation is still required; Lantrove signing remains unavailable."
    : "Local approval is enrolled. Session refresh and protected host activation are still required; Lantrove signing remains unavailable.";
}

export function LocalApprovalSetup({
  enroll,
  later = { refreshed: false, activated: false },
}: {
  enroll?: Action;
  later?: LaterHostSteps;
}) {
  const [approved, setApproved] = useState(false);
  const [phase, setPhase, failed] = useUnansweredPhase<"working" | "enrolled">();
  const { press, shown } = usePress();
  const working = phase === "working";

  const start = () => {
    if (!approved || !enroll || working) {
      return;
    }
    void press(async () => {
      setPhase("working");
      setApproved(false);
      try {
        await enroll();
        if (shown.current) setPhase("enrolled");
      } catch (failure) {
        if (shown.current) failed(failure);
      }
    });
  };

  return (
    <section
      className="presence-enrollment"
      aria-labelledby="presence-enrollment-title"
      aria-busy={working}
    >
      <h3 id="presence-enrollment-title">Set up local approval</h3>
      <p>
        Corvanthel will ask this computer to protect a separate approval key and enroll its public
        proof with your existing account. No external sign-in provider is required.
      </p>
      <p>This does not activate Lantrove, copy private keys, or connect another account.</p>
      {phase !== "enrolled" ? (
        <>
          <label className="checkline">
            <input
              type="checkbox"
              checked={approved}
              disabled={working || !enroll}
              onChange={(event) => setApproved(event.target.checked)}
            />{" "}
            I approve setting up local approval for this account.
          </label>
          <button
            type="button"
            className="approve"
            disabled={!approved || !enroll || working}
            onClick={start}
          >
            {working
              ? "Waiting for local approval…"
              : phase === "retry" || phase === "unanswered"
                ? "Retry local approval setup"
                : "Set up local approval"}
          </button>
        </>
      ) : null}
      {!enroll ? <p role="status">This native installation cannot enroll local approval yet.</p> : null}
      {working ? <p role="status">Approve or cancel in the system prompt. Keep Corvanthel open.</p> : null}
      {phase === "retry" ? (
        <p className="error" role="alert">
          Setup did not finish. If you cancelled, the computer is locked, or the service is
          unavailable, you can retry with the same account. No Lantrove authority was enabled.
        </p>
      ) : null}
      {phase === "unanswered" ? (
        <p className="error" role="alert">
          Corvanthel's service did not answer, so setup did not finish. Once it answers, tick the
          approval box again to retry.
        </p>
      ) : null}
      {phase === "enrolled" ? <p role="status">{enrolledSentence(later)}</p> : null}
    </section>
  );
}

// `answeredAgain` counts the times the page's status came back after going
// unanswered: a refresh that failed beside that outage is no longer said to.
export function AccountRefresh({
  refresh,
  answeredAgain = 0,
}: {
  refresh?: () => Promise<unknown>;
  answeredAgain?: number;
}) {
  const [phase, setPhase] = useState<"idle" | "working" | "refreshed" | "retry">("idle");
  const { press, shown } = usePress();
  const working = phase === "working";
  useEffect(() => {
    setPhase((now) => (now === "retry" ? "idle" : now));
  }, [answeredAgain]);

  const start = () => {
    if (!refresh || working) {
      return;
    }
    void press(async () => {
      setPhase("working");
      try {
        await refresh();
        if (shown.current) setPhase("refreshed");
      } catch {
        if (shown.current) setPhase("retry");
      }
    });
  };

  return (
    <section className="presence-enrollment" aria-labelledby="session-refresh-title" aria-busy={working}>
      <h3 id="session-refresh-title">Refresh this account</h3>
      <p>
        Use this installation’s existing key to renew its account session, including after local
        approval setup or session expiry. No external sign-in provider is required.
      </p>
      <p>This does not create an account, replace a missing key, or activate Lantrove signing.</p>
      <button type="button" className="approve" disabled={!refresh || working} onClick={start}>
        {working
          ? "Checking existing account…"
          : phase === "retry"
            ? "Retry account refresh"
            : "Refresh this account"}
      </button>
      {!refresh ? <p role="status">This native installation cannot refresh the account yet.</p> : null}
      {working ? (
        <p role="status">
          Checking the original credential and current Actor membership. Keep Corvanthel open.
        </p>
      ) : null}
      {phase === "retry" ? (
        <p className="error" role="alert">
          Refresh did not finish. Check the connection and selected account, then retry. A missing
          or revoked credential cannot be recreated by refresh.
        </p>
      ) : null}
      {phase === "refreshed" ? (
        <p role="status">
          The existing account session is refreshed. Protected host activation and signing are
          separate steps.
        </p>
      ) : null}
    </section>
  );
}

export function ProtectedHostActivation({
  activate,
  onReady,
}: {
  activate?: Action;
  onReady: () => Promise<unknown>;
}) {
  const [approved, setApproved] = useState(false);
  const [phase, setPhase, failed] = useUnansweredPhase<"waiting" | "ready">();
  const { busy, press, shown } = usePress();
  const waiting = phase === "waiting";

  const start = () => {
    if (!approved || !activate || busy) {
      return;
    }
    void press(async () => {
      setApproved(false);
      setPhase("waiting");
      try {
        const host = await activate();
        if (host?.state !== "active") {
          throw new Error("host not active");
        }
        if (shown.current) setPhase("ready");
        await onReady();
      } catch (failure) {
        if (shown.current) failed(failure);
      }
    });
  };

  return (
    <section className="presence-enrollment" aria-labelledby="host-activation-title" aria-busy={waiting}>
      <h3 id="host-activation-title">Activate protected Lantrove</h3>
      <p>
        Finish local approval setup and refresh this account first. Corvanthel will then ask for
        system approval to create and bind this computer’s protected signing key. Several system
        prompts may appear.
      </p>
      <p>
        This authorizes only this account. It does not link other accounts, copy private keys, or
        require an external sign-in provider.
      </p>
      {phase !== "ready" ? (
        <>
          <label className="checkline">
            <input
              type="checkbox"
              checked={approved}
              disabled={!activate || waiting}
              onChange={(event) => setApproved(event.target.checked)}
            />{" "}
            I approve activating protected Lantrove for this account.
          </label>
          <button
            type="button"
            className="approve"
            disabled={!activate || !approved || waiting}
            onClick={start}
          >
            {waiting
              ? "Waiting for protected approval…"
              : phase === "retry" || phase === "unanswered"
                ? "Retry protected activation"
                : "Establish this as the first native Lantrove host"}
          </button>
        </>
      ) : null}
      {!activate ? <p role="status">This installation cannot activate protected Lantrove yet.</p> : null}
      {waiting ? (
        <p role="status">
          Approve or cancel in the system prompt. Keep this account selected and Corvanthel open.
        </p>
      ) : null}
      {phase === "retry" ? (
        <p className="error" role="alert">
          Activation did not finish. It may be cancelled, locked, expired, or missing installed
          trust. Retry with the same account to resume completed steps. A revoked host or missing
          original signing key cannot be silently replaced.
        </p>
      ) : null}
      {phase === "unanswered" ? (
        <p className="error" role="alert">
          Corvanthel's service did not answer, so activation did not finish. Once it answers, tick
          the approval box again to retry; completed steps resume.
        </p>
      ) : null}
      {phase === "ready" ? (
        <p role="status">
          Actor confirmed this protected signer and synchronized the account. Future signing still
          requires local approval and a current, unrevoked host.
        </p>
      ) : null}
    </section>
  );
}
