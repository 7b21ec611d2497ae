// Publish, update, re-key and permanently revoke the signed sets of contact
// points through which others reach this account. Every change is prepared
// first, reviewed by the actor hub, then approved with a typed phrase and the
// protected signer; the native side retains one change at a time.

import { secondsText } from "../display";
import { Fragment, useState } from "react";
import type { Adapter, Answer } from "../model";
import { refusedAsBusy } from "../guardedCalls";
import { READ_REFUSED, useDeadlineClock, useOperationFrame, useReread } from "../operationFrame";
import { SET_ASIDE_CONFIRMATION } from "../contactPointChecks";
import { ErrorLine, TypedConfirmation } from "../sections/parts";

export const CONTACT_FAILED =
  "The contact-point operation did not complete. No unapproved change was applied.";
const AWAITING_REVIEW = "awaiting Actor review";
export const REVIEW_EXPIRED =
  "This review's intent has expired and can no longer be approved. Cancel the retained review and prepare the change again.";
const MAX_POINTS = 8;
// Thirty days less one minute, so the set is still valid when the hub signs.
const SET_LIFETIME_SECONDS = 2592000 - 60;

export const CONTACT_PHRASES: Record<string, string> = {
  revoke: "PERMANENTLY REVOKE PUBLIC CONTACT POINTS",
  rehome: "REHOME PUBLIC CONTACT POINT CONTROLLER",
  enroll: "APPROVE PUBLIC CONTACT POINT CHANGE",
  advance: "APPROVE PUBLIC CONTACT POINT CHANGE",
};

const REVIEW_HEADINGS: Record<string, string> = {
  enroll: "Publish account contact points",
  advance: "Update account contact points",
  rehome: "Replace account contact controller",
  revoke: "Permanently revoke account contact points",
};

const EDITOR_HEADINGS: Record<string, string> = {
  enroll: "Prepare contact-point enrollment",
  rehome: "Replace contact controller",
  advance: "Prepare linked contact-set revision",
};

type Mode = "enroll" | "advance" | "rehome";

interface ContactPoint {
  pointId: string;
  actorRef: string;
  baseUrl: string;
  publicKey: string;
}

interface ContactScope {
  kind: string;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
  contextId: string | null;
}

export const emptyContactPoint = (): ContactPoint => ({
  pointId: "",
  actorRef: "",
  baseUrl: "",
  publicKey: "",
});

export const newContactScope = (): ContactScope => ({
  kind: "relationship",
  runtimeFamilyId: "palavorin",
  runtimeNetworkLaneId: "prod",
  contextId: "",
});

const POINT_FIELDS: [keyof ContactPoint, string][] = [
  ["pointId", "Point id"],
  ["actorRef", "Actor ref"],
  ["baseUrl", "HTTPS origin"],
  ["publicKey", "Proof public key"],
];

