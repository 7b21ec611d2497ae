// Approves, with the OS-protected key, the read-only synchronization of a
// pairing whose comparison this host recorded. Each host approves on its own;
// a local approval activates nothing.

import { instantText, secondsText } from "../display";
import { useEffect, useState } from "react";
import { refusedAsBusy, useWaitingTurn, WAITING_TURN } from "../guardedCalls";
import type { Adapter, Answer } from "../model";
import { READ_REFUSED, useDeadlineClock, useOperationFrame, useReread } from "../operationFrame";
import {
  checkReplicaApprovalAnswer,
  checkReplicaApprovalRequest,
  checkReplicaExchangeAnswer,
  checkReplicaExchangeRequest,
  REPLICA_PHRASES,
  sameCeremony,
} from "../replicaChecks";
import { ErrorLine, GuardedButton, NumberedChoice, SectionTitle, StatusLine, Values } from "../sections/parts";
import { keepForPage, keptForPage } from "../pageStorage";
import { requireValid } from "../validation";
import {
  APPROVALS_TIME_LEFT,
  approvedAtEnd,
  earliestDeadline,
  endingEntry,
  newestByEnd,
  PAIRING_WINDOW_MS,
  ranOut,
  TimeLeft,
} from "./pairingWindow";
import { observedLifecycle, PreparedAtEnd, ReplicaExchangePanel } from "./ReplicaExchangePanel";
import { clockRefusal, scopeLine, storeText, type ReplicaScope } from "./replicaText";

const APPROVE = REPLICA_PHRASES.approve;
export const APPROVAL_PROMPTING =
  "Waiting for the native approval operation. Complete the OS-presence prompt on this device.";
export const APPROVAL_WORKING = "Waiting for the native approval operation.";
const CANCEL = REPLICA_PHRASES.cancelApproval;
const FAILED =
  "Approval operation unavailable, changed, expired, or denied. Outcome is not confirmed. Load approvals before another attempt; nothing is automatically issued, signed, or repaired.";
const SIGNING_FAILED =
  "Signing outcome unknown or denied. The native journal may remain Signing. Load approvals to reconcile; do not issue a replacement or sign again.";

// Said past a pairing's end where it left no approval of this computer's to
// open an exchange for.
export const NONE_AT_END =
  "This computer completed no approval of this pairing before it ended, so it has no exchange to open: nothing was exported or prepared for it here.";
export const SEVERAL_AT_END =
  "More than one approval was completed on this computer in this pairing's five minutes, so which one is this pairing's cannot be told and no exchange opens for it.";

// The ceremony approved here for a pairing, kept for the window's page as the
// pairing's role is: past the pairing's end a reload still reads what the
// journal retains for it, also beside another pairing's approved in the same
// five minutes.
const CEREMONY_KEY = "corvanthel.pairingCeremony";

// Without it a reload finds the ceremony from the list alone.
function keptCeremony(accountKey: string, peerConsentId: string): unknown {
  const kept = keptForPage(`${CEREMONY_KEY} ${accountKey} ${peerConsentId}`);
  try {
    return kept === null ? null : JSON.parse(kept);
  } catch {
    return null;
  }
}

function keepCeremony(accountKey: string, peerConsentId: string, ceremony: Answer): void {
  keepForPage(
    `${CEREMONY_KEY} ${accountKey} ${peerConsentId}`,
    JSON.stringify({ ceremonyId: ceremony.ceremonyId, reviewDigest: ceremony.reviewDigest }),
  );
}

const live = (record: Answer | undefined, now: number): record is Answer =>
  !!record && record.expired !== true && record.state !== "expired" && record.expiresAt > now;

// Whether an approval was made within the five minutes of the pairing ending
// at `end` (milliseconds).
const madeIn = (record: Answer, end: number) =>
  record.createdAt > end - PAIRING_WINDOW_MS && record.createdAt < end;

// When an approval ends: with the pairing it was made in (the one of
// `pairingEnds` whose five minutes hold its creation), which both computers
// hold alike, unless its own intent ends first; by its intent where no one
// pairing holds it.
export function approvalEnd(record: Answer, pairingEnds: number[]): number {
  const holding = [...new Set(pairingEnds)].filter((end) => madeIn(record, end));
  return Math.min(Number(record.expiresAt), holding.length === 1 ? holding[0] : Infinity);
}

