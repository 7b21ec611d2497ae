// Signs this computer in from a setup invitation copied from a signed-in
// browser: review, compare the code, check for the approval, finish.

import { useState } from "react";
import { remoteEnrollmentActions } from "../broker";
import { failureText, passingFailure } from "../display";
import { usePress } from "../guardedCalls";
import { ErrorLine } from "../sections/parts";
import type { Action, Answer } from "../model";

export const SETUP_FAILED =
  "Setup could not finish. Reopen the app to check whether sign-in completed, or cancel and try again. No private keys were copied.";

export interface RemoteEnrollmentActions {
  begin: Action;
  review: Action;
  finish: Action;
  cancel: Action;
}

type Step = "begin" | "review" | "finish" | "cancel";

// `onCancel` runs as soon as "Cancel setup" is pressed: the native cancel
// also ends a browser sign-in that is still waiting, so whoever shows that
// sign-in as running can let go of it at once. The steps are not the page's
// adapter's, so a step the services did not answer is told to `onUnanswered`.
export function RemoteSetupPanel({
  onComplete,
  onCancel,
  onUnanswered,
  actions = remoteEnrollmentActions,
}: {
  onComplete: () => void;
  onCancel?: () => void;
  onUnanswered?: () => void;
  actions?: RemoteEnrollmentActions;
}) {
  const [invitation, setInvitation] = useState("");
  const [review, setReview] = useState<Answer | null>(null);
  const [error, setError] = useState("");
  const { busy, press, shown: mounted } = usePress();

  const run = (step: Step) =>
    press(async () => {
      setError("");
      try {
        if (step === "begin") {
          const answer = await actions.begin(invitation.trim());
          if (mounted.current) setReview(answer);
        } else if (step === "review") {
          const answer = await actions.review();
          if (mounted.current) setReview(answer);
        } else if (step === "finish") {
          if (review !== null) {
            await actions.finish(review.requestDigest);
            if (mounted.current) {
              setReview(null);
              onComplete();
            }
          }
        } else {
          onCancel?.();
          await actions.cancel();
          if (mounted.current) {
            setReview(null);
            setInvitation("");
          }
        }
      } catch (failure) {
        // One the services did not answer decided nothing: it is said so
        // (ErrorLine) until they answer again.
        const unanswered = passingFailure(failure);
        if (unanswered) onUnanswered?.();
        if (mounted.current) setError(unanswered ? failureText(failure) : SETUP_FAILED);
      }
    });

  return (
    <section className="remote-setup" aria-labelledby="remote-setup-heading" aria-busy={busy}>
      <h3 id="remote-setup-heading">Use a setup invitation from another screen</h3>
      <p>
        On a signed-in browser, open Account &gt; Add a device. Copy its setup invitation here.
        This alternative does not require a laptop camera or Corvanthel to be installed.
      </p>
      <p>Signing in does not copy private keys or grant Lantrove authority.</p>
      {review === null ? (
        <input
          aria-label="Setup invitation"
          placeholder="Setup invitation"
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          value={invitation}
          onChange={(event) => setInvitation(event.target.value)}
        />
      ) : (
        <div role="status">
          <p>
            {review.targetProductId} on {review.platform}
          </p>
          <p>Compare this code on both screens, then approve on the signed-in device.</p>
          <p className="remote-setup-code">{review.displayCode}</p>
        </div>
      )}
      <div className="remote-setup-actions">
        {review === null ? (
          <button
            type="button"
            className="approve"
            disabled={busy || invitation.trim() === ""}
            onClick={() => void run("begin")}
          >
            Review setup invitation
          </button>
        ) : (
          <>
            <button type="button" className="quiet" disabled={busy} onClick={() => void run("review")}>
              Check approval
            </button>
            {review.state === "approved" ? (
              <button type="button" className="approve" disabled={busy} onClick={() => void run("finish")}>
                Codes match: sign in here
              </button>
            ) : null}
          </>
        )}
        <button type="button" className="quiet" disabled={busy} onClick={() => void run("cancel")}>
          Cancel setup
        </button>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
