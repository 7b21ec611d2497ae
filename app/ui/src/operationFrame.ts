import { useCallback, useEffect, useRef, useState } from "react";

// One operation at a time, numbered: an answer is applied only while its
// operation is still the latest, so editing a scope or leaving the panel drops
// whatever a running call returns later.
export interface Operation {
  // Clears what the operation replaces, before the call.
  start?: () => void;
  // Makes the call and returns what to apply once it answered.
  step: () => Promise<() => void>;
  // Shows the operation's own failure text; the error's text never shows
  // unless the operation picks out a known one.
  fail: (failure: unknown) => void;
  // Runs after success and failure alike.
  finish?: () => void;
}

export function useOperationFrame() {
  const number = useRef(0);
  const inFlight = useRef(false);
  const [busy, setBusy] = useState(false);

  // Leaving drops every running operation; the guard is released too, since a
  // remount of the same instance (as in development's double mount) reuses it.
  useEffect(
    () => () => {
      number.current += 1;
      inFlight.current = false;
    },
    [],
  );

  const drop = useCallback(() => {
    number.current += 1;
    inFlight.current = false;
    setBusy(false);
  }, []);

  const run = useCallback(async (operation: Operation) => {
    if (inFlight.current) {
      return;
    }
    inFlight.current = true;
    const mine = ++number.current;
    const current = () => mine === number.current;
    setBusy(true);
    operation.start?.();
    try {
      const apply = await operation.step();
      if (current()) {
        apply();
      }
    } catch (failure) {
      if (current()) {
        operation.fail(failure);
      }
    } finally {
      if (current()) {
        inFlight.current = false;
        setBusy(false);
        operation.finish?.();
      }
    }
  }, []);

  return { busy, run, drop };
}

// Reads a panel's own state when it is shown and again whenever one of `keys`
// changes (the page's refresh count among them), so a refresh keeps the panel
// and what a person typed in it. A read never overlaps its own earlier one: a
// change while a read runs asks for one more read after it, however many
// changes came meanwhile, since the native side refuses a second operation
// while one holds the account.
export function useReread(read: () => Promise<unknown>, keys: readonly unknown[]) {
  const latest = useRef(read);
  latest.current = read;
  const running = useRef(false);
  const again = useRef(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  useEffect(() => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    void (async () => {
      try {
        do {
          again.current = false;
          await latest.current().catch(() => undefined);
        } while (again.current && shown.current);
      } finally {
        running.current = false;
      }
    })();
  }, keys);
}

// A clock that ticks every second while `running` holds, so deadline labels
// flip without a reload. The later of the clock and the current time counts.
export function useDeadlineClock(running: boolean): number {
  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => {
    if (!running) {
      return undefined;
    }
    const timer = setInterval(() => setClock(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return Math.max(clock, Date.now());
}

// Milliseconds since the epoch as ISO 8601 UTC with milliseconds; a value out
// of range shows as sent.
export function millisText(millis: number, sent: unknown = millis): string {
  const date = new Date(millis);
  return Number.isFinite(date.getTime()) ? date.toISOString() : String(sent);
}

// Whole seconds since the epoch, shown the same way.
export function secondsText(seconds: number): string {
  return millisText(seconds * 1000, seconds);
}
