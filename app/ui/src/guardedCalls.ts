// The page's presses that hold the account's one operation at a time, so that
// a panel's re-read (after a refresh, a link, a second launch or a broker
// request) waits until they end instead of being refused beside them, and a
// guarded call of another press waits its turn instead of failing beside one.

import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { failureText, passingFailure } from "./display";
import type { Adapter } from "./model";

// The actions whose native commands take the account's one-operation lock and
// refuse at once while it is held: the dispatcher's guarded commands and those
// whose bodies take the lock for a step (an approval decision, a web sign-in,
// the first signer activation, a fresh identity). The takeover's preparation
// commands share a running flag of their own that refuses the same way. The
// test beside this module compares the list with the one the native build
// writes from its command table.
const GUARDED_ACTIONS: ReadonlySet<string> = new Set([
  "nativePublicContactPoints",
  "nativeReplicaPairing",
  "nativeReplicaApproval",
  "nativeReplicaExchange",
  "nativeReplicaPreparationStatus",
  "nativeReplicaReconstructionReview",
  "initializeNativeReplicaJournals",
  "startOrResumeProtectedProfileEnrollmentWorkflow",
  "listProtectedProfileEnrollments",
  "prepareProtectedProfileEnrollment",
  "approveProtectedProfileEnrollment",
  "submitSourceAbsentNativeAdmission",
  "activateFirstNativeLantroveHost",
  "enrollLantroveHostPresence",
  "refreshDeviceNativeSession",
  "startDeviceNativeAccount",
  "beginFreshIdentity",
  "resumeFreshIdentity",
  "approveNativeWebSignin",
  "decide",
  "enableSigner",
  "beginRecoveryPromotionPreparation",
  "resumeRecoveryPromotionPreparation",
  "retryRecoveryPromotionPreparation",
  "approveRecoveryPromotionPreparation",
  "cancelRecoveryPromotionPreparation",
]);

// The native side's fixed refusals of an operation that came while another
// held the account or the takeover.
const BUSY_REFUSALS: ReadonlySet<string> = new Set([
  "A native account operation is already running.",
  "A recovery takeover operation is already running.",
]);

// Whether a failure is only the refusal of an operation beside a running one:
// nothing was read or changed, and the same call may be made again after.
export function refusedAsBusy(failure: unknown): boolean {
  return BUSY_REFUSALS.has(failureText(failure));
}

// The guarded calls made while another ran, each with what resolves as it
// starts: until then nothing of it has begun, a system prompt least of all.
const TURNS = new WeakMap<object, Promise<void>>();

// For an answer of a wrapped action: resolves as its call starts, where the
// call waits its turn behind another; undefined where it went at once.
export function turnOf(answer: unknown): Promise<void> | undefined {
  return typeof answer === "object" && answer !== null ? TURNS.get(answer) : undefined;
}

// A press still running after this long says, once for the page, that it
// waits for the services, until no such press runs.
export const PRESS_WAIT_MS = 2_000;
export const SERVICES_WAITING_KEY = "services-waiting";
export const SERVICES_WAITING = "Waiting for Corvanthel's services to answer…";

// Said beside a press the services did not answer, in place of the native
// text, until they answer again.
export const PRESS_UNANSWERED = "Corvanthel's service did not answer, so this did not finish. Try again once it answers.";

// How many times the page's services answered again after going unanswered.
export const ServiceReturnsContext = createContext(0);

// Whether a failure said since it last changed is one the services did not
// answer and they have not answered again since: then it is said as
// PRESS_UNANSWERED, and once they answer it is said no more.
export function useUnanswered(failure: unknown): boolean {
  const returns = useContext(ServiceReturnsContext);
  const unanswered = failure !== "" && failure != null && passingFailure(failure);
  const [since, setSince] = useState<number | null>(null);
  useEffect(() => {
    setSince(unanswered ? returns : null);
  }, [failure]);
  return unanswered && (since === null || since === returns);
}

// Said under a press whose call waits for another operation to end.
export const WAITING_TURN = "Waiting for the running operation to finish; this one starts after it.";

// Whether a call a panel passed through `watch` still waits its turn.
export function useWaitingTurn(): { waiting: boolean; watch: <T>(answer: T) => T } {
  const [count, setCount] = useState(0);
  const shown = useShown();
  const watch = useCallback(<T>(answer: T): T => {
    const turn = turnOf(answer);
    if (turn) {
      setCount((waiting) => waiting + 1);
      void turn.then(() => {
        if (shown.current) {
          setCount((waiting) => waiting - 1);
        }
      });
    }
    return answer;
  }, []);
  return { waiting: count > 0, watch };
}

export interface GuardedCalls {
  // The adapter with each guarded action counted while it runs; one made
  // while another runs waits for it (and those before it) to end. Where
  // `unanswered` is given, it is told of each call made while a press runs
  // that the services did not answer (a read of a panel's own says its
  // failure itself, and is made again by the panel).
  wrap(adapter: Adapter, unanswered?: () => void): Adapter;
  // Counts a press of the page for as long as it runs; the returned function
  // ends it (once).
  begin(): () => void;
  // Resolves once no guarded call or press runs.
  idle(): Promise<void>;
  running(): boolean;
  // Runs a press of the person's; one still running after PRESS_WAIT_MS
  // counts as waiting for the services until it ends.
  press<T>(work: () => Promise<T>): Promise<T>;
  // Told, each time it changes, whether some press waits; the returned
  // function ends the telling.
  watchWaiting(listener: (waiting: boolean) => void): () => void;
}

