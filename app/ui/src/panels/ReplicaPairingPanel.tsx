// Pairs two native hosts of one account as the source and the target of a
// read-only mirror. The hosts exchange candidate files by hand and each user
// types the fingerprint read from the other trusted screen. Only the local
// comparison is recorded: nothing is signed, admitted or activated here.

import { useRef, useState } from "react";
import { failureText, secondsText } from "../display";
import { refusedAsBusy, usePress } from "../guardedCalls";
import type { Adapter, Answer } from "../model";
import { READ_REFUSED, useDeadlineClock, useReread } from "../operationFrame";
import {
  checkReplicaExchangeAnswer,
  checkReplicaExchangeRequest,
  checkReplicaPairingAnswer,
  checkReplicaPairingRequest,
  REPLICA_PHRASES,
} from "../replicaChecks";
import { keepForPage, keptForPage } from "../pageStorage";
import { isHexDigest, isOpaqueId } from "../validation";
import { ErrorLine, GuardedButton, NumberedChoice, SectionTitle, StatusLine, TypedConfirmation } from "../sections/parts";
import {
  endingEntry,
  FolderPath,
  fingerprintGroups,
  lastSegment,
  newestByEnd,
  onlyUnseen,
  TimeLeft,
  typedFingerprint,
} from "./pairingWindow";
import { ReplicaApprovalPanel } from "./ReplicaApprovalPanel";
import {
  CARRIER_FOLDER_BUSY,
  carrierFolderFilling,
  carrierFolderRefused,
  clockRefusal,
  isCarrierFolderBusy,
  roleText,
  STORE_LABELS,
  storeText,
  type ReplicaScope as Scope,
} from "./replicaText";

const START_OR_JOIN_FAILED =
  "Pairing outcome unknown or denied. Load pairings before considering another start or join; a candidate may already exist.";
const PAIRING_FAILED =
  "Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed. Load pairings and re-preview any changed file; no automatic repair or retry was attempted.";
// The native refusal of a computer that shares its actor hub with another
// (scripts/run-local's CORVANTHEL_RUN_BESIDE): the page says what to do instead.
export const HUB_SHARED =
  "This computer shares its actor hub with another; a pairing needs a hub of its own.";
export const NEEDS_APART =
  "This computer runs beside another and shares its actor hub, so it cannot pair with it: a pairing needs two computers with hubs of their own. Start the second computer with CORVANTHEL_RUN_APART=1 instead of CORVANTHEL_RUN_BESIDE=1.";
export const JOURNALS_FIRST =
  "The pairing folder and pairings wait for this computer's local journals: initialize them in the preparation panel above first (where they already exist, load its status there).";
// Said before the press that starts the five minutes, on both computers.
export const WINDOW_AHEAD =
  "Pressing Start target pairing gives both computers five minutes to carry both candidate files, compare the fingerprint on both, approve on both, carry the target's approval to the source and prepare there, then carry the source's approval to the target and prepare there, so first initialize the local journals and prepare the pairing folders on both computers.";
// Said under the approval folder prepared before the five minutes.
export const APPROVAL_FOLDER_AHEAD =
  "Each computer's approval file is carried into the other's approval folder. On the source, copy the target's approval file here as it arrives, before approving: the exchange that opens with this computer's approval previews it with no press.";
// Said of the candidate file a start or a join wrote in its press: it is the
// file to carry, so no export press is needed after it.
export function writtenToCarry(role: Scope["role"]): string {
  return role === "target"
    ? "The start wrote the target candidate file named below: it is the file to carry into the source's pairing folder, and nothing more needs exporting."
    : "The join wrote the source candidate file named below: it is the file to carry into the target's pairing folder, and nothing more needs exporting.";
}
// Sixty-four characters and the fifteen spaces between their groups.
const GROUPED_LENGTH = 79;
const DAYS = /^[0-9]+$/;
// The first card's own operations: their failure shows in that card, beside
// the press, not at the panel's foot several cards below.
const FILE_EXCHANGE = ["prepare_files", "list_files", "list", "preview_file"];
// The actions that list or write the pairing folder: a refusal of one may be
// the folder's, which a person must put right by hand.
const FOLDER_ACTIONS = ["prepare_files", "list_files", "export"];

// The role a person chose, kept for the window's page as its destination is,
// so a reload finds this computer still the source (or the target).
const ROLE_KEY = "corvanthel.pairingRole";

// Without it a reload starts on the target.
function keptRole(accountKey: string): Scope["role"] {
  return keptForPage(`${ROLE_KEY} ${accountKey}`) === "source" ? "source" : "target";
}

