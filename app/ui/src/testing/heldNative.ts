// The window's bridge over a script of native answers by command, which can
// be held: while held, every command's answer waits until the test lets it go,
// as a native side that has not answered yet. Each call is kept with the
// test's press it came from.
import { BRIDGE_GLOBAL } from "../bridge";
import { pressNow } from "./pressContext.mjs";

// A command's answer: a value, or a function of its arguments (which may throw
// or reject, as a native failure). A command the script leaves out fails, as
// a definite native refusal, which every press has its own way to say.
export type NativeScript = Record<string, unknown>;

export interface HeldNative {
  calls: { command: string; press: string | undefined }[];
  // From now on every command waits.
  hold: () => void;
  // Answers every waiting command and each one after it.
  answer: () => void;
  // Fails every waiting command and each one after it with `failure`, as
  // services that do not answer, until `answer` is called.
  stop: (failure: Error) => void;
}

export function heldNative(script: NativeScript): HeldNative {
  const calls: HeldNative["calls"] = [];
  let holding = false;
  let stopped: Error | null = null;
  let waiting: { wake: () => void; fail: (failure: Error) => void }[] = [];
  const answerOf = async (command: string, args: Record<string, unknown>) => {
    if (!(command in script)) {
      throw new Error(`${command} is not scripted`);
    }
    const answer = script[command];
    return typeof answer === "function" ? answer(args) : answer;
  };
  (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL] = {
    invoke(command: string, args: Record<string, unknown>) {
      calls.push({ command, press: pressNow() });
      if (stopped) {
        return Promise.reject(stopped);
      }
      if (!holding) {
        return answerOf(command, args);
      }
      return new Promise((resolve, reject) =>
        waiting.push({ wake: () => answerOf(command, args).then(resolve, reject), fail: reject }),
      );
    },
    listen: async () => () => undefined,
  };
  return {
    calls,
    hold: () => {
      holding = true;
    },
    answer: () => {
      holding = false;
      stopped = null;
      const woken = waiting;
      waiting = [];
      woken.forEach(({ wake }) => wake());
    },
    stop: (failure) => {
      holding = false;
      stopped = failure;
      const failed = waiting;
      waiting = [];
      failed.forEach(({ fail }) => fail(failure));
    },
  };
}

export function removeNative() {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
}
