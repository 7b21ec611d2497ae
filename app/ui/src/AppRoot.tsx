// The page's root: it owns the page-wide state, reloads all of it from the
// native side in one refresh cycle, follows the activation event, keeps the
// dock badge current and shows either the account gate or the product shell.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { BROKER_ACTIVATION_EVENT, isInsideApplication, listenEvent } from "./bridge";
import { broker as defaultBroker, carrierListing, IDLE_PARTITION, IDLE_SELF_UNLINK, NO_CARRIERS } from "./broker";
import { failureText, passingFailure } from "./display";
import {
  guardedCalls,
  GuardedCallsContext,
  PRESS_UNANSWERED,
  refusedAsBusy,
  ServiceReturnsContext,
  SERVICES_WAITING,
  SERVICES_WAITING_KEY,
} from "./guardedCalls";
import { AccountGate } from "./AccountGate";
import { keptDestination, useKeptDestination } from "./lastDestination";
import { ProductShell } from "./ProductShell";
import { placed, type ViewNotice, withdrawn } from "./sections/ViewNotices";
import {
  type Adapter,
  type Answer,
  badgeCountOf,
  FRESH_STARTED,
  heldWebSignin,
  HOME_NOT_CONSUMED,
  identityShown,
  INITIAL_BACKUP,
  type Patch,
  type Recheck,
  type Root,
  type RootState,
  STATUS_UNANSWERED_KEY,
  STATUS_UNANSWERED_NOTICE,
  UNKNOWN_LINK_KEY,
  UNKNOWN_LINK_NOTICE,
  WEB_SIGNIN_KEY,
  WEB_SIGNIN_UNANSWERED_READ,
  webSigninEnded,
  webSigninEndedNotice,
  webSigninRefusedNotice,
  webSigninUnread,
} from "./model";

const HOME_NOTICES: Readonly<Record<string, string>> = {
  home_lantrove_overview: "Lantrove opened securely from Home.",
  home_account_review: "Account connections opened securely from Home.",
  home_alignment_review: "Account alignment review opened securely from Home.",
  home_unlink_review: "Account unlink review opened securely from Home.",
  home_session_revoke_review: "Session revocation review opened securely from Home.",
  home_key_management: "Lantrove key management opened securely from Home.",
  home_backup_management: "Encrypted backup management opened securely from Home.",
  home_restore_management: "Merge-only restore management opened securely from Home.",
};

const PERSONA_LOAD_FAILED =
  "Persona setup could not be loaded. Check your connection and try again.";

const INITIAL_STATE: RootState = {
  pendingApprovals: [],
  deviceAccountRequests: [],
  destination: "Lantrove",
  signerStatus: null,
  sessionKey: 0,
  refreshCount: 0,
  statusReturns: 0,
  loaded: false,
  portableKeys: [],
  backupFiles: [],
  connection: null,
  choicesOpen: false,
  deviceAccountChoices: [],
  selectingAccount: "",
  bootstrapState: "idle",
  alignment: null,
  pendingWebSignin: null,
  webSigninBusy: false,
  closureOperations: [],
  securityInventory: null,
  selfUnlink: IDLE_SELF_UNLINK,
  selfUnlinkConfirmation: "",
  partition: IDLE_PARTITION,
  partitionCarriers: NO_CARRIERS,
  partitionConfirmation: "",
  freshIdentity: null,
  freshIdentityConfirmation: "",
  freshIdentityBusy: false,
  pendingPrivateFile: null,
  privateFileConfirmation: "",
  privateFileResult: null,
  recipientRegistration: null,
  privateFileBusy: false,
  notice: "",
  moment: 0,
  viewNotices: [],
  error: "",
  errorAt: "",
  pressUnanswered: null,
  browserSigninRunning: false,
  signInLinkToCopy: "",
  signInLinkAt: "",
  persona: null,
  displayName: "",
  suggestionSource: "manual",
  personaBusy: false,
  personaError: "",
  signInMethods: null,
  signInManagementOpening: false,
  recommendationDismissed: false,
  backup: INITIAL_BACKUP,
};