function keepRole(accountKey: string, role: Scope["role"]): void {
  keepForPage(`${ROLE_KEY} ${accountKey}`, role);
}

export function ReplicaPairingPanel({
  broker,
  accountKey,
  sessionKey,
  journalsReady,
}: {
  broker: Adapter;
  accountKey: string;
  sessionKey: number;
  // The preparation panel initialized the journals, or read them, for this account.
  journalsReady: boolean;
}) {
  // Starts on the family and lane a new contact-point set starts on.
  const [scope, setScope] = useState<Scope>(() => ({
    role: keptRole(accountKey),
    runtimeFamilyId: "palavorin",
    runtimeNetworkLaneId: "prod",
  }));
  // Journals made before this page opened (an earlier run, a reload): a status
  // read of the scope shown opens them, so its answer says they exist. A read
  // that fails says nothing; the preparation panel above still loads status.
  const [journalsRead, setJournalsRead] = useState(false);
  // The account's pairing folder as this page last heard it: one folder for
  // every scope, so a refusal after the scope changed still names it in full.
  const heardFolder = useRef("");
  useReread(async () => {
    const status = broker.nativeReplicaPreparationStatus;
    const scopeValid = isOpaqueId(scope.runtimeFamilyId) && isOpaqueId(scope.runtimeNetworkLaneId);
    if (journalsReady || journalsRead || !status || !scopeValid) {
      return undefined;
    }
    try {
      await status({ ...scope });
      setJournalsRead(true);
    } catch (failure) {
      if (refusedAsBusy(failure)) {
        return READ_REFUSED;
      }
    }
    return undefined;
  }, [broker, accountKey]);
  return (
    <section className="recovery-center replica-pairing" aria-labelledby="replica-pairing-title">
      <SectionTitle id="replica-pairing-title" eyebrow="READ-ONLY REPLICA PAIRING" heading="Compare two native hosts">
          Exchange candidate files, then compare both trusted screens. This records local comparison only: no signing, admission, active replica, backup coverage, or failover.
        </SectionTitle>
      <label>
        Pairing role
        <select
          value={scope.role}
          onChange={(event) => {
            const role = event.target.value === "source" ? "source" : "target";
            keepRole(accountKey, role);
            setScope({ ...scope, role });
          }}
        >
          <option value="target">Target: receive a read-only mirror</option>
          <option value="source">Source: join a target invitation</option>
        </select>
      </label>
      <label>
        Pairing runtime family
        <input
          maxLength={128}
          autoComplete="off"
          spellCheck={false}
          value={scope.runtimeFamilyId}
          onChange={(event) => setScope({ ...scope, runtimeFamilyId: event.target.value })}
        />
      </label>
      <label>
        Pairing runtime lane
        <input
          maxLength={128}
          autoComplete="off"
          spellCheck={false}
          value={scope.runtimeNetworkLaneId}
          onChange={(event) => setScope({ ...scope, runtimeNetworkLaneId: event.target.value })}
        />
      </label>
      <small>
        Use the exact configured family and lane on both hosts. Native account bindings select the
        local service; a file&apos;s peer origin is never a local endpoint.
      </small>
      <PairingOperations
        key={JSON.stringify(scope)}
        broker={broker}
        accountKey={accountKey}
        sessionKey={sessionKey}
        scope={scope}
        journalsReady={journalsReady || journalsRead}
        heardFolder={heardFolder}
      />
    </section>
  );
}

function CandidateSummary({ view }: { view: Answer }) {
  return (
    <ul className="candidate-summary">
      <li>
        Runtime: {view.runtimeFamilyId} / {view.runtimeNetworkLaneId}
      </li>
      <li>Mode: read-only mirror</li>
      <li>Stores: {storeText(view.stores)}</li>
      <li>Pairing expires: {secondsText(Number(view.pairingExpiresAt))}</li>
      <li>Replica expires: {secondsText(Number(view.replicaExpiresAt))}</li>
    </ul>
  );
}

// Said of a pairing chosen once it is over that left no approval to open.
export function nothingLeft(pairing: Answer): string {
  return pairing.state === "cancelled"
    ? "This pairing was cancelled on this computer, so it has no approval or exchange to open."
    : "This pairing ended before this computer recorded its comparison, so it has no approval or exchange to open.";
}

export function pairingLabel(pairing: Answer, now: number): string {
  if (pairing.state === "cancelled") {
    return "Cancelled locally";
  }
  if (pairing.expired === true || Number(pairing.pairingExpiresAt) * 1000 <= now) {
    return "Expired";
  }
  if (pairing.state === "confirmed") {
    return "Local comparison recorded only";
  }
  return pairing.state === "reviewing" ? "Awaiting comparison" : "Candidate only";
}

