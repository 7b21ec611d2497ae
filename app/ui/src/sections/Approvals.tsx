// The signer banner, the two lists of requests to decide, and the web sign-in
// review.

import { useEffect } from "react";
import {
  type Answer,
  type Root,
  WEB_SIGNIN_UNANSWERED_PRESS,
  webSigninEnded,
  webSigninEndedNotice,
  webSigninUnread,
} from "../model";
import { postureLabel } from "../AccountGate";
import { instantText, passingFailure } from "../display";
import { useOneAtATime } from "../oneAtATime";
import { useDeadlineClock } from "../operationFrame";
import { timestampMillis } from "../validation";
import { placed } from "./ViewNotices";
import { ErrorLineAt, RequestCard, SectionTitle, StatusLine, usePressLine, Values } from "./parts";

export const WEB_SIGNIN_NOT_CONFIRMED = "Native web sign-in decision was not confirmed";

function Empty({ heading, text }: { heading: string; text: string }) {
  return (
    <div className="empty">
      <span aria-hidden="true">✓</span>
      <h3>{heading}</h3>
      <p>{text}</p>
    </div>
  );
}

export function SignerBanner({ root }: { root: Root }) {
  const { state, broker, update, act, signerReady } = root;
  const once = useOneAtATime();
  const enable = () =>
    once(() =>
      act(async () => {
        update({ signerStatus: await broker.enableSigner!() });
      }, "signer"),
    );
  return (
    <section className="trust" aria-label="Lantrove signer">
      <span className="trust-mark" aria-hidden="true">
        {signerReady ? "✓" : "!"}
      </span>
      {signerReady ? (
        <div>
          <strong>Lantrove signer is ready on this device</strong>
          <p>
            Verified account state is {state.signerStatus?.accountAlignmentState}. Keys stay inside
            Corvanthel; other verified apps receive one-operation result references only.
          </p>
        </div>
      ) : (
        <>
          <div>
            <strong>Lantrove signer setup is required</strong>
            <p>
              {postureLabel(state.connection)}. Lantrove still requires its own trusted-host
              ceremony.
            </p>
          </div>
          <button type="button" className="approve" onClick={() => void enable()}>
            Protect and bind this device
          </button>
        </>
      )}
      <ErrorLineAt root={root} at="signer" />
    </section>
  );
}

// Rejecting is always possible; approving needs a ready signer.
function DecisionButtons({
  reject,
  approve,
  approveEnabled,
  decide,
}: {
  reject: string;
  approve: string;
  approveEnabled: boolean;
  decide: (decision: "accepted" | "rejected") => void;
}) {
  return (
    <>
      <button type="button" className="reject" onClick={() => decide("rejected")}>
        {reject}
      </button>
      <button type="button" className="approve" disabled={!approveEnabled} onClick={() => decide("accepted")}>
        {approve}
      </button>
    </>
  );
}

type ListSlot = "pendingApprovals" | "deviceAccountRequests";
type Decision = "accepted" | "rejected";

// `at` names the list whose buttons decide, where a failure shows; `said`
// words what a confirmed decision did to its entry, which then leaves the list.
function useDecision(
  root: Root,
  slot: ListSlot,
  action: "decide" | "decideBootstrap",
  at: string,
  said: (entry: Answer, decision: Decision) => string,
) {
  const once = useOneAtATime();
  const [outcome, setOutcome] = usePressLine(root);
  const decide = (requestId: string, decision: Decision) =>
    once(() =>
      root.act(async () => {
        const entry = root.state[slot].find((candidate) => candidate.requestId === requestId) ?? { requestId };
        setOutcome("");
        await root.broker[action]!(requestId, decision);
        setOutcome(said(entry, decision));
        root.update((previous) => ({
          [slot]: previous[slot].filter((entry) => entry.requestId !== requestId),
        }));
      }, at),
    );
  return [decide, outcome] as const;
}

