// Swaps local approvals with the other host as files, previews the other
// host's approval and asks once for an inactive read-only preparation. An
// unknown outcome is reconciled by retrying the same retained request, never
// by a new one.

import { secondsText } from "../display";
import { useEffect, useRef, useState } from "react";
import { refusedAsBusy } from "../guardedCalls";
import type { Adapter, Answer } from "../model";
import { useDeadlineClock, useOperationFrame } from "../operationFrame";
import { checkReplicaExchangeAnswer, checkReplicaExchangeRequest, REPLICA_PHRASES } from "../replicaChecks";
import { ErrorLine, GuardedButton, NumberedChoice, SectionTitle, StatusLine } from "../sections/parts";
import type { ReplicaRole } from "../validation";
import {
  aloneIsOfNoUse,
  APPROVALS_TIME_LEFT,
  approvedAtEnd,
  earliestDeadline,
  FolderPath,
  otherSide,
  ranOut,
  TimeLeft,
} from "./pairingWindow";
import {
  CARRIER_FOLDER_BUSY,
  carrierFolderFilling,
  carrierFolderRefused,
  clockRefusal,
  fileRefusal,
  isCarrierFolderBusy,
  roleText,
  storeText,
  type ReplicaScope,
} from "./replicaText";

const PREPARE = REPLICA_PHRASES.prepare;
const RETRY = REPLICA_PHRASES.retryRetained;
const PREPARE_FAILED =
  "Preparation outcome unknown or denied. It may have been reserved or sent. Reconcile preparation status and refresh its receipt first. Do not create a replacement or sign again. Any retained retry requires a fresh list selection and explicit confirmation.";
const FAILED =
  "Approval file or retained operation unavailable, changed, expired, malformed, or denied. Nothing is automatically initialized, repaired, or retried.";
const STATUS_LINK = "#replica-preparation-title";
// The actions that list or write the approval folder: a refusal of one may be
// the folder's, which a person must put right by hand.
const FOLDER_ACTIONS = ["prepare_files", "list_files", "export_approval"];
// Each computer prepares with the other's approval beside its own: the
// target's is carried to the source, which prepares first, and the source's
// back to the target, which prepares after it.
export const EXPORTED_TARGET =
  "Carry this file into the source's approval folder: the source prepares with it. Then carry the source's approval file back into this approval folder (the rpcf_….corvanthel-replica.json file the source's screen names as its exported approval once it approves) and load approval files: it is previewed, and this computer prepares too.";
export const EXPORTED_SOURCE =
  "Carry this file into the target's approval folder once this computer has prepared: the target prepares with it.";
// Said after the opening failed to write the approval just made here, until
// an export writes it: nothing writes it again unasked.
export function notWritten(folderRefused: boolean): string {
  return folderRefused
    ? "This computer's approval was not written into the approval folder. Once the folder is put right, export it with Export local approval."
    : "This computer's approval was not written into the approval folder. Export it with Export local approval.";
}

// Said of the approval folder listed once the pairing has ended: a listing
// that names no pairing, so no file in it is refused or used.
export function listedAtEnd(carriers: number): string {
  const held = carriers === 1 ? "1 carrier file" : `${carriers} carrier files`;
  return `The approval folder holds ${held}. The pairing has ended, so none of them is previewed or prepared with any more.`;
}

// Said once the pairing has ended after this computer's preparation. It
// stands only beside the other computer's, which this one cannot see, so the
// sentence says what comes next either way.
export function preparedAtEnd(observation: string, role: ReplicaRole): string {
  const made =
    observation === ""
      ? "The pairing has ended after this computer's preparation was attempted, whose outcome may be unknown."
      : `The pairing has ended after this computer's preparation (local observation: ${observation}).`;
  return `${made} If the ${otherSide(role)} prepared too, next load each computer's preparation status and refresh its receipt:`;
}

