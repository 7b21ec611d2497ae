import { describe, expect, it } from "vitest";
import { broker } from "./broker";
import { guardedCalls } from "./guardedCalls";
import type { Adapter } from "./model";
import { adapterCommands, nativeGuardedCommands } from "./testing/nativeCommands.mjs";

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