// An entry of "Local pairing": its label and when the pairing ends, which
// both computers hold alike (the source's end is the target's), in local time.
export function pairingEntry(pairing: Answer, now: number): string {
  return endingEntry(pairingLabel(pairing, now), Number(pairing.pairingExpiresAt) * 1000, now, pairing.pairingExpiresAt);
}

// Newest first by the pairing's end, the same order on both computers; a
// pairing's own numbering on this one only would differ from the other's.
export function newestFirst(pairings: Answer[]): Answer[] {
  return newestByEnd(
    pairings,
    (pairing) => Number(pairing.pairingExpiresAt),
    (pairing) => String(pairing.handle),
  );
}

const sameList = (left: unknown, right: unknown) =>
  Array.isArray(left) &&
  Array.isArray(right) &&
  left.length === right.length &&
  left.every((entry, index) => entry === right[index]);

function PairingOperations({
  broker,
  accountKey,
  sessionKey,
  scope,
  journalsReady,
  heardFolder,
}: {
  broker: Adapter;
  accountKey: string;
  sessionKey: number;
  scope: Scope;
  journalsReady: boolean;
  heardFolder: { current: string };
}) {
  const { busy, press, shown: mounted } = usePress();
  const [files, setFiles] = useState<string[] | null>(null);
  const [folder, setFolder] = useState("");
  // The pairing folder's entries of any name as of its last listing.
  const [entries, setEntries] = useState(0);
  const [selectedFile, setSelectedFile] = useState("");
  const [peer, setPeer] = useState<Answer | null>(null);
  // Whether the previewed file was still in time when its preview answered.
  const [peerInTime, setPeerInTime] = useState(false);
  const [pairings, setPairings] = useState<Answer[] | null>(null);
  const [selectedPairing, setSelectedPairing] = useState("");
  const [review, setReview] = useState<Answer | null>(null);
  const [fingerprint, setFingerprint] = useState("");
  const [startPhrase, setStartPhrase] = useState("");
  const [retirePhrase, setRetirePhrase] = useState("");
  const [days, setDays] = useState("30");
  const [stores, setStores] = useState<string[]>(["profiles"]);
  const [outcomeUnknown, setOutcomeUnknown] = useState(false);
  const [pairingsLoaded, setPairingsLoaded] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [errorInFiles, setErrorInFiles] = useState(false);
  // The path of the folder a folder action was refused in ("" when none has
  // named it yet), or null when the failure shown was not such a refusal.
  const [refusedFolder, setRefusedFolder] = useState<string | null>(null);
  const [exported, setExported] = useState("");
  // This account's approval folder, prepared with the pairing folder so that
  // the other computer's approval can be carried in before this one approves,
  // and its entries of any name.
  const [approvalFolder, setApprovalFolder] = useState("");
  const [approvalFiles, setApprovalFiles] = useState(0);
  // Names this group listed or exported already: a load picks a new file only
  // when it is the one name not among them.
  const seen = useRef(new Set<string>());
  const now = useDeadlineClock(true);

  const action = broker.nativeReplicaPairing;
  const target = scope.role === "target";
  const scopeValid = isOpaqueId(scope.runtimeFamilyId) && isOpaqueId(scope.runtimeNetworkLaneId);
  const file = files && selectedFile !== "" ? files[Number(selectedFile)] : undefined;
  const pairing = pairings && selectedPairing !== "" ? pairings[Number(selectedPairing)] : undefined;
  const future = (seconds: unknown) => Number(seconds) * 1000 > now;
  const peerMatches =
    peer !== null &&
    peer.runtimeFamilyId === scope.runtimeFamilyId &&
    peer.runtimeNetworkLaneId === scope.runtimeNetworkLaneId &&
    peer.role !== scope.role;
  const peerUsable = peerMatches && future(peer.pairingExpiresAt) && future(peer.replicaExpiresAt);
  // A file in time when previewed whose pairing then ended under it: nothing
  // is wrong with the file, so the preview goes quiet and the time left says
  // that the pairing ended.
  const peerEnded = peerMatches && peerInTime && !peerUsable;
  const live = (entry: Answer | undefined) =>
    entry !== undefined && entry.state !== "cancelled" && entry.expired !== true && future(entry.pairingExpiresAt);
  const selectedLive = live(pairing);
  const reviewLive = review !== null && future(review.pairingExpiresAt) && future(review.replicaExpiresAt);
  const liveExists = (pairings ?? []).some((entry) => live(entry));
  // A live pairing this panel is not working on: the one a second start or
  // join would collide with, and the reason the press is off.
  const liveElsewhere = liveExists && !selectedLive && !reviewLive;
  const mayStartOrJoin = pairingsLoaded && !outcomeUnknown && !liveExists;
  const lifetimeValid = DAYS.test(days) && Number(days) >= 1 && Number(days) <= 90;

  // A review must match this scope and, after a join or an import, the file
  // the user previewed.
  const checkReview = (view: Answer, kind: string) => {
    const matchesScope =
      view.runtimeFamilyId === scope.runtimeFamilyId &&
      view.runtimeNetworkLaneId === scope.runtimeNetworkLaneId &&
      view.localRole === scope.role;
    if (!matchesScope) {
      throw new Error("review outside the scope");
    }
    if (kind === "join_target" || kind === "import") {
      const otherOrigin = scope.role === "source" ? view.targetOrigin : view.sourceOrigin;
      const matchesPeer =
        peer !== null &&
        otherOrigin === peer.origin &&
        view.replicaExpiresAt === peer.replicaExpiresAt &&
        view.pairingExpiresAt === peer.pairingExpiresAt &&
        sameList(view.stores, peer.stores);
      if (!matchesPeer) {
        throw new Error("review differs from the previewed file");
      }
    }
  };

  const showPeer = (view: Answer) => {
    const at = Date.now();
    setPeer(view);
    setPeerInTime(Number(view.pairingExpiresAt) * 1000 > at && Number(view.replicaExpiresAt) * 1000 > at);
  };

  // `written`: by a start or a join, in its own press.
  const showExported = (path: string, written = false) => {
    seen.current.add(lastSegment(path));
    heardFolder.current = path.slice(0, path.lastIndexOf("/"));
    setExported(path);
    setStatus(
      written
        ? writtenToCarry(scope.role)
        : "Candidate file exported. Copy it to the other account's native pairing folder, then load files there.",
    );
  };

  // The pairing just started, joined or reviewed takes its place in the list,
  // replacing its older entry, and is chosen.
  const putInPlace = (summary: Answer) => {
    const rest = (pairings ?? []).filter((entry) => entry.handle !== summary.handle);
    const ordered = newestFirst([summary, ...rest]);
    setPairings(ordered);
    setSelectedPairing(String(ordered.indexOf(summary)));
  };

  const operate = (request: Answer) => {
    const kind = String(request.action);
    if (!action) {
      return;
    }
    if ((kind === "begin_target" || kind === "join_target") && !mayStartOrJoin) {
      return;
    }
    void press(async () => {
      setError("");
      setRefusedFolder(null);
      setStatus("");
      setExported("");
      if (kind === "list") {
        setPairingsLoaded(false);
      }
      if (kind === "retire_expired") {
        setPairingsLoaded(false);
        setPairings(null);
        setSelectedPairing("");
        setPeer(null);
      }
      // A load of the pairings keeps an open review whose pairing it lists live.
      if (kind !== "export" && kind !== "list_files" && kind !== "prepare_files" && kind !== "list") {
        setReview(null);
        setFingerprint("");
      }
      if (kind === "list_files" || kind === "prepare_files" || kind === "preview_file") {
        setPeer(null);
      }
      try {
        checkReplicaPairingRequest(request);
        const answer = checkReplicaPairingAnswer(await action(request, accountKey), request) as Answer;
        if (!mounted.current) {
          return;
        }
        let carried: string | undefined;
        switch (answer.state) {
          case "files": {
            const names = answer.files as string[];
            carried = kind === "list_files" ? onlyUnseen(names, seen.current) : undefined;
            names.forEach((name) => seen.current.add(name));
            setFiles(names);
            setFolder(String(answer.directory));
            setEntries(Number(answer.entries));
            heardFolder.current = String(answer.directory);
            setSelectedFile(carried === undefined ? "" : String(names.indexOf(carried)));
            break;
          }
          case "preview":
            showPeer(answer.preview as Answer);
            break;
          case "candidates": {
            const listed = newestFirst(answer.candidates as Answer[]);
            const kept = review === null ? -1 : listed.findIndex((entry) => entry.handle === review.handle && live(entry));
            if (kept < 0) {
              setReview(null);
              setFingerprint("");
            }
            setPairings(listed);
            setSelectedPairing(kept < 0 ? "" : String(kept));
            setOutcomeUnknown(false);
            setPairingsLoaded(true);
            break;
          }
          case "started":
            putInPlace(answer.candidate as Answer);
            break;
          case "review":
          case "comparison_recorded": {
            const view = answer.review as Answer;
            checkReview(view, kind);
            setReview(view);
            putInPlace({
              handle: view.handle,
              state: view.comparisonRecorded === true ? "confirmed" : "reviewing",
              localRole: view.localRole,
              pairingExpiresAt: view.pairingExpiresAt,
              expired: Number(view.pairingExpiresAt) * 1000 <= Date.now(),
            });
            break;
          }
          case "exported":
            showExported(String(answer.path));
            break;
          case "cancelled":
            setPairings(null);
            setPairingsLoaded(false);
            setSelectedPairing("");
            setPeer(null);
            setStatus("Cancelled locally only. The other host and copied files are not cancelled or erased.");
            break;
          case "retired":
            setStatus(
              `Retired ${answer.count} expired local pairing record(s). Load pairings again. Carrier files were not removed and approvals were not revoked.`,
            );
            break;
        }
        // A start or a join is always followed by carrying this computer's
        // candidate to the other: it is exported in the same press. The start
        // or join stands whatever the export answers; a failed export says so
        // and leaves its press for another try.
        if (kind === "begin_target" || kind === "join_target") {
          const handle = answer.state === "started" ? (answer.candidate as Answer).handle : (answer.review as Answer).handle;
          const exporting = scoped({ action: "export", handle });
          try {
            checkReplicaPairingRequest(exporting);
            const written = checkReplicaPairingAnswer(await action(exporting, accountKey), exporting) as Answer;
            if (mounted.current) {
              showExported(String(written.path), true);
            }
          } catch (failure) {
            if (mounted.current) {
              const folderBusy = isCarrierFolderBusy(failure);
              setError(folderBusy ? CARRIER_FOLDER_BUSY : PAIRING_FAILED);
              setRefusedFolder(folderBusy || refusedAsBusy(failure) ? null : heardFolder.current);
            }
          }
        }
        // The approval folder is prepared beside the pairing folder, outside
        // the five minutes. Where that fails the exchange prepares it as it
        // opens, as before, so nothing is said of it here.
        const approvals = broker.nativeReplicaExchange;
        if (kind === "prepare_files" && approvals && scopeValid) {
          const preparing = { action: "prepare_files", scope: { ...scope } };
          const prepared = await Promise.resolve()
            .then(() => {
              checkReplicaExchangeRequest(preparing);
              return approvals(preparing, accountKey);
            })
            .then((answer) => checkReplicaExchangeAnswer(answer, preparing) as Answer)
            .catch(() => null);
          if (mounted.current) {
            setApprovalFolder(prepared === null ? "" : String(prepared.directory));
            setApprovalFiles(prepared === null ? 0 : prepared.entries);
          }
        }
        if (carried !== undefined) {
          // The one file just carried in is previewed in the same press. A file
          // of this computer's own role is its own export (after a reload the
          // page no longer knows the names it wrote): the other computer's file
          // always has the other role, so that one is never picked. A file the
          // preview cannot read is left for the person to choose and preview;
          // one refused for a clock is said, as pressing again cannot help.
          const previewing = { action: "preview_file", fileName: carried };
          checkReplicaPairingRequest(previewing);
          let clock: string | null = null;
          const previewed = await Promise.resolve()
            .then(() => action(previewing, accountKey))
            .then((answer) => (checkReplicaPairingAnswer(answer, previewing) as Answer).preview as Answer)
            .catch((failure: unknown) => {
              clock = clockRefusal(failure);
              return null;
            });
          if (!mounted.current) {
            return;
          }
          if (clock !== null) {
            setError(clock);
            setErrorInFiles(true);
          }
          if (previewed === null || previewed.role === scope.role) {
            setSelectedFile("");
          } else {
            showPeer(previewed);
          }
        }
      } catch (failure) {
        if (!mounted.current) {
          return;
        }
        const hubShared = failureText(failure) === HUB_SHARED;
        const folderBusy = isCarrierFolderBusy(failure);
        setReview(null);
        setFingerprint("");
        setPeer(null);
        const startOrJoin = kind === "begin_target" || kind === "join_target";
        if (startOrJoin) {
          setOutcomeUnknown(true);
          setPairingsLoaded(false);
        }
        const clock = clockRefusal(failure);
        setError(
          clock ??
            (hubShared
              ? NEEDS_APART
              : folderBusy
                ? CARRIER_FOLDER_BUSY
                : startOrJoin
                  ? START_OR_JOIN_FAILED
                  : PAIRING_FAILED),
        );
        setErrorInFiles(FILE_EXCHANGE.includes(kind));
        // Refused beside another operation or for a clock, nothing was the folder's.
        const folderMay =
          FOLDER_ACTIONS.includes(kind) && !hubShared && !folderBusy && clock === null && !refusedAsBusy(failure);
        setRefusedFolder(folderMay ? heardFolder.current : null);
      } finally {
        if (mounted.current) {
          setStartPhrase("");
          setRetirePhrase("");
        }
      }
    });
  };

  const scoped = (extra: Answer) => ({ ...extra, scope: { ...scope } });
  const startPhraseWanted = target ? REPLICA_PHRASES.beginTarget : REPLICA_PHRASES.joinTarget;
  const startEnabled = target
    ? !busy &&
      !!action &&
      scopeValid &&
      mayStartOrJoin &&
      startPhrase === REPLICA_PHRASES.beginTarget &&
      stores.length > 0 &&
      lifetimeValid
    : !busy && !!action && scopeValid && mayStartOrJoin && peerUsable && startPhrase === REPLICA_PHRASES.joinTarget;

  const start = () => {
    if (target) {
      void operate({
        action: "begin_target",
        runtimeFamilyId: scope.runtimeFamilyId,
        runtimeNetworkLaneId: scope.runtimeNetworkLaneId,
        stores: [...stores],
        replicaExpiresAt: Math.floor(Date.now() / 1000) + Number(days) * 86400,
        confirmation: startPhrase,
      });
    } else if (peer && file) {
      void operate({
        action: "join_target",
        fileName: file,
        candidateDigest: peer.candidateDigest,
        confirmation: startPhrase,
      });
    }
  };

  const fingerprintTyped = fingerprint !== "";
  const compared = typedFingerprint(fingerprint);
  const fingerprintMatches = review !== null && compared === review.fingerprint;
  // The pairing's own end: of the review, else the selected pairing, else the
  // previewed peer's (the source sees the window running before it joins).
  const held =
    review ?? (pairing?.state === "cancelled" ? undefined : pairing) ?? (peerUsable || peerEnded ? peer : undefined);
  const pairingDeadline = held ? Number(held.pairingExpiresAt) * 1000 : null;
  // The pairing whose approval opens below: the reviewed one once its
  // comparison is recorded, or a confirmed one chosen past its end, whose review
  // no longer loads but whose approval's journal still says what comes next
  // (on a page opened anew after the end).
  const approving =
    review?.comparisonRecorded === true
      ? review
      : review === null && pairing?.state === "confirmed" && !selectedLive
        ? pairing
        : undefined;

  // A pairing chosen past its end that opens nothing below, and why.
  const leftNothing =
    pairing && review === null && !selectedLive && approving === undefined ? nothingLeft(pairing) : "";

  const refusal = error && refusedFolder !== null ? <p>{carrierFolderRefused("pairing", refusedFolder)}</p> : null;

  return (
    <div role="group" aria-label="Pairing operations" aria-busy={busy}>
      {action ? null : <p>Native file pairing is unavailable on this host.</p>}
      <TimeLeft
        label="Time left in this pairing"
        deadline={pairingDeadline}
        now={now}
        saidBelow={approving !== undefined}
      />
      <div className="recovery-task-grid">
        <div className="recovery-task">
          <h3>1. Prepare the file exchange</h3>
          <p>
            Prepare this account&apos;s file folder separately from journal initialization. Use the
            Recovery preparation panel for explicit initial journal setup. A failed read never
            initializes or repairs journals.
          </p>
          <div className="actions">
            <button
              type="button"
              className="quiet"
              disabled={busy || !action || !journalsReady}
              onClick={() => operate({ action: "prepare_files" })}
            >
              Prepare pairing folder
            </button>
            <button
              type="button"
              className="quiet"
              disabled={busy || !action || !journalsReady}
              onClick={() => operate({ action: "list_files" })}
            >
              Load pairing files
            </button>
            <button
              type="button"
              className="quiet"
              disabled={busy || !action || !scopeValid || !journalsReady}
              onClick={() => operate(scoped({ action: "list" }))}
            >
              Load pairings
            </button>
          </div>
          {action && !journalsReady ? <p role="status">{JOURNALS_FIRST}</p> : null}
          {errorInFiles ? <ErrorLine text={error} /> : null}
          {errorInFiles ? refusal : null}
          {folder ? <FolderPath label="Native pairing folder" path={folder} /> : null}
          {folder && files ? <StatusLine text={carrierFolderFilling("pairing", entries)} /> : null}
          {approvalFolder ? (
            <>
              <FolderPath label="Native approval folder" path={approvalFolder} />
              <StatusLine text={carrierFolderFilling("approval", approvalFiles)} />
              <p>{APPROVAL_FOLDER_AHEAD}</p>
            </>
          ) : null}
          {files && files.length === 0 ? (
            <p>No candidate files found. Copy the other host&apos;s exported file into this folder.</p>
          ) : null}
          {files && files.length > 0 ? (
            <>
              <NumberedChoice
                label="Incoming candidate file"
                none="Choose a file"
                word="File"
                labels={files}
                value={selectedFile}
                disabled={busy}
                onChange={(value) => {
                  setSelectedFile(value);
                  setPeer(null);
                  setStartPhrase("");
                  setReview(null);
                  setFingerprint("");
                  setStatus("");
                  setError("");
                  setExported("");
                }}
              />
              <button
                type="button"
                className="quiet"
                disabled={busy || file === undefined}
                onClick={() => operate({ action: "preview_file", fileName: file })}
              >
                Preview selected file
              </button>
            </>
          ) : null}
          {peer ? (
            <div>
              <h4>Advertised peer candidate</h4>
              <p>Peer role: {roleText(peer.role)}</p>
              <p>Peer origin: {peer.origin}</p>
              <CandidateSummary view={peer} />
              {peerUsable || peerEnded ? null : (
                <p className="error" role="alert">
                  This file is expired, has the wrong role, or does not match the selected runtime
                  scope. It cannot be joined or imported here.
                </p>
              )}
            </div>
          ) : null}
        </div>
        <div className="recovery-task">
          <h3>2. {target ? "Start on the target" : "Join on the source"}</h3>
          {target ? (
            <>
              <p>
                Start here, export the target candidate below, and copy it to the source. Later
                import the returned source candidate into this same pairing.
              </p>
              <label>
                Replica lifetime in days
                <input
                  type="number"
                  min={1}
                  max={90}
                  step={1}
                  value={days}
                  disabled={busy}
                  onChange={(event) => {
                    setDays(event.target.value);
                    setStartPhrase("");
                  }}
                />
              </label>
              <fieldset>
                <legend>Read-only stores</legend>
                {Object.entries(STORE_LABELS).map(([name, label]) => (
                  <label key={name} className="check">
                    <input
                      type="checkbox"
                      disabled={busy}
                      checked={stores.includes(name)}
                      onChange={(event) => {
                        setStores(
                          event.target.checked
                            ? [...stores.filter((store) => store !== name), name].sort()
                            : stores.filter((store) => store !== name),
                        );
                        setStartPhrase("");
                      }}
                    />
                    {label}
                  </label>
                ))}
              </fieldset>
            </>
          ) : (
            <p>
              Preview the target&apos;s incoming file first. Joining uses its exact advertised stores
              and expiry; native account authority selects your local source binding.
            </p>
          )}
          <p>{WINDOW_AHEAD}</p>
          <TypedConfirmation
            label="Pairing start or join confirmation"
            phrase={startPhraseWanted}
            value={startPhrase}
            onChange={setStartPhrase}
            disabled={busy || !action || !mayStartOrJoin}
          />
          <button type="button" className="approve" disabled={!startEnabled} onClick={start}>
            {target ? "Start target pairing" : "Join reviewed target"}
          </button>
          {!pairingsLoaded && !outcomeUnknown ? (
            <p role="status">Load pairings for this account and scope before starting or joining.</p>
          ) : null}
          {liveElsewhere ? (
            <p role="status">
              An unexpired local pairing already exists. Resume it, cancel it locally, or wait for
              expiry before creating another.
            </p>
          ) : null}
          {outcomeUnknown ? (
            <p role="status">
              Load pairings before retrying a start or join. Do not create another candidate to
              resolve an unknown outcome.
            </p>
          ) : null}
        </div>
        <div className="recovery-task">
          <h3>3. Resume and exchange</h3>
          {pairings && pairings.length === 0 ? <p>No local pairings in this scope.</p> : null}
          {pairings && pairings.length > 0 ? (
            <NumberedChoice
              label="Local pairing"
              none="Choose a pairing"
              word="Pairing"
              labels={pairings.map((entry) => pairingEntry(entry, now))}
              value={selectedPairing}
              disabled={busy}
              onChange={(value) => {
                setSelectedPairing(value);
                setReview(null);
                setFingerprint("");
                setStatus("");
                setError("");
                setExported("");
              }}
            />
          ) : null}
          {pairing ? (
            <>
              <p>Pairing expiry: {secondsText(Number(pairing.pairingExpiresAt))}</p>
              <StatusLine text={leftNothing} />
              <div className="actions">
                <button
                  type="button"
                  className="quiet"
                  disabled={busy || !selectedLive}
                  onClick={() => operate(scoped({ action: "export", handle: pairing.handle }))}
                >
                  Export selected candidate
                </button>
                <button
                  type="button"
                  className="quiet"
                  disabled={busy || !selectedLive}
                  onClick={() => operate(scoped({ action: "review", handle: pairing.handle }))}
                >
                  Review selected pairing
                </button>
                <button
                  type="button"
                  className="reject"
                  disabled={busy || pairing.state === "cancelled"}
                  onClick={() => operate(scoped({ action: "cancel", handle: pairing.handle }))}
                >
                  Cancel selected pairing locally
                </button>
                {target ? (
                  <button
                    type="button"
                    className="approve"
                    disabled={busy || !selectedLive || !peerUsable || file === undefined}
                    onClick={() =>
                      operate(
                        scoped({
                          action: "import",
                          handle: pairing.handle,
                          fileName: file,
                          candidateDigest: peer?.candidateDigest,
                        }),
                      )
                    }
                  >
                    Import reviewed source candidate
                  </button>
                ) : null}
              </div>
            </>
          ) : null}
          <h4>Retire expired local records</h4>
          <p>
            Only expired records for this exact account and runtime binding can be retired. Live
            records and security floors are preserved. This does not remove carrier files or
            revoke approvals.
          </p>
          <GuardedButton
            label="Expired pairing retirement confirmation"
            phrase={REPLICA_PHRASES.retireExpired}
            value={retirePhrase}
            onChange={setRetirePhrase}
            disabled={busy || !action || !scopeValid}
            kind="reject"
            text="Retire expired local pairings"
            onClick={() => operate(scoped({ action: "retire_expired", confirmation: retirePhrase }))}
          />
        </div>
      </div>
      {review ? (
        <div className="recovery-task">
          <h3>4. Compare both trusted screens</h3>
          <p>Source origin: {review.sourceOrigin}</p>
          <p>Target origin: {review.targetOrigin}</p>
          <CandidateSummary view={review} />
          <p>Full 256-bit comparison fingerprint</p>
          <code className="fingerprint">{fingerprintGroups(String(review.fingerprint))}</code>
          <p>
            On each host, independently read the other trusted screen and enter all 64 hexadecimal
            characters, with or without the spaces between the groups. Do not copy this
            screen&apos;s own fingerprint or use a value from a candidate file as evidence.
          </p>
          {review.comparisonRecorded === true ? (
            <p role="status">
              Local comparison recorded. The other host must confirm independently. No signing or
              admission has occurred.
            </p>
          ) : null}
          <label>
            Fingerprint independently read from the other trusted screen
            <input
              maxLength={GROUPED_LENGTH}
              autoComplete="off"
              spellCheck={false}
              value={fingerprint}
              disabled={busy || review.comparisonRecorded === true}
              onChange={(event) => setFingerprint(event.target.value)}
            />
          </label>
          {fingerprintTyped && !fingerprintMatches ? (
            <p className="error" role="alert">
              Fingerprints do not match. Do not confirm; check both trusted hosts.
            </p>
          ) : null}
          <div className="actions">
            {review.comparisonRecorded === true ? null : (
              <button
                type="button"
                className="approve"
                disabled={busy || !reviewLive || !isHexDigest(compared) || !fingerprintMatches}
                onClick={() =>
                  operate(
                    scoped({
                      action: "confirm",
                      handle: review.handle,
                      displayedFingerprint: review.fingerprint,
                      independentlyCompared: compared,
                    }),
                  )
                }
              >
                Confirm independent comparison
              </button>
            )}
            <button
              type="button"
              className="quiet"
              disabled={busy || !reviewLive}
              onClick={() => operate(scoped({ action: "export", handle: review.handle }))}
            >
              Export reviewed candidate
            </button>
            <button
              type="button"
              className="reject"
              disabled={busy}
              onClick={() => operate(scoped({ action: "cancel", handle: review.handle }))}
            >
              Cancel reviewed pairing locally
            </button>
          </div>
        </div>
      ) : null}
      {approving ? (
        <ReplicaApprovalPanel
          key={JSON.stringify([accountKey, sessionKey, scope.role, scope.runtimeFamilyId, scope.runtimeNetworkLaneId, approving.handle])}
          broker={broker}
          accountKey={accountKey}
          sessionKey={sessionKey}
          scope={scope}
          peerConsentId={approving.handle}
          pairingDeadline={Number(approving.pairingExpiresAt) * 1000}
          approvalFolderPrepared={approvalFolder !== ""}
          approvalFolder={approvalFolder}
          pairingEnds={(pairings ?? []).map((entry) => Number(entry.pairingExpiresAt) * 1000)}
        />
      ) : null}
      {busy ? <p role="status">Waiting for the native pairing operation.</p> : null}
      {errorInFiles ? null : <ErrorLine text={error} />}
      {errorInFiles ? null : refusal}
      <StatusLine text={status} />
      {exported ? <FolderPath label="Exported candidate file" path={exported} /> : null}
    </div>
  );
}
