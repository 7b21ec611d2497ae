// Replaces this computer's identity with a new one through a journalled
// native cutover that can be resumed after an interruption.

import { FRESH_STARTED, type Root } from "../model";
import { instantText, spaced } from "../display";
import { ErrorLineAt, SectionTitle, TypedConfirmation } from "./parts";

export const FRESH_CONFIRMATION = "START FRESH ON THIS DEVICE";
const FRESH_UNAVAILABLE = "Native fresh-identity separation is unavailable";

export function StartFreshSection({ root }: { root: Root }) {
  const { state, broker, update, act, refreshState } = root;
  const status = state.freshIdentity;
  const busy = state.freshIdentityBusy;
  const typed = state.freshIdentityConfirmation;

  const run = async (kind: "begin" | "resume") => {
    if (busy || (kind === "begin" && typed !== FRESH_CONFIRMATION)) {
      return;
    }
    update({ freshIdentityBusy: true });
    await act(async () => {
      try {
        const action = kind === "begin" ? broker.beginFreshIdentity : broker.resumeFreshIdentity;
        if (!action) {
          throw new Error(FRESH_UNAVAILABLE);
        }
        const answer = kind === "begin" ? await action(typed) : await action();
        update({ freshIdentity: answer });
        if (kind === "begin") {
          update({ freshIdentityConfirmation: "" });
        }
        await refreshState();
        if (answer?.status === "completed") {
          // The refresh showed the new identity with the old one's lines gone.
          update({ notice: FRESH_STARTED });
        }
      } catch (failure) {
        // Show the journal as the native side now reports it.
        if (broker.freshIdentityStatus) {
          try {
            update({ freshIdentity: await broker.freshIdentityStatus() });
          } catch {
            // The error above already says what failed.
          }
        }
        throw failure;
      }
    }, "start-fresh");
    update({ freshIdentityBusy: false });
  };

  return (
    <section className="panel" aria-labelledby="start-fresh-heading">
      <SectionTitle
        id="start-fresh-heading"
        eyebrow="DEVICE LIFECYCLE"
        heading="Start fresh on this computer"
      >
        Create a new device-native principal and one-member Account Space, establish protected
        Lantrove custody, then close this computer's old access. Nothing is merged, and no owned
        data or private key is copied.
      </SectionTitle>
      {!status ? (
        <div className="import-review">
          <p>
            This is a security cutover, not account unlinking. Other devices keep the old account
            and its data. This computer receives a genuinely new identity; the operation does not
            promise anonymity or erase old history and prior correlations.
          </p>
          <TypedConfirmation
            label="Fresh identity confirmation"
            phrase={FRESH_CONFIRMATION}
            value={typed}
            onChange={(value) => update({ freshIdentityConfirmation: value })}
          />
          <button
            type="button"
            className="reject"
            disabled={busy || typed !== FRESH_CONFIRMATION}
            onClick={() => void run("begin")}
          >
            {busy ? "Preparing protected identity…" : "Start fresh without copying data"}
          </button>
        </div>
      ) : (
        <div className="import-review" role="status">
          <p>
            <strong>{spaced(status.status)}</strong> · {spaced(status.checkpoint)}
          </p>
          <p>
            The protected recovery journal expires {instantText(status.expiresAt)}. It contains
            principal digests only, never sessions or private keys.
          </p>
          {status.status === "needs_intervention" ? (
            <>
              <p className="warning">
                The last safe checkpoint was preserved ({spaced(status.attentionReason)}). Review the
                error below, keep the original device available when possible, and resume this
                exact operation.
              </p>
              <button type="button" className="approve" disabled={busy} onClick={() => void run("resume")}>
                {busy ? "Resuming…" : "Resume protected cutover"}
              </button>
            </>
          ) : null}
          {status.status === "pending" && status.checkpoint !== "old_access_closed" ? (
            <button type="button" className="approve" disabled={busy} onClick={() => void run("resume")}>
              {busy ? "Continuing…" : "Continue protected cutover"}
            </button>
          ) : null}
          {status.status === "completed" ? (
            <p>
              The candidate is active and the old local credential has been erased. Refreshing
              clears the completed recovery journal.
            </p>
          ) : null}
        </div>
      )}
      <ErrorLineAt root={root} at="start-fresh" />
    </section>
  );
}