// The two cards a link or a later launch brings, each with the read that
// loads it: a new card is announced at the top of the view, and one that goes
// takes its notice along.
interface Card {
  slot: "pendingWebSignin" | "pendingPrivateFile";
  read: string;
  key: string;
  identity: (card: Answer) => string;
  notice: (card: Answer) => { text: string; target: string; show: string };
  // Leads the failure of its read.
  unread: string;
  // Said after `unread` where the services did not answer the read.
  unanswered?: string;
  // A failure of its read after which the native side holds the card no
  // longer: the card goes, and this notice says why.
  ended?: (failure: unknown) => ViewNotice | null;
  // The read of what still holds the card's place where its own read failed,
  // and the card shown for it then, with why it could not be read.
  held?: { read: string; card: (held: string, failure: unknown) => Answer };
}
const CARDS: readonly Card[] = [
  {
    slot: "pendingWebSignin",
    read: "pendingNativeWebSignin",
    key: WEB_SIGNIN_KEY,
    unread: "The web sign-in request could not be shown:",
    unanswered: WEB_SIGNIN_UNANSWERED_READ,
    ended: (failure) => (webSigninEnded(failure) ? webSigninEndedNotice(failure) : null),
    held: { read: "heldNativeWebSignin", card: heldWebSignin },
    identity: (card) => String(card.requestId),
    notice: (card) => ({
      text: webSigninUnread(card)
        ? `Web sign-in request ${String(card.requestId)} is waiting for your answer.`
        : `A web sign-in request for ${String(card.targetOrigin)} is waiting for your answer.`,
      target: "web-signin-heading",
      show: "Show request",
    }),
  },
  {
    slot: "pendingPrivateFile",
    read: "pendingPrivateObjectReview",
    key: "private-file",
    unread: "The private file could not be opened:",
    identity: (card) => JSON.stringify([card.attachmentManifestId, card.originalFilename]),
    notice: (card) => ({
      text: `A private file, ${String(card.originalFilename)}, is waiting to be opened.`,
      target: "private-file-heading",
      show: "Show file",
    }),
  },
];

// The notices that say what still holds (a card waiting, services that do not
// answer, a press waiting for them); every other one said what just happened,
// and goes once the person moves to another view or another identity shows.
function standing(notices: readonly ViewNotice[]): ViewNotice[] {
  return notices.filter(
    (notice) =>
      (notice.tone === "status" && CARDS.some((card) => card.key === notice.key)) ||
      notice.key === STATUS_UNANSWERED_KEY ||
      notice.key === SERVICES_WAITING_KEY,
  );
}

function followCards(previous: RootState, next: RootState): RootState {
  let notices = next.viewNotices;
  for (const card of CARDS) {
    const before = previous[card.slot];
    const after = next[card.slot];
    if ((before ? card.identity(before) : null) === (after ? card.identity(after) : null)) {
      continue;
    }
    notices = withdrawn(notices, card.key);
    if (before) {
      // The card that was shown is answered or gone: a link refused while it
      // waited need wait no longer.
      notices = withdrawn(notices, `${card.key}-refused`);
    }
    if (after) {
      // A new card: what was said of an earlier one that ended, or of a link
      // refused while it waited, is done.
      notices = withdrawn(withdrawn(notices, `${card.key}-ended`), `${card.key}-refused`);
      notices = placed(notices, { key: card.key, tone: "status", ...card.notice(after) });
    }
  }
  return notices === next.viewNotices ? next : { ...next, viewNotices: notices };
}

// Thrown inside a refresh that a newer one has replaced: its answers are dropped.
const STALE = Symbol("stale");

// A fresh identity whose old access is closed finishes by itself on a refresh.
const resumable = (fresh: { status?: unknown; checkpoint?: unknown } | null | undefined) =>
  fresh?.status === "pending" && fresh?.checkpoint === "old_access_closed";

