// Moves the portable keys of one installation into another without a server
// holding key material: the same panel runs on both computers, and the user
// alternates between them through four numbered cards.

import { useContext, useState } from "react";
import { ErrorLine, TypedConfirmation } from "../sections/parts";
import type { Adapter, Answer } from "../model";
import { failureText, instantText } from "../display";
import { GuardedCallsContext } from "../guardedCalls";
import { useDeadlineClock } from "../operationFrame";
import { timestampMillis } from "../validation";
import { CarrierFramePlayer } from "./CarrierFramePlayer";
import { ranOut, TimeLeft } from "./pairingWindow";

export const FRAME_FORMAT = "corvanthel-lantrove-key-replication-frame-v1";
export const SOURCE_PHRASE = "I VERIFIED THE TARGET IMPORT";
const UNAVAILABLE = "Native Lantrove device transfer is unavailable";

// Once an invitation's time is over the native side has dropped its recipient,
// and every transfer sealed to it is refused: only a new invitation helps.
export const INVITATION_EXPIRED =
  "This invitation expired, so the target begins again: Cancel and erase recipient, then Begin receiving keys, and carry the new frames and comparison code to the source.";
export const TRANSFER_EXPIRED =
  "This transfer expired, so the target begins again: once it shows a new invitation, paste its frames and comparison code here and create a new encrypted transfer.";

// An answer's expiry in milliseconds since the epoch, or null when it is not a
// date-time (then it is only shown).
function deadlineOf(answer: Answer | null): number | null {
  const millis = timestampMillis(answer?.expiresAt);
  return Number.isFinite(millis) ? millis : null;
}

// Pasted carrier frames, parsed afresh at each press; one object reads as a
// list of one.
export function parseTransferFrames(text: string): Answer[] {
  const parsed: unknown = JSON.parse(text);
  const frames = Array.isArray(parsed) ? parsed : [parsed];
  const valid =
    frames.length > 0 &&
    frames.every(
      (frame) =>
        typeof frame === "object" && frame !== null && !Array.isArray(frame) && frame.format === FRAME_FORMAT,
    );
  if (!valid) {
    throw new Error("Paste only checked Corvanthel key-transfer carrier frames");
  }
  return frames as Answer[];
}

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

export interface DeviceTransferPanelProps {
  broker: Adapter;
  portableKeys: Answer[];
  onInventoryRefresh: () => Promise<void> | void;
}

