// The catastrophic recovery ceremony that replaces the protected Actor writer:
// a preparation approval and a separate final promotion approval, each with a
// typed phrase and a presence prompt raised by the native side. The screen
// supplies no candidate, term, floor or key of its own.

import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Adapter, Answer } from "../model";
import { failureText, secondsText } from "../display";
import { refusedAsBusy, usePress } from "../guardedCalls";
import { READ_REFUSED, useDeadlineClock, useReread } from "../operationFrame";
import { ErrorLine, StatusLine, TypedConfirmation } from "../sections/parts";
import { TimeLeft } from "./pairingWindow";

const IDLE = Object.freeze({ state: "idle", review: null });
const RETAINED = Object.freeze({ state: "retained", review: null });

export const TAKEOVER_REFUSED =
  "Actor refused this takeover for good, and its signed approval was dropped. Nothing is left to retry: a new takeover starts again from the preparation.";

// The native side's fixed answer when a retry found the retained approval
// expired: it cleared it, so nothing is pending any more.
export const TAKEOVER_CLEARED =
  "The retained takeover approval expired and was cleared. Start the takeover again.";

const grouped = (value: unknown) => Number(value).toLocaleString();

function call(broker: Adapter, name: string, ...args: unknown[]): Promise<unknown> {
  const action = broker[name];
  return action ? action(...args) : Promise.reject(new Error(`${name} is unavailable`));
}

export function ActorTakeoverPanel({
  broker,
  sessionKey,
  refreshKey = 0,
}: {
  broker: Adapter;
  sessionKey: number;
  refreshKey?: number;
}) {
  const [preparation, setPreparation] = useState<Answer | null>(null);
  const [finalReview, setFinalReview] = useState<Answer | null>(null);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const shown = useRef(0);
  const { busy, press } = usePress();

  // Stores a preparation state; one ready for its final review brings that review.
  const adopt = async (answer: unknown) => {
    const state = answer as Answer;
    setPreparation(state);
    if (state?.state === "final_review_ready") {
      const review = await call(broker, "pendingRecoveryPromotion");
      if (review === null || review === undefined) {
        throw new Error("The final Actor recovery review is unavailable.");
      }
      setFinalReview(review as Answer);
    }
  };

  // Leaving or another session drops a resume still answering.
  useEffect(
    () => () => {
      shown.current += 1;
    },
    [broker, sessionKey],
  );

  // Resumes when shown and again after each refresh, never beside its own. A
  // resume refused beside a running takeover operation keeps what is shown.
  useReread(async () => {
    const mine = shown.current;
    const current = () => mine === shown.current;
    try {
      const answer = (await call(broker, "resumeRecoveryPromotionPreparation")) as Answer;
      if (!current()) {
        return undefined;
      }
      setError("");
      setPreparation(answer);
      if (answer?.state !== "final_review_ready") {
        return undefined;
      }
      const review = await call(broker, "pendingRecoveryPromotion");
      if (current()) {
        setFinalReview((review as Answer | null) ?? null);
      }
    } catch (failure) {
      if (refusedAsBusy(failure)) {
        return READ_REFUSED;
      }
      if (current()) {
        setPreparation(RETAINED);
        setError(
          "An exact retained recovery preparation could not be reconciled automatically. Retry preserves it and never creates another approval.",
        );
      }
    }
    return undefined;
  }, [broker, sessionKey, refreshKey]);

  const startStep = (name: string, failure: string) =>
    press(async () => {
      setError("");
      setStatus("");
      try {
        await adopt(await call(broker, name));
      } catch {
        setError(failure);
      }
    });

  const backToStart = (text: string) => {
    setFinalReview(null);
    setPreparation(IDLE);
    setStatus(text);
  };

  // The native side dropped the approval (the hub refused it, or it expired):
  // a retry would find nothing.
  const dropped = (text: string) => {
    backToStart("");
    setError(text);
  };

  if (preparation?.state === "review" && preparation.review) {
    const review = preparation.review as Answer;
    return (
      <TakeoverPreparationReview
        review={review}
        approve={async (handle, phrase) =>
          adopt(await call(broker, "approveRecoveryPromotionPreparation", handle, phrase))
        }
        cancel={async () => {
          await call(broker, "cancelRecoveryPromotionPreparation", review.handle);
          setPreparation(IDLE);
        }}
      />
    );
  }
  if (finalReview) {
    return (
      <FinalTakeoverReview
        review={finalReview}
        approve={async (handle, phrase) => {
          const result = await call(broker, "approveRecoveryPromotion", handle, phrase);
          if (result === "completed") {
            backToStart("The replacement Actor writer was installed after both protected approvals.");
          } else if (result === "refused") {
            dropped(TAKEOVER_REFUSED);
          }
          return result;
        }}
        retry={async () => {
          let answer: unknown;
          try {
            answer = await call(broker, "retryRecoveryPromotion");
          } catch (failure) {
            if (failureText(failure) !== TAKEOVER_CLEARED) {
              throw failure;
            }
            dropped(TAKEOVER_CLEARED);
            return;
          }
          if (answer === "refused") {
            dropped(TAKEOVER_REFUSED);
            return;
          }
          backToStart("The retained final takeover completed without another signature.");
        }}
      />
    );
  }
  if (preparation === null) {
    return (
      <section className="recovery-center" aria-busy="true">
        <p role="status">Checking protected Actor recovery state.</p>
      </section>
    );
  }
  const retained = preparation.state === "retained";
  return (
    <section
      className="recovery-center recovery-promotion-start"
      aria-labelledby="takeover-start-title"
      aria-busy={busy}
    >
      <p className="eyebrow">CATASTROPHIC RECOVERY</p>
      <h2 id="takeover-start-title">Protected Actor takeover</h2>
      <p>
        Use only when the current Actor writer cannot safely continue. Actor selects the candidate,
        writer term, and replicated data floor from your locally bound account.
      </p>
      {retained ? (
        <>
          <p className="warning">
            Recovery promises may already have been consumed. This state cannot be cancelled as
            though it rolled them back. Resume or repair the exact retained preparation.
          </p>
          <button
            type="button"
            className="approve"
            disabled={busy}
            onClick={() =>
              startStep(
                "retryRecoveryPromotionPreparation",
                "The exact retained preparation is still unresolved. Do not begin or sign another recovery authorization; keep this repair path available.",
              )
            }
          >
            Resume exact recovery preparation
          </button>
        </>
      ) : (
        <button
          type="button"
          className="reject"
          disabled={busy}
          onClick={() =>
            startStep(
              "beginRecoveryPromotionPreparation",
              "Actor could not prepare a bound recovery review. No candidate, term, floor, authority, or key was supplied by this screen.",
            )
          }
        >
          Prepare protected Actor recovery
        </button>
      )}
      {busy ? <p role="status">Reconciling the protected recovery state.</p> : null}
      <StatusLine text={status} />
      <ErrorLine text={error} />
    </section>
  );
}

