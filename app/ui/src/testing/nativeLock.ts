// A fake of the native side's one operation at a time: the actions a lock
// guards share it, as the dispatcher's guarded commands share the account's
// lock, and one that comes while another holds it is refused at once with the
// native text. The takeover's running flag is a lock of its own.

export const ACCOUNT_BUSY = "A native account operation is already running.";
export const TAKEOVER_BUSY = "A recovery takeover operation is already running.";

export interface NativeLock {
  // The answer (a value, or a function of the arguments) run under the lock.
  guard: (name: string, answer: unknown) => (...args: unknown[]) => Promise<unknown>;
  // The names of the calls refused while the lock was held, in order.
  refused: string[];
}

export function nativeLock(refusal = ACCOUNT_BUSY): NativeLock {
  let held = false;
  const refused: string[] = [];
  const guard = (name: string, answer: unknown) => async (...args: unknown[]) => {
    if (held) {
      refused.push(name);
      throw new Error(refusal);
    }
    held = true;
    try {
      return await (typeof answer === "function" ? (answer as (...a: unknown[]) => unknown)(...args) : answer);
    } finally {
      held = false;
    }
  };
  return { guard, refused };
}