// The other way it may have gone, said after the way to the status.
export function unpreparedOtherAtEnd(role: ReplicaRole): string {
  const other = otherSide(role);
  return `If the ${other} did not prepare before the end, both computers start again: Start target pairing on the target, then join it on the source; ${aloneIsOfNoUse("this computer's preparation", `the ${other}'s`)}`;
}

// The same, with the way to the preparation's status.
export function PreparedAtEnd({ observation, scope }: { observation: string; scope: ReplicaScope }) {
  const where = `${scope.role} / ${scope.runtimeFamilyId} / ${scope.runtimeNetworkLaneId}`;
  return (
    <>
      {preparedAtEnd(observation, scope.role)} <a href={STATUS_LINK}>Native replica preparation status</a> for {where}.{" "}
      {unpreparedOtherAtEnd(scope.role)}
    </>
  );
}

// A preparation's observation: a prepared grant that already lapsed is
// reported as expired.
export function observedLifecycle(preparation: Answer, now = Date.now()): string {
  return preparation.lifecycle === "prepared" && preparation.expiresAt * 1000 <= now ? "expired" : preparation.lifecycle;
}

export function ReplicaExchangePanel({
  broker,
  accountKey,
  scope,
  peerConsentId,
  ceremony,
  deadline = null,
  exportAtOnce = false,
  folderPrepared = false,
  knownFolder = "",
  onPrepared,
  preparedBefore = null,
  retainedAtEnd,
}: {
  broker: Adapter;
  accountKey: string;
  scope: ReplicaScope;
  peerConsentId: string;
  ceremony: Answer;
  // The earlier of the pairing's end and the local approval intent's, in
  // milliseconds; a previewed peer approval's own deadline counts too.
  deadline?: number | null;
  // The approval was just made here: its file is written as the panel opens.
  exportAtOnce?: boolean;
  // This page prepared the approval folder already: the opening lists it.
  folderPrepared?: boolean;
  // The approval folder's path as this page last heard it, named by a refused
  // folder's line before this panel's own listing has answered.
  knownFolder?: string;
  // Told once a preparation was attempted here (or found retained), with its
  // observation once one is known: the panel holding this one keeps it open
  // past the approval's own end, and hands it back to a remount.
  onPrepared?: (observation: string) => void;
  // What an earlier instance of this panel told through `onPrepared`.
  preparedBefore?: string | null;
  // Past the pairing's end, what the ceremony journal retains for this
  // approval, once it answered: the latest preparation's observation, or null
  // for none. It, not what this panel saw, says what comes next.
  retainedAtEnd?: string | null;
}) {
  const [files, setFiles] = useState<string[] | null>(null);
  const [folder, setFolder] = useState("");
  const [selectedFile, setSelectedFile] = useState("");
  const [preview, setPreview] = useState<Answer | null>(null);
  const [exported, setExported] = useState("");
  const [preparePhrase, setPreparePhrase] = useState("");
  const [retained, setRetained] = useState<Answer[] | null>(null);
  const [selectedRetained, setSelectedRetained] = useState("");
  const [retryPhrase, setRetryPhrase] = useState("");
  // One preparation per panel instance: only a fresh mount clears this.
  const [attempted, setAttempted] = useState(preparedBefore !== null);
  // The lifecycle the last preparation or retry answered, once one did.
  const [observation, setObservation] = useState(preparedBefore ?? "");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  // The path of the folder a folder action was refused in ("" when none has
  // named it yet), or null when the failure shown was not such a refusal.
  const [refusedFolder, setRefusedFolder] = useState<string | null>(null);
  // Set when the failure shown names a file to put right in the folder.
  const [fileNamed, setFileNamed] = useState(false);
  // The folder's entries of any name as of its last listing.
  const [listedCount, setListedCount] = useState(0);
  // Set once the opening failed to write this computer's approval, until an export does.
  const [unwritten, setUnwritten] = useState(false);
  // Kept past a failed listing, which clears the folder shown.
  const folderHeard = useRef("");
  // Set when the last load previewed none of the files it offers.
  const [noneAccepted, setNoneAccepted] = useState(false);
  // How many files the last listing holds besides those offered: this
  // computer's own and other pairings'.
  const [aside, setAside] = useState(0);
  const now = useDeadlineClock(true);
  const { busy, run, drop } = useOperationFrame();
  useEffect(() => drop, [broker, drop]);

  const action = broker.nativeReplicaExchange;
  const file = files && selectedFile !== "" ? files[Number(selectedFile)] : undefined;
  const record = retained && selectedRetained !== "" ? retained[Number(selectedRetained)] : undefined;
  const peer = { peerConsentId };
  const context = { scope, peer, localCeremony: ceremony };
  // Past the pairing's (or an approval's) end every press that needs the
  // pairing is off; the time left says why in one sentence.
  const over = ranOut(deadline, now);
  const previewLive = !!preview && preview.preparationExpiresAt * 1000 > now;
  const mayPrepare = previewLive && !!file && !attempted && !over;
  const grantLive = !!record && record.expiresAt * 1000 > now;
  const mayRetry = grantLive && record?.lifecycle === "unknown" && !over;
  const where = `${scope.role} / ${scope.runtimeFamilyId} / ${scope.runtimeNetworkLaneId}`;
  const source = scope.role === "source";
  // The preparation said at the end, if any.
  const endedAs = retainedAtEnd !== undefined ? retainedAtEnd : attempted ? observation : null;

  // `opening`: the folder prepared as the panel opens, with `exportAfter` the
  // local approval exported into it in the same operation.
  const operate = (request: Answer, { opening = false, exportAfter = false } = {}) => {
    const kind: string = request.action;
    const preparing = kind === "prepare" || kind === "retry_retained";
    // A file previewed by hand is named by its number should it be refused.
    const previewedNumber = kind === "preview_peer_approval" && files ? files.indexOf(request.fileName) + 1 : 0;
    if (
      !action ||
      (kind === "prepare" && !mayPrepare) ||
      (kind === "retry_retained" && (!mayRetry || request.operation !== record?.operation)) ||
      ((kind === "export_approval" || kind === "preview_peer_approval") && over)
    ) {
      return;
    }
    void run({
      start: () => {
        setError("");
        setRefusedFolder(null);
        setFileNamed(false);
        setStatus("");
        setPreparePhrase("");
        setRetryPhrase("");
        if (preparing) {
          setAttempted(true);
          setObservation("");
          onPrepared?.("");
        }
        if (preparing || kind === "list_retained") {
          setRetained(null);
          setSelectedRetained("");
        }
        // An export leaves the other computer's file and its preview as they are.
        if (kind !== "prepare" && kind !== "export_approval") {
          setPreview(null);
        }
        if (kind.endsWith("_files")) {
          setFiles(null);
          setSelectedFile("");
          setFolder("");
          setNoneAccepted(false);
          setAside(0);
        }
        if (kind === "export_approval" || exportAfter) {
          setExported("");
        }
      },
      step: async () => {
        checkReplicaExchangeRequest(request);
        const answer = checkReplicaExchangeAnswer(await action(request, accountKey), request) as Answer;
        const names: string[] = answer.state === "files" ? answer.files : [];
        if (answer.state === "files") {
          folderHeard.current = answer.directory;
        }
        let exportedPath: string | undefined = answer.state === "exported" ? answer.path : undefined;
        if (exportAfter) {
          const exporting = { action: "export_approval", ...context };
          checkReplicaExchangeRequest(exporting);
          exportedPath = (checkReplicaExchangeAnswer(await action(exporting, accountKey), exporting) as Answer).path;
        }
        // Offered and previewed: the files that may be the other computer's
        // approval of this pairing, newest first. The native listing tells
        // them by what each holds (this pairing's proposal, the other side,
        // the other computer's key), so files of other pairings and this
        // computer's own are never previewed, whatever their names or times.
        const incoming: Answer[] = answer.state === "files" ? answer.incoming : [];
        const offered = incoming.map((entry) => entry.name as string);
        // The opening and every load preview the offered files in turn until
        // the native preview accepts one: the other computer's approval of
        // this pairing. One refused for a passing reason (the hub away, a file
        // still being copied) is tried again by the next load. The pairing's
        // end is checked before each, as each takes its while.
        let carried: string | undefined;
        let previewed: Answer | undefined;
        let folderBusy = false;
        if (kind === "list_files" || opening) {
          for (const name of offered) {
            if (ranOut(deadline, Date.now())) {
              break;
            }
            const previewing = { action: "preview_peer_approval", ...context, fileName: name };
            checkReplicaExchangeRequest(previewing);
            try {
              previewed = (checkReplicaExchangeAnswer(await action(previewing, accountKey), previewing) as Answer)
                .preview as Answer;
            } catch (failure) {
              // Nothing was read beside another operation: the next load tries again.
              if (isCarrierFolderBusy(failure) || refusedAsBusy(failure)) {
                folderBusy = isCarrierFolderBusy(failure);
                break;
              }
              continue;
            }
            carried = name;
            break;
          }
        }
        return () => {
          switch (answer.state) {
            case "files":
              setFiles(offered);
              setFolder(answer.directory);
              setListedCount(answer.entries + (exportAfter && exportedPath !== undefined ? 1 : 0));
              if (carried !== undefined && previewed !== undefined) {
                setSelectedFile(String(offered.indexOf(carried)));
                setPreview(previewed);
              }
              setNoneAccepted(offered.length > 0 && carried === undefined && !folderBusy);
              setAside(names.length - offered.length);
              if (folderBusy) {
                setError(CARRIER_FOLDER_BUSY);
              }
              if (exportedPath !== undefined) {
                setExported(exportedPath);
                setUnwritten(false);
              }
              break;
            case "exported":
              setExported(answer.path);
              setUnwritten(false);
              break;
            case "preview":
              setPreview(answer.preview);
              setNoneAccepted(false);
              break;
            case "retained":
              setRetained(answer.preparations);
              if (answer.preparations.length > 0) {
                setAttempted(true);
                onPrepared?.(observation);
              }
              break;
            default: {
              const lifecycle = observedLifecycle(answer);
              setPreview(null);
              setObservation(lifecycle);
              onPrepared?.(lifecycle);
              setStatus(
                `Local preparation observation: ${lifecycle}. This is not an active replica. Load preparation status and refresh its receipt to reconcile.`,
              );
            }
          }
        };
      },
      fail: (failure) => {
        if (kind !== "export_approval") {
          setPreview(null);
        }
        if (exportAfter) {
          setUnwritten(true);
        }
        const folderBusy = isCarrierFolderBusy(failure);
        // A refusal that names the file a person must put right, and why, is
        // shown as it is; a preview chosen by hand and refused also says which
        // file by its number.
        const named = fileRefusal(failure);
        const refusedFile =
          previewedNumber > 0 ? `Approval file ${previewedNumber} was not previewed. ${named ?? FAILED}` : named;
        const clock = clockRefusal(failure);
        setError(clock ?? (folderBusy ? CARRIER_FOLDER_BUSY : preparing ? PREPARE_FAILED : (refusedFile ?? FAILED)));
        setFileNamed(named !== null);
        // Refused beside another operation or for a clock, nothing was read:
        // not the folder's. A file named says already what to put right in it.
        const folderMay = FOLDER_ACTIONS.includes(kind) && !folderBusy && clock === null && !refusedAsBusy(failure);
        setRefusedFolder(folderMay && named === null ? folderHeard.current || knownFolder : null);
      },
    });
  };

  // The folder is prepared as the panel opens, and the approval just made
  // here written into it, so nothing of this waits for a press inside the
  // pairing's five minutes; a folder this page prepared before is only listed,
  // as nothing removes one. Past the pairing's end nothing of it is previewed
  // or written, so the listing names no pairing: the native side has none to
  // check any more. The start waits a microtask so that a remount of the same
  // instance (development's double mount) drops the first start before it
  // sends.
  useEffect(() => {
    let open = true;
    void Promise.resolve().then(() => {
      if (open) {
        const ended = ranOut(deadline, Date.now());
        operate(
          { action: folderPrepared ? "list_files" : "prepare_files", scope, ...(ended ? {} : { peer }) },
          { opening: true, exportAfter: exportAtOnce && !ended },
        );
      }
    });
    return () => {
      open = false;
    };
  }, []);

  const quiet = (label: string, request: Answer) => (
    <button type="button" className="quiet" disabled={busy || !action} onClick={() => operate(request)}>
      {label}
    </button>
  );

  return (
    <section className="replica-pairing recovery-center" aria-labelledby="replica-exchange-title" aria-busy={busy}>
      <SectionTitle id="replica-exchange-title" heading="Exchange approvals and prepare">
        Use this selected local approval and the independently confirmed peer. Approval files are separate from pairing
        candidate files; raw approvals, signatures, and keys remain native-only.
      </SectionTitle>
      {/* Past the end nothing is carried, loaded or prepared for this pairing:
          its steps and presses go, and what still serves stays below. */}
      {over ? null : (
        <>
          <p>
            1. The approval folder is prepared as this panel opens, and an approval made here is written into it at
            once. This does not initialize or repair journals.
          </p>
          <div className="actions">
            {quiet("Prepare approval folder", { action: "prepare_files", scope, peer })}
            {quiet("Load approval files", { action: "list_files", scope, peer })}
            {quiet("Export local approval", { action: "export_approval", ...context })}
          </div>
        </>
      )}
      {action ? null : <p>Native approval exchange is unavailable on this host.</p>}
      <TimeLeft
        label={APPROVALS_TIME_LEFT}
        deadline={earliestDeadline(deadline ?? undefined, preview ? preview.preparationExpiresAt * 1000 : undefined)}
        now={now}
        ended={endedAs === null ? approvedAtEnd(scope.role) : <PreparedAtEnd observation={endedAs} scope={scope} />}
      />
      {folder ? <FolderPath label="Approval folder" path={folder} /> : null}
      {folder && files && over ? <p role="status">{listedAtEnd(files.length + aside)}</p> : null}
      {folder ? <StatusLine text={carrierFolderFilling("approval", listedCount)} /> : null}
      {exported && !over ? (
        <>
          <FolderPath label="Exported approval" path={exported} />
          <p>{source ? EXPORTED_SOURCE : EXPORTED_TARGET}</p>
        </>
      ) : null}
      {over ? null : (
        <p>
          2. Copy the {source ? "target" : "source"}&apos;s approval file into this approval folder and load approval
          files: its approval for this pairing is previewed, whatever files of earlier pairings the folder holds (one
          already there as this panel opened is previewed with no press). Native verification checks the opposite
          role and exact confirmed proposal.
        </p>
      )}
      {!over && files?.length === 0 ? (
        <p>
          {aside > 0
            ? `No approval file from the ${source ? "target" : "source"} for this pairing in this folder yet; this computer's own and those of other pairings stay there and are not offered.`
            : "No approval files in this folder."}
        </p>
      ) : null}
      {noneAccepted && !over ? (
        <p role="status">
          No file has been previewed as the {source ? "target" : "source"}&apos;s approval for this pairing yet.
        </p>
      ) : null}
      {!over && files?.length ? (
        <>
          <NumberedChoice
            label="Incoming approval file"
            none="Choose an approval file"
            word="Approval file"
            labels={files.map(() => "")}
            value={selectedFile}
            disabled={busy}
            onChange={(value) => {
              setSelectedFile(value);
              setPreview(null);
              setPreparePhrase("");
              setError("");
            }}
          />
          <button
            type="button"
            className="quiet"
            disabled={busy || !file}
            onClick={() => operate({ action: "preview_peer_approval", ...context, fileName: file })}
          >
            Preview peer approval
          </button>
        </>
      ) : null}
      {preview && !over ? (
        <div className="recovery-task">
          <h3>Verified peer approval</h3>
          <p>
            Peer role: {roleText(preview.role)}. Source: {preview.sourceOrigin}. Target: {preview.targetOrigin}.
          </p>
          <p>Read-only mirror. Stores: {storeText(preview.stores)}.</p>
          <p>Prepare before: {secondsText(preview.preparationExpiresAt)}</p>
          <p>Requested replica expiry: {secondsText(preview.replicaExpiresAt)}</p>
          <p>
            The shorter preparation deadline is a display-only limit, not authorization. No private keys or protected
            writes are included.
          </p>
          {previewLive ? null : (
            <p role="status">Preparation deadline expired. This preview cannot be used to prepare.</p>
          )}
          <GuardedButton
            label="Read-only preparation confirmation"
            phrase={PREPARE}
            before="3. Type "
            after=" to request inactive preparation once. This does not activate replication, backup coverage, or failover."
            value={preparePhrase}
            onChange={setPreparePhrase}
            disabled={busy}
            blocked={!mayPrepare}
            kind="approve"
            text="Prepare inactive replica"
            onClick={() =>
              operate({
                action: "prepare",
                ...context,
                fileName: file,
                previewDigest: preview.previewDigest,
                confirmation: preparePhrase,
              })
            }
          />
        </div>
      ) : null}
      {attempted ? (
        <p role="status">
          Preparation was attempted. Use <a href={STATUS_LINK}>Native replica preparation status</a> to load status and
          refresh the receipt for {where}; loading files does not enable another attempt.
        </p>
      ) : null}
      <div className="recovery-task">
        <h3>Reconcile a retained preparation</h3>
        <p>
          First <a href={STATUS_LINK}>load preparation status and refresh its receipt</a> for {where}. If the outcome
          remains unknown, load retained operations for this exact local approval.
        </p>
        {quiet("Load retained preparations", { action: "list_retained", scope, localCeremony: ceremony })}
        {retained?.length === 0 ? <p>No retained preparations for this local approval.</p> : null}
        {retained?.length ? (
          <NumberedChoice
            label="Retained preparation"
            none="Choose a retained preparation"
            word="Preparation"
            labels={retained.map((entry) => entry.lifecycle)}
            value={selectedRetained}
            disabled={busy}
            onChange={(value) => {
              setSelectedRetained(value);
              setRetryPhrase("");
              setError("");
            }}
          />
        ) : null}
        {record ? (
          <>
            <p>
              Recorded observation: {record.lifecycle}. Grant expiry: {secondsText(record.expiresAt)}.
            </p>
            <p>
              Grant expiry is not a retry deadline. Native code rechecks the same confirmed peer, account, both short
              approval deadlines, and pairing deadline. An unknown observation does not establish retry eligibility.
            </p>
            {record.lifecycle === "unknown" ? null : (
              <p role="status">Only unknown observations can be explicitly retried here.</p>
            )}
            {grantLive ? null : <p role="status">The grant has expired. Retry is unavailable.</p>}
            <GuardedButton
              label="Retained preparation retry confirmation"
              phrase={RETRY}
              after=" to retry the same retained request once. No replacement operation, new signature, or activation is requested."
              value={retryPhrase}
              onChange={setRetryPhrase}
              disabled={busy || !mayRetry}
              kind="approve"
              text="Retry retained preparation"
              onClick={() =>
                operate({ action: "retry_retained", ...context, operation: record.operation, confirmation: retryPhrase })
              }
            />
          </>
        ) : null}
      </div>
      {busy ? <p role="status">Waiting for the native approval exchange operation.</p> : null}
      <StatusLine text={status} />
      <ErrorLine text={error} />
      {error && refusedFolder !== null ? <p>{carrierFolderRefused("approval", refusedFolder)}</p> : null}
      {unwritten && !exported && !over ? <p role="status">{notWritten(error !== "" && (refusedFolder !== null || fileNamed))}</p> : null}
    </section>
  );
}