export function guardedCalls(): GuardedCalls {
  let count = 0;
  let waiting: (() => void)[] = [];
  const begin = () => {
    count += 1;
    let ended = false;
    return () => {
      if (ended) {
        return;
      }
      ended = true;
      count -= 1;
      if (count === 0) {
        const woken = waiting;
        waiting = [];
        woken.forEach((wake) => wake());
      }
    };
  };
  const idle = async (): Promise<void> => {
    // A wait can end just as another call starts: each waiter looks again.
    while (count > 0) {
      await new Promise<void>((wake) => waiting.push(wake));
    }
  };
  // The page's guarded calls go one at a time, in the order made: the native
  // side refuses a second one at once while the first holds the account, and
  // that refusal is no failure of what the person asked for.
  let holding = false;
  const turns: (() => void)[] = [];
  const take = (): Promise<void> | null => {
    if (!holding) {
      holding = true;
      return null;
    }
    return new Promise<void>((go) => turns.push(go));
  };
  const give = () => {
    const next = turns.shift();
    if (next) {
      next();
    } else {
      holding = false;
    }
  };
  let pressing = 0;
  const wrap = (adapter: Adapter, unanswered?: () => void): Adapter => {
    const wrapped: Record<string, Adapter[string]> = {};
    for (const [name, given] of Object.entries(adapter)) {
      const action =
        typeof given === "function" && unanswered
          ? (...args: unknown[]) =>
              Promise.resolve(given(...args)).catch((failure: unknown) => {
                if (pressing > 0 && passingFailure(failure)) {
                  unanswered();
                }
                throw failure;
              })
          : given;
      wrapped[name] =
        typeof action === "function" && GUARDED_ACTIONS.has(name)
          ? (...args: unknown[]) => {
              const end = begin();
              const done = () => {
                give();
                end();
              };
              const turn = take();
              if (turn !== null) {
                const answer = turn.then(() => action(...args)).finally(done);
                TURNS.set(answer, turn);
                return answer;
              }
              let answer: Promise<unknown>;
              try {
                answer = action(...args);
              } catch (failure) {
                done();
                throw failure;
              }
              return Promise.resolve(answer).finally(done);
            }
          : action;
    }
    return wrapped;
  };
  let slow = 0;
  const watchers = new Set<(waiting: boolean) => void>();
  const tell = () => watchers.forEach((watcher) => watcher(slow > 0));
  const press = async <T>(work: () => Promise<T>): Promise<T> => {
    pressing += 1;
    let waited = false;
    const timer = setTimeout(() => {
      waited = true;
      slow += 1;
      if (slow === 1) {
        tell();
      }
    }, PRESS_WAIT_MS);
    try {
      return await work();
    } finally {
      pressing -= 1;
      clearTimeout(timer);
      if (waited) {
        slow -= 1;
        if (slow === 0) {
          tell();
        }
      }
    }
  };
  const watchWaiting = (watcher: (waiting: boolean) => void) => {
    watchers.add(watcher);
    return () => {
      watchers.delete(watcher);
    };
  };
  return { wrap, begin, idle, running: () => count > 0, press, watchWaiting };
}

// Outside a page that counts its presses (a panel shown alone) nothing waits.
const UNCOUNTED: GuardedCalls = {
  wrap: (adapter) => adapter,
  begin: () => () => undefined,
  idle: () => Promise.resolve(),
  running: () => false,
  press: (work) => work(),
  watchWaiting: () => () => undefined,
};

export const GuardedCallsContext = createContext<GuardedCalls>(UNCOUNTED);

// Holds while the component is shown, for work that ends after it is gone.
export function useShown() {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}

// One press of a panel's own, as every press of the page goes: busy while it
// runs, a second press meanwhile does nothing, and one still running after
// PRESS_WAIT_MS says the page waits for the services until it ends. The work
// handles its own failure; one it lets through is passed on. `unpressed` runs
// work the page starts by itself under the same busy state, saying nothing of
// a wait. `shown` holds while the panel is shown.
export function usePress() {
  const calls = useContext(GuardedCallsContext);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const shown = useShown();
  const run = useCallback(
    async (work: () => Promise<unknown>, said: boolean): Promise<void> => {
      if (running.current) {
        return;
      }
      running.current = true;
      setBusy(true);
      try {
        await (said ? calls.press(work) : work());
      } finally {
        running.current = false;
        if (shown.current) {
          setBusy(false);
        }
      }
    },
    [calls],
  );
  const press = useCallback((work: () => Promise<unknown>) => run(work, true), [run]);
  const unpressed = useCallback((work: () => Promise<unknown>) => run(work, false), [run]);
  return { busy, press, unpressed, shown };
}
