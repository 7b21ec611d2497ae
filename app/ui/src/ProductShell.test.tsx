// @vitest-environment jsdom
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_GLOBAL } from "./bridge";
import { contactRevokeReview as revokeReview, listedContactPoints as listed } from "./testing/fixtures";
import { nativeLock } from "./testing/nativeLock";
import { deferred, fails } from "./testing/scriptedBroker";
import { carriersListed, click, renderShell } from "./testing/shell";

const main = () => screen.getByRole("main");
const JOURNAL_STORAGE_UNAVAILABLE = "Native replica journal storage is unavailable; explicit operator repair is required";
const approval = (requestId: string, title = requestId) => ({
  requestId,
  intentId: `intent-${requestId}`,
  appName: "mail",
  title,
  effect: "Sign one message",
  risk: "medium",
});

describe("product shell", () => {
  it("shows the same content on every destination but Lantrove and Recovery", async () => {
    await renderShell();
    expect(screen.getByText("LANTROVE TASKS")).toBeTruthy();
    const contents: string[] = [];
    for (const destination of ["Home", "Activity", "Apps", "Settings"]) {
      await click(new RegExp(destination));
      expect(screen.getByRole("button", { name: new RegExp(destination) }).className).toBe("active");
      contents.push(main().innerHTML);
    }
    expect(new Set(contents).size).toBe(1);
    expect(screen.queryByText("LANTROVE TASKS")).toBeNull();
  });

  it("names Recovery in the header there, and the approvals everywhere else", async () => {
    await renderShell();
    const header = () => [document.querySelector("main > header .eyebrow")?.textContent, screen.getByRole("heading", { level: 1 }).textContent];
    for (const destination of ["Home", "Lantrove", "Activity", "Apps", "Settings"]) {
      await click(new RegExp(destination));
      expect(header()).toEqual(["LANTROVE", "Approvals"]);
    }
    await click(/Recovery/);
    expect(header()).toEqual(["BACKUP AND RECOVERY", "Recovery"]);
  });

  it("moves to a destination from a task button and shows the account in the identity block", async () => {
    await renderShell();
    expect(screen.getByText("da_1")).toBeTruthy();
    await click("Backup and recovery · Recovery");
    expect(screen.getByRole("button", { name: /Recovery/ }).getAttribute("aria-current")).toBe("page");
  });
});

