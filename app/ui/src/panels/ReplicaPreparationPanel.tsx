// Preparation records of one runtime scope: explicit journal setup, status
// reads and receipt refreshes, and on a target host a read-only inventory of a
// prepared copy. Nothing here enrolls, activates or restores.

import { secondsText } from "../display";
import { useState } from "react";
import type { Adapter, Answer } from "../model";
import { useDeadlineClock, useOperationFrame } from "../operationFrame";
import {
  checkReconstructionReview,
  checkReconstructionSelection,
  checkReplicaPreparationStatus,
  REPLICA_PHRASES,
  type ReplicaPreparation,
} from "../replicaChecks";
import { isOpaqueId, isReplicaRole, type ReplicaRole } from "../validation";
import { ErrorLine, GuardedButton, SectionTitle, StatusLine } from "../sections/parts";
import { clockRefusal } from "./replicaText";

const SETUP_PHRASE = REPLICA_PHRASES.initializeJournals;
const CHECKPOINT = /^[1-9][0-9]*$/;

export function lifecycleLabel(record: ReplicaPreparation, now: number): string {
  if (record.lifecycle === "unknown") {
    return "Unknown preparation state";
  }
  if (record.lifecycle === "revoked") {
    return "Revoked";
  }
  if (record.lifecycle === "expired" || record.expiresAt * 1000 <= now) {
    return "Expired";
  }
  return record.lifecycle === "prepared" ? "Prepared only" : "Unknown preparation state";
}

