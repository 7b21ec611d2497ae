import { useCallback, useContext, useEffect, useRef, useState } from "react";
import { GuardedCallsContext, useShown } from "./guardedCalls";

// One operation at a time, numbered: an answer is applied only while its
// operation is still the latest, so editing a scope or leaving the panel drops
// whatever a running call returns later.
export interface Operation {
  // Clears what the operation replaces, before the call.
  start?: () => void;
  // Makes the call and returns what to apply once it answered.
  step: () => Promise<() => void>;
  // Shows the operation's own failure text; the error's text never shows
  // unless the operation picks out a known one (it is given to tell a refusal
  // beside a running operation apart, or a busy folder).
  fail: (failure: unknown) => void;
  // Runs after success and failure alike.
  finish?: () => void;
}

export function useOperationFrame() {
  const number = useRef(0);
  const inFlight = useRef(false);
  const [busy, setBusy] = useState(false);
  // A running operation counts as a press of the page until it finished, so a
  // re-read waits for what it applies.
  const calls = useContext(GuardedCallsContext);
  const pressed = useRef<(() => void) | null>(null);
  const released = () => {
    pressed.current?.();
    pressed.current = null;
  };

  // Leaving drops every running operation; the guard is released too, since a
  // remount of the same instance (as in development's double mount) reuses it.
  useEffect(
    () => () => {
      number.current += 1;
      inFlight.current = false;
      released();
    },
    [],
  );

  const drop = useCallback(() => {
    number.current += 1;
    inFlight.current = false;
    released();
    setBusy(false);
  }, []);

  const run = useCallback(async (operation: Operation) => {
    if (inFlight.current) {
      return;
    }
    inFlight.current = true;
    const mine = ++number.current;
    const current = () => mine === number.current;
    released();
    pressed.current = calls.begin();
    setBusy(true);
    operation.start?.();
    try {
      const apply = await calls.press(operation.step);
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
        released();
      }
    }
  }, [calls]);

  return { busy, run, drop };
}

// What a read returns when the native side refused it beside an operation that
// holds the account (or the takeover): nothing was read, and nothing is shown
// for it; the read is made again after.
export const READ_REFUSED = Symbol("read refused beside a running operation");

// Pauses before a refused read is made again, in milliseconds, when no press
// of this page holds the account (another window may); the last one repeats.
const REFUSED_PAUSES = [1000, 2000, 4000, 8000];

// Reads a panel's own state when it is shown and again whenever one of `keys`
// changes (the page's refresh count among them), so a refresh keeps the panel
// and what a person typed in it. A read waits until no press of the page that
// holds the account runs, since the native side refuses a second operation
// while one holds it; a change meanwhile, or while a read runs, asks for one
// more read after, however many changes came.
export function useReread(read: () => Promise<unknown>, keys: readonly unknown[]) {
  const latest = useRef(read);
  latest.current = read;
  const calls = useContext(GuardedCallsContext);
  const running = useRef(false);
  const again = useRef(false);
  const shown = useShown();

  useEffect(() => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    void (async () => {
      let refusals = 0;
      try {
        do {
          if (calls.running()) {
            await calls.idle();
            if (!shown.current) {
              break;
            }
          }
          // The read covers every change that came while it waited.
          again.current = false;
          const answer = await latest.current().catch(() => undefined);
          if (answer === READ_REFUSED) {
            again.current = true;
            if (!calls.running()) {
              const pause = REFUSED_PAUSES[Math.min(refusals, REFUSED_PAUSES.length - 1)];
              await new Promise((resume) => setTimeout(resume, pause));
            }
            refusals += 1;
          } else {
            refusals = 0;
          }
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
