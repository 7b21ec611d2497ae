import { describe, expect, it, vi } from "vitest";
import { broker } from "./broker";
import { guardedCalls, PRESS_WAIT_MS, turnOf } from "./guardedCalls";
import type { Adapter } from "./model";
import { adapterCommands, nativeGuardedCommands } from "./testing/nativeCommands.mjs";
import { deferred } from "./testing/scriptedBroker";

// The actions a page's counting adapter counts while they run.
function countedActions(names: string[]): string[] {
  return names.filter((name) => {
    const calls = guardedCalls();
    let end = () => {};
    const adapter: Adapter = { [name]: () => new Promise<void>((resolve) => (end = resolve)) };
    void calls.wrap(adapter)[name]!();
    const counted = calls.running();
    end();
    return counted;
  });
}

describe("the guarded actions", () => {
  it("are the adapter's actions whose native commands hold the account or the takeover", () => {
    const native = nativeGuardedCommands();
    const commands = adapterCommands();
    // The reading of the adapter's source covers every action it has.
    expect([...commands.keys()].sort()).toEqual(Object.keys(broker).sort());
    expect([...commands].filter(([, called]) => called.length === 0).map(([name]) => name)).toEqual([]);

    const holding = [...commands]
      .filter(([, called]) => called.some((command) => native.has(command)))
      .map(([name]) => name);
    const counted = countedActions(Object.keys(broker));
    expect({
      heldNativelyButNotCounted: holding.filter((name) => !counted.includes(name)),
      countedButNotHeldNatively: counted.filter((name) => !holding.includes(name)),
    }).toEqual({ heldNativelyButNotCounted: [], countedButNotHeldNatively: [] });
  });
});

describe("guarded calls of the page", () => {
  // Three guarded actions and a plain one; the first ends as `ending` says,
  // when the test lets it (a throw ends it at once).
  function adapterWith(ending: string) {
    const order: string[] = [];
    let end = () => {};
    const adapter: Adapter = {
      nativeReplicaPairing: () => {
        order.push("first");
        if (ending === "throws at once") {
          throw new Error("refused before it began");
        }
        return new Promise((resolve, reject) => {
          end = () => (ending === "answers" ? resolve("first answer") : reject(new Error("first failed")));
        });
      },
      activateFirstNativeLantroveHost: async () => void order.push("second"),
      nativeReplicaExchange: async () => void order.push("third"),
      connectionStatus: async () => void order.push("plain"),
    };
    return { order, adapter, end: () => end() };
  }

  it.each([
    ["answers", "first answer", ["first", "plain"]],
    ["fails", "first failed", ["first", "plain"]],
    ["throws at once", "refused before it began", ["first", "second", "plain"]],
  ])("wait their turn behind one that %s, in the order made; plain calls go at once", async (ending, outcome, whileFirstRuns) => {
    const calls = guardedCalls();
    const { order, adapter, end } = adapterWith(ending);
    const page = calls.wrap(adapter);
    let first: Promise<unknown>;
    try {
      first = page.nativeReplicaPairing!();
    } catch (failure) {
      first = Promise.reject(failure);
    }
    const firstOutcome = first.catch((failure: Error) => failure.message);
    const later = [page.activateFirstNativeLantroveHost!(), page.nativeReplicaExchange!()];
    await page.connectionStatus!();
    expect(order).toEqual(whileFirstRuns);
    end();
    expect(await firstOutcome).toBe(outcome);
    await Promise.all(later);
    expect(order).toEqual([...whileFirstRuns, ...["second", "third"].filter((name) => !whileFirstRuns.includes(name))]);
    expect(calls.running()).toBe(false);
  });

  it("tell a call that waits its turn until it starts, and no other", async () => {
    const calls = guardedCalls();
    const first = deferred();
    const started: string[] = [];
    const page = calls.wrap({
      nativeReplicaPairing: () => first.promise,
      nativeReplicaApproval: async () => void started.push("waited"),
      connectionStatus: async () => undefined,
    });
    const running = page.nativeReplicaPairing!();
    const waiting = page.nativeReplicaApproval!();
    expect(turnOf(running)).toBeUndefined();
    expect(turnOf(page.connectionStatus!())).toBeUndefined();
    let turned = false;
    void turnOf(waiting)!.then(() => (turned = true));
    await new Promise((resume) => setTimeout(resume, 0));
    expect([turned, started]).toEqual([false, []]);
    first.resolve(undefined);
    await waiting;
    expect([turned, started]).toEqual([true, ["waited"]]);
    expect(turnOf(page.nativeReplicaApproval!())).toBeUndefined();
  });
});

describe("presses of the page", () => {
  it("wait for the services from two seconds on, until the last one that waited ends, failing or not", async () => {
    vi.useFakeTimers();
    try {
      const calls = guardedCalls();
      const told: boolean[] = [];
      const stop = calls.watchWaiting((waiting) => told.push(waiting));
      const quick = deferred();
      const slow = deferred();
      const slower = deferred();
      const settled = [quick, slow, slower].map((press) => calls.press(() => press.promise).catch(() => undefined));
      await vi.advanceTimersByTimeAsync(PRESS_WAIT_MS - 1);
      quick.resolve(undefined);
      await vi.advanceTimersByTimeAsync(1);
      expect(told).toEqual([true]);
      slow.reject(new Error("refused"));
      await vi.advanceTimersByTimeAsync(0);
      expect(told).toEqual([true]);
      slower.resolve(undefined);
      await Promise.all(settled);
      expect(told).toEqual([true, false]);
      stop();
      await calls.press(async () => {
        await vi.advanceTimersByTimeAsync(PRESS_WAIT_MS * 2);
      });
      expect(told).toEqual([true, false]);
    } finally {
      vi.useRealTimers();
    }
  });
});