// The typed phrase, busy flag, error and expiry clock of one review screen.
function useReviewScreen(expiresAt: unknown) {
  const [typed, setTyped] = useState("");
  const [error, setError] = useState("");
  const { busy, press } = usePress();
  const now = useDeadlineClock(true);
  const deadline = Number(expiresAt) * 1000;
  const expired = deadline <= now;
  const guarded = (work: () => Promise<void>, failure: string | (() => string)) =>
    press(async () => {
      setError("");
      try {
        await work();
      } catch {
        setError(typeof failure === "function" ? failure() : failure);
      }
    });
  return { typed, setTyped, busy, error, expired, guarded, now, deadline: Number.isFinite(deadline) ? deadline : null };
}

// A review lasts about a minute while the person reads it and types its
// phrase, so the time left counts down under its expiry; once it has run out,
// the screen's own expiry alert says so.
function ReviewTimeLeft({ label, screen }: { label: string; screen: ReturnType<typeof useReviewScreen> }) {
  return <TimeLeft label={label} deadline={screen.deadline} now={screen.now} saidBelow />;
}

function FloorRows({ review }: { review: Answer }) {
  return (
    <>
      <dt>Durable data floor</dt>
      <dd>
        {review.committedCheckpoint}, log {review.committedLogPosition}
      </dd>
      <dt>Replicated closure</dt>
      <dd>
        {grouped(review.committedObjectCount)} objects, {grouped(review.committedByteCount)} bytes
      </dd>
    </>
  );
}

function PhraseField({
  label,
  after,
  confirmation,
  screen,
}: {
  label: string;
  after: ReactNode;
  confirmation: unknown;
  screen: ReturnType<typeof useReviewScreen>;
}) {
  return (
    <TypedConfirmation
      label={label}
      phrase={confirmation}
      after={after}
      value={screen.typed}
      disabled={screen.busy}
      onChange={screen.setTyped}
    />
  );
}