export function PendingApprovals({ root }: { root: Root }) {
  const { state, signerReady } = root;
  const [decide, outcome] = useDecision(
    root,
    "pendingApprovals",
    "decide",
    "pending-approvals",
    (entry, decision) =>
      `${decision === "accepted" ? "Approved" : "Rejected"} "${String(entry.title ?? "")}" from ${String(entry.appName ?? "")}.`,
  );
  const entries = state.pendingApprovals;
  return (
    <section className="approval-list" aria-labelledby="pending-approvals-heading">
      <SectionTitle id="pending-approvals-heading" heading="Pending approvals" count={entries.length}>
        Review requests from installed Corvanthel apps.
      </SectionTitle>
      {entries.length === 0 ? (
        <Empty heading="Nothing waiting" text="New actor-backed requests will appear here." />
      ) : (
        entries.map((entry: Answer, index: number) => (
          <RequestCard
            key={`${entry.requestId}-${index}`}
            appName={entry.appName}
            heading={entry.title}
            risk={String(entry.risk)}
            sentence={entry.effect}
            values={[
              { label: "Request", value: entry.requestId },
              { label: "Actor intent", value: entry.intentId },
            ]}
            actions={
              <DecisionButtons
                reject="Reject"
                approve="Approve in Lantrove"
                approveEnabled={signerReady}
                decide={(decision) => void decide(entry.requestId, decision)}
              />
            }
          />
        ))
      )}
      <StatusLine text={outcome} />
      <ErrorLineAt root={root} at="pending-approvals" />
    </section>
  );
}

export function DeviceAccountAccess({ root }: { root: Root }) {
  const { state, signerReady } = root;
  const [decide, outcome] = useDecision(
    root,
    "deviceAccountRequests",
    "decideBootstrap",
    "device-account-access",
    (entry, decision) =>
      `${decision === "accepted" ? "Approved" : "Rejected"} account access for ${String(entry.appName ?? "")}.`,
  );
  const entries = state.deviceAccountRequests;
  return (
    <section className="approval-list" aria-labelledby="device-account-access-heading">
      <SectionTitle id="device-account-access-heading" heading="Device Account access" count={entries.length}>
        Approve an OS-verified installed app without sharing this app's session.
      </SectionTitle>
      {entries.length === 0 ? (
        <Empty
          heading="No app access waiting"
          text="Only requests authenticated by the local account service appear here."
        />
      ) : (
        entries.map((entry: Answer, index: number) => (
          <RequestCard
            key={`${entry.requestId}-${index}`}
            appName={entry.appName}
            heading="Use this Device Account"
            risk="medium"
            sentence="Issue one short-lived Actor grant to the verified local installation. Its private proof key and resulting Vidudovu session remain app-private."
            values={[
              { label: "Request", value: entry.requestId },
              { label: "Account", value: entry.deviceAccountId },
            ]}
            actions={
              <DecisionButtons
                reject="Reject access"
                approve="Approve account access"
                approveEnabled={signerReady}
                decide={(decision) => void decide(entry.requestId, decision)}
              />
            }
          />
        ))
      )}
      <StatusLine text={outcome} />
      <ErrorLineAt root={root} at="device-account-access" />
    </section>
  );
}

