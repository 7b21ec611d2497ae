import { describe, expect, it, vi } from "vitest";
import { failureText, hubRefusalCode, instantText, secondsText } from "./display";

describe("display rules", () => {
  it.each([
    ["2027-03-01T10:00:00+01:00", "Mar 1, 2027, 09:00:00 UTC"],
    ["2027-03-01t21:00:00.250z", "Mar 1, 2027, 21:00:00 UTC"],
    [Date.parse("2027-03-01T09:00:00Z"), "Mar 1, 2027, 09:00:00 UTC"],
    ["tomorrow", "tomorrow"],
    [null, ""],
  ])("shows the instant %j as %j", (value, shown) => {
    expect(instantText(value)).toBe(shown);
  });

  it("reads every instant, in seconds or as text, in this computer's zone with the zone named", () => {
    vi.stubEnv("TZ", "America/New_York");
    try {
      expect(instantText("2027-03-01T21:00:00Z")).toBe("Mar 1, 2027, 16:00:00 EST");
      expect(secondsText(Date.parse("2027-03-01T21:00:00Z") / 1000)).toBe("Mar 1, 2027, 16:00:00 EST");
    } finally {
      vi.unstubAllEnvs();
    }
  });

  it("says a failure's own text, an Error's message included", () => {
    expect(failureText("Actor hub unavailable")).toBe("Actor hub unavailable");
    expect(failureText(new Error("Invalid native replica pairing data"))).toBe("Invalid native replica pairing data");
    expect(failureText(new Error("Error: as the native side words it"))).toBe("Error: as the native side words it");
  });

  it.each([
    ['actor-hub rejected the request (409 Conflict): {"error":"stale_review"}', "stale_review"],
    ['actor-hub rejected the request (409 Conflict): {"error":"account_space_not_shared"}', "account_space_not_shared"],
    ["actor-hub rejected the request (409 Conflict): stale_review", ""],
    ['actor-hub rejected the request (409 Conflict): {"error":7}', ""],
    ['actor-hub rejected the request (409 Conflict): {"error":"stale_rev', ""],
    ['runtime rejected the request (409 Conflict): {"error":"stale_review"}', ""],
    ['Actor said actor-hub rejected the request (409 Conflict): {"error":"stale_review"}', ""],
    [new Error('actor-hub rejected the request (403 Forbidden): {"error":"another_principal"}'), "another_principal"],
    // Passed on, the refusal decided nothing.
    [new Error(`Corvanthel's service did not answer: actor-hub rejected the request (503 Service Unavailable): {"error":"stale_review"}`), ""],
  ])("reads the hub's refusal code of %j as %j", (failure, code) => {
    expect(hubRefusalCode(failure)).toBe(code);
  });
});
