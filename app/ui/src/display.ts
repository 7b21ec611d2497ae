// Small display rules shared by the root, the gate, the shell and the panels.

import { timestampMillis } from "./validation";

// A native command rejects with its error text; an error of ours shows behind
// "Error: ".
export function failureText(failure: unknown): string {
  return typeof failure === "string" ? failure : String(failure);
}

// Snake-case words from the native side read with blanks.
export function spaced(word: unknown): string {
  return String(word ?? "").replaceAll("_", " ");
}

// Instants are shown as ISO 8601 UTC; a text that is not a date-time is shown
// as sent rather than hidden.
export function instantText(value: unknown): string {
  const millis = timestampMillis(value);
  if (!Number.isFinite(millis)) {
    return String(value ?? "");
  }
  return new Date(millis).toISOString().replace(".000Z", "Z");
}

export function plural(count: unknown, one: string, many: string): string {
  return count === 1 ? one : many;
}

// The reason code of a refusal by the actor hub, read from the fixed form of
// the native failure text ("actor-hub rejected the request (409 Conflict):
// {"error":"stale_review"}"), or "" when the failure is not one.
export function hubRefusalCode(failure: unknown): string {
  const text = failure instanceof Error ? failure.message : failureText(failure);
  const refusal = /^actor-hub rejected the request \(\d{3}[^)]*\): (\{.*\})$/s.exec(text);
  if (!refusal) {
    return "";
  }
  try {
    const body: unknown = JSON.parse(refusal[1]);
    const code = (body as { error?: unknown } | null)?.error;
    return typeof code === "string" ? code : "";
  } catch {
    return "";
  }
}
