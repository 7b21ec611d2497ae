// The ways to reach this same account: adding a device, the recommendation
// to add a sign-in method, and the list of methods with their removal.

import { passingFailure } from "../display";
import type { Answer, Root } from "../model";
import { LinkToCopy } from "../panels/LinkToCopy";
import { SignInMethodRemoval } from "../panels/SignInMethodRemoval";
import { ErrorLineAt, SectionTitle } from "./parts";

const DEVICE_SETUP_FAILED = "Could not open device setup. Your account is unchanged.";
const MANAGEMENT_FAILED = "Ways to sign in could not be opened. Check your connection and try again.";

export function AddAnotherDevice({ root }: { root: Root }) {
  const open = useBrowserPage(root, "add-device", "openPhoneEnrollment", DEVICE_SETUP_FAILED);
  if (!root.broker.openPhoneEnrollment) {
    return null;
  }
  return (
    <section className="panel" aria-labelledby="add-device-heading">
      <h2 id="add-device-heading">Add another device</h2>
      <p>
        Open a protected browser handoff for this account. Scan its setup QR on a new phone or
        enter its invitation on another computer. Approve the matching code on both screens.
        Private keys are not copied.
      </p>
      <button
        type="button"
        className="approve"
        disabled={root.state.signInManagementOpening}
        onClick={() => void open()}
      >
        Add another device
      </button>
      <PageLinkAt
        root={root}
        at="add-device"
        label="Device setup link"
        instruction="Open this link in a browser on this computer to set up another device for this account."
      />
      <ErrorLineAt root={root} at="add-device" />
    </section>
  );
}

// `at` names the section whose button opened the browser page, where a
// failure shows. A page that no browser could open, at once or later, is kept
// by the native side for the person to open by hand; it shows beside the press.
// The hand-off is asked of the services first, so it is a press like any other.
function useBrowserPage(root: Root, at: string, action: string, failed: string) {
  const { broker, update, act } = root;
  return async () => {
    const opening = broker[action];
    if (!opening) {
      return;
    }
    await act(async () => {
      update({ signInManagementOpening: true, signInLinkAt: at, signInLinkToCopy: "" });
      try {
        await opening();
      } catch (failure) {
        if (passingFailure(failure)) {
          throw failure;
        }
        const link = await broker.browserSignInLink?.().catch(() => null);
        update(
          typeof link === "string" && link !== "" ? { signInLinkToCopy: link } : { error: failed, errorAt: at },
        );
      } finally {
        update({ signInManagementOpening: false });
      }
    }, at);
  };
}

const useManagement = (root: Root, at: string) =>
  useBrowserPage(root, at, "manageSignInMethods", MANAGEMENT_FAILED);

function PageLinkAt({ root, at, label, instruction }: { root: Root; at: string; label: string; instruction: string }) {
  const { signInLinkAt, signInLinkToCopy } = root.state;
  return signInLinkAt === at && signInLinkToCopy ? (
    <LinkToCopy link={signInLinkToCopy} label={label} instruction={instruction} />
  ) : null;
}

function ManagementLinkAt({ root, at }: { root: Root; at: string }) {
  return (
    <PageLinkAt
      root={root}
      at={at}
      label="Sign-in methods link"
      instruction="Open this link in a browser on this computer to add or manage your ways to sign in."
    />
  );
}

const methodsOf = (answer: Answer | null): Answer[] =>
  Array.isArray(answer?.methods) ? answer.methods : [];

export function SignInRecommendation({ root }: { root: Root }) {
  const { state, update } = root;
  const manage = useManagement(root, "sign-in-recommendation");
  const methods = state.signInMethods;
  if (
    methods === null ||
    state.recommendationDismissed ||
    methodsOf(methods).some((method) => method?.state === "connected")
  ) {
    return null;
  }
  const opening = state.signInManagementOpening;
  return (
    <section className="onboarding" aria-labelledby="recommendation-heading">
      <p className="eyebrow">RECOMMENDED NEXT STEP</p>
      <h2 id="recommendation-heading">Use this account on other devices</h2>
      <p>
        Add a sign-in method so you can find this same Corvanthel account from the web, another
        phone, or a computer. Your device key remains active.
      </p>
      <div className="actions">
        <button
          type="button"
          className="approve"
          disabled={opening || methods.canManageInBrowser !== true}
          onClick={() => void manage()}
        >
          {opening ? "Opening…" : "Add a way to sign in · Recommended"}
        </button>
        <button type="button" className="quiet" onClick={() => update({ recommendationDismissed: true })}>
          Not now
        </button>
      </div>
      <ManagementLinkAt root={root} at="sign-in-recommendation" />
      <ErrorLineAt root={root} at="sign-in-recommendation" />
    </section>
  );
}

export function WaysToSignIn({ root }: { root: Root }) {
  const { state, broker } = root;
  const manage = useManagement(root, "ways-to-sign-in");
  const methods = state.signInMethods;
  const opening = state.signInManagementOpening;
  return (
    <section className="panel" aria-labelledby="ways-heading">
      <SectionTitle id="ways-heading" eyebrow="ACCOUNT ACCESS" heading="Ways to sign in">
        Add another sign-in method to this same account. This does not create or merge identities
        automatically.
      </SectionTitle>
      {methods !== null ? (
        <>
          <article>
            <div className="details">
              <h3>{methods.deviceAccess?.label}</h3>
              <p>Connected on this computer</p>
            </div>
          </article>
          {methodsOf(methods).map((method, index) => (
            <article key={`${method.id}-${index}`}>
              <div className="details">
                <h3>{method.label}</h3>
                <p>{method.state === "connected" ? "Connected" : "Available"}</p>
              </div>
            </article>
          ))}
          {methods.canManageInBrowser === true ? (
            <button type="button" className="approve" disabled={opening} onClick={() => void manage()}>
              {opening ? "Opening…" : "Add or manage sign-in methods"}
            </button>
          ) : null}
          <ManagementLinkAt root={root} at="ways-to-sign-in" />
          <ErrorLineAt root={root} at="ways-to-sign-in" />
          <SignInMethodRemoval broker={broker} />
        </>
      ) : (
        <p>Sign-in methods could not be verified. Your existing device access is unchanged.</p>
      )}
    </section>
  );
}
