// Texts the replica panels share: store names, roles and the runtime scope.

import type { ReplicaRole } from "../validation";

export interface ReplicaScope {
  role: ReplicaRole;
  runtimeFamilyId: string;
  runtimeNetworkLaneId: string;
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