export function TakeoverPreparationReview({
  review,
  approve,
  cancel,
}: {
  review: Answer;
  approve: (handle: unknown, phrase: string) => Promise<void>;
  cancel: () => Promise<void>;
}) {
  const screen = useReviewScreen(review.expiresAt);
  const ready = !screen.busy && !screen.expired && screen.typed === review.confirmation;
  return (
    <section
      className="recovery-center recovery-promotion-review recovery-promotion-preparation"
      aria-labelledby="takeover-preparation-title"
      aria-busy={screen.busy}
    >
      <p className="eyebrow">CATASTROPHIC RECOVERY</p>
      <h2 id="takeover-preparation-title">Prepare protected Actor recovery</h2>
      <p>{review.warning}</p>
      <dl className="review-grid">
        <dt>Current writer</dt>
        <dd>{review.currentWriter}</dd>
        <dt>Proposed writer</dt>
        <dd>{review.proposedWriter}</dd>
        <dt>Proposed writer term</dt>
        <dd>
          {review.currentTerm} to {review.proposedTerm}
        </dd>
        <FloorRows review={review} />
        <dt>Preparation expires</dt>
        <dd>{secondsText(Number(review.expiresAt))}</dd>
      </dl>
      <ReviewTimeLeft label="Time left to approve this preparation" screen={screen} />
      <p className="warning">
        This first approval may cause replicas to retain promises that fence the current writer. It
        does not install the proposed writer. A separate final review and second operating-system
        presence approval are mandatory.
      </p>
      <PhraseField
        label="Recovery preparation confirmation"
        after=" to authorize only this preparation."
        confirmation={review.confirmation}
        screen={screen}
      />
      <div className="actions">
        <button
          type="button"
          className="approve"
          disabled={!ready}
          onClick={() =>
            ready &&
            screen.guarded(async () => {
              await approve(review.handle, screen.typed);
              screen.setTyped("");
            }, "Recovery preparation did not complete. If durable promises were consumed, use the exact retained repair path; do not create or sign another authorization.")
          }
        >
          Approve preparation with OS presence
        </button>
        <button
          type="button"
          className="quiet"
          disabled={screen.busy}
          onClick={() =>
            screen.guarded(
              cancel,
              "Cancellation was refused because recovery promises may already have been consumed. Resume or repair the exact preparation instead.",
            )
          }
        >
          Cancel preparation
        </button>
      </div>
      {screen.expired ? (
        <p className="error" role="alert">
          This preparation expired before approval. Cancel it and request a fresh Actor-selected
          review.
        </p>
      ) : null}
      <ErrorLine text={screen.error} />
    </section>
  );
}

export function FinalTakeoverReview({
  review,
  approve,
  retry,
}: {
  review: Answer;
  approve: (handle: unknown, phrase: string) => Promise<unknown>;
  retry?: () => Promise<void>;
}) {
  const screen = useReviewScreen(review.expiresAt);
  const ready = !screen.busy && !screen.expired && screen.typed === review.confirmation;
  const install = () => {
    let retained = false;
    return screen.guarded(
      async () => {
        let result: unknown;
        try {
          result = await approve(review.handle, screen.typed);
        } finally {
          screen.setTyped("");
        }
        retained = result === "retained";
        if (retained) {
          throw new Error("retained");
        }
      },
      () =>
        retained
          ? "The exact signed takeover was retained after delivery did not complete. Retry it without preparing or signing again."
          : "The protected takeover was not completed. Reconcile any retained signed request before preparing or signing again.",
    );
  };
  return (
    <section
      className="recovery-center recovery-promotion-review"
      aria-labelledby="takeover-final-title"
      aria-busy={screen.busy}
    >
      <p className="eyebrow">FINAL CATASTROPHIC RECOVERY APPROVAL</p>
      <h2 id="takeover-final-title">Replace the protected Actor writer</h2>
      <p>
        This second approval is the installation boundary. It permanently advances the writer term
        and fences the previous Actor from protected writes.
      </p>
      <dl className="review-grid">
        <dt>Writer being fenced</dt>
        <dd>{review.failedWriter}</dd>
        <dt>Replacement writer</dt>
        <dd>{review.replacementWriter}</dd>
        <dt>Writer term</dt>
        <dd>
          {review.currentTerm} to {review.proposedTerm}
        </dd>
        <FloorRows review={review} />
        <dt>Approval expires</dt>
        <dd>{secondsText(Number(review.expiresAt))}</dd>
      </dl>
      <ReviewTimeLeft label="Time left to approve this takeover" screen={screen} />
      <p>
        The enrolled Lantrove recovery key will sign only this exact Actor-prepared authorization
        after a second, fresh operating-system presence. Corvanthel cannot choose another key or
        alter the candidate, term, fence, or data floor.
      </p>
      <PhraseField
        label="Protected takeover confirmation"
        after=" to continue."
        confirmation={review.confirmation}
        screen={screen}
      />
      <button type="button" className="approve" disabled={!ready} onClick={() => ready && install()}>
        Install replacement with second OS presence
      </button>
      <p className="warning">
        The preparation promises may already fence the former writer. Leaving this screen does not
        roll them back; return here to complete or repair this exact takeover.
      </p>
      {screen.expired ? (
        <p className="error" role="alert">
          This takeover preparation expired. Request a fresh review from the authenticated Actor.
        </p>
      ) : null}
      {screen.error ? (
        <>
          <ErrorLine text={screen.error} />
          {retry ? (
            <button
              type="button"
              className="quiet"
              disabled={screen.busy}
              onClick={() =>
                screen.guarded(async () => {
                  await retry();
                  screen.setTyped("");
                }, "The retained takeover is still pending. No new authorization was prepared or signed.")
              }
            >
              Retry retained takeover
            </button>
          ) : null}
        </>
      ) : null}
    </section>
  );
}
