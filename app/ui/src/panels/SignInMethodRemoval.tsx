// Removes an external sign-in method in two steps: a native review that
// reserves the removal for a while, then an explicit confirmation. A reserved
// removal never outlives the screen.

import { useEffect, useState } from "react";
import { usePress } from "../guardedCalls";
import type { Adapter, Answer } from "../model";
import { timestampMillis } from "../validation";

export function SignInMethodRemoval({ broker }: { broker: Adapter }) {
  const [open, setOpen] = useState(false);
  const { busy, press, shown } = usePress();
  const [methods, setMethods] = useState<Answer | null>(null);
  const [review, setReview] = useState<Answer | null>(null);
  const [reviewLabel, setReviewLabel] = useState("");
  const [status, setStatus] = useState("");

  const cancel = broker.cancelSignInMethodRemoval;
  // Leaving the screen gives up a reserved removal.
  useEffect(
    () => () => {
      cancel?.().catch(() => undefined);
    },
    [cancel],
  );

  if (!broker.reviewSignInMethodRemoval || !broker.confirmSignInMethodRemoval || !cancel) {
    return null;
  }

  // Each press changes the panel only while it is still shown.
  const whileShown = (change: () => void) => {
    if (shown.current) change();
  };

  const load = () =>
    press(async () => {
      setOpen(true);
      setStatus("");
      setMethods(null);
      try {
        const answer = await broker.signInMethods!();
        whileShown(() => setMethods(answer));
      } catch {
        whileShown(() => setStatus("Methods could not be loaded. Your account has not been changed."));
      }
    });

  const reviewMethod = (id: string, label: string) =>
    press(async () => {
      setStatus("");
      try {
        const answer = await broker.reviewSignInMethodRemoval!(id);
        const expires = timestampMillis(answer?.expiresAt);
        if (answer?.method !== id || !Number.isFinite(expires) || expires <= Date.now()) {
          throw new Error("refused review");
        }
        whileShown(() => {
          setReview(answer);
          setReviewLabel(label);
        });
      } catch {
        whileShown(() =>
          setStatus(
            "Removal could not be prepared. Keep this method until this device's access can be verified.",
          ),
        );
      }
    });

  const confirm = () =>
    press(async () => {
      if (review === null) {
        return;
      }
      let text: string;
      try {
        await broker.confirmSignInMethodRemoval!(review.method);
        text = "The method was removed. This device and existing sessions remain signed in.";
      } catch {
        text = "Removal was not confirmed. Refresh methods before retrying; a lost response may have completed.";
      }
      whileShown(() => {
        setStatus(text);
        setReview(null);
        setMethods(null);
      });
    });

  const close = () =>
    press(async () => {
      try {
        await cancel();
        whileShown(() => {
          setReview(null);
          setOpen(false);
        });
      } catch {
        whileShown(() => setStatus("The review could not be closed. Try again."));
      }
    });

  const connected = Array.isArray(methods?.methods)
    ? methods.methods.filter((method: Answer) => method?.state === "connected")
    : [];

  return (
    <div className="method-removal">
      <button type="button" className="secondary" disabled={busy || open} onClick={() => void load()}>
        Remove a way to sign in
      </button>
      {open ? (
        <section aria-label="Remove a way to sign in" aria-busy={busy}>
          <h4>Keep access through this computer</h4>
          <p>
            Removing a method does not delete your account, move private keys or sign out existing
            sessions.
          </p>
          {review !== null ? (
            <>
              <h5>Remove {reviewLabel}?</h5>
              <p>
                This computer keeps its installation-key access. If you lose it, you will need
                another independently usable sign-in or recovery method.
              </p>
              <button
                type="button"
                className="confirm-removal"
                disabled={busy}
                onClick={() => void confirm()}
              >
                Confirm removal of {reviewLabel}
              </button>
            </>
          ) : (
            <>
              {methods !== null && connected.length === 0 ? (
                <p>No connected external methods to remove.</p>
              ) : null}
              {methods !== null
                ? connected.map((method: Answer) => (
                    <button
                      key={method.id}
                      type="button"
                      className="quiet"
                      disabled={busy}
                      onClick={() => void reviewMethod(method.id, method.label)}
                    >
                      Review removal of {method.label}
                    </button>
                  ))
                : null}
              <button type="button" className="quiet" disabled={busy} onClick={() => void load()}>
                Refresh methods
              </button>
            </>
          )}
          <button type="button" className="quiet" disabled={busy} onClick={() => void close()}>
            {review !== null ? "Keep this method" : "Close"}
          </button>
          <p role="status" aria-live="polite">
            {status}
          </p>
        </section>
      ) : null}
    </div>
  );
}