export function ReplicaPreparationPanel({
  broker,
  accountKey,
  onJournalsReady,
}: {
  broker: Adapter;
  accountKey: string;
  sessionKey: number;
  // Told when the journals are known to exist: initialized, or read by a status load.
  onJournalsReady?: () => void;
}) {
  const [role, setRole] = useState<ReplicaRole>("source");
  const [family, setFamily] = useState("");
  const [lane, setLane] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [records, setRecords] = useState<ReplicaPreparation[] | null>(null);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const { busy, run, drop } = useOperationFrame();
  const ticking =
    records?.some((record) => record.lifecycle === "prepared" && record.expiresAt * 1000 > Date.now()) ??
    false;
  const now = useDeadlineClock(ticking);

  const initialize = broker.initializeNativeReplicaJournals;
  const statusAction = broker.nativeReplicaPreparationStatus;
  const scopeValid = isOpaqueId(family.trim()) && isOpaqueId(lane.trim());

  const editScope = (apply: () => void) => {
    drop();
    setRecords(null);
    setStatus("");
    setError("");
    setConfirmation("");
    apply();
  };

  const operate = (step: () => Promise<() => void>, failure: string) =>
    run({
      start: () => {
        setRecords(null);
        setStatus("");
        setError("");
      },
      step,
      fail: (refused) => setError(clockRefusal(refused) ?? failure),
      finish: () => setConfirmation(""),
    });

  const initializeJournals = () =>
    operate(async () => {
      if (!initialize || confirmation !== SETUP_PHRASE) {
        throw new Error("refused");
      }
      await initialize(SETUP_PHRASE);
      return () => {
        setStatus("Local journals initialized. Load status separately. No replica was enrolled or activated.");
        onJournalsReady?.();
      };
    }, "Setup failed or was denied. Existing or partial journals were not reset; inspect status or arrange repair.");

  const load = (refreshOperation?: string) =>
    operate(
      async () => {
        if (!statusAction || !scopeValid) {
          throw new Error("refused");
        }
        const scope: Answer = {
          role,
          runtimeFamilyId: family.trim(),
          runtimeNetworkLaneId: lane.trim(),
        };
        if (refreshOperation !== undefined) {
          scope.refreshOperation = refreshOperation;
        }
        const loaded = checkReplicaPreparationStatus(await statusAction(scope), role);
        return () => {
          setRecords(loaded);
          setStatus(refreshOperation === undefined ? "Status loaded." : "Preparation receipt status refreshed.");
          onJournalsReady?.();
        };
      },
      "Status unavailable or denied. Check the native host and scope. Reading never initializes journals.",
    );

  return (
    <section
      className="recovery-center replica-preparation"
      aria-labelledby="replica-preparation-title"
      aria-busy={busy}
    >
      <SectionTitle id="replica-preparation-title" eyebrow="RECOVERY PREPARATION" heading="Native replica preparation status">
          Preparation records only. This does not establish an active replica, backup coverage, or failover readiness. Enrollment, carrier exchange, and activation are not provided here.
        </SectionTitle>
      <div className="recovery-task-grid">
        <div className="recovery-task">
          <h3>Initial local setup</h3>
          <p>
            Explicitly create local preparation journals. Status reads never create them, including
            after a failure.
          </p>
          <GuardedButton
            label="Local journal setup confirmation"
            phrase={SETUP_PHRASE}
            after=" to initialize."
            value={confirmation}
            onChange={setConfirmation}
            disabled={busy || !initialize}
            kind="approve"
            text="Initialize local journals"
            onClick={initializeJournals}
          />
        </div>
        <div className="recovery-task">
          <h3>Inspect a runtime scope</h3>
          <label>
            Local role
            <select
              value={role}
              onChange={(event) => {
                const value = event.target.value;
                editScope(() => setRole(isReplicaRole(value) ? value : "source"));
              }}
            >
              <option value="source">Source</option>
              <option value="target">Target</option>
            </select>
          </label>
          <label>
            Runtime family
            <input
              value={family}
              autoComplete="off"
              spellCheck={false}
              onChange={(event) => {
                const value = event.target.value;
                editScope(() => setFamily(value));
              }}
            />
          </label>
          <label>
            Runtime lane
            <input
              value={lane}
              autoComplete="off"
              spellCheck={false}
              onChange={(event) => {
                const value = event.target.value;
                editScope(() => setLane(value));
              }}
            />
          </label>
          <small>Scope identifiers: 1-128 letters, digits, underscores, periods, colons, or hyphens.</small>
          <button
            type="button"
            className="quiet"
            disabled={busy || !statusAction || !scopeValid}
            onClick={() => load()}
          >
            Load preparation status
          </button>
          {statusAction ? null : <p>Native preparation status is unavailable.</p>}
        </div>
      </div>
      {busy ? <p role="status">Waiting for native preparation operation.</p> : null}
      <StatusLine text={status} />
      <ErrorLine text={error} />
      {records && records.length === 0 ? (
        <p>No preparation records in this scope. This is not evidence of backup coverage.</p>
      ) : null}
      {records && records.length > 0 ? (
        <ol aria-label="Preparation records">
          {records.map((record, index) => (
            <li key={record.operation}>
              <h3>Preparation {index + 1}</h3>
              <p>{lifecycleLabel(record, now)}. Not evidence of activation.</p>
              <p>Recorded expiry: {secondsText(record.expiresAt)}</p>
              <button
                type="button"
                className="quiet"
                aria-label={`Refresh preparation ${index + 1} receipt status`}
                disabled={busy}
                onClick={() => load(record.operation)}
              >
                Refresh receipt status
              </button>
              {role === "target" ? (
                <RecoveryCopyInventory
                  key={JSON.stringify([accountKey, record.operation, family.trim(), lane.trim()])}
                  broker={broker}
                  accountKey={accountKey}
                  operation={record.operation}
                  family={family.trim()}
                  lane={lane.trim()}
                />
              ) : null}
            </li>
          ))}
        </ol>
      ) : null}
    </section>
  );
}