export function WebSigninReview({ root }: { root: Root }) {
  const { state, broker, update } = root;
  // What the last decision did, where its card stood, until another card comes
  // or the person moves on.
  const [outcome, setOutcome] = usePressLine(root);
  const pending = state.pendingWebSignin;
  const shownRequest = pending ? String(pending.requestId) : null;
  useEffect(() => {
    if (shownRequest !== null) {
      setOutcome("");
    }
  }, [shownRequest]);
  // An expired request can no longer be approved; reading it again lets the
  // native side say so and make way for the next link.
  const expiresAt = timestampMillis(pending?.expiresAt);
  const now = useDeadlineClock(pending !== null && Number.isFinite(expiresAt));
  const expired = pending !== null && Number.isFinite(expiresAt) && now >= expiresAt;
  useEffect(() => {
    if (expired) {
      root.refreshQuietly();
    }
  }, [expired, shownRequest]);
  if (!pending) {
    return <StatusLine text={outcome} />;
  }
  const busy = state.webSigninBusy;
  // A request that holds the slot though nothing of it could be read: there
  // is nothing to compare or approve, but it can be cancelled.
  const unread = webSigninUnread(pending);
  const decide = async (decision: "approved" | "cancelled") => {
    if (!state.pendingWebSignin || busy) {
      return;
    }
    const requestId = pending.requestId;
    update({ webSigninBusy: true });
    await root.act(async () => {
      const action = decision === "approved" ? broker.approveNativeWebSignin : broker.rejectNativeWebSignin;
      let answer;
      try {
        answer = action ? await action(requestId) : null;
      } catch (failure) {
        if (passingFailure(failure)) {
          // Nothing was decided: the card stays for the same press again.
          root.unansweredAt("web-signin", WEB_SIGNIN_UNANSWERED_PRESS);
          return;
        }
        if (!webSigninEnded(failure)) {
          throw failure;
        }
        // The native side no longer holds the request: its card goes, and the
        // top of the view says why.
        update((previous) =>
          previous.pendingWebSignin?.requestId === requestId ? { pendingWebSignin: null } : {},
        );
        update((previous) => ({ viewNotices: placed(previous.viewNotices, webSigninEndedNotice(failure)) }));
        return;
      }
      if (!answer || answer.requestId !== requestId || answer.state !== decision) {
        throw new Error(WEB_SIGNIN_NOT_CONFIRMED);
      }
      setOutcome(
        unread
          ? `Cancelled web sign-in request ${String(requestId)}.`
          : `${decision === "approved" ? "Approved" : "Cancelled"} the web sign-in to ${String(pending.targetOrigin)}.`,
      );
      update((previous) =>
        previous.pendingWebSignin?.requestId === requestId ? { pendingWebSignin: null } : {},
      );
    }, "web-signin");
    update({ webSigninBusy: false });
  };
  const cancel = (
    <button type="button" className="reject" disabled={busy} onClick={() => void decide("cancelled")}>
      Cancel sign-in
    </button>
  );
  if (unread) {
    return (
      <section className="onboarding" aria-labelledby="web-signin-heading">
        <p className="eyebrow">WEB SIGN-IN</p>
        <h2 id="web-signin-heading" tabIndex={-1}>A web sign-in request is waiting</h2>
        <p>It could not be read: {String(pending.unread)}</p>
        <Values values={[{ label: "Request", value: pending.requestId }]} />
        <div className="actions">{cancel}</div>
        <ErrorLineAt root={root} at="web-signin" />
      </section>
    );
  }
  return (
    <section className="onboarding" aria-labelledby="web-signin-heading">
      <p className="eyebrow">WEB SIGN-IN</p>
      <h2 id="web-signin-heading" tabIndex={-1}>Sign in to {pending.targetOrigin}?</h2>
      <p>
        Corvanthel will approve one short-lived browser session for your existing account. Your
        Lantrove key remains protected on this device.
      </p>
      <Values
        values={[
          { label: "Website", value: pending.targetOrigin },
          { label: "Comparison code", value: pending.displayCode, className: "short-code" },
          { label: "Expires", value: instantText(pending.expiresAt) },
        ]}
      />
      {expired ? (
        <p role="status">This request has expired and can no longer be approved.</p>
      ) : (
        <p>Approve only if this origin and comparison code match the browser.</p>
      )}
      <div className="actions">
        {cancel}
        {expired ? null : (
          <button type="button" className="approve" disabled={busy} onClick={() => void decide("approved")}>
            {busy ? "Confirming…" : "Approve web sign-in"}
          </button>
        )}
      </div>
      <ErrorLineAt root={root} at="web-signin" />
    </section>
  );
}