export function PublicContactPointsPanel({
  broker,
  accountKey,
  refreshKey = 0,
}: {
  broker: Adapter;
  accountKey: string;
  sessionKey: number;
  refreshKey?: number;
}) {
  const [sets, setSets] = useState<Answer[]>([]);
  const [retained, setRetained] = useState<Answer | null>(null);
  const [review, setReview] = useState<Answer | null>(null);
  const [receipt, setReceipt] = useState<Answer | null>(null);
  const [verification, setVerification] = useState<Answer | null>(null);
  const [error, setError] = useState("");
  const [mode, setMode] = useState<Mode | null>(null);
  const [subject, setSubject] = useState("");
  const [scope, setScope] = useState<ContactScope>(newContactScope);
  const [points, setPoints] = useState<ContactPoint[]>(() => [emptyContactPoint()]);
  const [typed, setTyped] = useState("");
  const [listFailed, setListFailed] = useState(false);
  const [asideTyped, setAsideTyped] = useState("");
  const [setAsideCount, setSetAsideCount] = useState<number | null>(null);
  const { busy, run } = useOperationFrame();
  const action = broker.nativePublicContactPoints;

  // Runs one request; `handle` gets the checked answer while it is current.
  // `keepView` leaves shown verification material open (a refresh's re-read).
  const operate = (
    request: Answer,
    handle: (answer: Answer) => void,
    failed?: (failure: unknown) => void,
    keepView = false,
  ) =>
    run({
      start: () => {
        setError("");
        if (!keepView) {
          setVerification(null);
        }
      },
      step: async () => {
        if (!action) {
          throw new Error("unavailable");
        }
        const answer = (await action(request, accountKey)) as Answer;
        return () => handle(answer);
      },
      fail: (failure) => {
        // A re-read refused beside another operation read nothing and failed
        // nothing: it is made again after.
        if (keepView && refusedAsBusy(failure)) {
          failed?.(failure);
          return;
        }
        setError(CONTACT_FAILED);
        failed?.(failure);
      },
    });

  const showReview = (answer: Answer) => {
    if (answer.state === "review") {
      setReview(answer);
      setTyped("");
    }
  };

  // A list refused beside another operation is no sign of an unreadable one:
  // it offers nothing to set aside.
  const list = async (keepView = false) => {
    let refused = false;
    await operate(
      { action: "list" },
      (answer) => {
        setListFailed(false);
        if (answer.state === "records") {
          setSets(Array.isArray(answer.items) ? answer.items : []);
          setRetained((answer.pending as Answer | null) ?? null);
        } else {
          setError("Actor returned an unexpected contact view.");
        }
      },
      (failure) => {
        refused = refusedAsBusy(failure);
        if (!refused) {
          setListFailed(true);
        }
      },
      keepView,
    );
    return refused ? READ_REFUSED : undefined;
  };

  // Moves retained records that no longer load aside (a copy is kept), then lists again.
  const setAside = async () => {
    let moved = false;
    await operate({ action: "discard_retained", confirmation: asideTyped }, (answer) => {
      if (answer.state === "discarded") {
        setSetAsideCount(Number(answer.count));
        setAsideTyped("");
        moved = true;
      }
    });
    if (moved) {
      await list();
    }
  };

  // Lists on mount, after each refresh of the page and whenever the adapter
  // object changes; never beside its own list still running.
  useReread(() => list(true), [broker, refreshKey]);

  const openEditor = (nextMode: Mode, item?: Answer) => {
    const set = item?.set as Answer | undefined;
    setMode(nextMode);
    setSubject(set ? String(set.subjectId) : "");
    setScope(set ? { ...(set.scope as ContactScope) } : newContactScope());
    setPoints(
      set && Array.isArray(set.points)
        ? (set.points as ContactPoint[]).map((point) => ({ ...point }))
        : [emptyContactPoint()],
    );
    setReview(null);
  };

  const prepare = () => {
    if (mode === null) {
      return;
    }
    const sentScope = { ...scope, contextId: scope.kind === "public" ? null : scope.contextId };
    void operate(
      {
        action: `prepare_${mode}`,
        subjectId: subject,
        scope: sentScope,
        points,
        expiresAt: Math.floor(Date.now() / 1000) + SET_LIFETIME_SECONDS,
      },
      showReview,
    );
  };

  const cancelRetained = (operationId: unknown) =>
    operate({ action: "cancel", operationId }, () => {
      setReview(null);
      setRetained(null);
    });

  const approve = async () => {
    if (!review) {
      return;
    }
    let applied = false;
    await operate(
      {
        action: "apply",
        operationId: review.operationId,
        displayedReviewDigest: review.reviewDigest,
        confirmation: typed,
      },
      (answer) => {
        if (answer.state !== "applied") {
          setError("Actor returned an unexpected contact receipt.");
          return;
        }
        setReceipt(answer.receipt as Answer);
        setReview(null);
        setRetained(null);
        setMode(null);
        applied = true;
      },
    );
    if (applied) {
      await list();
    }
  };

  const blocked = busy || retained !== null;
  const editorReady =
    subject !== "" &&
    points.every((point) => POINT_FIELDS.every(([key]) => point[key] !== "")) &&
    scope.contextId !== "";
  const phrase = review ? CONTACT_PHRASES[String((review.review as Answer)?.operation)] : undefined;

  return (
    <section
      className="recovery-center replica-pairing public-contact-points"
      aria-labelledby="public-contact-points-title"
      aria-busy={busy}
    >
      <div className="section-title">
        <div>
          <p className="eyebrow">CONTACT CONTINUITY</p>
          <h2 id="public-contact-points-title">Public contact points</h2>
          <p>
            Publish independently authenticated ways to reach this account. Contacts use one
            verified point at a time and retain the others for failover.
          </p>
        </div>
        <button type="button" className="quiet" disabled={busy || !action} onClick={() => list()}>
          Refresh contact points
        </button>
      </div>
      {action ? null : <small>This installation cannot manage native contact points.</small>}
      {listFailed ? (
        <div className="recovery-task">
          <h3>Retained operation unreadable?</h3>
          <p>
            When a retained contact operation can no longer be read here, set it aside: a copy is
            kept in this computer&apos;s keychain and contact points can be managed again.
          </p>
          <TypedConfirmation
            label={`Type ${SET_ASIDE_CONFIRMATION} to continue`}
            phrase={SET_ASIDE_CONFIRMATION}
            after=" to continue"
            value={asideTyped}
            onChange={setAsideTyped}
          />
          <div className="actions">
            <button
              type="button"
              className="reject"
              disabled={busy || asideTyped !== SET_ASIDE_CONFIRMATION}
              onClick={() => void setAside()}
            >
              Set aside unreadable operation
            </button>
          </div>
        </div>
      ) : null}
      {setAsideCount !== null && !listFailed ? (
        <small role="status">
          {setAsideCount === 1 ? "One unreadable operation was" : "Two unreadable operations were"}{" "}
          set aside.
        </small>
      ) : null}
      {/* A re-read that finds the review already open below changes nothing
          above it, where it would move the phrase field under the typing. */}
      {retained && retained.operationId !== review?.operationId ? (
        <div className="recovery-task">
          <h3>
            Retained {retained.intentExpiresAt === AWAITING_REVIEW ? "preparation" : "review"}
          </h3>
          <p>
            A {retained.operation} request is retained unchanged. Preparing another request
            is blocked.
          </p>
          <div className="actions">
            {retained.intentExpiresAt === AWAITING_REVIEW ? (
              <button
                type="button"
                className="approve"
                disabled={busy}
                onClick={() => operate({ action: "retry", operationId: retained.operationId }, showReview)}
              >
                Retry exact preparation
              </button>
            ) : null}
            <button
              type="button"
              className="quiet"
              disabled={busy}
              onClick={() => cancelRetained(retained.operationId)}
            >
              Cancel retained review
            </button>
          </div>
        </div>
      ) : null}
      <div className="recovery-task">
        <div className="section-title">
          <div>
            <h3>Published sets</h3>
            <p>
              {sets.length} contact {sets.length === 1 ? "set" : "sets"} on this Actor.
            </p>
          </div>
          <button
            type="button"
            className="table-add"
            title="Prepare a new public contact-point set"
            aria-label="Prepare a new public contact-point set"
            disabled={blocked}
            onClick={() => openEditor("enroll")}
          >
            +
          </button>
        </div>
        <div className="contact-set-list">
          {sets.length === 0 ? (
            <p>
              <em>No public contact-point sets yet</em>
            </p>
          ) : (
            sets.map((item) => (
              <ContactSetRow
                key={String((item.set as Answer)?.digest)}
                item={item}
                disabled={blocked || item.disabled === true}
                onVerify={() => {
                  const set = item.set as Answer;
                  void operate(
                    { action: "verification_material", subjectId: set.subjectId, scope: set.scope },
                    (answer) => {
                      if (answer.state === "verification") {
                        setVerification(answer);
                      } else {
                        setError("Native verification material is unavailable.");
                      }
                    },
                  );
                }}
                onUpdate={() => openEditor("advance", item)}
                onRehome={() => openEditor("rehome", item)}
                onRevoke={() => {
                  const set = item.set as Answer;
                  void operate(
                    { action: "prepare_revoke", subjectId: set.subjectId, scope: set.scope },
                    showReview,
                  );
                }}
              />
            ))
          )}
        </div>
      </div>
      {verification ? (
        <ContactVerification verification={verification} onClose={() => setVerification(null)} />
      ) : null}
      {mode !== null && review === null ? (
        <div className="recovery-task contact-proposal">
          <h3>{EDITOR_HEADINGS[mode]}</h3>
          <p>
            {mode === "rehome"
              ? "Corvanthel will create a fresh protected controller and preserve the signed contact history. The old controller authorizes this exact successor once."
              : "Only public endpoint and proof-key material enters this form. The contact controller remains in native protected storage."}
          </p>
          <div className="contact-scope-grid">
            <label>
              Contact subject
              <input value={subject} disabled={mode !== "enroll"} onChange={(e) => setSubject(e.target.value)} />
            </label>
            <label>
              Scope
              <select
                value={scope.kind}
                disabled={mode !== "enroll"}
                onChange={(event) => {
                  const kind = event.target.value;
                  setScope({ ...scope, kind, contextId: kind === "public" ? null : "" });
                }}
              >
                <option value="relationship">Relationship</option>
                <option value="context">Context</option>
                <option value="public">Public</option>
              </select>
            </label>
            <label>
              Runtime family
              <input
                value={scope.runtimeFamilyId}
                disabled={mode !== "enroll"}
                onChange={(e) => setScope({ ...scope, runtimeFamilyId: e.target.value })}
              />
            </label>
            <label>
              Runtime lane
              <input
                value={scope.runtimeNetworkLaneId}
                disabled={mode !== "enroll"}
                onChange={(e) => setScope({ ...scope, runtimeNetworkLaneId: e.target.value })}
              />
            </label>
            {scope.kind === "public" ? null : (
              <label>
                Context id
                <input
                  value={scope.contextId ?? ""}
                  disabled={mode !== "enroll"}
                  onChange={(e) => setScope({ ...scope, contextId: e.target.value })}
                />
              </label>
            )}
          </div>
          <div className="contact-point-editor">
            <div className="section-title">
              <h4>Reachable points</h4>
              <button
                type="button"
                title="Add another contact point"
                aria-label="Add another contact point"
                disabled={points.length >= MAX_POINTS}
                onClick={() => setPoints([...points, emptyContactPoint()])}
              >
                +
              </button>
            </div>
            {points.map((point, index) => (
              <div className="contact-point-row" key={index}>
                {POINT_FIELDS.map(([key, label]) => (
                  <label key={key}>
                    {label}
                    <input
                      value={point[key]}
                      autoComplete="off"
                      spellCheck={false}
                      onChange={(event) => {
                        const next = [...points];
                        next[index] = { ...point, [key]: event.target.value };
                        setPoints(next);
                      }}
                    />
                  </label>
                ))}
                {points.length > 1 ? (
                  <button
                    type="button"
                    className="reject"
                    aria-label={`Remove contact point ${index + 1}`}
                    onClick={() => setPoints(points.filter((_, other) => other !== index))}
                  >
                    Remove
                  </button>
                ) : null}
              </div>
            ))}
          </div>
          <div className="actions">
            <button type="button" className="quiet" disabled={busy} onClick={() => setMode(null)}>
              Cancel
            </button>
            <button type="button" className="approve" disabled={busy || !editorReady} onClick={prepare}>
              {busy ? "Preparing…" : "Review exact change"}
            </button>
          </div>
        </div>
      ) : null}
      {review ? (
        <ContactChangeReview
          view={review}
          phrase={phrase ?? ""}
          typed={typed}
          busy={busy}
          onType={setTyped}
          onCancel={() => cancelRetained(review.operationId)}
          onApprove={approve}
        />
      ) : null}
      {receipt ? (
        <div className="success-card" role="status">
          <h3>Contact-point change recorded</h3>
          <p>
            {receipt.operation} produced immutable receipt for revision{" "}
            {receipt.resultingRevision}.{" "}
            {receipt.disabled === true ? "The authority is terminally revoked." : "The signed set is active."}
          </p>
        </div>
      ) : null}
      <ErrorLine text={error} />
    </section>
  );
}

