// Helpers for the checker tests: deep copies of a valid record with one change.

export const DELETE = Symbol("delete");

export function changed<T>(base: T, path: string, value: unknown): T {
  const copy = structuredClone(base) as Record<string, unknown>;
  const keys = path.split(".");
  let target: Record<string, unknown> = copy;
  for (const key of keys.slice(0, -1)) {
    target = target[key] as Record<string, unknown>;
  }
  const last = keys[keys.length - 1];
  if (value === DELETE) {
    delete target[last];
  } else {
    target[last] = value;
  }
  return copy as T;
}

export const hex = (digit: string) => digit.repeat(64);
export const digestRef = (digit: string) => `sha256:${hex(digit)}`;
export const carrier = (digit: string) => `rpcf_${digit.repeat(32)}.corvanthel-replica.json`;