export function RecoveryCopyInventory({
  broker,
  accountKey,
  operation,
  family,
  lane,
}: {
  broker: Adapter;
  accountKey: string;
  operation: string;
  family: string;
  lane: string;
}) {
  const [descriptor, setDescriptor] = useState("");
  const [manifest, setManifest] = useState("");
  const [checkpoint, setCheckpoint] = useState("");
  const [result, setResult] = useState<Answer | null>(null);
  const [error, setError] = useState("");
  const { busy, run, drop } = useOperationFrame();
  const review = broker.nativeReplicaReconstructionReview;

  const selection = {
    expectedDeviceAccount: accountKey,
    runtimeFamilyId: family,
    runtimeNetworkLaneId: lane,
    operation,
    descriptorDigest: descriptor,
    manifestDigest: manifest,
    throughSequence: Number(checkpoint),
  };
  let valid = CHECKPOINT.test(checkpoint);
  try {
    checkReconstructionSelection(selection);
  } catch {
    valid = false;
  }

  const edit = (apply: () => void) => {
    drop();
    setResult(null);
    setError("");
    apply();
  };

  const start = () =>
    run({
      start: () => {
        setResult(null);
        setError("");
      },
      step: async () => {
        if (!review || !valid) {
          throw new Error("refused");
        }
        const answer = checkReconstructionReview(await review(selection), selection);
        return () => setResult(answer);
      },
      fail: () =>
        setError(
          "Inventory unavailable or denied. Check the prepared-copy selection and native account. No data was restored.",
        ),
    });

  const field = (label: string, value: string, set: (value: string) => void, maxLength: number) => (
    <label>
      {label}
      <input
        value={value}
        maxLength={maxLength}
        autoComplete="off"
        spellCheck={false}
        inputMode={label === "Checkpoint sequence" ? "numeric" : undefined}
        onChange={(event) => {
          const next = event.target.value;
          edit(() => set(next));
        }}
      />
    </label>
  );

  const headingId = `inventory-${operation.slice(7, 19)}`;
  return (
    <section className="recovery-task replica-inventory" aria-labelledby={headingId} aria-busy={busy}>
      <h4 id={headingId}>Inspect a prepared recovery copy</h4>
      <p>
        Prepare the historical copy in Home first. Enter its descriptor digest, manifest digest and
        checkpoint below. This advanced inspection does not prepare or restore data.
      </p>
      {field("Descriptor digest", descriptor, setDescriptor, 71)}
      {field("Manifest digest", manifest, setManifest, 71)}
      {field("Checkpoint sequence", checkpoint, setCheckpoint, 16)}
      <button type="button" className="quiet" disabled={busy || !valid || !review} onClick={start}>
        Review recovery inventory
      </button>
      {review ? null : <p>Native inventory review is unavailable.</p>}
      {busy ? <p role="status">Checking the selected copy against retained enrollment evidence.</p> : null}
      <ErrorLine text={error} />
      {result ? <InventoryResult result={result} /> : null}
    </section>
  );
}

function InventoryResult({ result }: { result: Answer }) {
  const stores = Object.entries(result.stores as Record<string, Answer>);
  return (
    <div className="wrap-anywhere">
      <h5>Verified inventory, not restore approval</h5>
      <p>
        Source: <code>{result.sourceOrigin}</code>
        <br />
        Target: <code>{result.targetOrigin}</code>
      </p>
      <p>
        Checkpoint {result.checkpointSequence}: {result.records} retained records,{" "}
        {result.bytes} bytes.
      </p>
      <p>
        Manifest: <code>{result.manifestDigest}</code>
      </p>
      <p>
        Review: <code>{result.reviewDigest}</code>
      </p>
      <table className="full-table">
        <caption>Prepared-copy contents</caption>
        <thead>
          <tr>
            <th style={{ width: "44%" }}>Data class</th>
            <th>Values</th>
            <th>Deletions</th>
          </tr>
        </thead>
        <tbody>
          {stores.map(([name, counts]) => (
            <tr key={name}>
              <td>{name}</td>
              <td>{counts.puts}</td>
              <td>{counts.deletions}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p>
        Dependencies and current permissions are not confirmed by this inventory. Deletion markers
        have not been applied. Data never replicated is not included; missing data may be unknown.
      </p>
      <p>No restore has been authorized or performed. This does not establish failover readiness.</p>
    </div>
  );
}