function ContactSetRow({
  item,
  disabled,
  onVerify,
  onUpdate,
  onRehome,
  onRevoke,
}: {
  item: Answer;
  disabled: boolean;
  onVerify: () => void;
  onUpdate: () => void;
  onRehome: () => void;
  onRevoke: () => void;
}) {
  const set = item.set as Answer;
  const scope = set.scope as ContactScope;
  const count = Array.isArray(set.points) ? set.points.length : 0;
  return (
    <div className="contact-set-row">
      <div>
        <strong>{set.subjectId}</strong> {scope.runtimeFamilyId} / {scope.runtimeNetworkLaneId}
      </div>
      {/* Three facts on one line, each set apart in text as well as on screen. */}
      <span>Revision {set.revision}</span>
      {" · "}
      <span>
        {count} {count === 1 ? "point" : "points"}
      </span>
      {" · "}
      <span>{item.disabled === true ? "Revoked" : "Active"}</span>
      <div className="actions">
        <button type="button" className="quiet" disabled={disabled} onClick={onVerify}>
          Verification material
        </button>
        <button type="button" className="quiet" disabled={disabled} onClick={onUpdate}>
          Prepare update
        </button>
        <button type="button" className="quiet" disabled={disabled} onClick={onRehome}>
          Replace controller
        </button>
        <button type="button" className="reject" disabled={disabled} onClick={onRevoke}>
          Prepare terminal revoke
        </button>
      </div>
    </div>
  );
}

