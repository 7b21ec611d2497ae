// Finishes an Actor authority transition the user already approved: resumes it
// when shown and after each refresh of the page, retries the exact retained one
// on request, and exports its non-secret completion evidence. It never
// approves, signs or picks an Actor.

import { useRef, useState } from "react";
import { usePress } from "../guardedCalls";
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
  const [evidence, setEvidence] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const { busy, press, unpressed, shown } = usePress();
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

  // Runs one call, as a press or as the page's own resume; `done` applies a
  // success while shown.
  const guarded = (
    pressed: boolean,
    call: () => Promise<unknown>,
    done: (answer: unknown) => void,
    failure: string,
    after?: (succeeded: boolean) => Promise<void>,
  ) => {
    let succeeded = false;
    let ran = false;
    return (pressed ? press : unpressed)(async () => {
      ran = true;
      setStatus("");
      setError("");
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
      }
    }).then(() => (ran ? after?.(succeeded) : undefined));
  };

  const action = (name: string) => () => {
    const chosen = adapter.current[name];
    return chosen ? chosen() : Promise.reject(new Error("unavailable"));
  };

  // The resume runs when shown and after each refresh, whatever the adapter
  // does later, and never beside its own.
  useReread(
    () =>
      guarded(
        false,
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
      true,
      action("retryActorAuthorityTransition"),
      () => setStatus("The approved Actor transition was reconciled and the replacement session installed."),
      RETRY_FAILED,
      async (succeeded) => (succeeded ? loadEvidence() : undefined),
    );

  const exportEvidence = () =>
    guarded(
      true,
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
