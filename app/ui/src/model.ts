// The page's shared model: the shapes of the native side's answers as the page
// keeps them, the root's state and what the root hands to the gate, the shell
// and their sections, and the constants they share.

import type { Action } from "./broker";
import type { ViewNotice } from "./sections/ViewNotices";
import { failureText } from "./display";

export type { Action };
export type Adapter = { readonly [name: string]: Action | undefined };
export type Answer = Record<string, any>;

export const DESTINATIONS = ["Home", "Lantrove", "Activity", "Apps", "Recovery", "Settings"];

export const HOME_NOT_CONSUMED = "Actor did not consume the exact Home operation after it opened";

// The page's notice after a link of the scheme that the application does not open.
export const UNKNOWN_LINK_NOTICE = "This link is not one Corvanthel opens.";
export const UNKNOWN_LINK_KEY = "unknown-link";

// The page's notice while the connection status goes unanswered; the page keeps
// what it showed and reads again by itself.
export const STATUS_UNANSWERED_NOTICE =
  "Corvanthel's service did not answer. This page keeps what it last showed and checks again by itself.";
// Said once this computer shows another identity, the old one's lines cleared.
export const FRESH_STARTED =
  "Started fresh on this device: this computer now has a new identity, and nothing said of the old one stays on this page.";
// Every account carries the same label, so the notice names the device
// account, as the shell's identity block does.
export const identityShown = (deviceAccountId: string) =>
  `Now showing another account, device account ${deviceAccountId}: nothing said of the account before stays on this page.`;

export const STATUS_UNANSWERED_KEY = "status-unanswered";

// The web sign-in card's notices: its own, the one saying that its request can
// no longer be answered, and the one for a link refused while it waited.
export const WEB_SIGNIN_KEY = "web-signin";
export const WEB_SIGNIN_ENDED_KEY = `${WEB_SIGNIN_KEY}-ended`;
export const WEB_SIGNIN_REFUSED_KEY = `${WEB_SIGNIN_KEY}-refused`;

// The native side ends a request that can never be answered (vidudovu no
// longer has it or answered nothing readable of it, its envelope fails a
// check, or it expired) and then fails in this one form, naming the request by
// its origin or its id. The page takes the card away on that alone: any other
// failure leaves the request pending natively, and its card stays.
const WEB_SIGNIN_ENDED = /^The web sign-in request (?:for )?\S+ can no longer be answered: /;

// Said of a web sign-in request that the services did not answer about: it
// is kept, for the read or the press to be made again.
export const WEB_SIGNIN_UNANSWERED_READ =
  "Corvanthel's service did not answer, and the request is kept. Press Refresh to try again.";
export const WEB_SIGNIN_UNANSWERED_PRESS =
  "Corvanthel's service did not answer, so nothing was decided and the request is still waiting. Try again in a moment.";

// The card of a request that holds the slot though it could not be read: its
// id and why, with nothing of it to approve.
export function heldWebSignin(requestId: string, failure: unknown): Answer {
  return { requestId, unread: failureText(failure) };
}

export function webSigninUnread(card: Answer): boolean {
  return typeof card.unread === "string";
}

export function webSigninEnded(failure: unknown): boolean {
  return WEB_SIGNIN_ENDED.test(failureText(failure));
}

export function webSigninEndedNotice(failure: unknown): ViewNotice {
  return { key: WEB_SIGNIN_ENDED_KEY, tone: "alert", text: failureText(failure) };
}

// A web sign-in link was not taken because request `waiting` was waiting.
// `shown` is the card the page holds, `read` whether it was just read.
export function webSigninRefusedNotice(waiting: string, shown: Answer | null, read: boolean): ViewNotice {
  const text =
    shown && String(shown.requestId) === waiting && !webSigninUnread(shown)
      ? `The web sign-in link you opened was not taken: the request for ${String(shown.targetOrigin)} (${waiting}) is still waiting. Approve or cancel it first, then open the link again.`
      : read
        ? `The web sign-in link you opened was not taken while request ${waiting} waited. That request is no longer waiting: open the link again.`
        : `The web sign-in link you opened was not taken: request ${waiting} is waiting. Answer or cancel it first, then open the link again.`;
  return { key: WEB_SIGNIN_REFUSED_KEY, tone: "status", text };
}

// The carrier folder as the native listing answers it: the names it offers,
// the folder's path, how many usable carriers it did not offer, and, once
// there are any such, the carriers no press can use any more.
export interface CarrierListing {
  carriers: string[];
  folder: string;
  unread: number;
  removable: string[];
}

