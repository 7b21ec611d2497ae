// @vitest-environment jsdom
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { hostReadLine, hostReadRefused } from "./AccountGate";
import AppRoot from "./AppRoot";
import { BRIDGE_GLOBAL } from "./bridge";
import { nativeLock } from "./testing/nativeLock";
import {
  CONNECTED,
  connectedScript,
  deferred,
  fails,
  scriptedBroker,
  type Script,
} from "./testing/scriptedBroker";

function gateScript(state: string, changes: Script = {}): Script {
  return connectedScript({
    connectionStatus: { state, accountLabel: "Ada", accountPosture: "verified_account" },
    ...changes,
  });
}

function renderGate(script: Script) {
  const scripted = scriptedBroker(script);
  render(<AppRoot broker={scripted.broker} />);
  return scripted;
}

// The window's bridge as the page sees it: cancels answer null, and the native
// event can be sent to whoever listens.
function withBridge() {
  const listeners: ((event: { event: string; payload: unknown }) => void)[] = [];
  const page = window as unknown as Record<string, unknown>;
  page[BRIDGE_GLOBAL] = {
    invoke: async () => null,
    listen: async (_event: string, handler: (typeof listeners)[number]) => {
      listeners.push(handler);
      return () => {};
    },
  };
  return {
    emit: () =>
      act(async () => {
        listeners.forEach((listener) => listener({ event: "corvanthel://lantrove-broker-activation", payload: null }));
      }),
    listening: () => listeners.length > 0,
    remove: () => {
      delete page[BRIDGE_GLOBAL];
    },
  };
}

const SIGN_IN_LINK = "https://auth.corvanthel.test/api/desktop/authorize?contract=x&state=abc";
const NO_BROWSER = /^Corvanthel could not open a browser\./;

const cardHeadings = () =>
  screen.queryAllByRole("heading", { level: 2 }).map((heading) => heading.textContent);

