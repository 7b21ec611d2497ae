// Whether this installed credential has a pre-loss witness: load it, enroll
// one when there is none, revoke an active one. Nothing secret is copied.

import { secondsText } from "../display";
import { useState } from "react";
import type { Adapter, Answer } from "../model";
import { useOperationFrame } from "../operationFrame";
import { ErrorLine, SectionTitle } from "../sections/parts";

const FAILED =
  "Credential protection status could not be verified. No authority was created, changed, or revoked.";
const REVOKE_QUESTION =
  "Revoke source-loss protection for this installed credential? This is permanent.";

export function CredentialWitnessPanel({ broker }: { broker: Adapter; accountKey: string; sessionKey: number }) {
  const [witness, setWitness] = useState<Answer | null>(null);
  const [error, setError] = useState("");
  const { busy, run } = useOperationFrame();
  const load = broker.protectedNativeCredentialStatus;
  const enroll = broker.enrollProtectedNativeCredential;
  const revoke = broker.revokeProtectedNativeCredential;
  const state = witness?.status;

  const call = (action: Adapter[string], ask?: string) => {
    if (ask !== undefined && !window.confirm(ask)) {
      return;
    }
    if (!action) {
      return;
    }
    void run({
      start: () => setError(""),
      step: async () => {
        const answer = (await action()) as Answer;
        return () => setWitness(answer);
      },
      fail: () => {
        setWitness(null);
        setError(FAILED);
      },
    });
  };

  return (
    <section
      className="recovery-center credential-witness"
      aria-labelledby="credential-witness-title"
      aria-busy={busy}
    >
      <SectionTitle id="credential-witness-title" eyebrow="SOURCE-LOSS ACCESS" heading="Protected native credential">
          Check whether this exact installed credential was witnessed before its source Actor or Vidudovu realm was lost. No private key, session, bearer token, biometric result, or reusable presence is copied.
        </SectionTitle>
      {load ? null : (
        <p role="status">
          Protected credential status is unavailable until this native host is connected to the Actor
          status endpoint.
        </p>
      )}
      <div className="actions">
        <button type="button" className="quiet" disabled={busy || !load} onClick={() => call(load)}>
          Load credential protection
        </button>
        {state === "not_enrolled" ? (
          <button type="button" className="approve" disabled={busy || !enroll} onClick={() => call(enroll)}>
            Enroll source-loss protection
          </button>
        ) : null}
        {state === "active" ? (
          <button
            type="button"
            className="reject"
            disabled={busy || !revoke}
            onClick={() => call(revoke, REVOKE_QUESTION)}
          >
            Revoke source-loss protection
          </button>
        ) : null}
      </div>
      {state === "not_enrolled" ? (
        <p>
          No protected witness exists for this installed credential. Enrollment creates only public
          witness metadata through the protected Actor quorum; it never copies a private key, session,
          or reusable presence proof.
        </p>
      ) : null}
      {state === "active" || state === "revoked" ? <WitnessStatusCard witness={witness!} /> : null}
      {busy ? <p role="status">Checking protected credential status.</p> : null}
      <ErrorLine text={error} />
    </section>
  );
}

export function WitnessStatusCard({ witness }: { witness: Answer }) {
  const active = witness.status === "active";
  return (
    <div className="recovery-task">
      <h3>{active ? "Witness active" : "Witness revoked"}</h3>
      <p>
        {active
          ? "This credential has pre-loss witness evidence."
          : "This credential no longer grants source-loss admission."}
      </p>
      <dl className="review-grid">
        <dt>Credential revision</dt>
        <dd>{witness.credentialRevision}</dd>
        <dt>Account state</dt>
        <dd>
          {witness.accountSpaceCurrent === true ? "current" : "superseded"} at revision{" "}
          {witness.accountSpaceRevision}
        </dd>
        <dt>Security / deletion floors</dt>
        <dd>
          {witness.securityFloor} / {witness.tombstoneFloor}
        </dd>
        <dt>Witnessed</dt>
        <dd>{secondsText(Number(witness.witnessedAt))}</dd>
      </dl>
      <p>
        A witness alone is not takeover authority. Source-absent access also requires fresh quorum
        evidence, protected full-data receipts, and a valid promotion with writer fencing.
      </p>
    </div>
  );
}
