// Texts the replica panels share: store names, roles and the runtime scope.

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
  return (failure instanceof Error ? failure.message : failure) === CARRIER_FOLDER_BUSY;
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