function scopeText(scope: ContactScope): string {
  return `${scope.runtimeFamilyId} / ${scope.runtimeNetworkLaneId} / ${scope.contextId ?? "public"}`;
}

function ContactVerification({ verification, onClose }: { verification: Answer; onClose: () => void }) {
  const set = (verification.item as Answer).set as Answer;
  const material = JSON.stringify(
    { controllerPublicKey: verification.controllerPublicKey, set },
    null,
    2,
  );
  return (
    <div
      className="recovery-task contact-point-review contact-verification"
      aria-labelledby="contact-verification-title"
      role="region"
    >
      <h3 id="contact-verification-title">Verify with your contact</h3>
      <p>
        Compare this public key and set digest with the intended person using an independently
        trusted channel. A matching account name or server address is not proof of identity.
      </p>
      <dl>
        <dt>Contact subject</dt>
        <dd>{set.subjectId}</dd>
        <dt>Relationship scope</dt>
        <dd>{scopeText(set.scope as ContactScope)}</dd>
        <dt>Controller public key</dt>
        <dd>
          <code>{verification.controllerPublicKey}</code>
        </dd>
        <dt>Signed set digest</dt>
        <dd>
          <code>{set.digest}</code>
        </dd>
        <dt>Revision</dt>
        <dd>{set.revision}</dd>
        <dt>Valid until</dt>
        <dd>{secondsText(Number(set.expiresAt))}</dd>
      </dl>
      <p>
        This view contains no private keys. Viewing or sharing it does not enroll your contact,
        prove replication, or grant account access.
      </p>
      <label>
        Public verification material
        <textarea readOnly rows={6} value={material} />
      </label>
      <button type="button" className="quiet" onClick={onClose}>
        Close verification material
      </button>
    </div>
  );
}

