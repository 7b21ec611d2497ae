// A private file opened with the application is decrypted only inside the
// native process after a typed confirmation; the page sees names and paths.

import type { Root } from "../model";
import { plural } from "../display";
import { useOneAtATime } from "../oneAtATime";
import { ErrorLineAt, SectionTitle, TypedConfirmation, Values } from "./parts";

const CUSTODY_UNAVAILABLE = "Native private-object custody is unavailable";

export function PrivateFileReview({ root }: { root: Root }) {
  const { state, broker, update, act } = root;
  const pending = state.pendingPrivateFile;
  const result = state.privateFileResult;
  const required = pending ? `OPEN ${pending.attachmentManifestId}` : "";
  const busy = state.privateFileBusy;

  const decrypt = async () => {
    if (busy || state.privateFileConfirmation !== required) {
      return;
    }
    update({ privateFileBusy: true });
    await act(async () => {
      if (!broker.decryptPendingPrivateObject) {
        throw new Error(CUSTODY_UNAVAILABLE);
      }
      const answer = await broker.decryptPendingPrivateObject(state.privateFileConfirmation);
      update({ privateFileResult: answer, pendingPrivateFile: null, privateFileConfirmation: "" });
    }, "private-file");
    update({ privateFileBusy: false });
  };

  const once = useOneAtATime();
  const cancel = () =>
    once(() =>
      act(async () => {
        await broker.cancelPendingPrivateObject?.();
        update({ pendingPrivateFile: null, privateFileConfirmation: "" });
      }, "private-file"),
    );

  return (
    <>
      {pending ? (
        <section className="onboarding" aria-labelledby="private-file-heading">
          <p className="eyebrow">PRIVATE PALAVORIN FILE</p>
          <h2 id="private-file-heading" tabIndex={-1}>Open {pending.originalFilename}?</h2>
          <p>
            The encrypted carrier will be decrypted inside native Corvanthel. The browser never
            receives the content key or plaintext.
          </p>
          <Values
            values={[
              { label: "Type", value: pending.contentType },
              { label: "Size", value: `${pending.originalSize} bytes` },
              { label: "Recipient", value: pending.recipientKeyRef },
            ]}
          />
          <TypedConfirmation
            label="Private file confirmation"
            phrase={required}
            after=""
            value={state.privateFileConfirmation}
            onChange={(value) => update({ privateFileConfirmation: value })}
          />
          <div className="actions">
            <button type="button" className="reject" disabled={busy} onClick={() => void cancel()}>
              Cancel
            </button>
            <button
              type="button"
              className="approve"
              disabled={busy || state.privateFileConfirmation !== required}
              onClick={() => void decrypt()}
            >
              {busy ? "Opening…" : "Decrypt and save"}
            </button>
          </div>
          <ErrorLineAt root={root} at="private-file" />
        </section>
      ) : null}
      {result ? (
        <p role="status" className="saved-file">
          Saved {result.originalFilename} to {result.outputPath}. The decrypted bytes were never
          returned to the web surface.
        </p>
      ) : null}
    </>
  );
}

export function PrivateFileRecipient({ root }: { root: Root }) {
  const { state, broker, update, act } = root;
  const registration = state.recipientRegistration;
  const once = useOneAtATime();
  const enable = () =>
    once(() =>
      act(async () => {
        if (!broker.privateObjectRecipient) {
          throw new Error(CUSTODY_UNAVAILABLE);
        }
        update({ recipientRegistration: await broker.privateObjectRecipient() });
      }, "private-recipient"),
    );
  return (
    <section className="panel" aria-labelledby="private-recipient-heading">
      <SectionTitle id="private-recipient-heading" heading="Private Palavorin files">
        Register this device as a non-exportable recipient for your active personas.
      </SectionTitle>
      <p>
        Actor receives only the public recipient key. Decryption still requires this installed
        Corvanthel host and local approval.
      </p>
      <button type="button" className="approve" onClick={() => void enable()}>
        Enable private files on this device
      </button>
      {registration ? (
        <p role="status">
          Protected recipient {registration.recipientRef} is registered for{" "}
          {registration.registeredPersonaCount} active{" "}
          {plural(registration.registeredPersonaCount, "persona", "personas")}.
        </p>
      ) : null}
      <ErrorLineAt root={root} at="private-recipient" />
    </section>
  );
}