describe("account gate", () => {
  it.each([
    ["link_required", "Create a new Corvanthel account or continue with an existing account Recommended"],
    ["device_native_start_available", "Start with this computer as the only point of access"],
    ["palavorin_approval_available", "Continue with Palavorin Recommended"],
    ["account_choice_required", "Continue with an account on this computer Recommended"],
    ["reauthentication_required", "Authenticate the selected account"],
    ["lantrove_approval_required", "This session cannot enable Lantrove custody"],
    ["session_refresh_required", "Refresh this session"],
  ])("shows the card of %s", async (state, heading) => {
    renderGate(gateScript(state));
    await waitFor(() => expect(cardHeadings()).toContain(heading));
  });

  it("shows no card for a state it does not know", async () => {
    renderGate(gateScript("someday_maybe"));
    await waitFor(() => expect(cardHeadings()).toEqual([]));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Choose how to continue");
  });

  it("offers Refresh accounts when no aligned account is available", async () => {
    const scripted = renderGate(gateScript("account_choice_required", { deviceAccountChoices: [] }));
    expect(await screen.findByText("No aligned Device Account is currently available.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Refresh accounts" }));
    await waitFor(() =>
      expect(scripted.names().filter((name) => name === "connectionStatus")).toHaveLength(2),
    );
  });

  it("disables every account row while one selection runs and shows its failure", async () => {
    const selection = deferred<unknown>();
    renderGate(
      gateScript("account_choice_required", {
        deviceAccountChoices: [
          { deviceAccountId: "da_1", label: "Work" },
          { deviceAccountId: "da_2", label: "Home", detail: "Palavorin" },
        ],
        selectDeviceAccount: () => selection.promise,
      }),
    );
    await userEvent.click(await screen.findByRole("button", { name: "Use Work" }));
    expect(screen.getByRole("button", { name: "Use Work" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Use Home" })).toHaveProperty("disabled", true);
    selection.reject(new Error("Device Account is no longer aligned"));
    expect((await screen.findByRole("alert")).textContent).toBe("Device Account is no longer aligned");
    expect(screen.getByRole("button", { name: "Use Home" })).toHaveProperty("disabled", false);
  });

  it("keeps the browser sign-in buttons disabled while it runs and enables them after a failure", async () => {
    const signIn = deferred<unknown>();
    renderGate(gateScript("link_required", { linkExistingAccount: () => signIn.promise }));
    await userEvent.click(await screen.findByRole("button", { name: "Choose how to continue" }));
    await userEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
    expect(screen.getByRole("button", { name: "Waiting for browser approval…" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Show approval code" })).toHaveProperty("disabled", true);
    expect(screen.getByText(/Your browser is open/)).toBeTruthy();
    signIn.reject(new Error("Browser approval expired"));
    expect((await screen.findByRole("alert")).textContent).toBe("Browser approval expired");
    expect(screen.getByRole("button", { name: "Continue in browser" })).toHaveProperty("disabled", false);
  });

  it("lets go of a waiting browser sign-in at once when the setup is cancelled", async () => {
    const signIn = deferred<unknown>();
    const calls: string[] = [];
    const page = window as unknown as Record<string, unknown>;
    page[BRIDGE_GLOBAL] = {
      invoke: async (command: string) => {
        calls.push(command);
        return null;
      },
      listen: async () => () => {},
    };
    try {
      renderGate(gateScript("link_required", { linkExistingAccount: () => signIn.promise }));
      await userEvent.click(await screen.findByRole("button", { name: "Choose how to continue" }));
      await userEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
      expect(screen.getByText(/Your browser is open/)).toBeTruthy();

      await userEvent.click(screen.getByRole("button", { name: "Cancel setup" }));
      expect(calls).toContain("cancel_remote_device_enrollment");
      expect(screen.getByRole("button", { name: "Continue in browser" })).toHaveProperty("disabled", false);
      expect(screen.getByRole("button", { name: "Show approval code" })).toHaveProperty("disabled", false);
      expect(screen.queryByText(/Your browser is open/)).toBeNull();

      // The ended sign-in's late refusal neither shows nor locks the gate again.
      signIn.reject(new Error("the desktop browser authorization was rejected or did not return safely"));
      await new Promise((settle) => setTimeout(settle, 0));
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByRole("button", { name: "Continue in browser" })).toHaveProperty("disabled", false);
    } finally {
      delete page[BRIDGE_GLOBAL];
    }
  });

  it.each([
    ["link_required", "Continue in browser"],
    ["link_required", "Show approval code"],
    ["device_native_start_available", "Continue with a sign-in method"],
    ["device_native_start_available", "Approve from another device"],
  ])("in %s, %s offers the sign-in link to copy when no browser opened, until Cancel setup", async (state, press) => {
    const bridge = withBridge();
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      const signIn = deferred<unknown>();
      let offered: string | null = null;
      renderGate(
        gateScript(state, {
          linkExistingAccount: () => signIn.promise,
          browserSignInLink: () => offered,
        }),
      );
      await userEvent.click(await screen.findByRole("button", { name: "Choose how to continue" }));
      await waitFor(() => expect(bridge.listening()).toBe(true));
      await userEvent.click(screen.getByRole("button", { name: press }));
      expect(screen.getByText(/Your browser is open/)).toBeTruthy();

      // The native side says the browser could not be opened with the event.
      offered = SIGN_IN_LINK;
      await bridge.emit();
      expect(await screen.findByText(NO_BROWSER)).toBeTruthy();
      expect(screen.queryByText(/Your browser is open/)).toBeNull();
      expect((screen.getByRole("textbox", { name: "Sign-in link" }) as HTMLInputElement).value).toBe(SIGN_IN_LINK);
      await userEvent.click(screen.getByRole("button", { name: "Copy sign-in link" }));
      expect(writeText).toHaveBeenCalledWith(SIGN_IN_LINK);
      expect(await screen.findByText("Copied.")).toBeTruthy();
      expect(screen.queryByRole("alert")).toBeNull();

      await userEvent.click(screen.getByRole("button", { name: "Cancel setup" }));
      expect(screen.queryByText(NO_BROWSER)).toBeNull();
      expect(screen.queryByRole("textbox", { name: "Sign-in link" })).toBeNull();
      signIn.reject(new Error("the desktop browser authorization was rejected or did not return safely"));
      await new Promise((settle) => setTimeout(settle, 0));
      expect(screen.queryByRole("alert")).toBeNull();
    } finally {
      bridge.remove();
      delete (navigator as unknown as Record<string, unknown>).clipboard;
    }
  });

  it("takes a failed sign-in's red line away when the setup is cancelled", async () => {
    const bridge = withBridge();
    try {
      renderGate(
        gateScript("link_required", {
          linkExistingAccount: fails("the desktop sign-in request expired; return to the app and choose Connect existing account again"),
        }),
      );
      await userEvent.click(await screen.findByRole("button", { name: "Choose how to continue" }));
      await userEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
      expect((await screen.findByRole("alert")).textContent).toMatch(/^the desktop sign-in request expired/);
      await userEvent.click(screen.getByRole("button", { name: "Cancel setup" }));
      await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    } finally {
      bridge.remove();
    }
  });

  it("drops each host step's sentence once that step is done", async () => {
    renderGate(
      gateScript("lantrove_approval_required", {
        connectionStatus: { state: "lantrove_approval_required", accountPosture: "protected_on_this_computer" },
        enrollLantroveHostPresence: null,
        refreshDeviceNativeSession: null,
        activateFirstNativeLantroveHost: { state: "active" },
      }),
    );
    const localApproval = () =>
      within(screen.getByRole("region", { name: "Set up local approval" })).getByRole("status").textContent;
    await userEvent.click(await screen.findByLabelText("I approve setting up local approval for this account."));
    await userEvent.click(screen.getByRole("button", { name: "Set up local approval" }));
    await waitFor(() =>
      expect(localApproval()).toBe(
        "Local approval is enrolled. Session refresh and protected host activation are still required; Lantrove signing remains unavailable.",
      ),
    );

    await userEvent.click(screen.getByRole("button", { name: "Refresh this account" }));
    expect(await screen.findByText(/^The existing account session is refreshed/)).toBeTruthy();
    expect(localApproval()).toBe(
      "Local approval is enrolled. Protected host activation is still required; Lantrove signing remains unavailable.",
    );

    await userEvent.click(screen.getByLabelText("I approve activating protected Lantrove for this account."));
    await userEvent.click(screen.getByRole("button", { name: "Establish this as the first native Lantrove host" }));
    expect(await screen.findByText(/^Actor confirmed this protected signer/)).toBeTruthy();
    await waitFor(() => expect(localApproval()).toBe("Local approval is enrolled."));
    expect(screen.queryByText(/still required/)).toBeNull();
  });

  it.each([
    ["protected_on_this_computer", true],
    ["verified_account", false],
  ])("with posture %s shows the local host panels: %s", async (posture, shown) => {
    renderGate(
      gateScript("lantrove_approval_required", {
        connectionStatus: { state: "lantrove_approval_required", accountPosture: posture },
      }),
    );
    await screen.findByRole("button", { name: "Show approval QR" });
    expect(screen.queryByText("Set up local approval", { selector: "h3" }) !== null).toBe(shown);
    expect(screen.queryByText("Activate protected Lantrove") !== null).toBe(shown);
  });

  const REFUSED_READ = "Actor rejected the bounded native approval read";
  const NEXT_IS_ACTIVATION =
    "Actor has no Lantrove host for this computer yet, as before its first activation. The next step is “Establish this as the first native Lantrove host” below.";
  it.each([
    ["401 Unauthorized", "before any activation", false, hostReadRefused],
    ["403 Forbidden", "before any activation", false, hostReadRefused],
    ["404 Not Found", "before any activation", false, () => NEXT_IS_ACTIVATION],
    ["404 Not Found", "after an activation", true, hostReadRefused],
    ["403 Forbidden", "after an activation", true, hostReadRefused],
  ])("says beside Refresh this account what the hub's %s to the host read %s means", async (status, _when, activateFirst, said) => {
    const refusal = `actor-hub rejected the request (${status}): ${REFUSED_READ}`;
    let refusing = !activateFirst;
    let reads = 0;
    renderGate(
      gateScript("lantrove_approval_required", {
        // As the native side answers: the state stands, the refusal carried
        // until a read the hub answers.
        connectionStatus: () => {
          reads += 1;
          return {
            state: "lantrove_approval_required",
            accountLabel: "Unified Corvanthel account",
            accountPosture: "protected_on_this_computer",
            ...(refusing ? { hostReadFailure: refusal } : {}),
          };
        },
        enrollLantroveHostPresence: { state: "enrolled" },
        refreshDeviceNativeSession: null,
        activateFirstNativeLantroveHost: () => {
          refusing = true;
          return { state: "active" };
        },
      }),
    );
    await userEvent.click(await screen.findByLabelText("I approve setting up local approval for this account."));
    await userEvent.click(screen.getByRole("button", { name: "Set up local approval" }));
    await screen.findByText(/^Local approval is enrolled\./);
    if (activateFirst) {
      await userEvent.click(screen.getByLabelText("I approve activating protected Lantrove for this account."));
      await userEvent.click(screen.getByRole("button", { name: "Establish this as the first native Lantrove host" }));
      await screen.findByText(/^Actor confirmed this protected signer/);
    } else {
      await userEvent.click(screen.getByRole("button", { name: "Refresh this account" }));
    }
    const line = await screen.findByText(said(refusal));
    expect(line.getAttribute("role")).toBe("status");
    expect(line.nextElementSibling).toBe(screen.getByRole("region", { name: "Refresh this account" }));
    refusing = false;
    const before = reads;
    await userEvent.click(screen.getByRole("button", { name: "Refresh this account" }));
    await waitFor(() => expect(screen.queryByText(said(refusal))).toBeNull());
    expect(reads).toBeGreaterThan(before);
  });

  it("says what still comes before the activation where this page did not see local approval set up", () => {
    const refusal = `actor-hub rejected the request (404 Not Found): ${REFUSED_READ}`;
    expect(hostReadLine(refusal, { enrollments: 0, refreshed: false, activated: false })).toBe(
      "Actor has no Lantrove host for this computer yet, as before its first activation. Once local approval is set up and this account is refreshed, the next step is “Establish this as the first native Lantrove host” below.",
    );
  });

  it("runs an activation pressed while the account refresh still runs after the refresh, and shows its own answer", async () => {
    // Both hold the account natively; a second call beside the first is refused.
    const lock = nativeLock();
    const refresh = deferred<unknown>();
    const order: string[] = [];
    const scripted = renderGate(
      gateScript("lantrove_approval_required", {
        connectionStatus: { state: "lantrove_approval_required", accountPosture: "protected_on_this_computer" },
        refreshDeviceNativeSession: lock.guard("refreshDeviceNativeSession", () => {
          order.push("refresh");
          return refresh.promise.then(() => order.push("refreshed"));
        }),
        activateFirstNativeLantroveHost: lock.guard("activateFirstNativeLantroveHost", () => {
          order.push("activate");
          return { state: "active" };
        }),
      }),
    );
    await userEvent.click(await screen.findByRole("button", { name: "Refresh this account" }));
    await userEvent.click(screen.getByLabelText("I approve activating protected Lantrove for this account."));
    await userEvent.click(screen.getByRole("button", { name: "Establish this as the first native Lantrove host" }));
    expect(screen.queryByText(/^Activation did not finish/)).toBeNull();
    expect(order).toEqual(["refresh"]);
    refresh.resolve(null);
    expect(await screen.findByText(/^Actor confirmed this protected signer/)).toBeTruthy();
    expect(await screen.findByText(/^The existing account session is refreshed/)).toBeTruthy();
    expect(order).toEqual(["refresh", "refreshed", "activate"]);
    expect(lock.refused).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(scripted.names().filter((name) => name === "activateFirstNativeLantroveHost")).toHaveLength(1);
  });

  it("shows the alignment QR and its code until the host approves", async () => {
    const waiting = {
      state: "waiting",
      deepLink: "corvanthel://align/opaque",
      shortCode: "417-220",
      expiresAt: "2027-01-01T00:00:00Z",
    };
    renderGate(
      gateScript("lantrove_approval_required", {
        beginLantroveAlignment: waiting,
        completeLantroveAlignment: waiting,
      }),
    );
    await userEvent.click(await screen.findByRole("button", { name: "Show approval QR" }));
    expect(screen.getByTitle("Opaque Lantrove host approval QR")).toBeTruthy();
    expect(screen.getByText("417-220")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Check trusted-host approval" }));
    expect(screen.getByText("417-220")).toBeTruthy();
  });

  const NOT_APPROVED_YET = /^This installation is not approved yet\. The Corvanthel app on another device already signed in to this account approves it/;
  const CODE_ENDED = /^That approval code has ended/;
  const REFUSED = "desktop Lantrove alignment bootstrap is invalid or mismatched";
  const rendezvous = (state: string, shortCode = "AB12-CD34") => ({
    state,
    deepLink: `corvanthel://align/${shortCode}`,
    shortCode,
    expiresAt: "2027-01-01T00:00:00Z",
  });

  it.each([
    ["rejected", () => rendezvous("rejected")],
    ["revoked", () => rendezvous("revoked")],
    ["consumed", () => rendezvous("consumed")],
    ["expired", () => rendezvous("expired")],
    // As the bridges reject a failed command.
    ["refused", fails(REFUSED)],
  ])("a check of an alignment that ended (%s) offers a new approval QR and says the code ended", async (ended, check) => {
    let codes = 0;
    const scripted = renderGate(
      gateScript("lantrove_approval_required", {
        beginLantroveAlignment: () => rendezvous("awaiting_approval", `CODE-000${++codes}`),
        completeLantroveAlignment: check,
      }),
    );
    await userEvent.click(await screen.findByRole("button", { name: "Show approval QR" }));
    expect(screen.getByText("CODE-0001")).toBeTruthy();
    expect(screen.queryByText(NOT_APPROVED_YET)).toBeNull();

    await userEvent.click(screen.getByRole("button", { name: "Check trusted-host approval" }));
    expect(await screen.findByText(CODE_ENDED)).toBeTruthy();
    expect(screen.queryByTitle("Opaque Lantrove host approval QR")).toBeNull();
    expect(screen.queryByText("CODE-0001")).toBeNull();
    // A refusal keeps its own text on the error line.
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(ended === "refused" ? REFUSED : null);

    await userEvent.click(screen.getByRole("button", { name: "Show approval QR" }));
    expect(await screen.findByText("CODE-0002")).toBeTruthy();
    expect(screen.queryByText(CODE_ENDED)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(scripted.names().filter((name) => name === "beginLantroveAlignment")).toHaveLength(2);
  });

  it.each([
    ["expired", () => rendezvous("expired")],
    ["refused", fails(REFUSED)],
  ])("the line saying a code ended (%s) stands as long as Show approval QR does", async (_ended, check) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      renderGate(
        gateScript("lantrove_approval_required", {
          beginLantroveAlignment: rendezvous("awaiting_approval"),
          completeLantroveAlignment: check,
        }),
      );
      await userEvent.click(await screen.findByRole("button", { name: "Show approval QR" }));
      await userEvent.click(screen.getByRole("button", { name: "Check trusted-host approval" }));
      await screen.findByText(CODE_ENDED);
      act(() => vi.advanceTimersByTime(31_000));
      expect(screen.getByText(CODE_ENDED)).toBeTruthy();
      expect(screen.getByRole("button", { name: "Show approval QR" })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  // Each gate press that the native side refuses says the native text as it
  // is on the error line, rejected as the bridges reject.
  it.each([
    ["Create private account", "device_native_start_available", "startDeviceNativeAccount", "desktop account service returned an unexpected response"],
    ["Show approval QR", "lantrove_approval_required", "beginLantroveAlignment", "runtime returned an invalid or mismatched public contract"],
    ["Request approval in Palavorin", "palavorin_approval_available", "beginAccountBootstrap", "Palavorin did not approve this installation"],
    ["Authenticate selected account", "reauthentication_required", "linkExistingAccount", "the desktop browser authorization was rejected or did not return safely"],
  ])("a refused %s says the native text as it is", async (press, state, action, text) => {
    renderGate(gateScript(state, { [action]: fails(text) }));
    await userEvent.click(await screen.findByRole("button", { name: press }));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
  });

  it("says who approves while a check is answered awaiting approval, and keeps the code for another check", async () => {
    renderGate(
      gateScript("lantrove_approval_required", {
        beginLantroveAlignment: rendezvous("awaiting_approval"),
        completeLantroveAlignment: rendezvous("awaiting_approval"),
      }),
    );
    await userEvent.click(await screen.findByRole("button", { name: "Show approval QR" }));
    await userEvent.click(screen.getByRole("button", { name: "Check trusted-host approval" }));
    expect(await screen.findByText(NOT_APPROVED_YET)).toBeTruthy();
    expect(screen.getByTitle("Opaque Lantrove host approval QR")).toBeTruthy();
    expect(screen.getByText("AB12-CD34")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Show approval QR" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reads the state again once a check answers session_ready, and shows the shell", async () => {
    let reads = 0;
    const scripted = renderGate(
      gateScript("lantrove_approval_required", {
        connectionStatus: () =>
          ++reads === 1
            ? { state: "lantrove_approval_required", accountLabel: "Ada", accountPosture: "verified_account" }
            : CONNECTED,
        beginLantroveAlignment: rendezvous("awaiting_approval"),
        completeLantroveAlignment: rendezvous("session_ready"),
      }),
    );
    await userEvent.click(await screen.findByRole("button", { name: "Show approval QR" }));
    await userEvent.click(screen.getByRole("button", { name: "Check trusted-host approval" }));
    expect(await screen.findByTestId("corvanthel-product-shell")).toBeTruthy();
    expect(scripted.names().filter((name) => name === "connectionStatus")).toHaveLength(2);
  });

  it.each([
    ["link_required", "Continue in browser", false],
    ["device_native_start_available", "Continue with a sign-in method", true],
  ])("in %s, says before %s that the road needs another signed-in device", async (state, press, alone) => {
    renderGate(gateScript(state));
    await userEvent.click(await screen.findByRole("button", { name: "Choose how to continue" }));
    const button = screen.getByRole("button", { name: press });
    const sentence = screen.getByText(/this road needs the Corvanthel app on another device already signed in/);
    // Said before the press that takes the road.
    expect(sentence.compareDocumentPosition(button) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(sentence.textContent!.includes("finishes on this computer alone")).toBe(alone);
  });

  it.each([
    ["verified_account", true],
    ["protected_on_this_computer", false],
    ["verified_on_this_computer", false],
  ])("with posture %s the custody card says the approver is another signed-in device: %s", async (posture, said) => {
    renderGate(
      gateScript("lantrove_approval_required", {
        connectionStatus: { state: "lantrove_approval_required", accountPosture: posture },
      }),
    );
    await screen.findByText(/^Account connection: /);
    const sentence = screen.queryByText(/^That host is the Corvanthel app on another device already signed in/);
    expect(sentence !== null).toBe(said);
    if (sentence) {
      expect(sentence.textContent).toMatch(/“Start with this computer as the only point of access” finishes on this computer alone\.$/);
      const road = screen.getByRole("button", { name: "Show approval QR" });
      expect(sentence.compareDocumentPosition(road) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    }
  });
});

describe("Persona set-up", () => {
  const setupRequired = {
    contract: "v1",
    state: "setup_required",
    personas: [],
    suggestions: [{ value: "Ada Lovelace", source: "provider_profile" }],
    manualEntryAvailable: true,
  };

  it("sends the trimmed name with the taken suggestion's source and then shows the shell", async () => {
    const scripted = renderGate(
      connectedScript({
        personaPresentation: setupRequired,
        activatePersona: (displayName: unknown) => ({ personaId: "p9", displayName }),
      }),
    );
    const field = await screen.findByRole("textbox", { name: "Display name" });
    const submit = screen.getByRole("button", { name: "Continue to Corvanthel" });
    await userEvent.type(field, "   ");
    expect(submit).toHaveProperty("disabled", true);
    await userEvent.click(screen.getByRole("button", { name: "Use suggested name: Ada Lovelace" }));
    await userEvent.type(field, " ");
    await userEvent.click(submit);
    expect(await screen.findByTestId("corvanthel-product-shell")).toBeTruthy();
    expect(scripted.calls.find((call) => call.name === "activatePersona")?.args).toEqual([
      "Ada Lovelace",
      "provider_profile",
    ]);
  });

  it("chooses among existing Personas and shows its own sentence when that fails", async () => {
    renderGate(
      connectedScript({
        personaPresentation: {
          ...setupRequired,
          state: "choose",
          personas: [
            { personaId: "p1", displayName: "Ada", isDefault: true },
            { personaId: "p2", displayName: "Countess", isDefault: false },
          ],
        },
        selectPersona: fails("native detail that is not shown"),
      }),
    );
    expect(await screen.findByRole("heading", { name: "Choose your Persona" })).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Continue as Countess" }));
    expect((await screen.findByRole("alert")).textContent).toBe("That Persona could not be selected. Try again.");
  });

  it("offers Try again after the Persona presentation fails to load", async () => {
    let attempts = 0;
    renderGate(
      connectedScript({
        personaPresentation: () => {
          attempts += 1;
          return attempts === 1 ? Promise.reject(new Error("offline")) : setupRequired;
        },
      }),
    );
    const card = (await screen.findByRole("heading", { name: "Preparing Corvanthel" })).parentElement!;
    expect(within(card).getByText(/Persona setup could not be loaded/)).toBeTruthy();
    await userEvent.click(within(card).getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("heading", { name: "How should people see you?" })).toBeTruthy();
  });

  it("is not asked for when the adapter has no Persona presentation", async () => {
    renderGate(connectedScript({ personaPresentation: undefined, connectionStatus: CONNECTED }));
    expect(await screen.findByTestId("corvanthel-product-shell")).toBeTruthy();
  });
});