// The scope's approvals as "Local approval ceremony" lists them: newest first
// by when each one ends, as the pairings are, so that the one of this pairing
// comes first among the ended ones of earlier pairings.
function newestApprovals(records: Answer[], pairingEnds: number[]): Answer[] {
  return newestByEnd(
    records,
    (record) => approvalEnd(record, pairingEnds),
    (record) => String(record.ceremony?.ceremonyId),
  );
}

// An entry of "Local approval ceremony": its label and when it ends.
function approvalEntry(record: Answer, now: number, pairingEnds: number[]): string {
  const end = approvalEnd(record, pairingEnds);
  return endingEntry(approvalStateLabel(record, now, end), end, now);
}

// `end`: when the approval ends as its entry says (its pairing's end where
// that comes before its intent's).
export function approvalStateLabel(record: Answer, now: number, end: number = record.expiresAt): string {
  if (record.state === "signing") {
    return "Signing outcome unresolved";
  }
  if (record.state === "cancelled") {
    return "Cancelled locally";
  }
  if (!live(record, now) || end <= now) {
    return "Expired";
  }
  return record.state === "approved" ? "Approved locally only" : "Pending review";
}

export function ReplicaApprovalPanel({
  broker,
  accountKey,
  sessionKey,
  scope,
  peerConsentId,
  pairingDeadline,
  approvalFolderPrepared = false,
  approvalFolder = "",
  pairingEnds = [],
}: {
  broker: Adapter;
  accountKey: string;
  sessionKey: number;
  scope: ReplicaScope;
  peerConsentId: string;
  // The confirmed pairing's end, in milliseconds.
  pairingDeadline?: number;
  // This page prepared the account's approval folder (the pairing panel does).
  approvalFolderPrepared?: boolean;
  // Its path, for the exchange to name should the folder be refused.
  approvalFolder?: string;
  // The ends of the scope's pairings as this page listed them, in
  // milliseconds: each approval is dated by its own pairing's.
  pairingEnds?: number[];
}) {
  const [approvals, setApprovals] = useState<Answer[] | null>(null);
  const [selected, setSelected] = useState("");
  const [review, setReview] = useState<Answer | null>(null);
  const [loaded, setLoaded] = useState(false);
  // Only the approval signs, under the system's presence prompt; every other
  // action of the panel asks for none.
  const [prompting, setPrompting] = useState(false);
  const [approvePhrase, setApprovePhrase] = useState("");
  const [cancelPhrase, setCancelPhrase] = useState("");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  // The ceremony this panel just approved: its exchange writes the approval
  // file as soon as it opens.
  const [approvedHere, setApprovedHere] = useState<Answer | null>(null);
  // The ceremony whose exchange attempted a preparation, with its observation
  // once known: it stays open past the approval's own end, to say what comes
  // next, and a remount of it still knows.
  const [preparedHere, setPreparedHere] = useState<{ ceremony: Answer; observation: string } | null>(null);
  // Past the pairing's end, what the ceremony journal retains for this
  // pairing's approved ceremony: its latest preparation's observation, or null
  // for none.
  const [retained, setRetained] = useState<{ ceremony: Answer; observation: string | null } | null>(null);
  // The approved ceremony whose exchange was open as "Load approvals" was
  // pressed: the exchange stays while the list runs, with whatever it is doing
  // (a prepare among it), and the list's answer keeps the ceremony chosen.
  const [keptOpen, setKeptOpen] = useState<Answer | null>(null);
  const now = useDeadlineClock(true);
  const { busy, run, drop } = useOperationFrame();
  // A press's call may wait behind another operation, before any prompt.
  const { waiting, watch } = useWaitingTurn();
  // Another adapter drops whatever the previous one still answers.
  useEffect(() => drop, [broker, drop]);

  const action = broker.nativeReplicaApproval;
  const peer = { peerConsentId };
  const ends = pairingDeadline === undefined ? pairingEnds : [...pairingEnds, pairingDeadline];
  const record = approvals && selected !== "" ? approvals[Number(selected)] : undefined;
  const liveRecord = (entry: Answer | undefined) =>
    live(entry, now) && ["pending", "signing", "approved"].includes(entry.state);
  const liveListed = !!approvals?.some(liveRecord);
  // Past the pairing's end every press that needs it is off; the time left
  // says why in one sentence.
  const pairingOver = ranOut(pairingDeadline, now);
  const mayIssue = loaded && !liveListed && !pairingOver;
  const mayResume = loaded && record?.state === "pending" && live(record, now) && !pairingOver;
  const mayApprove =
    mayResume &&
    !!review &&
    sameCeremony(review.ceremony, record.ceremony) &&
    review.intentExpiresAt > now &&
    review.replicaExpiresAt * 1000 > now;
  const mayCancel = !busy && loaded && (record?.state === "pending" || record?.state === "signing");

  // The scope's records, checked as a press of "Load approvals" checks them.
  // Called only inside a running operation, so no other list of this panel is
  // in flight.
  const listScope = async (): Promise<Answer[]> => {
    if (!action) {
      throw new Error("Protected native approval is unavailable on this host.");
    }
    const listing = { action: "list", scope };
    checkReplicaApprovalRequest(listing);
    return (checkReplicaApprovalAnswer(await watch(action(listing, accountKey)), listing) as Answer).ceremonies;
  };

  const operate = (request: Answer) => {
    const kind = request.action;
    if (
      !action ||
      (kind === "issue" && !mayIssue) ||
      (kind === "resume" && !mayResume) ||
      (kind === "approve" && !mayApprove)
    ) {
      return;
    }
    const chosen = record;
    const listedBefore = approvals;
    const keep = kind === "list" && exchangeOpen && record ? record.ceremony : null;
    void run({
      start: () => {
        setPrompting(kind === "approve");
        setKeptOpen(keep);
        setError("");
        setStatus("");
        setReview(null);
        if (kind !== "resume") {
          setLoaded(false);
        }
      },
      step: async () => {
        checkReplicaApprovalRequest(request);
        const answer = checkReplicaApprovalAnswer(await watch(action(request, accountKey)), request) as Answer;
        const view = answer.review;
        if (answer.state === "ceremonies") {
          const ordered = newestApprovals(answer.ceremonies, ends);
          // Past the pairing's end its own approval is chosen, so that its
          // exchange opens with no choice on a page opened anew.
          const own = ranOut(pairingDeadline, Date.now()) ? pairingCeremony(ordered) : undefined;
          const still = keep
            ? ordered.findIndex((entry) => entry.state === "approved" && sameCeremony(entry.ceremony, keep))
            : own
              ? ordered.findIndex((entry) => sameCeremony(entry.ceremony, own))
              : -1;
          return () => {
            setApprovals(ordered);
            setSelected(still < 0 ? "" : String(still));
            setLoaded(true);
          };
        }
        if (kind === "issue") {
          // The record just issued is listed in the same press and its review,
          // the issue's own answer, opens for approval without two more
          // presses; resuming it again would only read the same review anew.
          const ceremonies = newestApprovals(await listScope(), ends);
          const index = ceremonies.findIndex((entry) => sameCeremony(entry.ceremony, view.ceremony));
          const issued = ceremonies[index];
          requireValid(issued?.state === "pending" && view.intentExpiresAt === issued.expiresAt);
          return () => {
            setApprovals(ceremonies);
            setSelected(String(index));
            setLoaded(true);
            setReview(view);
            setStatus("Approval requested, not signed. Review the pending record below before approving.");
          };
        }
        if (kind === "resume") {
          // The review must be the listed record's, with its deadline.
          requireValid(sameCeremony(view.ceremony, chosen?.ceremony) && view.intentExpiresAt === chosen?.expiresAt);
          return () => setReview(view);
        }
        const approval = answer.approval;
        const done =
          kind === "approve"
            ? "Protected local approval recorded. No active replica, preparation send, or remote admission is established."
            : "Approval cancelled locally only. This does not revoke a remote binding or delete carrier files.";
        // The approve answer is the approved record's row as the list shows
        // it, checked to be this ceremony's and approved: it takes the row's
        // place and stays chosen, so its exchange opens with no reload and no
        // choice.
        const index =
          kind === "approve" && listedBefore
            ? listedBefore.findIndex((entry) => sameCeremony(entry.ceremony, approval.ceremony))
            : -1;
        if (listedBefore && index >= 0) {
          if (kind === "approve") {
            keepCeremony(accountKey, peerConsentId, approval.ceremony);
          }
          return () => {
            setApprovals(listedBefore.map((entry, at) => (at === index ? approval : entry)));
            setSelected(String(index));
            setLoaded(true);
            setApprovedHere(approval.ceremony);
            setStatus(done);
          };
        }
        return () => {
          setApprovals(
            (list) =>
              list?.map((entry) => (sameCeremony(entry.ceremony, approval.ceremony) ? approval : entry)) ?? null,
          );
          setStatus(done);
        };
      },
      fail: (failure) => {
        setLoaded(false);
        setReview(null);
        setError(clockRefusal(failure) ?? (kind === "approve" ? SIGNING_FAILED : FAILED));
      },
      finish: () => {
        setKeptOpen(null);
        setApprovePhrase("");
        setCancelPhrase("");
      },
    });
  };

  // The panel opens for its pairing with the list loaded; "Load approvals"
  // stays for a reload. The start waits a microtask so that a remount of the
  // same instance (development's double mount) drops the first start before it
  // sends: one list, never two in flight. The panel is mounted afresh for each
  // pairing and scope, so once per instance.
  useEffect(() => {
    let open = true;
    void Promise.resolve().then(() => {
      if (open) {
        operate({ action: "list", scope });
      }
    });
    return () => {
      open = false;
    };
  }, []);

  // This pairing's approved ceremony: the one prepared with here, else the one
  // approved for it on this page, else the one approved within the pairing's
  // five minutes (the scope's list holds earlier pairings' approvals too).
  // Where two pairings overlapped, their ceremonies cannot be told apart by
  // time: none is taken, so nothing is said from a journal that may be the
  // other pairing's.
  const approvedInPairing = (list: Answer[]) =>
    list.filter((entry) => entry.state === "approved" && pairingDeadline !== undefined && madeIn(entry, pairingDeadline));
  const pairingCeremony = (list: Answer[] = approvals ?? []): Answer | undefined => {
    if (preparedHere) {
      return preparedHere.ceremony;
    }
    const kept = keptCeremony(accountKey, peerConsentId);
    const mine = list.find((entry) => entry.state === "approved" && sameCeremony(entry.ceremony, kept));
    if (mine) {
      return mine.ceremony;
    }
    const made = approvedInPairing(list);
    return made.length === 1 ? made[0].ceremony : undefined;
  };
  // Past the end, what comes next is read from the ceremony journal, not from
  // this page: a page opened anew knows nothing of a preparation made before,
  // and one that failed before its reservation left none.
  const ended = pairingOver && loaded ? pairingCeremony() : undefined;
  useReread(async () => {
    const exchange = broker.nativeReplicaExchange;
    if (!exchange || !ended) {
      return undefined;
    }
    const listing = { action: "list_retained", scope, localCeremony: ended };
    try {
      checkReplicaExchangeRequest(listing);
      const answer = checkReplicaExchangeAnswer(await exchange(listing, accountKey), listing) as Answer;
      const latest = (answer.preparations as Answer[]).at(-1);
      setRetained({ ceremony: ended, observation: latest ? observedLifecycle(latest) : null });
    } catch (failure) {
      // Beside a running operation the read is made again after it; any other
      // failure leaves what this page saw.
      return refusedAsBusy(failure) ? READ_REFUSED : undefined;
    }
    return undefined;
  }, [broker, ended ? JSON.stringify(ended) : ""]);
  const journalSays = retained && ended && sameCeremony(retained.ceremony, ended) ? retained : null;
  const prepared = journalSays
    ? journalSays.observation === null
      ? null
      : { ceremony: journalSays.ceremony, observation: journalSays.observation }
    : preparedHere;

  // A live record this panel is not working on: the one a second request
  // would collide with, and the reason that press is off. Past the pairing's
  // end there is no request to collide with, and its own ceremony is over
  // whatever its intent's expiry says. The ceremony this pairing prepared with
  // is its own, chosen or not.
  const liveElsewhere =
    !!approvals?.some((entry) => liveRecord(entry) && !sameCeremony(entry.ceremony, prepared?.ceremony)) &&
    !pairingOver &&
    !liveRecord(record);
  // Past the end, the pairing's own approval keeps its exchange, prepared or
  // not: it lists the approval folder and the retained preparations.
  const exchangeOpen =
    ((loaded && !busy) || (busy && sameCeremony(keptOpen, record?.ceremony))) &&
    record?.state === "approved" &&
    (sameCeremony(prepared?.ceremony, record.ceremony) || sameCeremony(ended, record.ceremony) || live(record, now));
  // Past the end, why no exchange opens where this computer's journal holds
  // no one approval of this pairing.
  const nothingToOpen =
    pairingOver && loaded && !busy && !ended
      ? approvedInPairing(approvals ?? []).length > 1
        ? SEVERAL_AT_END
        : NONE_AT_END
      : "";
  // The approvals count down to whichever ends first: the pairing or the intent.
  const deadline = earliestDeadline(pairingDeadline, review?.intentExpiresAt ?? record?.expiresAt);

  return (
    <section className="replica-pairing recovery-center" aria-labelledby="replica-approval-title" aria-busy={busy}>
      <SectionTitle id="replica-approval-title" heading="Protected replica approval">
        Approve read-only synchronization of the reviewed stores. This local approval does not establish an active
        replica, backup coverage, or failover.
      </SectionTitle>
      <p>{scopeLine(scope.role, scope.runtimeFamilyId, scope.runtimeNetworkLaneId)}</p>
      {action ? null : <p>Protected native approval is unavailable on this host.</p>}
      <TimeLeft
        label={APPROVALS_TIME_LEFT}
        deadline={deadline}
        now={now}
        saidBelow={exchangeOpen}
        ended={
          prepared ? (
            <PreparedAtEnd observation={prepared.observation} scope={scope} />
          ) : ended ? (
            approvedAtEnd(scope.role)
          ) : undefined
        }
      />
      <div className="actions">
        <button type="button" className="quiet" disabled={busy || !action} onClick={() => operate({ action: "list", scope })}>
          Load approvals
        </button>
        {/* Past the end the pairing's own presses go; loading, choosing and
            cancelling still serve. */}
        {pairingOver ? null : (
          <button
            type="button"
            className="quiet"
            disabled={busy || !action || !mayIssue}
            onClick={() => operate({ action: "issue", scope, peer })}
          >
            Request approval review
          </button>
        )}
      </div>
      {loaded || pairingOver ? null : (
        <p role="status">Load approvals for this account and scope before requesting or signing.</p>
      )}
      {liveElsewhere ? (
        <p role="status">
          A live pending, signing, or approved ceremony exists. Resume the pending record; do not issue a replacement.
        </p>
      ) : null}
      {approvals?.length === 0 ? <p>No local approval ceremonies in this scope.</p> : null}
      {approvals?.length ? (
        <NumberedChoice
          label="Local approval ceremony"
          none="Choose an approval"
          word="Approval"
          labels={approvals.map((entry) => approvalEntry(entry, now, ends))}
          value={selected}
          disabled={busy || !loaded}
          onChange={(value) => {
            setSelected(value);
            setApprovedHere(null);
            setReview(null);
            setApprovePhrase("");
            setCancelPhrase("");
            setStatus("");
            setError("");
          }}
        />
      ) : null}
      {record ? (
        <>
          <p>
            Created: {instantText(record.createdAt)}. Intent expiry: {instantText(record.expiresAt)}.
          </p>
          {record.state === "signing" ? (
            <p role="status">
              Signing outcome unresolved. This record cannot be resumed or reapproved. Load to reconcile or cancel the
              local approval.
            </p>
          ) : null}
          {record.state === "approved" ? (
            <p role="status">Already approved locally. Do not sign again. No active replica is implied.</p>
          ) : null}
          {pairingOver ? null : (
            <button
              type="button"
              className="quiet"
              disabled={busy || !mayResume}
              onClick={() => operate({ action: "resume", scope, peer, ceremony: record.ceremony })}
            >
              Resume selected approval
            </button>
          )}
          <GuardedButton
            label="Local approval cancellation confirmation"
            phrase={CANCEL}
            after=" to cancel only this local approval."
            value={cancelPhrase}
            onChange={setCancelPhrase}
            disabled={!mayCancel}
            kind="reject"
            text="Cancel local approval"
            onClick={() => operate({ action: "cancel", scope, ceremony: record.ceremony, confirmation: cancelPhrase })}
          />
        </>
      ) : null}
      {review && !pairingOver ? (
        <div className="recovery-task">
          <h3>{review.title}</h3>
          <p>Risk: high. OS-protected presence is required after your explicit approval.</p>
          <ReplicaConsentDetails review={review} />
          {mayApprove ? null : (
            <p role="status">This review is expired or no longer signable. Load approvals again.</p>
          )}
          <GuardedButton
            label="Protected replica approval confirmation"
            phrase={APPROVE}
            after=", then complete the native OS-presence prompt."
            value={approvePhrase}
            onChange={setApprovePhrase}
            disabled={busy}
            blocked={!mayApprove}
            kind="approve"
            text="Approve with OS presence"
            onClick={() =>
              operate({
                action: "approve",
                scope,
                peer,
                ceremony: review.ceremony,
                displayedReviewDigest: review.ceremony.reviewDigest,
                confirmation: approvePhrase,
              })
            }
          />
        </div>
      ) : null}
      {exchangeOpen && record ? (
        <ReplicaExchangePanel
          key={JSON.stringify([accountKey, sessionKey, scope, peerConsentId, record.ceremony])}
          broker={broker}
          accountKey={accountKey}
          scope={scope}
          peerConsentId={peerConsentId}
          ceremony={record.ceremony}
          exportAtOnce={sameCeremony(approvedHere, record.ceremony)}
          folderPrepared={approvalFolderPrepared}
          knownFolder={approvalFolder}
          deadline={earliestDeadline(pairingDeadline, record.expiresAt)}
          onPrepared={(observation) => setPreparedHere({ ceremony: record.ceremony, observation })}
          preparedBefore={
            preparedHere && sameCeremony(preparedHere.ceremony, record.ceremony) ? preparedHere.observation : null
          }
          retainedAtEnd={
            journalSays && sameCeremony(journalSays.ceremony, record.ceremony) ? journalSays.observation : undefined
          }
        />
      ) : null}
      {busy ? (
        <p role="status">
          {waiting
            ? WAITING_TURN
            : prompting
              ? APPROVAL_PROMPTING
              : APPROVAL_WORKING}
        </p>
      ) : null}
      <StatusLine text={nothingToOpen} />
      <StatusLine text={status} />
      <ErrorLine text={error} />
    </section>
  );
}

