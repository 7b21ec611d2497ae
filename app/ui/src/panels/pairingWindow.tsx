// What the replica panels share to let a person finish a pairing inside its
// five minutes: the time left, the fingerprint in groups read aloud, the one
// new file of a folder, and the folder paths to copy.

import { instantText } from "../display";
import { useState, type ReactNode } from "react";
import type { ReplicaRole } from "../validation";

export const APPROVALS_TIME_LEFT = "Time left for both approvals and their exchange";
// A pairing ends at most five minutes after it starts, so whatever was made
// for it was made within this long before its end.
export const PAIRING_WINDOW_MS = 300_000;
// Said where the time left was once it has run out: every press that needs the
// pairing is off from then on, and nothing else can bring it back.
export const PAIRING_EXPIRED =
  "This pairing expired, so both computers start again: Start target pairing on the target, then join it on the source.";

// An entry of a list of pairings or their approvals: its label and when it
// ends or ended, in this computer's local time, so that a person finds the
// one just made among earlier ones by the clock beside the screen.
export function endingEntry(label: string, end: number, now: number, sent: unknown = end): string {
  return `${label}, ${end <= now ? "ended" : "ends"} ${instantText(end, sent)}`;
}

// Newest first by when each ends, in byte order of `tie` among equals: an
// order that does not depend on how a journal lists them.
export function newestByEnd<T>(entries: T[], end: (entry: T) => number, tie: (entry: T) => string): T[] {
  return [...entries].sort((left, right) => {
    const [a, b] = [tie(left), tie(right)];
    return end(right) - end(left) || (a < b ? -1 : a > b ? 1 : 0);
  });
}

// The computer on the other side of a pairing from `role`.
export function otherSide(role: ReplicaRole): ReplicaRole {
  return role === "source" ? "target" : "source";
}

// What a preparation made by one computer alone comes to: the replica needs
// both, and nothing turns a lone one into more.
export function aloneIsOfNoUse(who: string, without: string): string {
  return `${who} is of no use without ${without}: it stays an inactive preparation, activates nothing, and lapses to expired at its grant expiry.`;
}

// Said at the end by a computer that approved but did not prepare: the other
// one may have prepared with its approval, and that preparation is left alone.
export function approvedAtEnd(role: ReplicaRole): string {
  const other = otherSide(role);
  return `${PAIRING_EXPIRED} If the ${other} prepared before the end, ${aloneIsOfNoUse("its preparation", "this computer's")}`;
}

// The earliest of the deadlines given (milliseconds since the epoch); the ones
// not known yet are left out. Null when none is known.
export function earliestDeadline(...deadlines: Array<number | undefined>): number | null {
  const known = deadlines.filter((deadline): deadline is number => typeof deadline === "number" && Number.isFinite(deadline));
  return known.length === 0 ? null : Math.min(...known);
}

// Minutes and seconds left until `deadline`, rounded up to the second so 0:00
// shows only once the deadline has passed.
export function timeLeftText(deadline: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((deadline - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// Whether `deadline` is known and has passed.
export function ranOut(deadline: number | null | undefined, now: number): boolean {
  return typeof deadline === "number" && deadline <= now;
}

// The ticking time left, with the instant it counts down to; once it has run
// out, the one sentence saying so (or, where this computer already prepared,
// `ended`: what comes next), unless a panel opened under this one
// (`saidBelow`) says it where the person is.
export function TimeLeft({
  label,
  deadline,
  now,
  saidBelow = false,
  ended,
}: {
  label: string;
  deadline: number | null;
  now: number;
  saidBelow?: boolean;
  ended?: ReactNode;
}) {
  if (deadline === null) {
    return null;
  }
  if (ranOut(deadline, now)) {
    return saidBelow ? null : (
      <p role="status" className="time-left">
        {ended ?? PAIRING_EXPIRED}
      </p>
    );
  }
  return (
    <p role="timer" className="time-left">
      {label}: <strong>{timeLeftText(deadline, now)}</strong> (until {instantText(deadline)}).
    </p>
  );
}

// A fingerprint in groups of four characters, short enough to read aloud one
// at a time.
export function fingerprintGroups(fingerprint: string): string {
  return (fingerprint.match(/.{1,4}/g) ?? []).join(" ");
}

// What a person typed, compared without the group spaces; every other
// character still has to match exactly.
export function typedFingerprint(typed: string): string {
  return typed.replaceAll(" ", "");
}

// The one name of `files` not seen before, or undefined when there is none or
// more than one (then the person chooses).
export function onlyUnseen(files: string[], seen: ReadonlySet<string>): string | undefined {
  const unseen = files.filter((name) => !seen.has(name));
  return unseen.length === 1 ? unseen[0] : undefined;
}

// The file name at the end of an exported path.
export function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // The page's own copy below still works where the clipboard API is denied.
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  document.body.appendChild(field);
  field.select();
  const copied = typeof document.execCommand === "function" && document.execCommand("copy");
  field.remove();
  return copied;
}

// A folder a person carries files into or out of: named, with its path to copy.
export function FolderPath({ label, path }: { label: string; path: string }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  return (
    <div className="folder-path">
      <p>
        {label}: {path}
      </p>
      <button
        type="button"
        className="quiet"
        onClick={() => {
          void copyText(path).then(setCopied);
        }}
      >
        Copy {label.toLowerCase()} path
      </button>
      {copied === true ? <span role="status"> Copied.</span> : null}
      {copied === false ? <span role="status"> Select the path above and copy it.</span> : null}
    </div>
  );
}