export interface RootState {
  pendingApprovals: Answer[];
  deviceAccountRequests: Answer[];
  destination: string;
  signerStatus: Answer | null;
  // Changes when another device account may be shown: the account-bound
  // panels start afresh.
  sessionKey: number;
  // Counts the refreshes that finished; the shown panels re-read their own
  // state when it changes and keep what a person typed.
  refreshCount: number;
  // Counts the times the connection status was read again after going
  // unanswered: what failed beside the outage may be tried afresh.
  statusReturns: number;
  // The connected state was read once; true through later refreshes while
  // the account stays connected, so a refresh does not take the panels away.
  loaded: boolean;
  portableKeys: Answer[];
  backupFiles: Answer[];
  connection: Answer | null;
  choicesOpen: boolean;
  deviceAccountChoices: Answer[];
  selectingAccount: string;
  bootstrapState: string;
  alignment: Answer | null;
  pendingWebSignin: Answer | null;
  webSigninBusy: boolean;
  closureOperations: Answer[];
  securityInventory: Answer | null;
  selfUnlink: Answer;
  selfUnlinkConfirmation: string;
  partition: Answer;
  partitionCarriers: CarrierListing;
  partitionConfirmation: string;
  freshIdentity: Answer | null;
  freshIdentityConfirmation: string;
  freshIdentityBusy: boolean;
  pendingPrivateFile: Answer | null;
  privateFileConfirmation: string;
  privateFileResult: Answer | null;
  recipientRegistration: Answer | null;
  privateFileBusy: boolean;
  // One status sentence under the header about what a link just opened; it
  // goes when the person moves on.
  notice: string;
  // Raised each time the person moves on: another destination, another press
  // of the page. A line saying what a press or a link just did stands only
  // within its moment.
  moment: number;
  // Said at the top of the view: what a link, a later launch or a reload
  // brought or failed to read, until dismissed or settled.
  viewNotices: ViewNotice[];
  error: string;
  // The section whose press set the error line, which then shows beside that
  // press; "" for the page's own line.
  errorAt: string;
  // The section whose press the services did not answer, and what is said
  // beside it until they answer again or the person moves on.
  pressUnanswered: { at: string; text: string } | null;
  browserSigninRunning: boolean;
  // The sign-in link of a browser sign-in, or the page of the ways to sign in,
  // whose browser could not be opened, for the person to open by hand; ""
  // while there is none.
  signInLinkToCopy: string;
  // The shell's section whose press opened the page of the ways to sign in,
  // where that page's link to copy shows, until the person moves on.
  signInLinkAt: string;
  persona: Answer | null;
  displayName: string;
  suggestionSource: string;
  personaBusy: boolean;
  personaError: string;
  signInMethods: Answer | null;
  signInManagementOpening: boolean;
  recommendationDismissed: boolean;
  backup: BackupState;
}

// The desktop recovery center's fields: they live here so that they outlast a
// refresh and the gate.
export interface BackupState {
  passphrase: string;
  passphraseConfirmation: string;
  highRisk: boolean;
  restorePassphrase: string;
  preview: Answer | null;
  effectsReviewed: boolean;
  restorePhrase: string;
  // What the last export and restore did: the export's is the one place the
  // page names the file it wrote, so each stays until the next export or
  // preview (or another account, or a restart), whatever else is pressed.
  exportReceipt: Answer | null;
  importReceipt: Answer | null;
}

export const INITIAL_BACKUP: BackupState = Object.freeze({
  passphrase: "",
  passphraseConfirmation: "",
  highRisk: false,
  restorePassphrase: "",
  preview: null,
  effectsReviewed: false,
  restorePhrase: "",
  exportReceipt: null,
  importReceipt: null,
});

// A read of a press's own, made again with the page's read of the connection
// status (which it is given) while the services do not answer; it rejects as
// the press would.
export type Recheck = (connection: Answer | null | undefined) => Promise<unknown>;

export type Patch = Partial<RootState> | ((state: RootState) => Partial<RootState>);

// What the gate, the shell and their sections get from the root.
export interface Root {
  state: RootState;
  broker: Adapter;
  update: (patch: Patch) => void;
  // Rejects when the cycle failed (the failure is then on the error line).
  refreshState: () => Promise<void>;
  refreshQuietly: () => void;
  // The services did not answer a press: the page says so with its outage
  // notice and reads its status again by itself until they answer; `again`
  // is a read of the press's own, made again with each of those reads.
  servicesUnanswered: (again?: Recheck) => void;
  // The same, for a press of section `at`, with `text` (or the page's own
  // sentence) said beside it meanwhile.
  unansweredAt: (at: string, text?: string) => void;
  loadPersonaPresentation: () => Promise<void>;
  // Runs a root action: clears the error line first and shows its failure
  // there, beside the press of section `at` when one is named.
  act: (work: () => Promise<unknown>, at?: string) => Promise<void>;
  // The person moves on (another destination, another press): the lines of
  // the moment before go; `patch` is applied with it.
  moveOn: (patch?: Partial<RootState>) => void;
  // The current moment, for a line said now.
  momentNow: () => number;
  badgeCount: number;
  signerReady: boolean;
}

export function badgeCountOf(state: RootState): number {
  const sum =
    state.pendingApprovals.length +
    state.deviceAccountRequests.length +
    (state.pendingWebSignin ? 1 : 0) +
    (state.pendingPrivateFile ? 1 : 0);
  return Math.min(999, sum);
}

export function readyPresentation(answer: Answer | null | undefined): Answer {
  return {
    contract: "ready",
    state: "ready",
    personas: [{ personaId: answer?.personaId, displayName: answer?.displayName, isDefault: true }],
    suggestions: [],
    manualEntryAvailable: true,
  };
}