describe("recovery panels", () => {
  it("show only on Recovery with a ready signer, keep what was typed through a refresh, and start afresh for another account", async () => {
    // Sibling panels sharing one key may be dropped or doubled when React updates them.
    const errors = vi.spyOn(console, "error");
    try {
      let account = "da_1";
      await renderShell({
        nativeReplicaPreparationStatus: [],
        signerStatus: () => ({ state: "ready", deviceAccountId: account, accountAlignmentState: "aligned" }),
      });
      expect(screen.queryByText("Native replica preparation status")).toBeNull();
      await click("Recovery");
      const family = () => screen.getByRole("textbox", { name: "Runtime family" }) as HTMLInputElement;
      await userEvent.type(family(), "fam");
      const typedInto = family();
      await click("Refresh");
      await screen.findByText("da_1");
      expect(family()).toBe(typedInto);
      expect(family().value).toBe("fam");
      account = "da_2";
      await click("Refresh");
      await screen.findByText("da_2");
      expect(family().value).toBe("");
      const keyWarnings = errors.mock.calls.filter((call) => String(call[0]).includes("same key"));
      expect(keyWarnings).toEqual([]);
    } finally {
      errors.mockRestore();
    }
  });

  it("let pairing begin once the journals are initialized or read, and keep that through a refresh", async () => {
    // No journals until the setup makes them: a status read refuses before.
    let made = false;
    await renderShell({
      initializeNativeReplicaJournals: () => {
        made = true;
        return null;
      },
      nativeReplicaPreparationStatus: () => (made ? [] : Promise.reject(new Error(JOURNAL_STORAGE_UNAVAILABLE))),
      nativeReplicaPairing: { state: "files", directory: "/home/ada/pairing", files: [], entries: 0 },
    });
    await click("Recovery");
    const folder = () => screen.getByRole("button", { name: "Prepare pairing folder" }) as HTMLButtonElement;
    const waiting = () => screen.queryByText(/^The pairing folder and pairings wait for this computer's local journals/);
    expect(folder().disabled).toBe(true);
    expect(waiting()).toBeTruthy();
    await userEvent.type(screen.getByRole("textbox", { name: "Local journal setup confirmation" }), "INITIALIZE LOCAL REPLICA JOURNALS");
    await click("Initialize local journals");
    await screen.findByText(/^Local journals initialized\./);
    expect(folder().disabled).toBe(false);
    expect(waiting()).toBeNull();
    await click("Refresh");
    await screen.findByText("Native replica preparation status");
    expect(folder().disabled).toBe(false);
  });

  it("let pairing begin with no press where the journals made in an earlier run are read as the panels open", async () => {
    const scripted = await renderShell({ nativeReplicaPreparationStatus: [], nativeReplicaPairing: null });
    await click("Recovery");
    const load = screen.getByRole("button", { name: "Load pairings" }) as HTMLButtonElement;
    await waitFor(() => expect(load.disabled).toBe(false));
    expect(screen.queryByText(/^The pairing folder and pairings wait for this computer's local journals/)).toBeNull();
    expect(scripted.calls.filter((call) => call.name === "nativeReplicaPreparationStatus").map((call) => call.args[0])).toEqual([
      { role: "target", runtimeFamilyId: "palavorin", runtimeNetworkLaneId: "prod" },
    ]);
  });

  it("let pairing begin after a status load shows journals made in an earlier run", async () => {
    // The pairing panel's own read as it opens fails (the hub did not answer).
    let reads = 0;
    await renderShell({
      nativeReplicaPreparationStatus: () => (++reads === 1 ? Promise.reject(new Error("hub unreachable")) : []),
      nativeReplicaPairing: null,
    });
    await click("Recovery");
    await waitFor(() => expect(reads).toBe(1));
    expect((screen.getByRole("button", { name: "Load pairings" }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.type(screen.getByRole("textbox", { name: "Runtime family" }), "palavorin");
    await userEvent.type(screen.getByRole("textbox", { name: "Runtime lane" }), "prod");
    await click("Load preparation status");
    await screen.findByText("Status loaded.");
    expect((screen.getByRole("button", { name: "Load pairings" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("stay hidden while the signer is not ready", async () => {
    await renderShell({ signerStatus: { state: "binding_required", deviceAccountId: "da_1" } });
    await click("Recovery");
    expect(screen.queryByText("Native replica preparation status")).toBeNull();
  });
});

// What the contact-point tests below look for: the panel's failure, and how
// often it listed the contact points.
const FAILED = "The contact-point operation did not complete. No unapproved change was applied.";
const lists = (scripted: { names: () => string[]; calls: { name: string; args: unknown[] }[] }) =>
  scripted.calls.filter((call) => call.name === "nativePublicContactPoints" && (call.args[0] as { action: string }).action === "list").length;

describe("recovery panels through a refresh", () => {
  // The native side runs one account operation at a time and refuses, without
  // waiting, a second one that comes while the first holds the account.
  const oneAtATime = (answer: (request: Record<string, unknown>) => unknown) => {
    const lock = nativeLock();
    return { command: lock.guard("nativePublicContactPoints", answer), overlapping: lock.refused };
  };

  afterEach(() => {
    delete (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
  });

  it("keep an open review, the phrase typed into it and its focus when the activation event refreshes the page", async () => {
    let activate: (() => void) | undefined;
    (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] = {
      invoke: () => Promise.reject(new Error("unused")),
      listen: async (_event: string, listener: () => void) => {
        activate = listener;
        return () => undefined;
      },
    };
    const native = oneAtATime((request) => (request.action === "list" ? listed : revokeReview));
    const scripted = await renderShell({ nativePublicContactPoints: native.command });
    await click("Recovery");
    await userEvent.click(await screen.findByRole("button", { name: "Prepare terminal revoke" }));
    const phrase = (await screen.findByRole("textbox", { name: /to continue$/ })) as HTMLInputElement;
    await userEvent.type(phrase, "PERMANENTLY REV");
    expect(document.activeElement).toBe(phrase);
    const refreshes = scripted.names().filter((name) => name === "connectionStatus").length;
    await act(async () => activate!());
    await waitFor(() => expect(scripted.names().filter((name) => name === "connectionStatus")).toHaveLength(refreshes + 1));
    // The panel read its own state again after the refresh.
    await waitFor(() => expect(lists(scripted)).toBe(2));
    expect(phrase.isConnected).toBe(true);
    expect(phrase.value).toBe("PERMANENTLY REV");
    expect(document.activeElement).toBe(phrase);
    expect(screen.getByRole("heading", { name: "Permanently revoke account contact points" })).toBeTruthy();
    await userEvent.type(phrase, "OKE PUBLIC CONTACT POINTS");
    expect(screen.getByRole("button", { name: "Approve with Lantrove" })).toHaveProperty("disabled", false);
    expect(native.overlapping).toEqual([]);
    expect(screen.queryByText(FAILED)).toBeNull();
  });

  it("keep shown verification material open through a refresh", async () => {
    const verification = { state: "verification", controllerPublicKey: `${"B".repeat(43)}=`, item: listed.items[0] };
    const native = oneAtATime((request) => (request.action === "list" ? listed : verification));
    const scripted = await renderShell({ nativePublicContactPoints: native.command });
    await click("Recovery");
    await userEvent.click(await screen.findByRole("button", { name: "Verification material" }));
    await screen.findByRole("textbox", { name: "Public verification material" });
    await click("Refresh");
    await waitFor(() => expect(lists(scripted)).toBe(2));
    expect(screen.getByRole("textbox", { name: "Public verification material" })).toBeTruthy();
  });

  it("show the contact points, and no failure, when the page refreshes while their first list is pending", async () => {
    const first = deferred<unknown>();
    let round = 0;
    const native = oneAtATime(() => (++round === 1 ? first.promise : listed));
    const scripted = await renderShell({ nativePublicContactPoints: native.command });
    await click("Recovery");
    await waitFor(() => expect(lists(scripted)).toBe(1));
    const refreshes = scripted.names().filter((name) => name === "signerStatus").length;
    await click("Refresh");
    await waitFor(() => expect(scripted.names().filter((name) => name === "signerStatus")).toHaveLength(refreshes + 1));
    await act(async () => first.resolve({ ...listed, items: [] }));
    // One read after the refresh, once the pending one answered.
    expect(await screen.findByText("alice")).toBeTruthy();
    expect(lists(scripted)).toBe(2);
    expect(native.overlapping).toEqual([]);
    expect(screen.queryByText(FAILED)).toBeNull();
  });
});

describe("a refresh during an approval in the shell", () => {
  it("waits for the approval, reads the contact points once after it, and shows no failure", async () => {
    // The approval decision and the contact points share the account's lock.
    const lock = nativeLock();
    const decision = deferred<unknown>();
    const scripted = await renderShell({
      pending: [approval("r1", "First")],
      decide: lock.guard("decide", () => decision.promise),
      nativePublicContactPoints: lock.guard("nativePublicContactPoints", (request: { action: string }) =>
        request.action === "list" ? listed : revokeReview,
      ),
    });
    await click("Recovery");
    await userEvent.click(await screen.findByRole("button", { name: "Prepare terminal revoke" }));
    const phrase = (await screen.findByRole("textbox", { name: /to continue$/ })) as HTMLInputElement;
    await userEvent.type(phrase, "PERMANENTLY REV");
    const before = lists(scripted);
    await click("Approve in Lantrove");
    const refreshes = scripted.names().filter((name) => name === "signerStatus").length;
    await click("Refresh");
    await waitFor(() => expect(scripted.names().filter((name) => name === "signerStatus")).toHaveLength(refreshes + 1));
    expect(lists(scripted)).toBe(before);
    await act(async () => decision.resolve(null));
    await waitFor(() => expect(lists(scripted)).toBe(before + 1));
    expect(lock.refused).toEqual([]);
    expect(screen.queryByText(FAILED)).toBeNull();
    expect(screen.queryByRole("button", { name: "Set aside unreadable operation" })).toBeNull();
    expect(phrase.isConnected).toBe(true);
    expect(phrase.value).toBe("PERMANENTLY REV");
  });
});

describe("approvals", () => {
  it("rejects while the signer is not ready but cannot approve, and enables after binding", async () => {
    const scripted = await renderShell({
      signerStatus: { state: "binding_required", deviceAccountId: "da_1" },
      enableSigner: { state: "ready", deviceAccountId: "da_1", accountAlignmentState: "aligned" },
      pending: [approval("r1", "First"), approval("r2", "Second")],
    });
    for (const approve of screen.getAllByRole("button", { name: "Approve in Lantrove" })) {
      expect((approve as HTMLButtonElement).disabled).toBe(true);
    }
    await userEvent.click(screen.getAllByRole("button", { name: "Reject" })[0]);
    await waitFor(() => expect(screen.queryByText("First")).toBeNull());
    expect(scripted.calls.find((call) => call.name === "decide")?.args).toEqual(["r1", "rejected"]);
    await click("Protect and bind this device");
    expect(await screen.findByText("Lantrove signer is ready on this device")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Approve in Lantrove" })).toHaveProperty("disabled", false);
  });

  it("removes every entry with the decided request id and lowers the badge at once", async () => {
    await renderShell({ pending: [approval("dup", "One"), approval("dup", "Two"), approval("r3", "Three")] });
    expect(screen.getByLabelText("3 pending actions")).toBeTruthy();
    await userEvent.click(screen.getAllByRole("button", { name: "Approve in Lantrove" })[0]);
    await waitFor(() => expect(screen.queryByText("One")).toBeNull());
    expect(screen.queryByText("Two")).toBeNull();
    expect(screen.getByLabelText("1 pending actions")).toBeTruthy();
  });

  it("keeps a refused decision and shows the native text", async () => {
    await renderShell({ pendingBootstraps: [{ requestId: "b1", appName: "notes", deviceAccountId: "da_1" }], decideBootstrap: fails("Request expired") });
    await click("Reject access");
    expect((await screen.findByRole("alert")).textContent).toBe("Request expired");
    expect(screen.getByText("Use this Device Account")).toBeTruthy();
  });

  it("shows the empty lists with counts of 0", async () => {
    await renderShell();
    expect(screen.getByText("Nothing waiting")).toBeTruthy();
    expect(screen.getByText("No app access waiting")).toBeTruthy();
  });
});

describe("web sign-in", () => {
  const pending = {
    requestId: "nws_1",
    targetOrigin: "https://shop.example",
    displayCode: "K7 Q2",
    expiresAt: "2027-03-01T10:00:00+01:00",
  };

  it.each([
    ["another decision", { requestId: "nws_1", state: "cancelled" }],
    ["another request", { requestId: "nws_2", state: "approved" }],
    ["no answer", null],
  ])("keeps the request when the approval answer names %s", async (_case, answer) => {
    await renderShell({ pendingNativeWebSignin: pending, approveNativeWebSignin: answer });
    await click("Approve web sign-in");
    expect((await screen.findByRole("alert")).textContent).toBe("Native web sign-in decision was not confirmed");
    expect(screen.getByText("Sign in to https://shop.example?")).toBeTruthy();
  });

  // The page follows the native side's decision: the card goes exactly when
  // the failure says the native side no longer holds the request. The fake
  // holds the request as the native commands do, and fails as both bridges
  // do, with an Error of the native text.
  const endedFor = (who: string, why: string) => `The web sign-in request ${who} can no longer be answered: ${why}`;
  const ANSWERS = [
    { answer: "404", native: endedFor("for https://shop.example", "Native web sign-in request is unavailable or expired."), ended: true },
    { answer: "a proxy's 200 page", native: endedFor("for https://shop.example", "Installed Vidudovu response is invalid."), ended: true },
    { answer: "a 200 over the bound", native: endedFor("nws_1", "Installed Vidudovu response exceeds its bounded contract."), ended: true },
    { answer: "a 401 after the expiry", native: endedFor("for https://shop.example", "Native web sign-in request has expired."), ended: true },
    { answer: "401", native: "Vidudovu did not accept this computer's session (401 Unauthorized); the request is kept.", ended: false },
    { answer: "a firewall's 403 page", native: "Vidudovu did not accept this computer's session (403 Forbidden); the request is kept.", ended: false },
    {
      answer: "a proxy's 407",
      native: "A proxy between this computer and Vidudovu asked for credentials (407 Proxy Authentication Required); the request is kept.",
      ended: false,
    },
    { answer: "503", native: "Corvanthel's service did not answer: Installed Vidudovu authority answered 503 Service Unavailable.", ended: false },
    { answer: "an unacknowledged decision", native: "Vidudovu did not accept the exact native web sign-in approval.", ended: false },
    // A bare text the page once took for an end, though the native side kept the request.
    { answer: "a page the native side kept", native: "Installed Vidudovu response is invalid.", ended: false },
  ];
  const PRESSES = [
    { press: "review", button: "Refresh" },
    { press: "approval", button: "Approve web sign-in" },
    { press: "cancellation", button: "Cancel sign-in" },
  ];
  it.each(PRESSES.flatMap((press) => ANSWERS.map((answer) => ({ ...press, ...answer }))))(
    "after a $press answered with $answer, shows the card exactly while the native side holds the request",
    async ({ press, button, native, ended }) => {
      let held = true;
      let failing = false;
      // The chosen command fails once; the native side then answers as it holds the request.
      const command = (name: string, answer: () => unknown) => () => {
        if (failing && press === name) {
          failing = false;
          held = !ended;
          return Promise.reject(new Error(native));
        }
        return answer();
      };
      await renderShell({
        pendingNativeWebSignin: command("review", () => (held ? pending : null)),
        approveNativeWebSignin: command("approval", () => ({ requestId: "nws_1", state: "approved" })),
        rejectNativeWebSignin: command("cancellation", () => ({ requestId: "nws_1", state: "cancelled" })),
      });
      expect(screen.getByText("Sign in to https://shop.example?")).toBeTruthy();
      failing = true;
      await click(button);
      const passing = native.startsWith("Corvanthel's service did not answer: ");
      const said = ended
        ? native
        : press === "review"
          ? `The web sign-in request could not be shown: ${passing ? "Corvanthel's service did not answer, and the request is kept. Press Refresh to try again." : native}`
          : passing
            ? "Corvanthel's service did not answer, so nothing was decided and the request is still waiting. Try again in a moment."
            : native;
      // The native text as the lines say it; how the error line leads a failure is not this table's.
      const lines = () => screen.queryAllByRole("alert").map((alert) => String(alert.textContent).replace(/^Error: /, ""));
      await waitFor(() => expect(lines()).toContain(said));
      expect(screen.queryByText("Sign in to https://shop.example?") !== null).toBe(!ended);

      // A later read finds what the native side holds: the card neither comes back nor goes.
      await click("Refresh");
      await waitFor(() => expect(failing).toBe(false));
      expect(screen.queryByText("Sign in to https://shop.example?") !== null).toBe(!ended);
    },
  );

  // A request that holds the slot though it could not be read is shown by its
  // id and why, so that the one waiting can always be cancelled; the card
  // follows what the cancellation left of it.
  const SESSION_REFUSED = "Vidudovu did not accept this computer's session (401 Unauthorized); the request is kept.";
  it.each([
    { read: "401", unread: SESSION_REFUSED, cancelled: { requestId: "nws_1", state: "cancelled" }, kept: false, said: "Cancelled web sign-in request nws_1." },
    {
      read: "a proxy's 407",
      unread: "A proxy between this computer and Vidudovu asked for credentials (407 Proxy Authentication Required); the request is kept.",
      cancelled: fails(SESSION_REFUSED),
      kept: true,
      said: SESSION_REFUSED,
    },
    {
      read: "503",
      unread: "Corvanthel's service did not answer: Installed Vidudovu authority answered 503 Service Unavailable.",
      cancelled: fails(endedFor("nws_1", "Native web sign-in request has expired.")),
      kept: false,
      said: endedFor("nws_1", "Native web sign-in request has expired."),
    },
  ])("offers Cancel for a held request whose read failed with $read", async ({ unread, cancelled, kept, said }) => {
    let held = true;
    const scripted = await renderShell({
      pendingNativeWebSignin: () => (held ? Promise.reject(new Error(unread)) : null),
      heldNativeWebSignin: () => (held ? "nws_1" : null),
      rejectNativeWebSignin: () => {
        held = kept;
        return typeof cancelled === "function" ? cancelled() : cancelled;
      },
    });
    const cancel = await screen.findByRole("button", { name: "Cancel sign-in" });
    const card = () => screen.queryByRole("region", { name: "A web sign-in request is waiting" });
    const shown = card() as HTMLElement;
    expect(shown.contains(cancel)).toBe(true);
    expect(within(shown).getByText("nws_1")).toBeTruthy();
    expect(within(shown).getByText(`It could not be read: ${unread}`)).toBeTruthy();
    expect(within(shown).queryByRole("button", { name: "Approve web sign-in" })).toBeNull();

    await userEvent.click(cancel);
    expect(scripted.calls.filter((call) => call.name === "rejectNativeWebSignin").map((call) => call.args)).toEqual([["nws_1"]]);
    if (kept) {
      await waitFor(() => expect(within(card() as HTMLElement).getByRole("alert").textContent).toContain(said));
    } else {
      await waitFor(() => expect(card()).toBeNull());
      expect(screen.getByText(said)).toBeTruthy();
    }
  });

  it("shows the request that took the slot when it cannot be read, not the one read before", async () => {
    let read: unknown = pending;
    let holder = "nws_1";
    await renderShell({
      pendingNativeWebSignin: () => (typeof read === "function" ? read() : read),
      heldNativeWebSignin: () => holder,
    });
    expect(screen.getByText("Sign in to https://shop.example?")).toBeTruthy();
    read = fails(SESSION_REFUSED);
    await click("Refresh");
    await waitFor(() => expect(screen.getAllByRole("alert").length).toBeGreaterThan(0));
    expect(screen.getByText("Sign in to https://shop.example?")).toBeTruthy();

    holder = "nws_2";
    await click("Refresh");
    const shown = await screen.findByRole("region", { name: "A web sign-in request is waiting" });
    expect(within(shown).getByText("nws_2")).toBeTruthy();
    expect(screen.queryByText("Sign in to https://shop.example?")).toBeNull();
  });

  describe("once its request has expired", () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it("offers no approval, and reads the request again so that the native side can let it go", async () => {
      vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
      const start = Date.parse("2030-01-01T00:00:00Z");
      vi.setSystemTime(start);
      let read: unknown = { ...pending, expiresAt: "2030-01-01T00:00:30Z" };
      const scripted = await renderShell({
        pendingNativeWebSignin: () => (typeof read === "function" ? read() : read),
      });
      const reads = () => scripted.names().filter((name) => name === "pendingNativeWebSignin").length;
      expect(screen.getByRole("button", { name: "Approve web sign-in" })).toBeTruthy();
      const before = reads();

      read = fails("The web sign-in request for https://shop.example can no longer be answered: Native web sign-in request has expired.");
      act(() => {
        vi.setSystemTime(start + 30_000);
        vi.advanceTimersByTime(1000);
      });
      expect(screen.queryByRole("button", { name: "Approve web sign-in" })).toBeNull();
      expect(screen.getByRole("button", { name: "Cancel sign-in" })).toBeTruthy();
      expect(screen.getByText("This request has expired and can no longer be approved.")).toBeTruthy();

      await waitFor(() => expect(reads()).toBe(before + 1));
      expect((await screen.findByRole("alert")).textContent).toBe(
        "The web sign-in request for https://shop.example can no longer be answered: Native web sign-in request has expired.",
      );
      expect(screen.queryByText("Sign in to https://shop.example?")).toBeNull();
    });
  });

  it("disappears after a confirmed approval, lowers the badge and shows the expiry in this computer's zone, named", async () => {
    const answer = deferred<unknown>();
    await renderShell({ pendingNativeWebSignin: pending, approveNativeWebSignin: () => answer.promise });
    expect(screen.getByText("Mar 1, 2027, 09:00:00 UTC")).toBeTruthy();
    expect(screen.getByLabelText("1 pending actions")).toBeTruthy();
    await click("Approve web sign-in");
    expect(screen.getByRole("button", { name: "Confirming…" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Cancel sign-in" })).toHaveProperty("disabled", true);
    answer.resolve({ requestId: "nws_1", state: "approved" });
    await waitFor(() => expect(screen.queryByText("Sign in to https://shop.example?")).toBeNull());
    expect(screen.queryByLabelText(/pending actions/)).toBeNull();
  });
});

describe("private files", () => {
  const file = {
    originalFilename: "plan.pdf",
    contentType: "application/pdf",
    originalSize: 2048,
    recipientKeyRef: "rk_1",
    attachmentManifestId: "am_7f3a",
  };

  it.each(["open am_7f3a", "OPEN am_7f3a ", "OPEN am_7F3A"])(
    "keeps Decrypt and save disabled for %j",
    async (typed) => {
      await renderShell({ pendingPrivateObjectReview: file });
      await userEvent.type(screen.getByRole("textbox", { name: "Private file confirmation" }), typed);
      expect(screen.getByRole("button", { name: "Decrypt and save" })).toHaveProperty("disabled", true);
    },
  );

  it("decrypts with the exact phrase and keeps the saved notice through a later refresh", async () => {
    let review: unknown = file;
    const scripted = await renderShell({
      pendingPrivateObjectReview: () => review,
      decryptPendingPrivateObject: () => {
        review = null;
        return { originalFilename: "plan.pdf", outputPath: "/home/ada/Downloads/plan.pdf" };
      },
    });
    await userEvent.type(screen.getByRole("textbox", { name: "Private file confirmation" }), "OPEN am_7f3a");
    await click("Decrypt and save");
    const notice = /Saved plan.pdf to \/home\/ada\/Downloads\/plan.pdf/;
    expect(await screen.findByText(notice)).toBeTruthy();
    await click("Refresh");
    await waitFor(() =>
      expect(scripted.names().filter((name) => name === "pendingPrivateObjectReview")).toHaveLength(2),
    );
    expect(screen.getByText(notice)).toBeTruthy();
    expect(scripted.calls.find((call) => call.name === "decryptPendingPrivateObject")?.args).toEqual(["OPEN am_7f3a"]);
  });

  it.each([
    [1, "persona"],
    [0, "personas"],
    [2, "personas"],
  ])("registers the recipient for %i active %s", async (count, word) => {
    await renderShell({ privateObjectRecipient: { recipientRef: "pr_1", registeredPersonaCount: count } });
    await click("Enable private files on this device");
    expect(
      await screen.findByText(`Protected recipient pr_1 is registered for ${count} active ${word}.`),
    ).toBeTruthy();
  });
});

describe("account space", () => {
  const reviewed = {
    state: "reviewed",
    membershipCount: 4,
    groupCounts: [1, 3],
    approvalCount: 3,
    requiredApprovalCount: 4,
    expiresAt: "2027-01-01T00:00:00Z",
    requiredConfirmation: "PARTITION 4 IDENTITIES",
    invitationFile: null,
    consentFile: null,
  };

  it("keeps Partition disabled until every approval is in, and lists only approval carriers", async () => {
    await renderShell({
      accountSpacePartitionStatus: reviewed,
      accountSpacePartitionCarriers: carriersListed(
        "corvanthel-account-partition-review-00112233aabbccdd.json",
        "corvanthel-account-partition-consent-0011223344556677.json",
      ),
    });
    expect(screen.getByText("Group 1: 1 identity")).toBeTruthy();
    expect(screen.getByText("Group 2: 3 identities")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Add approval carrier 44556677" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Review partition carrier/ })).toBeNull();
    await userEvent.type(
      screen.getByRole("textbox", { name: "Account Space partition confirmation" }),
      "PARTITION 4 IDENTITIES",
    );
    expect(screen.getByRole("button", { name: "Partition connected view" })).toHaveProperty("disabled", true);
  });

  it("labels review carriers by the eight characters before .json", async () => {
    await renderShell({
      accountSpacePartitionCarriers: carriersListed("corvanthel-account-partition-review-00112233aabbccdd.json"),
    });
    expect(screen.getByRole("button", { name: "Review partition carrier aabbccdd" })).toBeTruthy();
  });

  it.each([
    ["separation", "executeAccountSpaceSelfUnlink"],
    ["partition", "executeAccountSpacePartition"],
  ])("blocks a second %s after a failed one until a refresh", async (kind, action) => {
    const separation = { state: "reviewed", membershipCount: 3, requiredConfirmation: "SEPARATE ME" };
    await renderShell({
      accountSpaceSelfUnlinkStatus: separation,
      accountSpacePartitionStatus: { ...reviewed, approvalCount: 4 },
      [action]: fails("Actor did not answer"),
    });
    const [field, phrase, name] =
      kind === "separation"
        ? ["Account separation confirmation", "SEPARATE ME", "Separate this identity"]
        : ["Account Space partition confirmation", "PARTITION 4 IDENTITIES", "Partition connected view"];
    await userEvent.type(screen.getByRole("textbox", { name: field }), phrase);
    await click(name);
    expect((await screen.findByRole("alert")).textContent).toBe("Actor did not answer");
    expect(screen.queryByRole("button", { name })).toBeNull();
    expect(screen.getByText(/(second separation|second partition) is blocked/)).toBeTruthy();
  });

  it.each([
    ["Review identity separation", "reviewAccountSpaceSelfUnlink"],
    ["Enable private files on this device", "privateObjectRecipient"],
  ])("sends %s once while it runs, however often it is pressed", async (name, action) => {
    const answer = deferred<unknown>();
    const scripted = await renderShell({ [action]: () => answer.promise });
    await click(name);
    await click(name);
    answer.resolve({ state: "idle", recipientRef: "pr_1", registeredPersonaCount: 1 });
    await click(name);
    expect(scripted.names().filter((called) => called === action)).toHaveLength(2);
  });

  it("keeps separation disabled for a phrase that differs only in case", async () => {
    await renderShell({
      accountSpaceSelfUnlinkStatus: { state: "reviewed", membershipCount: 3, requiredConfirmation: "SEPARATE ME" },
    });
    await userEvent.type(screen.getByRole("textbox", { name: "Account separation confirmation" }), "separate me");
    expect(screen.getByRole("button", { name: "Separate this identity" })).toHaveProperty("disabled", true);
  });
});

describe("start fresh", () => {
  it("starts only with the exact phrase and shows the journal the native side reports after a failure", async () => {
    let status: unknown = null;
    const scripted = await renderShell({
      freshIdentityStatus: () => status,
      beginFreshIdentity: () => {
        status = {
          status: "needs_intervention",
          checkpoint: "old_access_closure_requested",
          attentionReason: "old_access_closure_incomplete",
          expiresAt: "2027-01-01T00:00:00Z",
        };
        return Promise.reject(new Error("Old access closure did not finish"));
      },
      resumeFreshIdentity: null,
    });
    const field = screen.getByRole("textbox", { name: "Fresh identity confirmation" });
    await userEvent.type(field, "start fresh on this device");
    expect(screen.getByRole("button", { name: "Start fresh without copying data" })).toHaveProperty("disabled", true);
    await userEvent.clear(field);
    await userEvent.type(field, "START FRESH ON THIS DEVICE");
    await click("Start fresh without copying data");
    expect((await screen.findByRole("alert")).textContent).toBe("Old access closure did not finish");
    expect(screen.getByText(/\(old access closure incomplete\)/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Resume protected cutover" })).toBeTruthy();
    expect(scripted.calls.find((call) => call.name === "beginFreshIdentity")?.args).toEqual([
      "START FRESH ON THIS DEVICE",
    ]);
  });
});

describe("readiness", () => {
  it("leaves out the closure section without entries and follows the native flag for the headline", async () => {
    await renderShell({
      deviceAccessClosureOperations: [],
      securityDependencyInventory: {
        allOwnersFreshComplete: true,
        items: [
          {
            ownerFamily: "mail_store",
            ownerLane: "primary",
            evidenceStatus: "stale_partial",
            categories: [],
            activeCredentialCardinality: 0,
            activeSessionCardinality: "none",
          },
        ],
      },
    });
    expect(screen.queryByText("Device access closure")).toBeNull();
    const section = screen.getByRole("heading", { name: "Security dependency readiness" }).closest("section")!;
    expect(within(section).getByText("Every configured owner supplied a fresh complete snapshot.")).toBeTruthy();
    expect(within(section).getByText("stale partial").className).toBe("warning");
    expect(within(section).queryByText(/Reported:/)).toBeNull();
    expect(within(section).getByText("Credentials: 0. Sessions: none.")).toBeTruthy();
  });

  it("lists closure entries with their warnings", async () => {
    await renderShell({
      deviceAccessClosureOperations: [
        {
          accessClosureStatus: "closure_pending",
          vidudovuStatus: "revoked",
          updatedAt: "2027-01-01T00:00:00Z",
          ownerClosure: [
            { ownerFamily: "files", ownerLane: "sync", status: "needs_intervention", residualExposureCategories: ["cached_copies"] },
          ],
          requiredFollowUp: ["rotate_shared_keys"],
        },
      ],
    });
    expect(screen.getByText("files · sync: needs intervention.").className).toBe("warning");
    expect(screen.getByText("Owner-reported residual exposure: cached copies.")).toBeTruthy();
    expect(screen.getByText("Still required: rotate shared keys.")).toBeTruthy();
  });
});

describe("sign-in methods", () => {
  it("recommends a method until one is connected, with management unavailable when the browser page is", async () => {
    let methods = { methods: [{ id: "m1", label: "Google", state: "available" }], deviceAccess: { label: "This computer" }, canManageInBrowser: false };
    await renderShell({ signInMethods: () => methods, manageSignInMethods: null });
    expect(screen.getByText("Use this account on other devices")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Add a way to sign in · Recommended" })).toHaveProperty("disabled", true);
    expect(screen.queryByRole("button", { name: "Add or manage sign-in methods" })).toBeNull();
    methods = { ...methods, methods: [{ id: "m1", label: "Google", state: "connected" }], canManageInBrowser: true };
    await click("Refresh");
    await waitFor(() => expect(screen.queryByText("Use this account on other devices")).toBeNull());
    expect(screen.getByText("Connected", { selector: "p" })).toBeTruthy();
  });

  it("shows fixed sentences when the browser pages cannot be opened", async () => {
    await renderShell({
      signInMethods: { methods: [], deviceAccess: { label: "This computer" }, canManageInBrowser: true },
      manageSignInMethods: fails("xdg-open failed"),
      openPhoneEnrollment: fails("xdg-open failed"),
    });
    await click("Add or manage sign-in methods");
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Ways to sign in could not be opened. Check your connection and try again.",
    );
    await click("Add another device");
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Could not open device setup. Your account is unchanged."),
    );
  });

  it.each([
    ["Add another device", "Add another device", "Could not open device setup. Your account is unchanged."],
    [
      "Add a way to sign in · Recommended",
      "Use this account on other devices",
      "Ways to sign in could not be opened. Check your connection and try again.",
    ],
    ["Add or manage sign-in methods", "Ways to sign in", "Ways to sign in could not be opened. Check your connection and try again."],
    ["Review identity separation", "Separate this identity", "A prior account separation still needs verification."],
  ])("shows the failure of %s beside the press, not at the page's foot", async (name, section, text) => {
    await renderShell({
      signInMethods: { methods: [], deviceAccess: { label: "This computer" }, canManageInBrowser: true },
      manageSignInMethods: fails("xdg-open failed"),
      openPhoneEnrollment: fails("xdg-open failed"),
      reviewAccountSpaceSelfUnlink: fails("A prior account separation still needs verification."),
    });
    await click(name);
    const region = screen.getByRole("region", { name: section });
    await waitFor(() => expect(within(region).getByRole("alert").textContent).toBe(text));
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  const PAGE = "https://auth.corvanthel.test/api/account/sign-in-methods/installed-handoff/h1";
  const NO_BROWSER =
    "Corvanthel could not open a browser. Open this link in a browser on this computer to add or manage your ways to sign in.";
  const NO_BROWSER_SETUP =
    "Corvanthel could not open a browser. Open this link in a browser on this computer to set up another device for this account.";
  // Each press, its section, the action that opens its page, and the link
  // offered with what to do with it.
  const PRESSES = [
    ["Add a way to sign in · Recommended", "Use this account on other devices", "manageSignInMethods", "Sign-in methods link", NO_BROWSER],
    ["Add or manage sign-in methods", "Ways to sign in", "manageSignInMethods", "Sign-in methods link", NO_BROWSER],
    ["Add another device", "Add another device", "openPhoneEnrollment", "Device setup link", NO_BROWSER_SETUP],
  ];

  it.each(PRESSES)("%s offers the page to copy beside it when no browser opened, until the person moves on", async (press, section, action, label, said) => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      await renderShell({
        signInMethods: { methods: [], deviceAccess: { label: "This computer" }, canManageInBrowser: true },
        [action]: fails("the desktop browser authorization was rejected or did not return safely"),
        browserSignInLink: PAGE,
      });
      expect(screen.queryByText(said)).toBeNull();
      await click(press);
      const region = screen.getByRole("region", { name: section });
      expect(await within(region).findByText(said)).toBeTruthy();
      expect((within(region).getByRole("textbox", { name: label }) as HTMLInputElement).value).toBe(PAGE);
      await userEvent.click(within(region).getByRole("button", { name: `Copy ${label.toLowerCase()}` }));
      expect(writeText).toHaveBeenCalledWith(PAGE);
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getAllByText(said)).toHaveLength(1);

      await userEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: /Settings/ }));
      expect(screen.queryByText(said)).toBeNull();
    } finally {
      delete (navigator as unknown as Record<string, unknown>).clipboard;
    }
  });

  it.each(PRESSES)("%s offers the page to copy when its browser gives up after opening", async (press, section, action, _label, said) => {
    // Until then the read fails, which takes nothing else of the shell away.
    let offered: string | null = null;
    await renderShell({
      signInMethods: { methods: [], deviceAccess: { label: "This computer" }, canManageInBrowser: true },
      [action]: null,
      browserSignInLink: () => offered ?? Promise.reject(new Error("unknown command")),
    });
    await click(press);
    await waitFor(() => expect(screen.getByRole("button", { name: press })).toHaveProperty("disabled", false));
    expect(screen.queryByText(said)).toBeNull();
    // The native side keeps the page and sends the event, which refreshes.
    offered = PAGE;
    await click("Refresh");
    const region = screen.getByRole("region", { name: section });
    expect(await within(region).findByText(said)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
