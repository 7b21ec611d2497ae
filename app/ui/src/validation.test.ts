import { describe, expect, it } from "vitest";
import {
  exactRecord,
  INVALID_NATIVE_DATA,
  isAbsolutePath,
  isCompactText,
  isDigestRef,
  isEpochMillis,
  isEpochSeconds,
  isHexDigest,
  isHttpsOrigin,
  isOpaqueId,
  isPositiveTime,
  isPublicHttpsOrigin,
  isReplicaCarrierName,
  isStoreList,
  isTimestampText,
  requireValid,
} from "./validation";

const hex64 = "a".repeat(64);

describe("requireValid and exactRecord", () => {
  it("throws the shared text", () => {
    expect(() => requireValid(false)).toThrow(INVALID_NATIVE_DATA);
    expect(() => requireValid(true)).not.toThrow();
  });

  it("accepts the keys in any order", () => {
    const value = { b: 1, a: 2 };
    expect(exactRecord(value, "a,b")).toBe(value);
    expect(exactRecord(value, "b, a")).toBe(value);
  });

  it.each([
    ["one extra key", { a: 1, b: 2, c: 3 }],
    ["one missing key", { a: 1 }],
    ["null", null],
    ["a list", ["a", "b"]],
    ["a text", "a,b"],
  ])("fails on %s", (_name, value) => {
    expect(() => exactRecord(value, "a,b")).toThrow(INVALID_NATIVE_DATA);
  });
});

type Case = [string, unknown, boolean];

function table(predicate: (value: unknown) => boolean, cases: Case[]) {
  it.each(cases)("%s", (_name, value, expected) => {
    expect(predicate(value)).toBe(expected);
  });
}

describe("isDigestRef", () =>
  table(isDigestRef, [
    ["prefix and 64 lower-case hex digits", `sha256:${hex64}`, true],
    ["upper-case hex", `sha256:${"A".repeat(64)}`, false],
    ["63 digits", `sha256:${"a".repeat(63)}`, false],
    ["65 digits", `sha256:${"a".repeat(65)}`, false],
    ["upper-case prefix", `SHA256:${hex64}`, false],
    ["trailing line break", `sha256:${hex64}\n`, false],
    ["not a text", 7, false],
  ]));

describe("isHexDigest", () =>
  table(isHexDigest, [
    ["64 digits", hex64, true],
    ["with prefix", `sha256:${hex64}`, false],
    ["upper case", "F".repeat(64), false],
  ]));

describe("isOpaqueId", () =>
  table(isOpaqueId, [
    ["128 characters", "a".repeat(128), true],
    ["every allowed sign", "Az09_.:-", true],
    ["129 characters", "a".repeat(129), false],
    ["empty", "", false],
    ["a space", "a b", false],
    ["a slash", "a/b", false],
    ["a non-ASCII letter", "é", false],
  ]));

describe("isCompactText", () => {
  table(isCompactText, [
    ["256 units", "x".repeat(256), true],
    ["257 units", "x".repeat(257), false],
    ["empty", "", false],
    ["a space", "a b", false],
    ["a tab", "a\tb", false],
    ["a line break", "a\nb", false],
    ["a no-break space", "a\u00a0b", false],
    ["DEL", "a\u007fb", false],
    ["non-ASCII without blanks", "Zürich", true],
  ]);
  it("takes its own maximum", () => {
    expect(isCompactText("x".repeat(128), 128)).toBe(true);
    expect(isCompactText("x".repeat(129), 128)).toBe(false);
  });
});

describe("isPublicHttpsOrigin", () =>
  table(isPublicHttpsOrigin, [
    ["two-label host", "https://example.org", true],
    ["explicit port 8443", "https://api.example.org:8443", true],
    ["one label", "https://example", false],
    [".local host", "https://printer.local", false],
    [".internal host", "https://svc.internal", false],
    [".localhost host", "https://app.localhost", false],
    ["IPv4 host", "https://192.168.1.10", false],
    ["explicit port 443", "https://example.org:443", false],
    ["port above 65535", "https://example.org:65536", false],
    ["port with leading zero", "https://example.org:0443", false],
    ["trailing slash", "https://example.org/", false],
    ["upper-case letters", "https://Example.org", false],
    ["scheme http", "http://example.org", false],
    ["label starting with hyphen", "https://-a.example.org", false],
    ["empty label", "https://a..example.org", false],
    ["label of 64 characters", `https://${"a".repeat(64)}.org`, false],
  ]));

describe("isHttpsOrigin", () => {
  table(isHttpsOrigin, [
    ["plain origin", "https://example.org", true],
    ["local host is fine here", "https://localhost:8443", true],
    ["with a path", "https://example.org/api", false],
    ["with user information", "https://user:pw@example.org", false],
    ["trailing slash", "https://example.org/", false],
    ["scheme http", "http://example.org", false],
  ]);
  it("honours a length limit", () => {
    const origin = `https://${"a".repeat(501)}.org`; // 513 characters
    expect(isHttpsOrigin(origin)).toBe(true);
    expect(isHttpsOrigin(origin, 512)).toBe(false);
  });
});

describe("isTimestampText", () =>
  table(isTimestampText, [
    ["RFC 3339 with Z", "2025-03-01T10:00:00Z", true],
    ["with fraction and offset", "2025-03-01T10:00:00.123+02:00", true],
    ["not a date", "yesterday", false],
    ["impossible month", "2025-13-01T10:00:00Z", false],
    ["65 characters", `2025-03-01T10:00:00.${"1".repeat(44)}Z`, false],
  ]));

describe("time ranges", () => {
  it.each([
    [isEpochSeconds, 253402300799, true],
    [isEpochSeconds, 253402300800, false],
    [isEpochSeconds, 0, false],
    [isEpochSeconds, 1.5, false],
    [isEpochMillis, 999999999999, false],
    [isEpochMillis, 1000000000000, true],
    [isEpochMillis, 8640000000000001, false],
    [isPositiveTime, 8640000000000, true],
    [isPositiveTime, 8640000000001, false],
    [isPositiveTime, 2 ** 53, false],
  ])("%o(%d) is %s", (predicate, value, expected) => {
    expect(predicate(value)).toBe(expected);
  });
});

describe("isAbsolutePath", () =>
  table(isAbsolutePath, [
    ["plain path", "/home/a/file.json", true],
    ["two leading slashes", "//home/a", false],
    ["a '..' segment", "/home/../etc", false],
    ["a '.' segment", "/home/./a", false],
    ["relative", "home/a", false],
    ["4097 characters", `/${"a".repeat(4096)}`, false],
    ["4096 characters", `/${"a".repeat(4095)}`, true],
    ["control character", "/home/a\u0001", false],
  ]));

describe("isReplicaCarrierName", () =>
  table(isReplicaCarrierName, [
    ["valid", `rpcf_${"0".repeat(32)}.corvanthel-replica.json`, true],
    ["31 digits", `rpcf_${"0".repeat(31)}.corvanthel-replica.json`, false],
    ["with a folder", `/tmp/rpcf_${"0".repeat(32)}.corvanthel-replica.json`, false],
  ]));

describe("isStoreList", () =>
  table(isStoreList, [
    ["profiles", ["profiles"], true],
    ["both in order", ["continuity_application_state", "profiles"], true],
    ["both reversed", ["profiles", "continuity_application_state"], false],
    ["repeated", ["profiles", "profiles"], false],
    ["empty", [], false],
    ["three entries", ["continuity_application_state", "profiles", "profiles"], false],
    ["unknown store", ["vault"], false],
  ]));