function ContactChangeReview({
  view,
  phrase,
  typed,
  busy,
  onType,
  onCancel,
  onApprove,
}: {
  view: Answer;
  phrase: string;
  typed: string;
  busy: boolean;
  onType: (text: string) => void;
  onCancel: () => void;
  onApprove: () => void;
}) {
  const review = view.review as Answer;
  const scope = review.scope as ContactScope;
  const points = Array.isArray(review.points) ? (review.points as Answer[]) : [];
  const rows: [string, unknown][] = [
    ["Operation", review.operation],
    ["Approving principal", review.principalId],
    ["Contact subject", review.subjectId],
    [
      "Scope",
      `${scope.kind}: ${scope.runtimeFamilyId} / ${scope.runtimeNetworkLaneId}${
        scope.contextId ? ` / ${scope.contextId}` : ""
      }`,
    ],
  ];
  if (review.currentRevision !== undefined) {
    rows.push(["Current revision", review.currentRevision], ["Current set digest", review.currentSetDigest]);
  }
  if (review.revision !== undefined) {
    rows.push(
      ["Proposed revision", review.revision],
      ["Proposed set digest", review.setDigest],
      ["Set expires", review.expiresAt],
    );
  }
  rows.push(["Effect", review.effect], ["Intent expires", view.intentExpiresAt]);
  const available = view.approvalAvailable === true;
  // Past its intent's deadline the hub would refuse the approval: the press is
  // closed, the typed phrase stays.
  const deadline = Date.parse(String(view.intentExpiresAt));
  const now = useDeadlineClock(available && Number.isFinite(deadline));
  const expired = Number.isFinite(deadline) && deadline <= now;
  return (
    <div className="recovery-task contact-point-review" aria-labelledby="contact-review-title" role="region">
      <p className="eyebrow">HIGH-RISK LANTROVE REVIEW</p>
      <h3 id="contact-review-title">{REVIEW_HEADINGS[String(review.operation)]}</h3>
      <dl>
        {rows.map(([label, value]) => (
          <Fragment key={label}>
            <dt>{label}</dt>
            <dd>{String(value)}</dd>
          </Fragment>
        ))}
      </dl>
      {points.map((point) => (
        <p key={point.pointId}>
          <strong>{point.pointId}</strong> at {point.baseUrl} ({point.actorRef})
        </p>
      ))}
      <p>
        <strong>Contact continuity only.</strong> This grants no account writes, payments, runtime
        administration, private-key access or application sessions.
      </p>
      {available ? (
        <TypedConfirmation label={`Type ${phrase} to continue`} phrase={phrase} after=" to continue" value={typed} onChange={onType} />
      ) : (
        <p role="status">
          This exact request is safely retained, but this installed version cannot yet pass its
          contact-bound intent to the OS-protected Lantrove signer. No app-session action can
          approve it.
        </p>
      )}
      <div className="actions">
        <button type="button" className="quiet" disabled={busy} onClick={onCancel}>
          Cancel retained review
        </button>
        {available ? (
          <button
            type="button"
            className="approve"
            disabled={busy || expired || phrase === "" || typed !== phrase}
            onClick={onApprove}
          >
            {busy ? "Requesting protected approval…" : "Approve with Lantrove"}
          </button>
        ) : null}
      </div>
      {available && expired ? <p role="status">{REVIEW_EXPIRED}</p> : null}
    </div>
  );
}
