// Texts the replica panels share: store names, roles and the runtime scope.

import { failureText } from "../display";
import type { ReplicaRole } from "../validation";

export interface ReplicaScope {
  role: ReplicaRole;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
}

// The native answer while another operation keeps a carrier folder busy past a
// short wait: nothing was done, and pressing again is the remedy, so the
// panels show it as it is instead of their sentence for a failed operation.
export const CARRIER_FOLDER_BUSY = "The carrier folder is busy with another operation. Try again.";

export function isCarrierFolderBusy(failure: unknown): boolean {
  return failureText(failure) === CARRIER_FOLDER_BUSY;
}

// A failure's text where it is one of `refusals`, which are shown as they
// are; null for any other failure.
const saidAsIs =
  (refusals: readonly RegExp[]) =>
  (failure: unknown): string | null => {
    const text = failureText(failure);
    return refusals.some((refusal) => refusal.test(text)) ? text : null;
  };

// The native refusals whose cause is a clock: a pairing file made later than
// this computer's clock reads, and a journal last written later than it reads.
// They say by how much and what to do, which no press of a panel can do for
// the person, so the panels show them as they are; null for any other failure.
const CLOCK_REFUSALS = [
  /^This pairing file was made .+ later than this computer's clock reads, /,
  /^This computer's replica journal was last written .+ later than its clock reads now: /,
];

export const clockRefusal = saidAsIs(CLOCK_REFUSALS);

// The native refusals that name a file and say why it was refused: one that
// breaks the carrier file rule (with its remedy), and an approval whose
// signature does not verify. The exchange shows them as they are; null for
// any other failure.
const FILE_REFUSALS = [
  /^The carrier file \/.+ breaks the carrier file rule \(.+: run chmod 600 on it, or remove it\.$/,
  /^The approval file \/.+ is refused: its signature does not verify\.$/,
];

export const fileRefusal = saidAsIs(FILE_REFUSALS);

// Nothing removes a carrier file, and the native side refuses a whole folder
// while one file in it breaks the carrier file rule, it holds too many entries
// or it (or the folder of its kind above it) is not private, with a sentence
// that cannot tell these apart. A person has to put the folder right by hand,
// so the panels name the folder and each remedy under their own failure
// sentence.
export type CarrierFolderKind = "approval" | "pairing";

// Entries of any name count; a new file needs fewer than this many.
export const CARRIER_FOLDER_ENTRIES = 64;
// Each pairing leaves two files in each folder: from here about eight more fit.
export const CARRIER_FOLDER_FILLING = 48;

const KIND_FOLDER: Record<CarrierFolderKind, string> = {
  approval: "approval-carriers",
  pairing: "candidate-carriers",
};

// The folder by its path, or where it lies when no answer has named it yet.
function folderName(kind: CarrierFolderKind, path: string): string {
  return path !== ""
    ? `The ${kind} folder ${path}`
    : `This account's ${kind} folder (in ~/Library/Application Support/Corvanthel/Broker/private-replica-journals-v1/${KIND_FOLDER[kind]}/)`;
}

export function carrierFolderRefused(kind: CarrierFolderKind, path: string): string {
  return `${folderName(kind, path)} may be what was refused, for one of three likely causes. A file in it breaks the carrier file rule: a file carried on a FAT or exFAT stick often arrives with mode 0755, which cp and file managers keep, so run chmod 600 <file> on it (0644 also does; a link, a folder or a second hard link under an rpcf_ name must be removed). Or it holds too many entries: a listing takes ${CARRIER_FOLDER_ENTRIES} at most and a new file needs fewer than ${CARRIER_FOLDER_ENTRIES}, so remove the files of ended pairings; nothing removes them for you. Or it, or the ${KIND_FOLDER[kind]} folder above it, is not a folder of your own with mode 0700: run chmod 700 <folder> on each that is not.`;
}

// Said from a listing of a folder holding `entries` entries of any name once
// it nears its limit, so that it is emptied before a pairing's five minutes;
// else empty.
export function carrierFolderFilling(kind: CarrierFolderKind, entries: number): string {
  return entries < CARRIER_FOLDER_FILLING
    ? ""
    : `The ${kind} folder holds ${entries} of the ${CARRIER_FOLDER_ENTRIES} entries it takes (files of any name count, not only carrier files), and each pairing leaves two carrier files. Remove the files of ended pairings before it fills: at ${CARRIER_FOLDER_ENTRIES} no new file is written, and past ${CARRIER_FOLDER_ENTRIES} it cannot be listed or read.`;
}

export const STORE_LABELS: Record<string, string> = {
  continuity_application_state: "Continuity application state",
  profiles: "Profiles",
};

export function storeText(stores: unknown): string {
  return (Array.isArray(stores) ? stores : []).map((store) => STORE_LABELS[store] ?? store).join(", ");
}

export function roleText(role: unknown): string {
  return role === "source" ? "Source" : "Target";
}

export function scopeLine(role: unknown, family: unknown, lane: unknown): string {
  return `Runtime: ${family} / ${lane}. Local role: ${roleText(role)}.`;
}