export function DeviceTransferPanel({ broker, portableKeys, onInventoryRefresh }: DeviceTransferPanelProps) {
  const [invitation, setInvitation] = useState<Answer | null>(null);
  const [invitationText, setInvitationText] = useState("");
  const [comparisonCode, setComparisonCode] = useState("");
  const [authorized, setAuthorized] = useState(false);
  const [sourceTransfer, setSourceTransfer] = useState<Answer | null>(null);
  const [envelopeText, setEnvelopeText] = useState("");
  const [targetCode, setTargetCode] = useState("");
  const [finalCode, setFinalCode] = useState("");
  const [preview, setPreview] = useState<Answer | null>(null);
  const [reviewed, setReviewed] = useState(false);
  const [importPhrase, setImportPhrase] = useState("");
  const [importResult, setImportResult] = useState<Answer | null>(null);
  const [receiptText, setReceiptText] = useState("");
  const [sourcePhrase, setSourcePhrase] = useState("");
  const [confirmation, setConfirmation] = useState<Answer | null>(null);

  // The last failure and the step (1 to 4) whose press it answers.
  const [error, setError] = useState({ step: 0, text: "" });

  // No busy state here: a second press sends a second call and the last
  // answer wins; every failure shows in the step of its press. A press that
  // waits long for the services says so, as every press does.
  const calls = useContext(GuardedCallsContext);
  const step = async (at: number, work: () => Promise<void>) => {
    setError({ step: 0, text: "" });
    try {
      await calls.press(work);
    } catch (failure) {
      setError({ step: at, text: failureText(failure) });
    }
  };
  const errorOf = (at: number) => <ErrorLine text={error.step === at ? error.text : ""} />;

  // The page's clock against each side's expiry: the frames of a transfer that
  // can no longer complete stop, so nobody carries them across for nothing. A
  // confirmed transfer has nothing left to run out.
  const now = useDeadlineClock(invitation !== null || sourceTransfer !== null);
  const invitationDeadline = deadlineOf(invitation);
  const invitationOver = ranOut(invitationDeadline, now);
  const sourceConfirmed = confirmation?.confirmed === true;
  const sourceDeadline = sourceConfirmed ? null : deadlineOf(sourceTransfer);
  const sourceOver = sourceConfirmed || ranOut(sourceDeadline, now);
  // The import's own failure does not say the invitation ran out; said there,
  // it is not repeated in the invitation's card.
  const importExpired = invitationOver && error.step === 3 && error.text !== "";
  const call = (name: string, ...args: unknown[]) => {
    const action = broker[name];
    return action ? action(...args) : Promise.reject(new Error(UNAVAILABLE));
  };

  const begin = () =>
    step(1, async () => {
      const answer = (await call("portableKeyBeginReceiveTransfer")) as Answer;
      setInvitation(answer);
      setPreview(null);
      setImportResult(null);
    });

  const cancel = () =>
    step(1, async () => {
      await call("portableKeyCancelReceiveTransfer");
      setInvitation(null);
      setPreview(null);
      setImportResult(null);
    });

  const seal = () =>
    step(2, async () => {
      const frames = parseTransferFrames(invitationText);
      const keyRefs = portableKeys.map((key) => key.keyRef);
      const answer = (await call(
        "portableKeyCreateDeviceTransfer",
        frames,
        comparisonCode,
        keyRefs,
        false,
        authorized,
      )) as Answer;
      setSourceTransfer(answer);
      setConfirmation(null);
    });

  const review = () =>
    step(3, async () => {
      const frames = parseTransferFrames(envelopeText);
      const answer = (await call("portableKeyDeviceTransferImportPreview", frames, targetCode, finalCode)) as Answer;
      setPreview(answer);
      setImportResult(null);
      setReviewed(false);
      setImportPhrase("");
    });

  const comparison: Answer = (preview?.comparison as Answer | undefined) ?? {};
  const summary: Answer = (comparison.summary as Answer | undefined) ?? {};
  const conflicts = summary.conflictCount !== 0;

  const importTransfer = () =>
    step(3, async () => {
      if (!preview) {
        throw new Error("Review the exact device transfer before importing it");
      }
      const frames = parseTransferFrames(envelopeText);
      const answer = (await call(
        "portableKeyImportDeviceTransfer",
        frames,
        targetCode,
        finalCode,
        preview.replicationId,
        preview.envelopeSha256,
        comparison.descriptor,
        comparison.comparisonHash,
        reviewed ? list(comparison.requiredAcknowledgements) : [],
        importPhrase,
      )) as Answer;
      setImportResult(answer);
      setInvitation(null);
      setPreview(null);
      await onInventoryRefresh();
    });

  const confirm = () =>
    step(4, async () => {
      if (!sourceTransfer) {
        throw new Error("Create a source transfer before confirming its receipt");
      }
      const answer = (await call(
        "portableKeyConfirmSourceTransfer",
        sourceTransfer.sourceReceiptId,
        receiptText,
        sourcePhrase,
      )) as Answer;
      setConfirmation(answer);
      setReceiptText("");
      setSourcePhrase("");
    });

  const codeField = (label: string, value: string, set: (value: string) => void) => (
    <label>
      {label}
      <input
        inputMode="numeric"
        maxLength={6}
        autoComplete="off"
        value={value}
        onChange={(event) => set(event.target.value)}
      />
    </label>
  );

  const receipt: Answer = (importResult?.receipt as Answer | undefined) ?? {};
  return (
    <section className="device-transfer" aria-labelledby="device-transfer-title">
      <div className="section-title">
        <div>
          <p className="eyebrow">DIRECT DEVICE TRANSFER</p>
          <h2 id="device-transfer-title">Move portable keys with two visible codes</h2>
          <p>
            The target creates a one-use recipient. Actor Hub authorizes the active source Lantrove
            host, and only signed authenticated ciphertext crosses QR or file carriers.
          </p>
        </div>
        <span className="count">2</span>
      </div>
      <div className="transfer-grid">
        <div className="recovery-task">
          <p className="eyebrow">TARGET DEVICE · STEP 1</p>
          <h3>Create the invitation</h3>
          <p>
            No account or principal identifier is placed in the rendezvous. Compare the six digits on
            both devices before the source encrypts anything.
          </p>
          {invitation ? (
            <>
              <p className="short-code">{String(invitation.comparisonCode ?? "")}</p>
              <small>One use · expires {instantText(invitation.expiresAt)}</small>
              <TimeLeft
                label="Time left on this invitation"
                deadline={invitationDeadline}
                now={now}
                saidBelow={importExpired}
                ended={INVITATION_EXPIRED}
              />
              {invitationOver ? null : (
                <CarrierFramePlayer label="Invitation carrier frames" frames={list(invitation.invitationFrames)} />
              )}
              <button type="button" className="reject" onClick={cancel}>
                Cancel and erase recipient
              </button>
            </>
          ) : (
            <button type="button" onClick={begin}>
              Begin receiving keys
            </button>
          )}
          {errorOf(1)}
        </div>
        <div className="recovery-task">
          <p className="eyebrow">SOURCE DEVICE · STEP 2</p>
          <h3>Authorize and seal</h3>
          <label>
            Paste invitation carrier frames
            <textarea value={invitationText} onChange={(event) => setInvitationText(event.target.value)} />
          </label>
          {codeField("Comparison code", comparisonCode, setComparisonCode)}
          <label className="check">
            <input type="checkbox" checked={authorized} onChange={(event) => setAuthorized(event.target.checked)} />
            I authorize transferring all {portableKeys.length} selected portable key(s). Payment and
            on-chain keys are high risk.
          </label>
          <button
            type="button"
            className="approve"
            disabled={
              !authorized || portableKeys.length === 0 || comparisonCode.length !== 6 || invitationText.trim() === ""
            }
            onClick={seal}
          >
            Create encrypted transfer
          </button>
          {sourceTransfer ? (
            <>
              <p className="short-code">{String(sourceTransfer.transferCode ?? "")}</p>
              <small>Final code · expires {instantText(sourceTransfer.expiresAt)}</small>
              <TimeLeft label="Time left on this transfer" deadline={sourceDeadline} now={now} ended={TRANSFER_EXPIRED} />
              {sourceOver ? null : (
                <CarrierFramePlayer
                  label="Encrypted transfer carrier frames"
                  frames={list(sourceTransfer.envelopeFrames)}
                />
              )}
            </>
          ) : null}
          {errorOf(2)}
        </div>
        <div className="recovery-task">
          <p className="eyebrow">TARGET DEVICE · STEP 3</p>
          <h3>Review, then import merge-only</h3>
          <label>
            Paste encrypted transfer carrier frames
            <textarea value={envelopeText} onChange={(event) => setEnvelopeText(event.target.value)} />
          </label>
          {codeField("Original comparison code", targetCode, setTargetCode)}
          {codeField("Final transfer code", finalCode, setFinalCode)}
          <button
            type="button"
            className="quiet"
            disabled={envelopeText.trim() === "" || targetCode.length !== 6 || finalCode.length !== 6}
            onClick={review}
          >
            Review encrypted transfer
          </button>
          {preview ? (
            <div className="import-review" role="status">
              <p>
                <strong>{String(summary.addCount)}</strong> add,{" "}
                <strong>{String(summary.alreadyPresentCount)}</strong> identical,{" "}
                <strong>{String(summary.conflictCount)}</strong> conflict.
              </p>
              <label className="check">
                <input type="checkbox" checked={reviewed} onChange={(event) => setReviewed(event.target.checked)} />
                I reviewed every effect. Existing private material will never be overwritten.
              </label>
              <TypedConfirmation
            label="Device transfer import confirmation text"
            phrase={String(comparison.confirmationText ?? "")}
            value={importPhrase}
            onChange={setImportPhrase}
          />
              <button
                type="button"
                className="approve"
                disabled={!reviewed || importPhrase !== comparison.confirmationText || conflicts}
                onClick={importTransfer}
              >
                Import and consume recipient
              </button>
              {typeof summary.conflictCount === "number" && summary.conflictCount > 0 ? (
                <p className="error">
                  Resolve conflicting key references before transfer; a conflict cannot count as a replica.
                </p>
              ) : null}
            </div>
          ) : null}
          {importResult ? (
            <>
              <p role="status">
                Imported {list(receipt.addedKeyRefs).length} and preserved {list(receipt.skippedKeyRefs).length}{" "}
                identical key(s). Copy the one-use receipt back to the source.
              </p>
              <textarea
                aria-label="Generated target import receipt"
                readOnly
                value={String(importResult.receiptJson ?? "")}
              />
            </>
          ) : null}
          {errorOf(3)}
          {importExpired ? (
            <p role="status" className="time-left">
              {INVITATION_EXPIRED}
            </p>
          ) : null}
        </div>
        <div className="recovery-task">
          <p className="eyebrow">SOURCE DEVICE · STEP 4</p>
          <h3>Verify the target receipt</h3>
          <p>
            The source counts redundancy only after the target proves decryption and a no-overwrite
            import.
          </p>
          <label>
            Target import receipt
            <textarea value={receiptText} onChange={(event) => setReceiptText(event.target.value)} />
          </label>
          <TypedConfirmation
            label="Source transfer confirmation text"
            phrase={SOURCE_PHRASE}
            value={sourcePhrase}
            onChange={setSourcePhrase}
          />
          <button
            type="button"
            className="approve"
            disabled={!sourceTransfer || receiptText.trim() === "" || sourcePhrase !== SOURCE_PHRASE}
            onClick={confirm}
          >
            Confirm durable replica
          </button>
          {confirmation?.confirmed === true ? (
            <p role="status">
              Target import verified. Receipt {String(confirmation.receiptId)} is now consumed.
            </p>
          ) : null}
          {errorOf(4)}
        </div>
      </div>
    </section>
  );
}
