// Makes the configured Actors equal-standing replicas of the account's
// protected profile: starts or resumes the enrollment workflow, lists the
// requests that wait for this device's consent, and approves one reviewed
// request with a typed phrase and the system's presence prompt.

import { useEffect, useRef, useState } from "react";
import type { Adapter, Answer } from "../model";
import { failureText, secondsText } from "../display";
import { useOperationFrame, useReread } from "../operationFrame";
import { ErrorLine, SectionTitle, StatusLine, TypedConfirmation } from "../sections/parts";

const PROFILE_SET_UNSUPPORTED = "protected_profile_enrollment_profile_set_unsupported";

const WORKFLOW_LABELS: Record<string, [string, string | null]> = {
  completed: ["Protected", null],
  pending: ["Enrollment pending", "Resume protection setup"],
  expired: ["Enrollment expired", "Restart protection setup"],
};

export function ProtectedEnrollmentPanel({
  broker,
  sessionKey,
  refreshKey = 0,
}: {
  broker: Adapter;
  sessionKey: number;
  refreshKey?: number;
}) {
  const [workflow, setWorkflow] = useState<Answer | null>(null);
  const [requests, setRequests] = useState<Answer[]>([]);
  const [review, setReview] = useState<Answer | null>(null);
  const [typed, setTyped] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const { busy, run } = useOperationFrame();
  const startUp = useRef(0);

  // Another session starts the panel afresh; a refresh only reads the status
  // again and keeps an open review and what was typed in it.
  useEffect(() => {
    startUp.current += 1;
    setWorkflow(null);
    setRequests([]);
    setReview(null);
    setTyped("");
    setLoaded(false);
    setError("");
    setStatus("");
    return () => {
      startUp.current += 1;
    };
  }, [broker, sessionKey]);

  useReread(async () => {
    const mine = startUp.current;
    const fetch = broker.protectedProfileEnrollmentWorkflowStatus;
    // A status that cannot be loaded reads as not protected yet.
    const answer = await fetch?.();
    if (mine === startUp.current && fetch) {
      setWorkflow((answer as Answer | null) ?? null);
    }
  }, [broker, sessionKey, refreshKey]);

  const call = (name: string, ...args: unknown[]) => {
    const action = broker[name];
    return action ? action(...args) : Promise.reject(new Error(`${name} is unavailable`));
  };

  const loadRequests = async () => {
    const list = await call("listProtectedProfileEnrollments");
    return Array.isArray(list) ? (list as Answer[]) : [];
  };

  const startOrResume = () => {
    let failure: unknown;
    return run({
      start: () => {
        setError("");
        setStatus("");
      },
      step: async () => {
        try {
          const answer = (await call("startOrResumeProtectedProfileEnrollmentWorkflow")) as Answer;
          const list = await loadRequests();
          return () => {
            setWorkflow(answer);
            setRequests(list);
            setLoaded(true);
            setStatus(
              answer?.state === "completed"
                ? "This account is protected by its enrolled equal-standing Actors."
                : "The enrollment was distributed. Approve the request on each listed Actor before the ceremony expires.",
            );
          };
        } catch (caught) {
          failure = caught;
          throw caught;
        }
      },
      fail: () =>
        setError(
          failureText(failure).includes(PROFILE_SET_UNSUPPORTED)
            ? "This account has several profiles. Protection setup currently requires exactly one complete profile, so no partial protection was enabled."
            : "Account protection could not be started or resumed. Check that the configured Actors are reachable, then retry the same enrollment.",
        ),
    });
  };

  const load = () =>
    run({
      start: () => {
        setError("");
        setStatus("");
      },
      step: async () => {
        const pending = (await call("pendingProtectedProfileEnrollment")) as Answer | null;
        const list = await loadRequests();
        return () => {
          if (pending) {
            setReview(pending);
            setTyped("");
          }
          setRequests(list);
          setLoaded(true);
        };
      },
      fail: () => setError("Pending protected Actor enrollments could not be loaded for this account."),
    });

  const prepare = (request: Answer) =>
    run({
      start: () => {
        setError("");
        setStatus("");
      },
      step: async () => {
        const answer = (await call(
          "prepareProtectedProfileEnrollment",
          request.enrollmentId,
          request.memberId,
        )) as Answer;
        return () => {
          setReview(answer);
          setTyped("");
        };
      },
      fail: () => setError("Actor could not prepare this exact enrollment review. Refresh before retrying."),
    });

  const expired = review !== null && Number(review.expiresAt) * 1000 <= Date.now();
  const phraseMatches = review !== null && typed === review.confirmation;

  const approve = () => {
    if (!review || expired || !phraseMatches) {
      return;
    }
    void run({
      start: () => setError(""),
      step: async () => {
        const result = (await call("approveProtectedProfileEnrollment", review.handle, typed)) as Answer;
        return () => {
          setReview(null);
          setTyped("");
          setRequests((previous) =>
            previous.filter(
              (item) => !(item.enrollmentId === result.enrollmentId && item.memberId === result.memberId),
            ),
          );
          setStatus(
            "This Actor member now holds your protected local consent. Enrollment completes only after the writer collects all required consents and admits the replicated domain.",
          );
        };
      },
      fail: () =>
        setError(
          "Approval was not confirmed. If it was signed, retry this same review; do not create another enrollment.",
        ),
    });
  };

  const cancel = () => {
    if (!review) {
      return;
    }
    void run({
      start: () => setError(""),
      step: async () => {
        await call("cancelProtectedProfileEnrollment", review.handle);
        return () => {
          setReview(null);
          setTyped("");
          setStatus("The unsigned local review was cancelled. The Actor proposal remains available until it expires.");
        };
      },
      fail: () =>
        setError("The review could not be cancelled. A signed approval must be retried or allowed to expire."),
    });
  };

  const [stateLabel, workflowButton] = workflow
    ? (WORKFLOW_LABELS[String(workflow.state)] ?? ["Not protected yet", "Protect this account"])
    : ["Not protected yet", "Protect this account"];

  return (
    <section
      className="recovery-center protected-enrollment"
      aria-labelledby="protected-enrollment-title"
      aria-busy={busy}
    >
      <SectionTitle id="protected-enrollment-title" eyebrow="ACCOUNT REDUNDANCY" heading="Protect this account across Actors">
          Enroll the configured Actors as equal-standing account replicas. This protects account state, not private payment or signing keys.
        </SectionTitle>
      <div className="protected-enrollment-workflow">
        <strong>{stateLabel}</strong>
        {workflow ? (
          <small>
            Local member {workflow.localMemberId}
            {/* A finished ceremony no longer expires. */}
            {workflow.state === "completed"
              ? null
              : ` · ceremony expires ${secondsText(Number(workflow.expiresAt))}`}
          </small>
        ) : null}
        {workflowButton ? (
          <button type="button" className="approve" disabled={busy} onClick={startOrResume}>
            {workflowButton}
          </button>
        ) : null}
      </div>
      <h3>Actor approvals</h3>
      {review === null ? (
        <>
          <button type="button" className="quiet" disabled={busy} onClick={load}>
            {loaded ? "Refresh enrollment requests" : "Load enrollment requests"}
          </button>
          {loaded && requests.length === 0 ? <p>No protected Actor enrollment requests are pending.</p> : null}
          {requests.length > 0 ? (
            <ul className="recovery-request-list">
              {requests.map((request) => (
                <li key={`${request.enrollmentId}/${request.memberId}`}>
                  <strong>{request.memberId}</strong>
                  <small>Expires {secondsText(Number(request.expiresAt))}</small>
                  <button type="button" className="quiet" disabled={busy} onClick={() => prepare(request)}>
                    Review
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
        </>
      ) : (
        <div>
          <dl className="review-grid">
            <dt>Local member</dt>
            <dd>{review.memberId}</dd>
            <dt>Assigned role</dt>
            <dd>{String(review.memberRole).replaceAll("-", " ")}</dd>
            <dt>Approval expires</dt>
            <dd>{secondsText(Number(review.expiresAt))}</dd>
            <dt>Enrollment ceremony expires</dt>
            <dd>{secondsText(Number(review.enrollmentExpiresAt))}</dd>
            <dt>Effect</dt>
            <dd>{review.effect}</dd>
          </dl>
          <TypedConfirmation
            label="Protected Actor confirmation"
            phrase={review.confirmation}
            after=" to approve this exact member and role."
            value={typed}
            disabled={busy}
            onChange={setTyped}
          />
          <div className="actions">
            <button
              type="button"
              className="approve"
              disabled={busy || expired || !phraseMatches}
              onClick={approve}
            >
              Approve with OS presence
            </button>
            <button type="button" className="quiet" disabled={busy} onClick={cancel}>
              Cancel unsigned review
            </button>
          </div>
          {expired ? (
            <p className="error" role="alert">
              This enrollment review expired. Refresh the Actor proposals.
            </p>
          ) : null}
        </div>
      )}
      <StatusLine text={status} />
      <ErrorLine text={error} />
    </section>
  );
}
