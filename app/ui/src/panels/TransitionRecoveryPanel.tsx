// Finishes an Actor authority transition the user already approved: resumes it
// when shown and after each refresh of the page, retries the exact retained one
// on request, and exports its non-secret completion evidence. It never
// approves, signs or picks an Actor.

import { useEffect, useRef, useState } from "react";
import type { Adapter, Answer } from "../model";
import { useReread } from "../operationFrame";
import { ErrorLine, SectionTitle, StatusLine } from "../sections/parts";

const RESUME_FAILED =
  "An approved transition could not be reconciled automatically. Retry preserves its exact protected request and never creates a new approval or selects an Actor.";
const RETRY_FAILED =
  "No retained approved transition could be reconciled. This action never creates a new approval or selects an Actor.";
const EXPORT_FAILED =
  "The retained transition evidence could not be exported. No session token or private key was exposed.";

export function TransitionRecoveryPanel({ broker, refreshKey = 0 }: { broker: Adapter; refreshKey?: number }) {
  const [busy, setBusy] = useState(false);
  const [evidence, setEvidence] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const inFlight = useRef(false);
  const shown = useRef(true);
  const adapter = useRef(broker);
  adapter.current = broker;

  const loadEvidence = async () => {
    let available = false;
    try {
      const action = adapter.current.actorAuthorityTransitionCompletionEvidence;
      available = action ? (await action()) !== null : false;
    } catch {
      available = false;
    }
    if (shown.current) {
      setEvidence(available);
    }
  };

  // Runs one call under the guard; `done` applies a success while shown.
  const guarded = async (
    call: () => Promise<unknown>,
    done: (answer: unknown) => void,
    failure: string,
    after?: (succeeded: boolean) => Promise<void>,
  ) => {
    if (inFlight.current) {
      return;
    }
    inFlight.current = true;
    setBusy(true);
    setStatus("");
    setError("");
    let succeeded = false;
    try {
      const answer = await call();
      succeeded = true;
      if (shown.current) {
        done(answer);
      }
    } catch {
      if (shown.current) {
        setError(failure);
      }
    } finally {
      inFlight.current = false;
      if (shown.current) {
        setBusy(false);
      }
    }
    await after?.(succeeded);
  };

  const action = (name: string) => () => {
    const chosen = adapter.current[name];
    return chosen ? chosen() : Promise.reject(new Error("unavailable"));
  };

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  // The resume runs when shown and after each refresh, whatever the adapter
  // does later, and never beside its own.
  useReread(
    () =>
      guarded(
        action("resumeActorAuthorityTransition"),
        (answer) => {
          if (answer === "completed") {
            setStatus("The approved Actor transition was resumed and the replacement session installed.");
          }
        },
        RESUME_FAILED,
        loadEvidence,
      ),
    [refreshKey],
  );

  const retry = () =>
    guarded(
      action("retryActorAuthorityTransition"),
      () => setStatus("The approved Actor transition was reconciled and the replacement session installed."),
      RETRY_FAILED,
      async (succeeded) => (succeeded ? loadEvidence() : undefined),
    );

  const exportEvidence = () =>
    guarded(
      action("exportActorAuthorityTransitionCompletionEvidence"),
      (answer) =>
        setStatus(`Saved non-secret transition evidence to ${String((answer as Answer | null)?.filePath)}.`),
      EXPORT_FAILED,
    );

  return (
    <section className="recovery-center" aria-labelledby="transition-recovery-title" aria-busy={busy}>
      <SectionTitle id="transition-recovery-title" eyebrow="ACTOR FAILOVER" heading="Approved transition recovery">
          Corvanthel automatically resumes an exact transition that you already approved with protected presence. It never signs, gathers evidence, or chooses another Actor automatically.
        </SectionTitle>
      {error ? (
        <button type="button" className="quiet" disabled={busy} onClick={retry}>
          Retry retained transition
        </button>
      ) : null}
      {evidence ? (
        <div className="recovery-task">
          <p>
            Non-secret transition evidence is available for diagnostics and independent Vindmoor
            verification. It does not by itself prove that failover succeeded.
          </p>
          <button type="button" className="quiet" disabled={busy} onClick={exportEvidence}>
            Export non-secret transition evidence
          </button>
        </div>
      ) : null}
      {busy ? <p role="status">Checking for an exact retained approved transition.</p> : null}
      <StatusLine text={status} />
      <ErrorLine text={error} />
    </section>
  );
}
