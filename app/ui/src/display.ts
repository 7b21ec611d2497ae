// Small display rules shared by the root, the gate, the shell and the panels.

import { timestampMillis } from "./validation";

// The text of a failure: a native command's failure is an Error whose message
// is the native text (bridge.ts), and an Error of ours says its message too.
export function failureText(failure: unknown): string {
  if (failure instanceof Error) {
    return failure.message;
  }
  return typeof failure === "string" ? failure : String(failure);
}

// Snake-case words from the native side read with blanks.
export function spaced(word: unknown): string {
  return String(word ?? "").replaceAll("_", " ");
}

// Every instant on the page reads one way: this computer's clock and zone, on
// a 24-hour clock, with the zone named, so a time beside a countdown or
// another computer's screen is never a guess. `value` is an RFC 3339 text or
// milliseconds since the epoch; anything else is shown as sent rather than
// hidden.
const INSTANT_FORMAT: Intl.DateTimeFormatOptions = {
  year: "numeric",
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
  timeZoneName: "short",
};

export function instantText(value: unknown, sent: unknown = value): string {
  const millis = typeof value === "number" ? value : timestampMillis(value);
  const date = new Date(millis);
  return Number.isFinite(date.getTime()) ? date.toLocaleString(undefined, INSTANT_FORMAT) : String(sent ?? "");
}

// Whole seconds since the epoch, read the same way.
export function secondsText(seconds: unknown): string {
  return typeof seconds === "number" ? instantText(seconds * 1000, seconds) : String(seconds ?? "");
}

export function plural(count: unknown, one: string, many: string): string {
  return count === 1 ? one : many;
}

// The native side leads the text of every failure that says nothing of what
// was asked (no answer came, the server failed, it asked to be asked later or
// sent the request elsewhere) with this: whatever was asked about is kept, and
// the same call may be made again. Every other failure is a definite answer.
export const SERVICE_UNANSWERED_LEAD = "Corvanthel's service did not answer: ";

export function passingFailure(failure: unknown): boolean {
  return failureText(failure).startsWith(SERVICE_UNANSWERED_LEAD);
}

// The native text behind the lead, where there is one: what a failure says is
// read from here, so the lead hides none of it.
export function failureBehindLead(failure: unknown): string {
  const text = failureText(failure);
  return text.startsWith(SERVICE_UNANSWERED_LEAD) ? text.slice(SERVICE_UNANSWERED_LEAD.length) : text;
}

// The native failure text of a refusal by the actor hub starts so, and carries
// the hub's raw answer after it.
const HUB_REFUSAL = "actor-hub rejected the request (";

export function isHubRefusal(failure: unknown): boolean {
  return failureBehindLead(failure).startsWith(HUB_REFUSAL);
}

// The reason code of a refusal by the actor hub, read from the fixed form of
// the native failure text ("actor-hub rejected the request (409 Conflict):
// {"error":"stale_review"}"), or "" when the failure is not one. A passing
// refusal (a 5xx, 408, 429) decided nothing, so it names no reason.
export function hubRefusalCode(failure: unknown): string {
  if (passingFailure(failure)) {
    return "";
  }
  const text = failureText(failure);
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
