// Shared vocabulary of the checks that guard security-sensitive native answers
// and requests: one assertion, the exact-key-set rule and value predicates.
// Predicates never throw; requireValid and exactRecord throw one shared text.

export const INVALID_NATIVE_DATA = "Invalid native replica pairing data";

export type JsonRecord = Record<string, unknown>;

export const MAX_SAFE_INTEGER = 9007199254740991;

export const SIGNATURE_BASE64 = /^[A-Za-z0-9+/]{86}==$/;
export const PUBLIC_KEY_BASE64 = /^[A-Za-z0-9+/]{43}=$/;

export function requireValid(condition: boolean): asserts condition {
  if (!condition) {
    throw new Error(INVALID_NATIVE_DATA);
  }
}

export function isRecord(value: unknown): value is JsonRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function keyList(keys: string): string[] {
  return keys
    .split(",")
    .map((key) => key.trim())
    .filter((key) => key.length > 0)
    .sort();
}

// Boolean form of the exact-key-set rule, for checkers that throw texts of their own.
export function hasExactKeys(value: unknown, keys: string): value is JsonRecord {
  if (!isRecord(value)) {
    return false;
  }
  const own = Object.keys(value).sort();
  const wanted = keyList(keys);
  return own.length === wanted.length && own.every((key, index) => key === wanted[index]);
}

export function exactRecord(value: unknown, keys: string): JsonRecord {
  requireValid(hasExactKeys(value, keys));
  return value;
}

export function isText(value: unknown): value is string {
  return typeof value === "string";
}

export function isSafeInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value);
}

export function isIntegerIn(value: unknown, min: number, max: number): value is number {
  return isSafeInteger(value) && value >= min && value <= max;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function isDigestRef(value: unknown): value is string {
  return isText(value) && /^sha256:[0-9a-f]{64}$/.test(value);
}

export function isHexDigest(value: unknown): value is string {
  return isText(value) && /^[0-9a-f]{64}$/.test(value);
}

export function isOpaqueId(value: unknown): value is string {
  return isText(value) && /^[A-Za-z0-9_.:-]{1,128}$/.test(value);
}

export function isCompactText(value: unknown, maximum = 256): value is string {
  return (
    isText(value) &&
    value.length >= 1 &&
    value.length <= maximum &&
    !/[\s\u0000-\u001f\u007f]/.test(value)
  );
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function isPublicHttpsOrigin(value: unknown): value is string {
  if (!isText(value) || !/^https:\/\/[a-z0-9.-]+(?::[1-9][0-9]{0,4})?$/.test(value)) {
    return false;
  }
  const url = parseUrl(value);
  if (url === null || url.origin !== value || url.port === "443") {
    return false;
  }
  const host = url.hostname;
  if (/^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/.test(host)) {
    return false;
  }
  const labels = host.split(".");
  if (labels.length < 2) {
    return false;
  }
  if (host.endsWith(".localhost") || host.endsWith(".local") || host.endsWith(".internal")) {
    return false;
  }
  return labels.every((label) => /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(label));
}

export function isHttpsOrigin(value: unknown, maximum = Infinity): value is string {
  if (!isText(value) || value.length > maximum) {
    return false;
  }
  const url = parseUrl(value);
  return (
    url !== null &&
    url.protocol === "https:" &&
    url.origin === value &&
    url.username === "" &&
    url.password === ""
  );
}

const RFC3339 = /^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:[Zz]|[+-][0-9]{2}:[0-9]{2})$/;

// Milliseconds of a date-time text, or NaN when it is not one.
export function timestampMillis(value: unknown): number {
  if (!isText(value) || value.length > 64 || !RFC3339.test(value)) {
    return Number.NaN;
  }
  return Date.parse(value.toUpperCase());
}

export function isTimestampText(value: unknown): value is string {
  return Number.isFinite(timestampMillis(value));
}

export function isEpochSeconds(value: unknown): value is number {
  return isIntegerIn(value, 1, 253402300799);
}

export function isEpochMillis(value: unknown): value is number {
  return isIntegerIn(value, 1000000000000, 8640000000000000);
}

export function isPositiveTime(value: unknown): value is number {
  return isIntegerIn(value, 1, 8640000000000);
}

export function isAbsolutePath(value: unknown): value is string {
  return (
    isText(value) &&
    value.startsWith("/") &&
    !value.startsWith("//") &&
    value.length <= 4096 &&
    !/[\u0000-\u001f\u007f]/.test(value) &&
    value.split("/").every((segment) => segment !== "." && segment !== "..")
  );
}

export function isReplicaCarrierName(value: unknown): value is string {
  return isText(value) && /^rpcf_[0-9a-f]{32}\.corvanthel-replica\.json$/.test(value);
}

export type ReplicaRole = "source" | "target";

export function isReplicaRole(value: unknown): value is ReplicaRole {
  return value === "source" || value === "target";
}

const STORE_ORDER = ["continuity_application_state", "profiles"];

export function isStoreList(value: unknown): value is string[] {
  if (!Array.isArray(value) || value.length < 1 || value.length > 2) {
    return false;
  }
  const positions = value.map((entry) => STORE_ORDER.indexOf(entry as string));
  return positions.every(
    (position, index) => position >= 0 && (index === 0 || position > positions[index - 1]),
  );
}

export function invalid(): never {
  throw new Error(INVALID_NATIVE_DATA);
}