function ReplicaConsentDetails({ review }: { review: Answer }) {
  const side = (name: string) => {
    const key = name.toLowerCase();
    return [
      { label: `${name} Actor realm`, value: review[`${key}ActorRealm`] },
      { label: `${name} origin`, value: review[`${key}Origin`] },
      { label: `${name} controller identity`, value: <code>{review[`${key}ControllerFingerprint`]}</code> },
      { label: `${name} replica application identity`, value: <code>{review[`${key}ApplicationFingerprint`]}</code> },
    ];
  };
  return (
    <>
      <Values className="replica-consent-identities" values={[...side("Source"), ...side("Target")]} />
      <p>{scopeLine(review.localRole, review.runtimeFamilyId, review.runtimeNetworkLaneId)}</p>
      <p>Mode: read-only mirror. Disclosed stores: {storeText(review.stores)}.</p>
      <p>Replica expiry: {secondsText(review.replicaExpiresAt)}</p>
      <p>Approval intent expiry: {instantText(review.intentExpiresAt)}</p>
      <p>
        No private keys, application sessions, payment authority, protected writes, or automatic promotion are
        transferred or authorized. Raw signatures and keys remain native-only.
      </p>
      <p>
        After separate Actor activation, removing this approving device does not revoke synchronization. Replica
        revocation is a separate account action.
      </p>
    </>
  );
}