// The waits before the page reads an unanswered status again: growing, and
// never longer than this.
const STATUS_RETRY_FIRST_MS = 1_000;
const STATUS_RETRY_LONGEST_MS = 10_000;
export function statusRetryWait(unanswered: number): number {
  return Math.min(STATUS_RETRY_FIRST_MS * 2 ** Math.max(0, unanswered - 1), STATUS_RETRY_LONGEST_MS);
}

function nextFrame(): Promise<void> {
  const request = globalThis.window?.requestAnimationFrame;
  if (typeof request !== "function") {
    return Promise.resolve();
  }
  return new Promise((resolve) => request.call(globalThis.window, () => resolve()));
}

export default function AppRoot({ broker: given = defaultBroker as unknown as Adapter }: { broker?: Adapter }) {
  // Every part of the page calls through one adapter that counts the calls
  // holding the account, so the panels' re-reads wait for them, and that
  // raises the page's outage notice when the services do not answer one. The
  // refresh cycle's own reads say their failures themselves.
  const calls = useMemo(guardedCalls, []);
  const unansweredCall = useRef<() => void>(() => undefined);
  const broker = useMemo(() => calls.wrap(given, () => unansweredCall.current()), [calls, given]);
  const cycleBroker = useMemo(() => calls.wrap(given), [calls, given]);
  const [state, setState] = useState<RootState>(() => ({
    ...INITIAL_STATE,
    destination: keptDestination(INITIAL_STATE.destination),
  }));
  useKeptDestination(state.destination);
  const mounted = useRef(true);
  const refreshGeneration = useRef(0);
  // The failure last announced for each card's read, until that read succeeds.
  const announcedFailures = useRef(new Map<string, string>());
  const personaGeneration = useRef(0);
  // The status reads in a row that got no answer, and the next read's timer.
  const unanswered = useRef(0);
  const statusRetry = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const readAgain = useRef<() => void>(() => undefined);
  // A read of a press's own that the services did not answer, made again with
  // each of the page's reads until it is answered: the page's other reads may
  // not reach the services that press needed.
  const recheck = useRef<Recheck | null>(null);

  const update = useCallback((patch: Patch) => {
    if (!mounted.current) {
      return;
    }
    setState((previous) => {
      const changes = typeof patch === "function" ? patch(previous) : patch;
      // An error line set without a section is the page's own.
      const next = { ...previous, ...("error" in changes && !("errorAt" in changes) ? { errorAt: "" } : null), ...changes };
      return CARDS.some((card) => card.slot in changes) ? followCards(previous, next) : next;
    });
  }, []);

  const moment = useRef(0);
  const moveOn = useCallback(
    (patch: Partial<RootState> = {}) => {
      moment.current += 1;
      update((previous) => ({
        notice: "",
        signInLinkAt: "",
        // Another view: what answered a press there, and what just happened,
        // is done; a failure of the page's own reload stays until the next.
        ...(patch.destination !== undefined && patch.destination !== previous.destination
          ? {
              viewNotices: standing(previous.viewNotices),
              pressUnanswered: null,
              ...(previous.errorAt !== "" ? { error: "" } : null),
            }
          : null),
        ...patch,
        moment: moment.current,
      }));
    },
    [update],
  );
  // The identity the page last showed, by its device account.
  const shownIdentity = useRef<string | null>(null);
  const momentNow = useCallback(() => moment.current, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(statusRetry.current);
    };
  }, []);

  // A status read that got no answer is no state of the account: the page
  // keeps what it showed, says so once, and reads again after a growing wait.
  const statusUnanswered = useCallback(() => {
    unanswered.current += 1;
    if (unanswered.current === 1) {
      update((previous) => ({
        viewNotices: placed(previous.viewNotices, {
          key: STATUS_UNANSWERED_KEY,
          tone: "status",
          text: STATUS_UNANSWERED_NOTICE,
        }),
      }));
    }
    clearTimeout(statusRetry.current);
    statusRetry.current = setTimeout(() => readAgain.current(), statusRetryWait(unanswered.current));
  }, [update]);

  const statusAnswered = useCallback(() => {
    clearTimeout(statusRetry.current);
    recheck.current = null;
    if (unanswered.current === 0) {
      return;
    }
    unanswered.current = 0;
    update((previous) => ({
      viewNotices: withdrawn(previous.viewNotices, STATUS_UNANSWERED_KEY),
      statusReturns: previous.statusReturns + 1,
      pressUnanswered: null,
    }));
  }, [update]);

  // Something the page asked went unanswered: said once, until a read of the
  // page's is answered. `again` is a read of the press's own to make again.
  const servicesUnanswered = useCallback(
    (again?: Recheck) => {
      if (again) {
        recheck.current = again;
      }
      if (unanswered.current === 0) {
        statusUnanswered();
      }
    },
    [statusUnanswered],
  );
  useEffect(() => {
    unansweredCall.current = () => servicesUnanswered();
  }, [servicesUnanswered]);

  // The Persona presentation is written only by the latest load; an older load
  // that answers late is ignored.
  const loadPersona = useCallback(
    async (stillCurrent: () => boolean) => {
      const generation = ++personaGeneration.current;
      const current = () => stillCurrent() && generation === personaGeneration.current;
      update({ personaError: "" });
      try {
        const answer = cycleBroker.personaPresentation
          ? await cycleBroker.personaPresentation()
          : {
              contract: "preview",
              state: "ready",
              personas: [],
              suggestions: [],
              manualEntryAvailable: true,
            };
        if (current()) {
          update({ persona: answer });
        }
      } catch (failure) {
        if (current()) {
          update({ personaError: PERSONA_LOAD_FAILED });
        }
        // Also an outage, for whoever loads it to say.
        if (passingFailure(failure)) {
          throw failure;
        }
      }
    },
    [cycleBroker, update],
  );

  const loadPersonaPresentation = useCallback(() => loadPersona(() => true), [loadPersona]);

  // Overlapping refreshes are not serialised; the answers of one that a newer
  // refresh has replaced are dropped, so the page never mixes two reads.
  const refreshState = useCallback(async () => {
    const generation = ++refreshGeneration.current;
    const current = () => mounted.current && generation === refreshGeneration.current;
    const settled = async <T,>(work: Promise<T> | T): Promise<T> => {
      const value = await work;
      if (!current()) {
        throw STALE;
      }
      return value;
    };
    const broker = cycleBroker;
    const optional = (name: string, fallback: unknown, ...args: unknown[]) => {
      const action = broker[name];
      return action ? action(...args) : Promise.resolve(fallback);
    };
    // The whole read answered: a read of a press's own that went unanswered is
    // made again, and only once it is answered too is the outage over.
    const answered = async (connection: Answer | null | undefined) => {
      const again = recheck.current;
      if (again) {
        recheck.current = null;
        try {
          await settled(again(connection));
        } catch (failure) {
          if (failure !== STALE && passingFailure(failure)) {
            recheck.current ??= again;
          }
          throw failure;
        }
      }
      statusAnswered();
    };
    update({ error: "" });
    try {
      const connection: Answer | null | undefined = await settled(broker.connectionStatus!());
      // A refresh keeps the recovery panels, and what a person is typing in
      // them, while the account stays connected; they start afresh only when
      // another account shows (their keys follow it).
      update(connection?.state === "connected" ? { connection } : { connection, loaded: false });
      if (connection?.state === "connected") {
        await loadPersona(current);
        await settled(undefined);
      } else {
        update({ persona: null });
      }

      const navigation = await settled(optional("claimDirectNavigation", null));
      if (typeof navigation === "string" && navigation !== "") {
        moveOn({
          destination: navigation,
          notice:
            navigation === "Recovery"
              ? "Native recovery opened without exposing a locator or recovery secret to the browser."
              : "Native Lantrove opened.",
        });
      }

      if ((await settled(optional("claimUnknownLink", false))) === true) {
        // Said where the person is, however far down the page.
        update((previous) => ({
          viewNotices: placed(previous.viewNotices, { key: UNKNOWN_LINK_KEY, tone: "status", text: UNKNOWN_LINK_NOTICE }),
        }));
      }
      // The gate's sign-in and the shell's ways to sign in both keep here the
      // link that no browser opened, a browser failing late included. In the
      // shell the link is an extra: a failed read of it takes nothing away.
      const linkRead = optional("browserSignInLink", null);
      const link = await settled(connection?.state === "connected" ? linkRead.catch(() => null) : linkRead);
      update({ signInLinkToCopy: typeof link === "string" ? link : "" });

      const claimed = await settled(optional("claimHomeNativeOperationActivation", null));
      if (claimed) {
        // The destination must be on screen before the native side hears that
        // the operation was consumed.
        flushSync(() =>
          moveOn({ destination: claimed.destination, notice: HOME_NOTICES[claimed.operation] ?? "" }),
        );
        await settled(nextFrame());
        const completion = await settled(optional("completeHomeNativeOperationActivation", null));
        if (!completion || completion.operation !== claimed.operation || completion.state !== "consumed") {
          throw new Error(HOME_NOT_CONSUMED);
        }
      }

      // What a link or a later launch left is read on every refresh, the
      // person's presses included: a failure to read it is announced once,
      // until the read next succeeds, and the rest of the page still loads.
      const readCards = new Set<string>();
      for (const { slot, read, key, unread, unanswered, ended, held } of CARDS) {
        let card: Answer | null;
        try {
          card = (await settled(optional(read, null))) ?? null;
        } catch (failure) {
          if (failure === STALE) {
            throw failure;
          }
          const gone = ended?.(failure);
          if (gone) {
            // Said until dismissed or a new card comes; its read is settled.
            announcedFailures.current.delete(key);
            readCards.add(key);
            update((previous) => ({
              [slot]: null,
              viewNotices: previous.viewNotices.filter((notice) => notice.key !== key || notice.tone !== "alert"),
            }));
            update((previous) => ({ viewNotices: placed(previous.viewNotices, gone) }));
            continue;
          }
          const text = `${unread} ${unanswered && passingFailure(failure) ? unanswered : failureText(failure)}`;
          if (announcedFailures.current.get(key) !== text) {
            announcedFailures.current.set(key, text);
            update((previous) => ({ viewNotices: placed(previous.viewNotices, { key, tone: "alert", text }) }));
          }
          // What holds the place is shown even though it could not be read, so
          // that it can be cancelled; a card read before for it stays as it was.
          const holder = held ? await settled(optional(held.read, null).catch(() => null)) : null;
          if (held && typeof holder === "string" && holder !== "") {
            update((previous) => {
              const shown = previous[slot];
              return shown && String(shown.requestId) === holder && !webSigninUnread(shown)
                ? {}
                : { [slot]: held.card(holder, failure) };
            });
          }
          continue;
        }
        if (announcedFailures.current.delete(key)) {
          update((previous) => ({
            viewNotices: previous.viewNotices.filter((notice) => notice.key !== key || notice.tone !== "alert"),
          }));
        }
        readCards.add(key);
        update({ [slot]: card });
      }

      // A web sign-in link refused because another request waited: said with
      // what is now known of the request it waited behind.
      const waiting = await settled(optional("claimRefusedWebSignin", null));
      if (typeof waiting === "string" && waiting !== "") {
        update((previous) => ({
          viewNotices: placed(
            previous.viewNotices,
            webSigninRefusedNotice(waiting, previous.pendingWebSignin, readCards.has(WEB_SIGNIN_KEY)),
          ),
        }));
      }

      let fresh = await settled(optional("freshIdentityStatus", null));
      if (resumable(fresh) && broker.resumeFreshIdentity) {
        // The resume holds the account, which the native side refuses beside a
        // press of this page: it waits for the press, and reads again what the
        // press may have moved.
        if (calls.running()) {
          await settled(calls.idle());
          fresh = await settled(optional("freshIdentityStatus", null));
        }
        if (resumable(fresh)) {
          try {
            fresh = await settled(broker.resumeFreshIdentity());
          } catch (failure) {
            // Beside an operation this page did not start nothing was resumed:
            // the journal stays as read, and a later refresh resumes it.
            if (failure === STALE || !refusedAsBusy(failure)) {
              throw failure;
            }
          }
        }
      }
      update({ freshIdentity: fresh ?? null });

      const choices =
        connection?.state === "account_choice_required"
          ? await settled(broker.deviceAccountChoices!())
          : [];
      update({ deviceAccountChoices: choices ?? [] });

      if (connection?.state !== "connected") {
        update({
          pendingApprovals: [],
          deviceAccountRequests: [],
          portableKeys: [],
          backupFiles: [],
          closureOperations: [],
          partitionCarriers: NO_CARRIERS,
          signerStatus: null,
          securityInventory: null,
          signInMethods: null,
          selfUnlink: IDLE_SELF_UNLINK,
          partition: IDLE_PARTITION,
        });
        await answered(connection);
        return;
      }

      const [
        pending,
        bootstraps,
        signer,
        keys,
        backups,
        closures,
        inventory,
        selfUnlink,
        partition,
        carriers,
      ] = await settled(
        Promise.all([
          broker.pending!(),
          broker.pendingBootstraps!(),
          broker.signerStatus!(),
          optional("portableKeyInventory", []),
          optional("portableKeyListBackupFiles", []),
          optional("deviceAccessClosureOperations", []),
          optional("securityDependencyInventory", null).catch(() => null),
          optional("accountSpaceSelfUnlinkStatus", IDLE_SELF_UNLINK),
          optional("accountSpacePartitionStatus", IDLE_PARTITION),
          optional("accountSpacePartitionCarriers", NO_CARRIERS),
        ]),
      );
      // Another identity: every line said of the one before goes, press lines
      // and receipts and notices alike, and the page says what happened.
      const identity = String(signer?.deviceAccountId ?? "");
      if (identity !== "" && shownIdentity.current !== null && shownIdentity.current !== identity) {
        moment.current += 1;
        update((previous) => ({
          moment: moment.current,
          notice: fresh?.status === "completed" ? FRESH_STARTED : identityShown(identity),
          signInLinkAt: "",
          viewNotices: standing(previous.viewNotices),
          backup: INITIAL_BACKUP,
          privateFileResult: null,
          recipientRegistration: null,
          selfUnlinkConfirmation: "",
          partitionConfirmation: "",
          freshIdentityConfirmation: "",
          privateFileConfirmation: "",
          recommendationDismissed: false,
        }));
      }
      if (identity !== "") {
        shownIdentity.current = identity;
      }
      update({
        pendingApprovals: pending ?? [],
        deviceAccountRequests: bootstraps ?? [],
        signerStatus: signer ?? null,
        portableKeys: keys ?? [],
        backupFiles: backups ?? [],
        closureOperations: closures ?? [],
        securityInventory: inventory ?? null,
        selfUnlink: selfUnlink ?? IDLE_SELF_UNLINK,
        partition: partition ?? IDLE_PARTITION,
        partitionCarriers: carrierListing(carriers),
      });

      const methods = await settled(optional("signInMethods", null).catch(() => null));
      update((previous) => ({
        signInMethods: methods ?? null,
        loaded: true,
        refreshCount: previous.refreshCount + 1,
      }));
      await answered(connection);
    } catch (failure) {
      if (failure === STALE) {
        return;
      }
      // A read the services did not answer says nothing of the account: the
      // page keeps what it showed, says so, and reads again by itself. A
      // definite answer is the page's failure, said with its text.
      if (passingFailure(failure)) {
        if (current()) {
          statusUnanswered();
        }
        return;
      }
      if (current()) {
        statusAnswered();
        update({ error: failureText(failure) });
      }
      throw failure;
    }
  }, [calls, cycleBroker, loadPersona, moveOn, statusAnswered, statusUnanswered, update]);

  // For the event and the page's own reads: the failure is already on the
  // error line.
  const refreshInBackground = useCallback(() => {
    refreshState().catch(() => undefined);
  }, [refreshState]);
  useEffect(() => {
    readAgain.current = refreshInBackground;
  }, [refreshInBackground]);
  // For buttons: a press, which says so when it waits long for the services.
  const refreshQuietly = useCallback(() => {
    calls.press(refreshState).catch(() => undefined);
  }, [calls, refreshState]);

  // A press the services did not answer is said beside it in the page's own
  // words, until they answer again, with the outage notice at the top.
  const unansweredAt = useCallback(
    (at: string, text = PRESS_UNANSWERED) => {
      servicesUnanswered();
      if (at !== "") {
        update({ pressUnanswered: { at, text } });
      }
    },
    [servicesUnanswered, update],
  );

  const act = useCallback(
    async (work: () => Promise<unknown>, at = "") => {
      moveOn({ error: "", pressUnanswered: null });
      try {
        await calls.press(work);
      } catch (failure) {
        if (passingFailure(failure)) {
          unansweredAt(at);
        } else {
          update({ error: failureText(failure), errorAt: at });
        }
      }
    },
    [calls, moveOn, unansweredAt, update],
  );

  // A press that waits long for the services says so at the top of the view
  // until no press waits.
  useEffect(
    () =>
      calls.watchWaiting((waiting) =>
        update((previous) => ({
          viewNotices: waiting
            ? placed(previous.viewNotices, { key: SERVICES_WAITING_KEY, tone: "status", text: SERVICES_WAITING })
            : withdrawn(previous.viewNotices, SERVICES_WAITING_KEY),
        })),
      ),
    [calls, update],
  );

  // Initial load.
  useEffect(() => {
    refreshInBackground();
  }, [refreshInBackground]);

  // The native side announces new pending state with one event.
  useEffect(() => {
    if (!isInsideApplication()) {
      return;
    }
    let gone = false;
    let unsubscribe: (() => void) | undefined;
    listenEvent(BROKER_ACTIVATION_EVENT, () => refreshInBackground()).then(
      (stop) => {
        if (gone) {
          stop();
        } else {
          unsubscribe = stop;
        }
      },
      () => undefined,
    );
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [refreshInBackground]);

  const badgeCount = badgeCountOf(state);
  useEffect(() => {
    broker.setAppBadge?.(badgeCount).catch(() => undefined);
  }, [badgeCount, broker]);

  const signerReady = state.signerStatus?.state === "ready";
  const root: Root = useMemo(
    () => ({
      state,
      broker,
      update,
      refreshState,
      refreshQuietly,
      servicesUnanswered,
      unansweredAt,
      loadPersonaPresentation,
      act,
      moveOn,
      momentNow,
      badgeCount,
      signerReady,
    }),
    [
      state,
      broker,
      update,
      refreshState,
      refreshQuietly,
      servicesUnanswered,
      unansweredAt,
      loadPersonaPresentation,
      act,
      moveOn,
      momentNow,
      badgeCount,
      signerReady,
    ],
  );

  const gateShown = state.connection?.state !== "connected" || state.persona?.state !== "ready";
  return (
    <GuardedCallsContext.Provider value={calls}>
      <ServiceReturnsContext.Provider value={state.statusReturns}>
        {gateShown ? <AccountGate root={root} /> : <ProductShell root={root} />}
      </ServiceReturnsContext.Provider>
    </GuardedCallsContext.Provider>
  );
}
