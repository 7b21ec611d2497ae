// A scripted command adapter for component tests: every action answers from
// the script (a value, or a function of the arguments) and is logged in order.
// A rejection reaches the page as the real adapter hands a native failure on,
// through the same conversion, so a test meets the failure the product meets.

import { nativeFailure } from "../bridge";
import type { Action, Adapter } from "../model";

export type Script = Record<string, unknown>;

export interface ScriptedBroker {
  broker: Adapter;
  calls: { name: string; args: unknown[] }[];
  names: () => string[];
}

// A native command's failure, as both bridges reject with it.
export function fails(text: string) {
  return () => Promise.reject(new Error(text));
}

export function scriptedBroker(script: Script): ScriptedBroker {
  const calls: { name: string; args: unknown[] }[] = [];
  const broker: Record<string, Action> = {};
  for (const [name, answer] of Object.entries(script)) {
    if (answer === undefined) {
      continue;
    }
    broker[name] = async (...args: unknown[]) => {
      calls.push({ name, args });
      try {
        return await (typeof answer === "function" ? (answer as (...a: unknown[]) => unknown)(...args) : answer);
      } catch (rejection) {
        throw nativeFailure(rejection);
      }
    };
  }
  return { broker, calls, names: () => calls.map((call) => call.name) };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

export const CONNECTED = {
  state: "connected",
  accountLabel: "Ada's account",
  accountPosture: "verified_account",
};

export const READY_PERSONA = {
  contract: "ready",
  state: "ready",
  personas: [{ personaId: "p1", displayName: "Ada", isDefault: true }],
  suggestions: [],
  manualEntryAvailable: true,
};

// A connected account with a ready Persona and nothing pending.
export function connectedScript(changes: Script = {}): Script {
  return {
    connectionStatus: CONNECTED,
    personaPresentation: READY_PERSONA,
    deviceAccountChoices: [],
    pending: [],
    pendingBootstraps: [],
    signerStatus: { state: "ready", deviceAccountId: "da_1", accountAlignmentState: "aligned" },
    decide: null,
    decideBootstrap: null,
    enableSigner: null,
    linkExistingAccount: null,
    startDeviceNativeAccount: null,
    selectDeviceAccount: null,
    beginAccountBootstrap: null,
    completeAccountBootstrap: null,
    beginLantroveAlignment: null,
    completeLantroveAlignment: null,
    setAppBadge: null,
    ...changes,
  };
}
